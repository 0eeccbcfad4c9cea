"""Differential phase along range: unfolding, and the specific differential phase KDP.

ΦDP is the phase of ⟨H·V*⟩ (the H phase minus the V phase): it grows with range through
rain, and KDP, half its range derivative, is positive there.

- Unfolding: along each ray, from its first gate with a value outward, every step between
  consecutive gates with values is taken in [-180, 180) degrees, so that ΦDP runs on past
  ±180 instead of folding back. Gates without a value (censored) are skipped, not
  bridged by a guess.
- KDP: half the least-squares slope of the unfolded ΦDP over a window of range centred on
  each gate (a range filter and a derivative in one step), in degrees per km. A gate gets a
  value where it has one itself and at least half of its window has values.
"""

from __future__ import annotations

import numpy as np


def unfold(phidp_deg: np.ndarray) -> np.ndarray:
    """Unfold the differential phase of each ray along range.

    Parameters
    ----------
    phidp_deg : ndarray (rays, gates)
        Differential phase (degrees), folded into any interval of 360 degrees; NaN where a
        gate has none.

    Returns
    -------
    ndarray (rays, gates), float64
        The phase continued along range from each ray's first value (which stays as given);
        NaN where the input is NaN.

    Examples
    --------
    >>> unfold(np.array([[170.0, np.nan, -170.0, -150.0]]))
    array([[170.,  nan, 190., 210.]])
    """
    phase = np.asarray(phidp_deg, dtype=np.float64)
    if phase.ndim != 2:
        raise ValueError(f"phidp_deg must be (rays, gates), got shape {phase.shape}")
    valid = np.isfinite(phase)
    gates = phase.shape[1]
    # Each gate carries the last value at or before it, so that a step spans the gap.
    last = np.where(valid, np.arange(gates), 0)
    np.maximum.accumulate(last, axis=1, out=last)
    carried = np.take_along_axis(phase, last, axis=1)
    steps = np.diff(carried, axis=1)
    steps = np.mod(steps + 180.0, 360.0) - 180.0
    steps[np.isnan(steps)] = 0.0  # before a ray's first value
    first = np.take_along_axis(phase, np.argmax(valid, axis=1)[:, None], axis=1)
    out = np.empty_like(phase)
    out[:, :1] = 0.0
    np.cumsum(steps, axis=1, out=out[:, 1:])
    out += first
    out[~valid] = np.nan
    return out


def _window_sums(values: np.ndarray, half: int) -> np.ndarray:
    """Sums of `values` (rays, gates) over the gates within `half` of each gate."""
    gates = values.shape[1]
    totals = np.zeros((values.shape[0], gates + 1))
    np.cumsum(values, axis=1, out=totals[:, 1:])
    index = np.arange(gates)
    return totals[:, np.minimum(index + half + 1, gates)] - totals[:, np.maximum(index - half, 0)]


def kdp(phidp_deg: np.ndarray, range_km: np.ndarray, window_km: float) -> np.ndarray:
    """Specific differential phase from the unfolded differential phase.

    Parameters
    ----------
    phidp_deg : ndarray (rays, gates)
        Unfolded differential phase (degrees); NaN where a gate has none.
    range_km : ndarray (gates,)
        Range of each gate (km), increasing.
    window_km : float
        Length of range the slope is fitted over, centred on each gate (> 0): the odd
        number of gates nearest to it, at least 3.

    Returns
    -------
    ndarray (rays, gates), float64
        KDP (degrees per km): half the least-squares slope of ΦDP against range over the
        window; NaN where the gate has no ΦDP or fewer than half of its window (and fewer
        than 3 gates) have one.

    Raises
    ------
    ValueError
        `window_km` is not positive and finite, or the shapes disagree.

    Examples
    --------
    >>> r = np.arange(10) * 0.5
    >>> kdp(np.array([4.0 * r]), r, 1.5).round(6)  # ΦDP grows 4 deg/km: KDP 2 deg/km
    array([[2., 2., 2., 2., 2., 2., 2., 2., 2., 2.]])
    """
    phase = np.asarray(phidp_deg, dtype=np.float64)
    r = np.asarray(range_km, dtype=np.float64)
    if phase.ndim != 2 or r.shape != phase.shape[1:]:
        raise ValueError(f"range_km has shape {r.shape}, phidp_deg has {phase.shape}")
    if not (np.isfinite(window_km) and window_km > 0):
        raise ValueError(f"window_km must be positive and finite, got {window_km}")
    spacing = float(np.median(np.diff(r))) if r.size > 1 else 1.0
    half = max(1, int(round(window_km / spacing / 2.0)))
    valid = np.isfinite(phase)
    # Range relative to the ray's middle keeps the sums of squares small: no cancellation.
    x = np.where(valid, r - r.mean() if r.size else r, 0.0)
    y = np.where(valid, phase, 0.0)
    n = _window_sums(valid.astype(np.float64), half)
    sx, sy = _window_sums(x, half), _window_sums(y, half)
    sxx, sxy = _window_sums(x * x, half), _window_sums(x * y, half)
    with np.errstate(invalid="ignore", divide="ignore"):
        slope = (n * sxy - sx * sy) / (n * sxx - sx * sx)
    enough = valid & (n >= max(3, half + 1))
    return np.where(enough, 0.5 * slope, np.nan)
