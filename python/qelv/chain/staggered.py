"""Staggered PRT: moments of pulses whose spacing alternates between T1 and T2 = T1 n / m.

The radials are split from the antenna angles as for a fixed PRT
(`qelv.chain.radials.split_radials`) and processed a block at a time on the chain's threads
(`qelv.chain.run.run_chain`, with `process_block` in place of the fixed-PRT one).

- Power, ZDR, ρHV and ΦDP: from every pulse of the radial (`_standard`, lag 0): the
  spacing of the pulses does not enter them.
- Velocity: the lag-T1 and lag-T2 autocorrelations R(T1) and R(T2), each the mean over the
  pulse pairs of its own spacing, give v1 and v2, folded into ±λ / (4 T1) and ±λ / (4 T2).
  Their difference tells how often each has folded (`unfold`): the rules of the
  velocity-difference transfer function of the staggered-PRT algorithms, which extend the
  Nyquist velocity to λ / (4 (T2 − T1)). The velocity is the mean of the two unfolded ones.
- Width: Gaussian-spectrum width from the ratios S / |R(T1)| and |R(T1)| / |R(T2)|, each
  equal to exp(8 π² σ² ΔT² / λ²) over its own lags, the two estimates of σ² averaged (as the
  fixed-PRT width averages its two ratios).
- Spectral products (spectra, the weather score, spectral ZDR and ρHV, spectral
  velocities) are left out: the pulses are not evenly spaced, so the FFT of the chain does
  not apply. Their estimates are NaN, and the products leave the fields out
  (`SPECTRAL_FIELDS`) with a note in their ``comment`` attribute.

Ground clutter
--------------
Without spectra, the clutter filter works in time, on each gate's samples over the radial:
ground clutter is their slow part, which a polynomial in time of low degree follows (a
regression filter; it needs no even spacing). Its projection on the polynomials of degree
<= `CLUTTER_ORDER` at the pulse times (`regression_basis`, orthonormal columns Q) is the
slow part, Q Qᵀ x; the rest, x − Q Qᵀ x, is the filtered series.

The decision (`decide`, ``CMD``), per gate, from

``ratio``
    the H power of the slow part over that of the rest (dB);
``echo``
    the slow part's power over the white noise's share of it, (order + 1) times the noise
    (dB): a slow part that is not above the noise is no echo;
``ρHV``
    the time-domain, noise-corrected ρHV of the radial.

A gate has clutter where ``echo`` >= `CLUTTER_ECHO_DB` and either ``ratio`` >=
`CLUTTER_RATIO_DB` with ``ρHV`` < `CLUTTER_RHOHV`, or ``ratio`` >=
`CLUTTER_RATIO_STRONG_DB` whatever its polarimetry (strong fixed targets have a ρHV like
weather's). Without V, ``ratio`` >= `CLUTTER_RATIO_H_ONLY_DB` alone. Radials of fewer than
`MIN_PULSES` pulses decide no clutter. Measured on recordings with planted truth (stagger
2/3, 1 and 1.5 ms, 64 pulses, 10 cm; rain at 20 dB SNR, 2 m/s wide unless said; clutter of
zero velocity, 0.25 m/s wide, ρHV 0.5, random ZDR; 2,400 gates a case; 5th / 50th / 95th
percentiles)::

    case                                 ratio (dB), order 6     rhoHV
    rain, 10 m/s                         -24 / -18 / -13         0.96 / 0.98 / 0.99
    rain, 0 m/s                          -1.6 / 2.5 / 6.1        0.96 / 0.98 / 0.99
    rain, 0 m/s, 1 m/s wide              4.7 / 9.5 / 14          0.95 / 0.98 / 0.99
    rain, 0 m/s, 0.5 m/s wide, 30 dB     18 / 24 / 30            0.94 / 0.99 / 1.00
    clutter, CNR 45 dB                   38 / 44 / 49            0.26 / 0.78 / 0.97
    clutter, CNR 25 dB                   18 / 25 / 30            0.26 / 0.78 / 0.97
    rain at 10 m/s under clutter 45 dB   18 / 24 / 30            0.26 / 0.78 / 0.96

Order 6 is the lowest that takes 45 dB of clutter down to the noise (order 4: 27 / 35 /
43 dB removed at the clutter gates, order 6: 38 / 44 / 49) while leaving rain at 10 m/s
alone (0.07 dB of it falls on the polynomials). Decided with these thresholds: clutter of
CNR 45 dB at 100 % of the gates with V and without; rain at 10 m/s, at 0 m/s, and the
varying rain up to 35 m/s at none; rain at 0 m/s 1 m/s wide at 0.5 %; rain under clutter
(CSR 25 dB) at 99.8 % (87 % without V); clutter of CNR 15 dB at 82 % (4 % without V).

The removal, at the gates decided: each channel's filtered series x − Q Qᵀ x, and from it
the moments again: power, R(T1) and R(T2) (each over the pulse pairs of its spacing), V
power and H·V*, then the velocity unfolded and the width (`corrected_width`) as above. The
projection takes the white noise's share of the slow part with it: in expectation
noise · P[k, k + l] of each lag-l product, P = Q Qᵀ, which is added back (noise ·
(order + 1) / N to each power, noise times the mean of P[k, k + 1] over the pairs of each
spacing to R(T1) and R(T2)), so that the noise level the products subtract is still the
receiver's. The weather that falls on the polynomials (weather within about 2 m/s of zero
velocity) is not restored. ``CCORH`` is the power removed, 10 log10 of the H power before
over after (noise included on both sides). Where no clutter is decided, the corrected
estimates are the uncorrected ones, to the bit.

Measured on the recordings above (8,640 gates a case): clutter alone (CNR 45 dB) is
censored or >= 30 dB down at 100 % of the gates (median ``CCORH`` 43.6 dB); rain at 10 m/s
under it (CSR 25 dB) keeps its reflectivity within 0.2 dB (median) and its velocity within
0.3 m/s (median |error|), with no gate censored; rain at 5 m/s under it −0.6 dB, 0.4 m/s,
at 2 m/s −3.0 dB, 1.2 m/s. Limits: weather as narrow as clutter at zero velocity (0.5 m/s
wide, 30 dB SNR) is decided as clutter at 91 % of its gates and loses 24 dB there; weak
clutter without V is mostly not decided.
"""

