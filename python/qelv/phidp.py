"""Differential phase along range: unfolding, and the specific differential phase KDP.

ΦDP is the phase of ⟨H·V*⟩ (the H phase minus the V phase): it grows with range through
rain, and KDP, half its range derivative, is positive there.

- Unfolding: along each ray, from the radar outward, every gate takes the turn that brings
  it nearest to the median of the last few unfolded gates (at first, to the phase
  expected at the radar), so that ΦDP runs on past ±180 instead of folding back, and a
  gate of clutter cannot offset the rest of the ray. Gates without a value (censored) are
  skipped, not bridged by a guess.
- KDP: half the least-squares slope of the unfolded ΦDP over a window of range centred on
  each gate (a range filter and a derivative in one step), in degrees per km. A gate gets a
  value where it has one itself and at least half of its window has values.
"""

from __future__ import annotations

import numpy as np


# Gates whose unfolded values make the reference of the next: a median over them, so that a
# gate of clutter among the rain cannot drag the rest of the ray with it.
_REFERENCE_GATES = 5


def unfold(phidp_deg: np.ndarray, start_deg: float | None = None) -> np.ndarray:
    """Unfold the differential phase of each ray along range.

    Each gate takes the turn (a multiple of 360 degrees) that brings it nearest to a
    reference: the median of the last five unfolded values of its ray (the lower of the two
    middle ones while it has an even number), or `start_deg` until the ray has one.

    Parameters
    ----------
    phidp_deg : ndarray (rays, gates)
        Differential phase (degrees), folded into any interval of 360 degrees; NaN where a
        gate has none.
    start_deg : float, optional
        The phase expected at the radar (0 once the system phase is taken off). None: each
        ray starts from its first value, as it is.

    Returns
    -------
    ndarray (rays, gates), float64
        The unfolded phase; NaN where the input is NaN.

    Examples
    --------
    >>> unfold(np.array([[170.0, np.nan, -170.0, -150.0]]))
    array([[170.,  nan, 190., 210.]])
    >>> unfold(np.array([[350.0, 5.0, 10.0]]), start_deg=0.0)
    array([[-10.,   5.,  10.]])
    """
    phase = np.asarray(phidp_deg, dtype=np.float64)
    if phase.ndim != 2:
        raise ValueError(f"phidp_deg must be (rays, gates), got shape {phase.shape}")
    rays, gates = phase.shape
    recent = np.full((rays, _REFERENCE_GATES), np.nan)
    counts = np.zeros(rays, np.int64)
    start = np.full(rays, np.nan if start_deg is None else float(start_deg))
    rows = np.arange(rays)
    out = np.full_like(phase, np.nan)
    for gate in range(gates):
        value = phase[:, gate]
        which = np.flatnonzero(np.isfinite(value))
        if which.size == 0:
            continue
        # The (lower) median of the values so far: sorting puts the NaN of a ray with fewer
        # than five last.
        known = np.minimum(counts, _REFERENCE_GATES)
        reference = np.sort(recent, axis=1)[rows, np.maximum(known - 1, 0) // 2]
        reference = np.where(known == 0, start, reference)
        reference = np.where(np.isnan(reference), value, reference)
        turned = value + 360.0 * np.round((reference - value) / 360.0)
        out[:, gate] = turned
        recent[which, counts[which] % _REFERENCE_GATES] = turned[which]
        counts[which] += 1
    return out


def _window_sums(values: np.ndarray, half: int) -> np.ndarray:
    """Sums of `values` (rays, gates) over the gates within `half` of each gate."""
    gates = values.shape[1]
    totals = np.zeros((values.shape[0], gates + 1))
    np.cumsum(values, axis=1, out=totals[:, 1:])
    index = np.arange(gates)
    return totals[:, np.minimum(index + half + 1, gates)] - totals[:, np.maximum(index - half, 0)]


def texture(phidp_deg: np.ndarray, gates: int = 5) -> np.ndarray:
    """Circular standard deviation of the differential phase over a few gates.

    Weather's phase changes smoothly along range; clutter's and noise's jump from gate to
    gate. Gates without a value are left out of their neighbours' windows.

    Parameters
    ----------
    phidp_deg : ndarray (rays, gates)
        Differential phase (degrees), folded or not; NaN where a gate has none.
    gates : int
        Window length (odd, >= 3), centred on each gate.

    Returns
    -------
    ndarray (rays, gates), float64
        sqrt(-2 ln R) in degrees, R the length of the mean unit phasor over the window's
        gates with a value; NaN where fewer than 3 of them have one, or the gate itself has
        none.

    Examples
    --------
    >>> texture(np.array([[10.0, 11.0, 12.0, 13.0, 14.0]]), 3).round(2)
    array([[ nan, 0.82, 0.82, 0.82,  nan]])
    """
    phase = np.deg2rad(np.asarray(phidp_deg, dtype=np.float64))
    valid = np.isfinite(phase)
    half = gates // 2
    count = _window_sums(valid.astype(np.float64), half)
    c = _window_sums(np.where(valid, np.cos(phase), 0.0), half)
    s = _window_sums(np.where(valid, np.sin(phase), 0.0), half)
    with np.errstate(invalid="ignore", divide="ignore"):
        length = np.clip(np.hypot(c, s) / count, 1e-300, 1.0)
        spread = np.rad2deg(np.sqrt(-2.0 * np.log(length)))
    return np.where(valid & (count >= 3), spread, np.nan)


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
