"""The pulses of a recording as the chain reads them: a run at a time."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Protocol

import numpy as np


class PulseSource(Protocol):
    """Pulses of a recording, read a run at a time.

    Attributes
    ----------
    pulses : int
        Number of pulses of the recording.
    gates : int
        Number of range gates.
    """

    pulses: int
    gates: int

    def read(self, start: int, stop: int) -> tuple[np.ndarray, np.ndarray | None, int]:
        """H and V I/Q of a run of pulses.

        Parameters
        ----------
        start, stop : int
            First pulse wanted and one past the last, ``0 <= start < stop <= pulses``.

        Returns
        -------
        iqh : ndarray (gates, n), complex64
            H I/Q of n consecutive pulses from pulse `first` on, holding at least pulses `start`
            to ``stop - 1``; any strides (a transposed view of pulse-major samples reads
            as fast as gate-major ones).
        iqv : ndarray (gates, n), complex64, or None
            The same of the V channel; None for single-polarization data.
        first : int
            Index in the recording of the arrays' first pulse (column 0), at most `start`.
        """


@dataclass
class ArrayPulses:
    """Pulses held in memory (gates x pulses).

    Attributes
    ----------
    iqh : ndarray (gates, pulses)
        H I/Q samples (complex, sample units; complex64 for the chain, whose native modules
        refuse other dtypes), made C-contiguous (copied only when they are not).
    iqv : ndarray (gates, pulses) or None
        The same of the V channel; None for single-polarization data.
    """

    iqh: np.ndarray
    iqv: np.ndarray | None = None

    def __post_init__(self):
        # Blocks index into the whole arrays: no copies.
        self.iqh = np.ascontiguousarray(self.iqh)
        if self.iqv is not None:
            self.iqv = np.ascontiguousarray(self.iqv)

    @property
    def pulses(self) -> int:
        """Number of pulses of the recording."""
        return self.iqh.shape[1]

    @property
    def gates(self) -> int:
        """Number of range gates."""
        return self.iqh.shape[0]

    def read(self, start, stop):
        """The whole arrays, which hold every run of pulses.

        Parameters
        ----------
        start, stop : int
            First pulse and one past the last pulse wanted; unused, as all the pulses are
            in memory.

        Returns
        -------
        iqh : ndarray (gates, pulses)
            H I/Q of all the pulses.
        iqv : ndarray (gates, pulses) or None
            V I/Q of all the pulses, or None.
        first : int
            Index of the first pulse of the arrays: always 0.
        """
        return self.iqh, self.iqv, 0