from __future__ import annotations

import functools

import numpy as np

from qelv import _standard
from qelv.chain.correction import block_noise, block_rhohv
from qelv.chain.estimates import CORRECTED
from qelv.chain.pulses import PulseSource
from qelv.chain.run import SweepResult, process_pulses
from qelv.chain.settings import ChainSettings
from qelv.chain.timer import StageTimer
from qelv.errors import InputError
from qelv.prt import PrtPattern, RadialPrt, fold

# The product fields that need the spectra, which staggered pulses do not give.
SPECTRAL_FIELDS = ("VRADH_SPEC", "WSCORE", "ZDR_SPEC", "RHOHV_SPEC")
NOTE = ("Staggered PRT: the spectral fields (spectral velocity, weather score, spectral ZDR "
        "and RHOHV) are left out, as the pulses are not evenly spaced; ground clutter is "
        "decided (CMD) and removed by a polynomial regression filter in time, CCORH the "
        "power removed; VRADH is unfolded to the extended Nyquist velocity.")

_SPECTRAL_ESTIMATES = ("velocity_reference", "velocity_before", "spectrum_power_before",
                       "weather_score")
_LAG0 = np.array([0], np.int32)
# The estimates the clutter removal corrects (the width follows from them, `width`).
_CORRECTED_HERE = ("power_h", "lag1", "lag2", "velocity_pulse_pair", "power_v", "cross")

# The regression clutter filter (see the module docstring): the slow part of each gate's
# samples is their projection on the polynomials in time of degree <= CLUTTER_ORDER.
CLUTTER_ORDER = 6
# Radials of fewer pulses decide no clutter: the projection would take most of them.
MIN_PULSES = 16
# A gate has clutter where its slow part is an echo (CLUTTER_ECHO_DB over the noise's share
# of it) and holds CLUTTER_RATIO_DB more power than the rest, with a time-domain rhoHV below
# CLUTTER_RHOHV; or CLUTTER_RATIO_STRONG_DB more whatever its rhoHV; without V,
# CLUTTER_RATIO_H_ONLY_DB more.
CLUTTER_ECHO_DB = 10.0
CLUTTER_RATIO_DB = 10.0
CLUTTER_RATIO_STRONG_DB = 20.0
CLUTTER_RATIO_H_ONLY_DB = 20.0
CLUTTER_RHOHV = 0.95


