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

from qelv.errors import InputError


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
        raise InputError(None, f"phidp_deg must be (rays, gates), got shape {phase.shape}")
    start = np.nan if start_deg is None else float(start_deg)
    has_value = np.isfinite(phase)
    out = np.full_like(phase, np.nan)
    # A gate without a value is NaN. Where other rays have a value at that gate, it is the
    # NaN the unfolding arithmetic gives (negative for an infinity, a NaN's own otherwise),
    # so that the result keeps the same bits as unfolding every ray at such a gate.
    np.subtract(phase, phase, out=out, where=~has_value & has_value.any(axis=0))
    # Each ray's values in range order, packed to the front of a row, the rays with the most
    # values first: the k-th values of all rays then unfold in one step over the leading
    # rows, and a ray's last unfolded values sit side by side.
    counts = np.count_nonzero(has_value, axis=1)
    order = np.argsort(-counts, kind="stable")
    counts = counts[order]
    ray, gate = np.nonzero(has_value[order])
    # Each value's place among its ray's values.
    step = np.arange(ray.size) - np.repeat(np.cumsum(counts) - counts, counts)
    values = np.full((phase.shape[0], counts.max(initial=0)), np.nan)
    values[ray, step] = phase[order[ray], gate]
    turned = np.empty_like(values)
    # The rays with a k-th value: the leading rows that unfold at step k.
    rays_with = np.count_nonzero(counts[:, None] > np.arange(values.shape[1]), axis=0)
    for k, rays in enumerate(rays_with):
        value = values[:rays, k]
        if k == 0:
            reference = value if np.isnan(start) else start
        else:
            # The (lower) median of the ray's last values.
            recent = turned[:rays, max(k - _REFERENCE_GATES, 0):k]
            reference = np.sort(recent, axis=1)[:, (recent.shape[1] - 1) // 2]
        # np.rint is what np.round calls at 0 decimals, without the wrapper's cost per call.
        turned[:rays, k] = value + 360.0 * np.rint((reference - value) / 360.0)
    out[order[ray], gate] = turned[ray, step]
    return out


def _window_sums(values: np.ndarray, half: int) -> np.ndarray:
    """Sums of `values` (..., gates) over the gates within `half` of each gate, written over
    `values`."""
    gates = values.shape[-1]
    # Running totals with 0 before the first gate and the last total after the last one, as
    # far as a window can reach past the ray: each window is then the difference of two
    # slices.
    pad = min(half, gates)
    totals = np.zeros(values.shape[:-1] + (gates + 1 + 2 * pad,))
    np.cumsum(values, axis=-1, out=totals[..., pad + 1:pad + 1 + gates])
    totals[..., pad + 1 + gates:] = totals[..., pad + gates, None]
    return np.subtract(totals[..., 2 * pad + 1:], totals[..., :gates], out=values)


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
    out = np.full(phase.shape, np.nan)
    # A ray without a value has no texture: only the others are windowed.
    rays = np.flatnonzero(valid.any(axis=1))
    phase, valid = phase[rays], valid[rays]
    at = np.flatnonzero(valid)
    # Per gate: whether it has a value, and its unit phasor (0 where it has none).
    terms = np.zeros((3,) + phase.shape)
    terms[0] = valid
    terms[1].reshape(-1)[at] = np.cos(phase.reshape(-1)[at])
    terms[2].reshape(-1)[at] = np.sin(phase.reshape(-1)[at])
    sums = _window_sums(terms, gates // 2)
    at = np.flatnonzero(valid & (sums[0] >= 3))
    count, c, s = sums.reshape(3, -1)[:, at]
    length = np.clip(np.hypot(c, s) / count, 1e-300, 1.0)
    spread = np.full(phase.shape, np.nan)
    spread.reshape(-1)[at] = np.rad2deg(np.sqrt(-2.0 * np.log(length)))
    out[rays] = spread
    return out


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
    InputError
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
        raise InputError(None, f"range_km has shape {r.shape}, phidp_deg has {phase.shape}")
    if not (np.isfinite(window_km) and window_km > 0):
        raise InputError(None, f"window_km must be positive and finite, got {window_km}")
    spacing = float(np.median(np.diff(r))) if r.size > 1 else 1.0
    half = max(1, int(round(window_km / spacing / 2.0)))
    valid = np.isfinite(phase)
    out = np.full(phase.shape, np.nan)
    # A ray without a value has no slope: only the others are fitted.
    rays = np.flatnonzero(valid.any(axis=1))
    phase, valid = phase[rays], valid[rays]
    terms = np.empty((5,) + phase.shape)
    count, x, y, xx, xy = terms
    count[...] = valid
    # Range relative to the ray's middle keeps the sums of squares small: no cancellation.
    x[...] = r - r.mean() if r.size else r
    y[...] = phase
    np.copyto(terms[1:3], 0.0, where=~valid)
    np.multiply(x, x, out=xx)
    np.multiply(x, y, out=xy)
    sums = _window_sums(terms, half)
    at = np.flatnonzero(valid & (sums[0] >= max(3, half + 1)))
    n, sx, sy, sxx, sxy = sums.reshape(5, -1)[:, at]
    slope = np.full(phase.shape, np.nan)
    with np.errstate(invalid="ignore", divide="ignore"):
        slope.reshape(-1)[at] = 0.5 * ((n * sxy - sx * sy) / (n * sxx - sx * sx))
    out[rays] = slope
    return out
