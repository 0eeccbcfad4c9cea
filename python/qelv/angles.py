"""Antenna angles in any convention, made into one: azimuth in [0, 360), elevation in
[-90, 180].

Recordings report azimuth in 0…360, in −180…180, offset by whole turns, and sometimes with
wild samples (1e6, 3e38, a flag value) where the antenna data dropped out. An angle is an
angle: every azimuth is taken modulo 360, and every elevation into (−180, 180]. A sample
that is not finite, is the missing-value marker, or lies outside what any convention gives
(`AZIMUTH_RANGE_DEG`, `ELEVATION_RANGE_DEG`), or jumps away from both its neighbours
while they agree (a dropout flag within the range, such as 0), is a gap: the pulse itself
is kept, and its angle is interpolated in pulse index between the nearest known angles
(across the 0/360 seam for azimuth), as `qelv.chain.radials.fill_angle_gaps` does.
"""

from __future__ import annotations

import numpy as np

from qelv.model import AZIMUTH_RANGE_DEG, ELEVATION_RANGE_DEG, MISSING


def _numbers(values, name: str) -> np.ndarray:
    values = np.asarray(values)
    if values.dtype.kind not in "fiub":
        kind = "text" if values.dtype.kind in "SUO" else f"dtype {values.dtype}"
        raise ValueError(f"{name} is stored as {kind}, not as numbers of degrees")
    return values.astype(np.float64)


def _fill(angles: np.ndarray, gaps: np.ndarray, period: float | None) -> np.ndarray:
    known = np.flatnonzero(~gaps)
    if period is None:
        return np.interp(np.arange(angles.size), known, angles[known])
    turned = np.unwrap(angles[known], period=period)
    return np.mod(np.interp(np.arange(angles.size), known, turned), period)


# A sample further than this (degrees) from both its neighbours, which agree with each other
# within it, is no antenna motion but a dropout (a flag of 0, say): an antenna does not go
# and come back by a degree in two pulses.
LONE_JUMP_DEG = 1.0


def _lone_jumps(angles: np.ndarray, period: float | None) -> np.ndarray:
    """Samples that jump away from both neighbours while these agree (NaN never does)."""
    out = np.zeros(angles.size, bool)
    if angles.size < 3:
        return out

    def apart(a, b):
        d = np.abs(a - b)
        if period is not None:
            d = np.minimum(d, period - np.mod(d, period))
        return d

    before, here, after = angles[:-2], angles[1:-1], angles[2:]
    with np.errstate(invalid="ignore"):
        out[1:-1] = ((apart(here, before) > LONE_JUMP_DEG) & (apart(here, after) > LONE_JUMP_DEG)
                     & (apart(before, after) <= LONE_JUMP_DEG))
    return out


def normalize(values, name: str) -> tuple[np.ndarray, int]:
    """Angles of one kind made conventional, with their gaps filled.

    Parameters
    ----------
    values : array (pulses,)
        ``azimuth`` or ``elevation`` of every pulse, in degrees, as the recording holds it.
    name : {"azimuth", "elevation"}

    Returns
    -------
    angles : ndarray (pulses,), float32
        Azimuth in [0, 360), or elevation in [-90, 180]; gaps interpolated.
    gaps : int
        Pulses whose angle was a gap (not finite, −9999, out of range, or a lone jump of
        more than `LONE_JUMP_DEG` from both neighbours), now filled.

    Raises
    ------
    ValueError
        The angles are not numbers, or no pulse has a usable angle.

    Examples
    --------
    >>> angles, gaps = normalize([-179.5, -90.0, 1e6, -80.0, 540.0], "azimuth")
    >>> angles.tolist(), gaps
    ([180.5, 270.0, 275.0, 280.0, 180.0], 1)
    """
    angles = _numbers(values, name)
    low, high = AZIMUTH_RANGE_DEG if name == "azimuth" else ELEVATION_RANGE_DEG
    with np.errstate(invalid="ignore"):
        gaps = ~np.isfinite(angles) | (angles == MISSING) | (angles < low) | (angles >= high)
    if name == "azimuth":
        angles = np.mod(angles, 360.0, where=~gaps, out=np.full_like(angles, np.nan))
        # 360 - tiny rounds to 360 in float32: keep it in [0, 360).
        period = 360.0
    else:
        # Into (-180, 180]; below -90 the beam points behind and down: no elevation.
        angles = np.where(gaps, np.nan, 180.0 - np.mod(180.0 - angles, 360.0))
        with np.errstate(invalid="ignore"):
            gaps |= angles < -90.0
        period = None
    gaps |= _lone_jumps(angles, period)
    count = int(gaps.sum())
    if count == angles.size:
        raise ValueError(f"no pulse has a usable {name}")
    if count:
        angles = _fill(angles, gaps, period)
    out = angles.astype(np.float32)
    if name == "azimuth":
        out[out >= np.float32(360.0)] = 0.0
    return out, count
