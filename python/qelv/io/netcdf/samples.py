"""The samples of an I/Q time-series NetCDF file, read a block of pulses at a time.

A sample with I or Q at −9999, NaN or infinite is NaN when read, and so is a gate beyond its
pulse's ``n_gates_ray``. `FileSamples` is a recording's source of samples: it holds the
file's path and opens the file where the samples are read (a Dask worker, after the client
parsed the metadata), once.
"""

from __future__ import annotations

import os
import threading

import numpy as np
import xarray as xr

from qelv.errors import InputError
from qelv.files import file_access
from qelv.io.netcdf.layout import _IQ_H, _IQ_V, TILE, has_v, read_variable, source_of
from qelv.model import MISSING


def read_pulses(ds: xr.Dataset, start: int, stop: int, order: str = "C"):
    """Pulses `start` to ``stop - 1`` as complex64 arrays of shape (gates, pulses).

    Only these pulses are read from the file; each call costs about half a millisecond of
    library overhead per variable, so blocks of a thousand pulses or more read fastest.

    Parameters
    ----------
    ds : xarray.Dataset
        A recording as `open_iq` returns it.
    start, stop : int
        The pulses, ``0 <= start < stop <= pulses``.
    order : {"C", "F"}
        Memory layout of the arrays, as in NumPy. "C": each gate's pulses contiguous, the
        layout every native function takes. "F": each pulse's gates contiguous, as in the
        file, without the transposing copy: for the functions that take strided arrays.

    Returns
    -------
    iqh, iqv : ndarray (gates, stop - start), complex64, in the layout `order` asks for
        ``iqv`` is None for H-only data. Padded gates (beyond a pulse's ``n_gates_ray``)
        and missing samples (I or Q at −9999) are NaN.

    Raises
    ------
    IndexError
        The pulses are outside the recording or none.
    InputError
        ``n_gates_ray`` is outside 0 to the gates.
    OSError
        The file cannot be read.
    InputError
        `order` is neither "C" nor "F".
    """
    return read_block(ds, start, stop, order)[:2]


def read_block(ds: xr.Dataset, start: int, stop: int, order: str = "C"):
    """`read_pulses`, also counting the samples of each pulse that were not finite.

    Parameters
    ----------
    ds : xarray.Dataset
    start, stop : int
    order : {"C", "F"}
        As for `read_pulses`.

    Returns
    -------
    iqh, iqv : ndarray (gates, stop - start), complex64
        As `read_pulses` gives them.
    non_finite : ndarray (stop - start,), int64, or None
        Samples of each pulse (over both channels, I or Q) that were NaN or infinite in
        the file, now NaN; None when there were none.
    """
    if order not in ("C", "F"):
        raise InputError(None, f'order must be "C" or "F", not {order!r}')
    pulse_dim = ds["azimuth"].dims[0]
    n = ds.sizes[pulse_dim]
    start, stop = int(start), int(stop)
    if not 0 <= start < stop <= n:
        raise IndexError(f"{source_of(ds)}: pulses {start}:{stop} outside 0:{n} or empty")
    gates = ds["range"].size
    valid = None
    if "n_gates_ray" in ds.variables:
        counts = np.asarray(ds["n_gates_ray"][start:stop].values)
        finite = np.isfinite(counts.astype(float))
        if np.any(~finite) or counts.min() < 0 or counts.max() > gates:
            raise InputError(source_of(ds),
                             f"n_gates_ray outside 0..{gates} in pulses {start}:{stop}")
        valid = np.arange(gates)[:, None] < counts[None, :].astype(np.int64)
    iqh, bad = _complex(ds, _IQ_H, start, stop, order)
    iqv = None
    if has_v(ds):
        iqv, bad_v = _complex(ds, _IQ_V, start, stop, order)
        if bad_v is not None:
            bad = bad_v if bad is None else bad | bad_v
    if valid is not None:
        for out in (iqh, iqv):
            if out is not None:
                out[~valid] = np.nan
        if bad is not None:
            bad &= valid.T  # padding is no fault, whatever the file stores there
    if bad is not None:
        bad = bad.sum(axis=1) if bad.any() else None
    return iqh, iqv, bad




def _gate_major(i: np.ndarray, q: np.ndarray) -> np.ndarray:
    """I and Q (pulses, gates) as complex64 (gates, pulses), C-contiguous."""
    pulses, gates = i.shape
    out = np.empty((gates, pulses), np.complex64)
    tile = np.empty((min(TILE, pulses), gates), np.complex64)
    for p in range(0, pulses, TILE):
        k = min(TILE, pulses - p)
        block = tile[:k]
        block.real = i[p:p + k]
        block.imag = q[p:p + k]
        out[:, p:p + k] = block.T
    return out