@functools.cache
def _rules(m: int, n: int) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """(k1, k2, expected v1 - v2) of every pair of folds that a velocity within the
    extended interval can take, in units of the extended Nyquist velocity."""
    va1, va2 = 1.0 / m, 1.0 / n  # va_ext = m va1 = n va2 = 1
    k1s, k2s = [], []
    for k1 in range(-m, m + 1):
        for k2 in range(-n, n + 1):
            low = max((2 * k1 - 1) * va1, (2 * k2 - 1) * va2, -1.0)
            high = min((2 * k1 + 1) * va1, (2 * k2 + 1) * va2, 1.0)
            if high - low > 1e-9:
                k1s.append(k1)
                k2s.append(k2)
    k1, k2 = np.array(k1s), np.array(k2s)
    return k1, k2, 2.0 * k2 * va2 - 2.0 * k1 * va1


def unfold(v1, v2, va1: float, va2: float, ratio: tuple[int, int]) -> np.ndarray:
    """The velocity within the extended Nyquist interval from the two folded ones.

    A velocity v within [-va, va), va = m va1 = n va2 = λ / (4 (T2 − T1)), folds into
    v1 = v − 2 k1 va1 and v2 = v − 2 k2 va2; each pair (k1, k2) that v can take gives the
    difference v1 − v2 = 2 k2 va2 − 2 k1 va1 (the rules of the velocity-difference transfer
    function). The pair whose difference is nearest the measured one is taken, and the
    velocity is the mean of v1 + 2 k1 va1 and v2 + 2 k2 va2, folded into [-va, va).

    Parameters
    ----------
    v1, v2 : array_like
        Velocities from the lag-T1 and the lag-T2 autocorrelation (m/s), within [-va1, va1)
        and [-va2, va2); NaN where unknown.
    va1, va2 : float
        Nyquist velocities of T1 and T2 (m/s), va1 / va2 = n / m.
    ratio : (int, int)
        The stagger (m, n), T1 / T2 = m / n.

    Returns
    -------
    ndarray, float64
        Velocities within the extended interval (m/s); NaN where `v1` or `v2` is.

    Examples
    --------
    >>> round(float(unfold(-2.0, 14.667, 25.0, 50.0 / 3.0, (2, 3))), 2)  # 48 m/s, folded
    48.0
    """
    m, n = ratio
    va = m * va1
    v1, v2 = np.asarray(v1, np.float64), np.asarray(v2, np.float64)
    k1, k2, expected = _rules(m, n)
    shape = np.broadcast_shapes(v1.shape, v2.shape)
    difference = (v1 - v2).reshape(-1)
    nearest = np.zeros(difference.shape, np.intp)
    best = np.full(difference.shape, np.inf)
    for rule, value in enumerate(expected * va):
        miss = np.abs(difference - value)
        closer = miss < best
        best[closer] = miss[closer]
        nearest[closer] = rule
    nearest = nearest.reshape(shape)
    mean = 0.5 * ((v1 + 2.0 * k1[nearest] * va1) + (v2 + 2.0 * k2[nearest] * va2))
    return fold(mean, va)


