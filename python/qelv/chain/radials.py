"""The radial grid: which pulses form each radial, and each radial's spectral window."""

from __future__ import annotations

import numpy as np

from qelv import _zentor
from qelv.chain.settings import ChainSettings
from qelv.errors import InputError


def fill_angle_gaps(azimuth: np.ndarray) -> np.ndarray:
    """Azimuth with NaN angles interpolated along the unwrapped turn of the antenna.

    A NaN (or infinite) angle is an antenna-data dropout: the pulse itself is valid, only its
    angle is missing. Missing angles are interpolated linearly in pulse index between the
    nearest known angles, across the 0/360 seam; before the first and after the last known
    angle they repeat it.

    Parameters
    ----------
    azimuth : ndarray (pulses,)
        Antenna azimuth of every pulse (degrees); NaN where unknown.

    Returns
    -------
    ndarray (pulses,)
        `azimuth` itself when every angle is finite; otherwise a new array of its dtype with
        the gaps filled and every angle taken modulo 360.

    Raises
    ------
    InputError
        No pulse has a finite azimuth.
    """
    missing = ~np.isfinite(azimuth)
    if not missing.any():
        return azimuth
    known = np.flatnonzero(~missing)
    if known.size == 0:
        raise InputError(None, "no pulse has a finite azimuth")
    turned = np.unwrap(azimuth[known].astype(np.float64), period=360.0)
    filled = np.interp(np.arange(azimuth.size), known, turned)
    return np.mod(filled, 360.0).astype(azimuth.dtype)


def split_radials(azimuth: np.ndarray, chain: ChainSettings):
    """The radials of the first revolution of the antenna, as its angles define them.

    Angle gaps are filled (`fill_angle_gaps`) and the pulses of the first full revolution
    kept (`_zentor.trimSurveillance`). A radial holds the pulses whose angle lies in one cell
    [offset + k w, offset + (k + 1) w) of a grid of width w = `chain.radial_width_deg` and
    offset `chain.radial_offset_deg`, and is centred on it: pulses spanning [k, k + 1)
    degrees give a radial centred on k + 0.5 with the default grid (1 degree, offset 0). The
    angle is followed along the scan (unwrapped, and held at its furthest point so far),
    so that azimuth jitter back across a cell edge does not start a radial again: every
    pulse belongs to one radial, and the radials do not share pulses. A radial is complete
    with at least three quarters of `chain.pulses_per_radial` pulses; the incomplete ones
    (cut short by the seam of the sweep) are dropped.

    Parameters
    ----------
    azimuth : ndarray (pulses,), float32
        Antenna azimuth of every pulse (degrees); NaN where unknown.
    chain : ChainSettings
        Gives `radial_width_deg`, `radial_offset_deg` and `pulses_per_radial`.

    Returns
    -------
    turn : int
        Pulses of the first revolution (all of them when the antenna never completes one).
    boundaries : ndarray (radials, 2), int64, C-contiguous
        First and last (inclusive) pulse of each radial.
    centers : ndarray (radials,), float32
        Azimuth of each radial's centre (degrees, in [0, 360)), ascending; the radials are in
        this order.

    Raises
    ------
    InputError
        No pulse has a finite azimuth.
    TypeError
        `azimuth` is not float32.
    """
    azimuth = fill_angle_gaps(azimuth)
    turn = _zentor.trimSurveillance(azimuth)
    along = np.unwrap(azimuth[:turn].astype(np.float64), period=360.0)
    forward = along.size < 2 or along[-1] >= along[0]
    reach = (np.maximum if forward else np.minimum).accumulate(along)
    width, offset = chain.radial_width_deg, chain.radial_offset_deg
    cell = np.floor((reach - offset) / width).astype(np.int64)
    first = np.flatnonzero(np.diff(cell, prepend=cell[0] - 1))
    last = np.append(first[1:] - 1, cell.size - 1)
    centers = np.mod(offset + (cell[first] + 0.5) * width, 360.0).astype(np.float32)
    complete = last - first + 1 >= 0.75 * chain.pulses_per_radial
    first, last, centers = first[complete], last[complete], centers[complete]
    # A centre met twice (the two ends of a revolution that starts inside a cell) is kept
    # once, with its longer run of pulses.
    order = np.lexsort((first - last, centers))
    centers, unique = np.unique(centers[order], return_index=True)
    keep = order[unique]
    boundaries = np.stack([first[keep], last[keep]], axis=1).astype(np.int64)
    return turn, np.ascontiguousarray(boundaries), centers


def spectral_windows(boundaries: np.ndarray, pulses_per_radial: int, pulses: int) -> np.ndarray:
    """First pulse of each radial's spectral window.

    The window is `pulses_per_radial` pulses around the radial's centre pulse (the later middle
    pulse of an even count; an even window has its extra pulse before the centre), moved inside
    pulses 0 ... pulses - 1 where it would cross an end.

    Parameters
    ----------
    boundaries : ndarray (radials, 2), int
        First and last (inclusive) pulse of each radial.
    pulses_per_radial : int
        Pulses of a spectral window.
    pulses : int
        Pulses of the recording.

    Returns
    -------
    ndarray (radials,), int64
        First pulse of each window, in 0 ... ``pulses - pulses_per_radial``.

    Raises
    ------
    InputError
        The recording has fewer pulses than one window.
    """
    M = pulses_per_radial
    if pulses < M:
        raise InputError(None, f"{pulses} pulses are fewer than one radial ({M} pulses)")
    count = boundaries[:, 1] - boundaries[:, 0] + 1
    centre = boundaries[:, 0] + count // 2
    return np.clip(centre - M // 2, 0, pulses - M)