def _complex(ds: xr.Dataset, names, start: int, stop: int, order: str):
    """One channel as complex64 (gates, pulses) in `order`, and the (pulses, gates) mask of
    the samples that were not finite (None when none were); a sample with I or Q at −9999,
    NaN or infinite is NaN."""
    i, q = (read_variable(ds, name, start, stop) for name in names)
    bad = None
    # A sum is finite exactly when every term is (barring an overflow, which the exact test
    # below then clears): one cheap pass per array rules out the search.
    with np.errstate(over="ignore", invalid="ignore"):
        suspect = not (np.isfinite(np.add.reduce(i, axis=None))
                       and np.isfinite(np.add.reduce(q, axis=None)))
    if suspect:
        non_finite = ~(np.isfinite(i) & np.isfinite(q))
        if non_finite.any():
            bad = non_finite
            i = np.where(non_finite, np.float32(np.nan), i)  # NaN, never ±inf, downstream
            q = np.where(non_finite, np.float32(np.nan), q)
    pulses, gates = i.shape
    if order == "F":
        pulse_major = np.empty((pulses, gates), np.complex64)
        pulse_major.real = i
        pulse_major.imag = q
        out = pulse_major.T
    else:
        out = _gate_major(i, q)
    # No sample is at or below the missing value in a clean recording: one cheap reduction
    # per array (fmin skips NaN samples) rules out building the mask.
    flag = np.float32(MISSING)
    if np.fmin.reduce(i, axis=None) <= flag or np.fmin.reduce(q, axis=None) <= flag:
        out[((i == flag) | (q == flag)).T] = np.nan
    return out, bad


class SweepPulses:
    """The pulses of one sweep, read from the file only when a block asks for them (the
    chain's `qelv.chain.pulses.PulseSource`).

    Parameters
    ----------
    ds : xarray.Dataset
        The sweep's pulses, lazy.
    """

    def __init__(self, ds: xr.Dataset):
        self.ds = ds
        self.pulses = ds.sizes[ds["azimuth"].dims[0]]
        self.gates = ds.sizes[ds["range"].dims[0]]
        # Non-finite samples of each pulse read (blocks overlap: each pulse counted once),
        # made on the first such pulse; blocks read on several threads.
        self._non_finite: np.ndarray | None = None
        self._lock = threading.Lock()

    @property
    def non_finite(self) -> int:
        """I/Q samples read so far that were NaN or infinite in the file (now NaN)."""
        return 0 if self._non_finite is None else int(self._non_finite.sum())

    def read(self, start: int, stop: int):
        """H and V I/Q of some pulses (see `qelv.chain.pulses.PulseSource`).

        Parameters
        ----------
        start, stop : int
            Pulses `start` to ``stop - 1``.

        Returns
        -------
        iqh, iqv : ndarray (gates, stop - start), complex64
            ``iqv`` None for H only. Views of pulse-major arrays, as the file holds them:
            the chain's native calls read them through their strides, without a transposing
            copy.
        first : int
            `start`.
        """
        iqh, iqv, bad = read_block(self.ds, start, stop, order="F")
        if bad is not None:
            with self._lock:
                if self._non_finite is None:
                    self._non_finite = np.zeros(self.pulses, np.int64)
                self._non_finite[start:stop] = bad  # the same for a pulse, whoever reads it
        return iqh, iqv, start


class FileSamples:
    """The samples of a recording: of its file, or of a Dataset in memory.

    It pickles as the file's path alone: a Dask worker opens the file itself, once, at
    the first sweep it reads.

    Parameters
    ----------
    path : str or None
        The file; None for a Dataset built in memory.
    ds : xarray.Dataset, optional
        The recording, already open (as `open_iq` returns it, or built in memory).
    close_with : bool
        Whether `close` closes `ds` (a file this object opened) or leaves it to its owner.
    """

    def __init__(self, path: str | None, ds: xr.Dataset | None = None, close_with=True):
        # Absolute: a worker started elsewhere opens the same file.
        self.path = None if path is None else os.path.abspath(path)
        self._ds = ds
        self._owned = close_with
        self._lock = threading.Lock()

    def __getstate__(self):
        if self.path is None:
            return {"path": None, "_ds": self._ds, "_owned": False}
        return {"path": self.path, "_ds": None, "_owned": True}

    def __setstate__(self, state):
        self.__dict__.update(state)
        self._lock = threading.Lock()

    def dataset(self) -> xr.Dataset:
        """The recording as the layout holds it, opened at the first call.

        Returns
        -------
        xarray.Dataset
        """
        with self._lock:
            if self._ds is None:
                from qelv.io.netcdf.layout import open_iq

                self._ds, self._owned = open_iq(self.path), True
            return self._ds

    def sweep(self, span) -> SweepPulses:
        """The chain's source of one sweep's pulses.

        Parameters
        ----------
        span : slice or ndarray of int
            The sweep's pulses in the recording (`qelv.io.Sweep.span`).

        Returns
        -------
        SweepPulses
        """
        ds = self.dataset()
        return SweepPulses(ds.isel({ds["azimuth"].dims[0]: span}))

    def close(self) -> None:
        """Close the file this object opened; a later `sweep` opens it again."""
        with self._lock:
            if self._ds is not None and self._owned:
                with file_access():
                    self._ds.close()
                self._ds = None