def _pair_sums(h: np.ndarray, own: np.ndarray, is_long: np.ndarray):
    """Sums of x[k + 1] conj(x[k]) over each radial's pulse pairs of each spacing, and the
    number of pairs: (short sums, long sums, short counts, long counts), sums (radials, gates).
    """
    # Pulse-major, as the file holds the pulses: each pulse's gates contiguous.
    pulses_first = h.T
    pulses = pulses_first.shape[0]
    products = np.empty(pulses_first.shape, np.complex128)
    np.multiply(pulses_first[1:], np.conj(pulses_first[:-1]), out=products[:-1])
    products[-1] = 0.0
    long_pair = np.zeros(pulses, bool)
    long_pair[:-1] = is_long[:-1]
    long_products = products * long_pair[:, None]
    products -= long_products
    # The pairs of a radial of pulses a ... b - 1 are a ... b - 2.
    bounds = np.stack([own[:, 0], own[:, 1] - 1], axis=1).reshape(-1)
    short = np.add.reduceat(products, bounds, axis=0)[0::2]
    long = np.add.reduceat(long_products, bounds, axis=0)[0::2]
    counts = np.concatenate([[0], np.cumsum(long_pair)])
    n_long = counts[own[:, 1] - 1] - counts[own[:, 0]]
    n_short = (own[:, 1] - own[:, 0] - 1) - n_long
    return short, long, n_short, n_long


def regression_basis(intervals: np.ndarray, order: int = CLUTTER_ORDER) -> np.ndarray:
    """An orthonormal basis of the polynomials in time of degree <= `order`, sampled at the
    pulses of one radial.

    Parameters
    ----------
    intervals : ndarray (N - 1,), float
        Interval from each pulse of the radial to the next (s).
    order : int
        Degree of the polynomials.

    Returns
    -------
    ndarray (N, order + 1), float64
        Orthonormal columns (Q of the QR factorization of the Vandermonde matrix of the
        pulse times scaled to [-1, 1]).

    Raises
    ------
    InputError
        If the radial has no more pulses than polynomials, or an interval is not positive.

    Examples
    --------
    >>> Q = regression_basis(np.tile([1e-3, 1.5e-3], 32)[:-1], 2)
    >>> Q.shape, bool(np.allclose(Q.T @ Q, np.eye(3)))
    ((64, 3), True)
    """
    intervals = np.asarray(intervals, np.float64)
    if intervals.ndim != 1 or intervals.size < order + 1 or order < 0:
        raise InputError(None, f"regression_basis: {intervals.size + 1} pulses for polynomials "
                               f"of degree {order}; it needs more pulses than order + 1")
    if not np.all(intervals > 0):
        raise InputError(None, "regression_basis: every interval must be positive")
    t = np.concatenate([[0.0], np.cumsum(intervals)])
    t = 2.0 * (t - t[0]) / (t[-1] - t[0]) - 1.0
    q, _ = np.linalg.qr(np.vander(t, order + 1, increasing=True))
    return q


def _features(x: np.ndarray, q: np.ndarray):
    """Per row of `x` (gates, N): the power of its projection on the columns of `q` and that
    of the rest (sums over the pulses), and the projection's coefficients."""
    low = x @ q
    held = np.sum(low.real**2 + low.imag**2, axis=1)
    total = np.sum(x.real.astype(np.float64)**2 + x.imag.astype(np.float64)**2, axis=1)
    return held, np.maximum(total - held, 0.0), low


def decide(ratio_db, echo_db, rhohv=None) -> np.ndarray:
    """The clutter decision of each gate of staggered pulses (see the module docstring).

    Parameters
    ----------
    ratio_db : ndarray
        Power of the H samples' slow part (their projection on the polynomials of
        `regression_basis`) over that of the rest (dB).
    echo_db : ndarray
        Power of the slow part over the white noise's share of it, (order + 1) times the
        noise power (dB).
    rhohv : ndarray, optional
        Time-domain, noise-corrected ρHV of each gate (NaN where undefined); None without V.

    Returns
    -------
    ndarray, bool
        True where clutter is decided.
    """
    with np.errstate(invalid="ignore"):
        echo = echo_db >= CLUTTER_ECHO_DB
        if rhohv is None:
            return echo & (ratio_db >= CLUTTER_RATIO_H_ONLY_DB)
        return echo & (((ratio_db >= CLUTTER_RATIO_DB) & (rhohv < CLUTTER_RHOHV))
                       | (ratio_db >= CLUTTER_RATIO_STRONG_DB))


def clutter_correction(out: dict, h: np.ndarray, v, own: np.ndarray, is_long: np.ndarray,
                       chain: ChainSettings, pattern: PrtPattern) -> None:
    """Decide where a block of staggered radials has clutter, and add the corrected
    estimates (`qelv.chain.estimates.CORRECTED`), "clutter" and "ccor_db" to its own, in place.

    Parameters
    ----------
    out : dict of str to ndarray (n, gates)
        The block's uncorrected estimates.
    h, v : ndarray (gates, pulses), complex64
        The block's I/Q; `v` None for H only.
    own : ndarray (n, 2)
        First and one past the last pulse of each radial, in the columns of `h`.
    is_long : ndarray (pulses,), bool
        Whether each pulse's interval to the next is the long PRT.
    chain : ChainSettings
        Gives the noise powers (NaN: measured from the block's gates without echo) and
        whether to remove clutter at all.
    pattern : PrtPattern
        The stagger.
    """
    n, G = out["power_h"].shape
    polar = v is not None
    pulses = own[:, 1] - own[:, 0]
    noise_h = block_noise(chain.noise_power, out["power_h"], out["lag1"], pulses)
    noise_v = block_noise(chain.noise_v, out["power_v"], out["lag1"], pulses) if polar else None
    rhohv = block_rhohv(out, noise_h, noise_v) if polar else None
    out["clutter"] = np.zeros((n, G))
    out["ccor_db"] = np.zeros((n, G))
    corrected = {name: out[name].copy() for name in _CORRECTED_HERE if name in out}
    bases: dict[bytes, np.ndarray] = {}
    for j in range(n if chain.clutter_removal else 0):
        a, b = int(own[j, 0]), int(own[j, 1])
        if b - a < MIN_PULSES:
            continue
        pair_long = is_long[a:b - 1]
        key = pair_long.tobytes()
        if key not in bases:
            bases[key] = regression_basis(np.where(pair_long, pattern.long_s, pattern.short_s))
        q = bases[key]
        x = h[:, a:b]
        held, rest, low = _features(x, q)
        with np.errstate(divide="ignore", invalid="ignore"):
            ratio_db = 10.0 * np.log10(held / rest)
            echo_db = 10.0 * np.log10(held / (q.shape[1] * noise_h[j]))
        gates = np.flatnonzero(decide(ratio_db, echo_db, rhohv[j] if polar else None))
        if not gates.size:
            continue
        filtered = _filtered_moments(
            x[gates], low[gates], v[gates, a:b] if polar else None, q, is_long[a:b],
            (noise_h[j], noise_v[j] if polar else None), chain, pattern,
        )
        for name, values in filtered.items():
            corrected[name][j, gates] = values
        out["clutter"][j, gates] = 1.0
        with np.errstate(divide="ignore", invalid="ignore"):
            out["ccor_db"][j, gates] = 10.0 * np.log10(out["power_h"][j, gates]
                                                       / filtered["power_h"])
    for name, values in corrected.items():
        out[CORRECTED[name]] = values


def _filtered_moments(x, low, xv, q, is_long, noise, chain: ChainSettings,
                      pattern: PrtPattern) -> dict[str, np.ndarray]:
    """The moments of some gates of one radial with their slow part taken out.

    Parameters
    ----------
    x : ndarray (gates, pulses), complex64
        The H samples of the gates over the radial.
    low : ndarray (gates, order + 1)
        Their slow part's coefficients on the basis `q` (see `_features`).
    xv : ndarray (gates, pulses), complex64, or None
        The V samples of the same gates; None for H only.
    q : ndarray (pulses, order + 1)
        The orthonormal polynomial basis of the radial's pulse times.
    is_long : ndarray (pulses,), bool
        Whether each pulse's interval to the next is the long PRT.
    noise : (float, float or None)
        The noise power of H and of V (None for H only).
    chain : ChainSettings
        Gives the wavelength.
    pattern : PrtPattern
        The stagger.

    Returns
    -------
    dict of str to ndarray (gates,)
        "power_h", "lag1", "lag2", "velocity_pulse_pair", and with V "power_v" and "cross".
    """
    noise_h, noise_v = noise
    t1, t2 = pattern.short_s, pattern.long_s
    va1, va2 = chain.wavelength_m / (4.0 * t1), chain.wavelength_m / (4.0 * t2)
    pair_long = is_long[:-1]
    # The projection takes out the white noise's share of the slow part as well: in
    # expectation noise * P[k, k + l] of each lag-l product, P = Q Q^T, which is given
    # back so that the noise level of the filtered samples is the receiver's.
    p = q @ q.T
    diagonal = np.mean(np.diag(p))
    next_ = np.diag(p, 1)
    share_short = np.mean(next_[~pair_long]) if (~pair_long).any() else 0.0
    share_long = np.mean(next_[pair_long]) if pair_long.any() else 0.0
    xh = x.astype(np.complex128) - low @ q.T
    bounds = np.array([[0, x.shape[1]]])
    short, long, n_short, n_long = _pair_sums(xh, bounds, is_long)
    r1 = short[0] / max(n_short[0], 1) + noise_h * share_short
    r2 = long[0] / max(n_long[0], 1) + noise_h * share_long
    moments = {
        "power_h": np.mean(xh.real**2 + xh.imag**2, axis=1) + noise_h * diagonal,
        "lag1": r1,
        "lag2": r2,
        "velocity_pulse_pair": unfold(
            -va1 / np.pi * np.angle(r1), -va2 / np.pi * np.angle(r2), va1, va2, pattern.ratio),
    }
    if xv is not None:
        xv = xv.astype(np.complex128)
        xv = xv - (xv @ q) @ q.T
        moments["power_v"] = np.mean(xv.real**2 + xv.imag**2, axis=1) + noise_v * diagonal
        moments["cross"] = np.mean(xh * np.conj(xv), axis=1)
    return moments


def process_block(
    source: PulseSource,
    boundaries: np.ndarray,
    starts: np.ndarray,
    chain: ChainSettings,
    window: np.ndarray,
    timer: StageTimer,
    keep=None,
    *,
    pattern: PrtPattern,
):
    """Estimates of one block of staggered radials (the form of `qelv.chain.block.process_block`).

    Parameters
    ----------
    source : PulseSource
        The pulses of the recording.
    boundaries : ndarray (n, 2), int64
        First and last (inclusive) pulse of each radial of the block.
    starts : ndarray (n,), int64
        Unused: there is no spectral window.
    chain : ChainSettings
        Gives the wavelength.
    window : ndarray
        Unused.
    timer : StageTimer
        Receives the time of each stage.
    keep : dict, optional
        Unused: there are no spectra to keep.
    pattern : PrtPattern
        The recording's stagger.

    Returns
    -------
    estimates : dict of str to ndarray (n, gates)
        Those of `qelv.chain.block.process_block`, "lag1" and "lag2" being R(T1) and R(T2) and
        "velocity_pulse_pair" the unfolded velocity; the spectral estimates NaN; "clutter",
        "ccor_db" and the corrected estimates of the clutter filter (`clutter_correction`).
    spectra : list
        Empty.
    """
    start, stop = int(boundaries[:, 0].min()), int(boundaries[:, 1].max()) + 1
    with timer("read"):
        h, v, first = source.read(start, stop)
    polar = v is not None
    own = np.ascontiguousarray(boundaries - first)
    own[:, 1] += 1
    with timer("moments (_standard)"):
        RH, RV, RX = _standard._processRays(h, v if polar else h, own, _LAG0,
                                            threads=chain.native_threads)
    with timer("staggered lags"):
        is_long = pattern.is_long[first:first + h.shape[1]]
        short, long, n_short, n_long = _pair_sums(h, own, is_long)
        with np.errstate(divide="ignore", invalid="ignore"):
            r1 = np.where(n_short[:, None] > 0, short / n_short[:, None], np.nan)
            r2 = np.where(n_long[:, None] > 0, long / n_long[:, None], np.nan)
    with timer("staggered velocity"):
        t1, t2 = pattern.short_s, pattern.long_s
        va1 = chain.wavelength_m / (4.0 * t1)
        va2 = chain.wavelength_m / (4.0 * t2)
        v1 = -va1 / np.pi * np.angle(r1)
        v2 = -va2 / np.pi * np.angle(r2)
        velocity = unfold(v1, v2, va1, va2, pattern.ratio)
        power = RH[0].real
    out = {
        "power_h": power,
        "lag1": r1,
        "lag2": r2,
        "velocity_pulse_pair": velocity,
    }
    nothing = np.full(power.shape, np.nan)
    for name in _SPECTRAL_ESTIMATES:
        out[name] = nothing
    if polar:
        out.update(power_v=RV.real, cross=RX, spectral_zdr_db=nothing, spectral_rhohv=nothing)
    with timer("clutter (regression)"):
        clutter_correction(out, h, v if polar else None, own, is_long, chain, pattern)
    return out, []


def width(estimates: dict, pattern: PrtPattern, wavelength_m: float, noise) -> np.ndarray:
    """Spectrum width of staggered radials (see the module docstring).

    Parameters
    ----------
    estimates : dict of str to ndarray (radials, gates)
        "power_h", and "lag1" and "lag2", R(T1) and R(T2), from `process_block`.
    pattern : PrtPattern
        The stagger.
    wavelength_m : float
    noise : float or ndarray broadcast to (radials, gates)
        The H noise power the products use (sample units).

    Returns
    -------
    ndarray (radials, gates), float64
        The width (m/s); NaN where the noise-corrected power or a lag is not positive.
    """
    t1, t2 = pattern.short_s, pattern.long_s
    scale = wavelength_m**2 / (8.0 * np.pi**2)
    with np.errstate(divide="ignore", invalid="ignore"):
        signal = estimates["power_h"] - noise
        signal = np.where(signal > 0, signal, np.nan)
        a1, a2 = np.abs(estimates["lag1"]), np.abs(estimates["lag2"])
        from_lag1 = np.log(signal / a1) * scale / t1**2
        from_lags = np.log(a1 / a2) * scale / (t2**2 - t1**2)
        return np.sqrt(np.maximum(0.5 * (from_lag1 + from_lags), 0.0))


def corrected_width(estimates: dict, uncorrected: np.ndarray, pattern: PrtPattern,
                    wavelength_m: float, noise) -> np.ndarray:
    """The width after the clutter removal: `uncorrected` but where clutter was decided,
    there `width` of the corrected estimates.

    Parameters
    ----------
    estimates : dict of str to ndarray (radials, gates)
        Those of `process_block`, with "clutter" and the corrected "corrected_power_h",
        "corrected_lag1" and "corrected_lag2".
    uncorrected : ndarray (radials, gates)
        `width` of the uncorrected estimates.
    pattern : PrtPattern
    wavelength_m : float
    noise : float or ndarray broadcast to (radials, gates)
        As for `width`.

    Returns
    -------
    ndarray (radials, gates), float64
    """
    out = uncorrected.copy()
    at = estimates["clutter"] > 0
    if at.any():
        fixed = width({"power_h": estimates["corrected_power_h"],
                       "lag1": estimates["corrected_lag1"],
                       "lag2": estimates["corrected_lag2"]}, pattern, wavelength_m, noise)
        out[at] = fixed[at]
    return out


def process_staggered(
    azimuth: np.ndarray,
    source: PulseSource,
    chain: ChainSettings,
    pattern: PrtPattern,
    progress=None,
) -> SweepResult:
    """Run the staggered-PRT chain on one sweep (see the module docstring).

    Parameters
    ----------
    azimuth : ndarray (pulses,), float32
        Antenna angle of every pulse along the scan (degrees); NaN where unknown.
    source : PulseSource
        The I/Q of the same pulses.
    chain : ChainSettings
        The settings of the chain; its `prf_hz` is the mean PRF of the pulses.
    pattern : PrtPattern
        The stagger, of the same pulses.
    progress : callable(int) or None
        Called with the number of radials of each block done.

    Returns
    -------
    SweepResult
        With `radial_prt`: the short PRT and the extended Nyquist velocity of every radial.

    Raises
    ------
    InputError
        As `qelv.chain.run.process_pulses` raises it.
    """
    block = functools.partial(process_block, pattern=pattern)
    result = process_pulses(azimuth, source, chain, progress, block=block)
    radials = result.boundaries.shape[0]
    va = pattern.extended_nyquist(chain.wavelength_m)
    result.radial_prt = RadialPrt("staggered", np.full(radials, pattern.short_s),
                                  np.full(radials, va), va, pattern.prt_ratio)
    return result
