"""Ground clutter: where it is (the clutter decision), and its removal where it is.

Ground clutter is a narrow echo at zero velocity. Weather can be at zero velocity too, so a
filter applied at every gate takes weather with it; this one works in two steps, as
operational signal processors do: it decides per gate whether clutter is there (``CMD``),
and only where it is, it removes the clutter's bins of the spectrum and rebuilds the weather
under them. Everywhere else the corrected estimates are the uncorrected ones, to the bit.

The decision
------------
From the spectra the chain computes anyway (`qelv.chain.spectra.spectral_moments`: the H spectrum
of the exhaustive estimator and the fuzzy-logic filter's per-bin weather score), and the
time-domain ρHV of the radial:

``contrast``
    The zero-velocity peak's narrowness: the largest of the three bins around zero velocity
    over the mean of the bins 3 and 4 away on both sides (dB).
``peak SNR``
    That largest bin over the receiver noise per bin (dB): a peak that is not above the noise
    is no echo.
``peak score``
    The filter's weather score of the three bins around zero velocity, weighted by their
    power (bins without a score carry no weight; none left: no score).
``ρHV``
    The time-domain copolar correlation of the radial, noise-corrected.

A gate has clutter where it has a narrow zero-velocity echo, ``contrast`` >=
`qelv.model.CLUTTER_CONTRAST_DB` and ``peak SNR`` >= `qelv.model.CLUTTER_PEAK_SNR_DB`, that
does not look like weather: its ``peak score`` is below `qelv.model.CLUTTER_WEATHER_SCORE`
(or there is none), or ``ρHV`` is below `qelv.model.CLUTTER_RHOHV`. A peak narrower still,
``contrast`` >= `qelv.model.CLUTTER_CONTRAST_STRONG_DB`, is clutter whatever its
polarimetry: strong fixed targets have a ρHV and a score like weather's. Without V (no
spectral polarimetry, no ρHV) the narrowness alone decides, with the stricter
`qelv.model.CLUTTER_CONTRAST_H_ONLY_DB`. Spectral windows of fewer than 16 pulses decide no
clutter.

Why these features and thresholds, measured on recordings with planted truth (64 pulses,
PRF 1000 Hz, 10 cm, Hann window, rain at 20 dB SNR; 2,400 gates a case; 5th / 50th / 95th
percentiles)::

    case                                  contrast (dB)     peak score        rhoHV
    rain, 10 m/s, 1 m/s wide              -4.6 / 1.6 / 7.6  (noise bins)      0.98 / 0.99 / 1.00
    rain, 0 m/s, 1 m/s wide               6.0 / 12.9 / 19.4 0.55 / 0.80 / 0.95 0.98 / 0.99 / 1.00
    rain, 0 m/s, 2 m/s wide               -1.2 / 5.3 / 11.4 0.64 / 0.90 / 0.98 0.98 / 0.99 / 1.00
    rain, 0.5 m/s, 1 m/s wide             3.9 / 11.5 / 18.3 0.53 / 0.79 / 0.94 0.98 / 0.99 / 1.00
    rain, 0 m/s, 0.5 m/s wide, 30 dB      20 / 28 / 35      0.40 / 0.60 / 0.80 0.97 / 0.99 / 1.00
    clutter, CNR 45 dB, 0.25 m/s wide,    27 / 35 / 43      below 0.5         0.24 / 0.72 / 0.95
      rhoHV 0.5, random ZDR
    clutter, CNR 15 dB, over rain         17 / 25 / 32      below 0.5         0.38 / 0.78 / 0.94

The contrast parts clutter from weather away from zero velocity, but not from narrow weather
at zero velocity (1 m/s wide: up to 19 dB); there the polarimetry decides: clutter bins
score below 0.5 (their spectral ZDR and rhoHV are erratic, often undefined) where weather
scores 0.55 and more, and the rhoHV of a radial of clutter is below 0.95 at 95 % of the
gates. With these thresholds, 99.3 to 100 % of the clutter gates of every clutter case are
decided, and at most 1.7 % of the rain gates of any rain case (those at zero velocity and
1 m/s wide; 0.1 % at 2 m/s; 3.6 % without V). Rain at zero velocity and only 0.5 m/s wide is
as narrow as clutter: 20 % of its gates are decided. Also measured, and left out because
they add no gate that the features above miss: the texture of the power along range
(1.0 / 3.6 / 8.6 dB in clutter, 0.4 / 1.6 / 5.1 dB in rain), the SQI (0.98 / 1.00 / 1.01 in
clutter, 0.95 / 0.98 / 1.00 in zero-velocity rain 1 m/s wide) and the clutter phase
alignment |sum x| / sum |x| (0.36 / 0.86 / 0.99 in clutter, 0.15 / 0.52 / 0.85 there).

The removal
-----------
At each gate decided, from the radial's spectral window of I/Q (the pulses of the chain's
spectra):

1. H and V periodograms and their cross-spectrum, Blackman-tapered: the taper's side lobes
   fall below the noise within 4 bins of a clutter 45 dB above it (a Hann taper leaves
   +12 dB at 4 bins and +6 dB at 5), so the notch stays narrow.
2. The notch, GMAP-like, follows the clutter: it holds the three bins around zero velocity
   and grows on each side while the next bin still stands above the weather/noise level
   (``CLUTTER_NOTCH_LEVEL`` times the noise of both channels together) and the spectrum
   still falls (the mean of three bins centred on it is below the one before: a rise is
   weather; one bin alone scatters too much to tell), up to an eighth of the spectrum on
   each side.
3. The notch is refilled from the weather around it, iteratively (GMAP's Gaussian refill):
   the mean velocity and width of the spectrum outside the notch (circular moments of the
   noise-corrected bins) give a Gaussian, scaled to the power outside the notch; the notch
   bins take the noise plus that Gaussian, never more than they held; then the moments are
   taken again over the whole refilled spectrum, until the refill changes the power by less
   than 0.2 % (at most 50 times). Weather away from zero
   velocity leaves only noise in the notch; weather across it is rebuilt. The V spectrum
   and the cross-spectrum are refilled with the same Gaussian, scaled to their own power
   outside the notch.
4. The corrected lag-0, lag-1 and lag-2 correlations, V power and H·V* correlation are those
   of the refilled spectra (the inverse transform, divided by the taper's own correlation
   at each lag), so that the products' formulas (`qelv.chain.fields`) give the corrected power,
   velocity, width, ZDR, ρHV and ΦDP from them as from the uncorrected estimates.

``CCORH`` is the power removed, 10 log10 of the H periodogram's mean bin before the notch
over after the refill (noise included on both sides): 0 dB where no clutter was decided.

Measured on recordings with planted truth (5,400 gates of 64 pulses; rain at 20 dB SNR,
2 m/s wide): clutter alone (CNR 45 dB, 0.25 m/s wide, rhoHV 0.5, random ZDR) is censored
at 100 % of the gates; rain at 10 m/s under it (CSR 25 dB) keeps its reflectivity within
0.5 dB (median) and its velocity within 0.5 m/s (median |error|; 10 m/s uncorrected), with
no gate censored. Weather under strong clutter and within a few m/s of zero velocity lies
inside the notch, and the refill rebuilds it in part only (rain at 2 m/s under 45 dB of
clutter: -10 dB, 1.5 m/s).
"""

from __future__ import annotations

import numpy as np

from qelv.model import (
    CLUTTER_CONTRAST_DB,
    CLUTTER_CONTRAST_H_ONLY_DB,
    CLUTTER_CONTRAST_STRONG_DB,
    CLUTTER_NOTCH_LEVEL,
    CLUTTER_PEAK_SNR_DB,
    CLUTTER_RHOHV,
    CLUTTER_WEATHER_SCORE,
)

# Spectral windows shorter than this decide no clutter: the features need bins 4 away from
# zero velocity on both sides, and the notch room to grow.
MIN_PULSES = 16
# The refill of a spectrum is iterated until the power it adds changes by less than this
# share of the spectrum's signal power, at most REFILL_ITERATIONS times.
REFILL_TOLERANCE = 0.002
REFILL_ITERATIONS = 50


def _db(x):
    with np.errstate(divide="ignore", invalid="ignore"):
        return 10.0 * np.log10(x)


def zero_peak(spectrum_db: np.ndarray, noise_power: float) -> tuple[np.ndarray, np.ndarray]:
    """The narrowness and the level of the zero-velocity peak of each spectrum.

    Parameters
    ----------
    spectrum_db : ndarray (rows, M), float64
        Centred H spectra (zero velocity at column M // 2), dB of sample units per bin;
        M >= `MIN_PULSES`.
    noise_power : float or ndarray (rows,)
        Receiver noise power (sample units): the level of every bin of white noise.

    Returns
    -------
    contrast_db : ndarray (rows,)
        The largest of the three bins around zero velocity over the mean of the bins 3 and 4
        away on both sides (dB).
    peak_snr_db : ndarray (rows,)
        That largest bin over `noise_power` (dB).
    """
    c = spectrum_db.shape[1] // 2
    # fmax skips NaN bins (missing samples) without warning; all NaN gives NaN.
    peak = np.fmax.reduce(spectrum_db[:, c - 1 : c + 2], axis=1)
    side = 10.0 ** (spectrum_db[:, [c - 4, c - 3, c + 3, c + 4]] / 10.0)
    valid = np.isfinite(side)
    with np.errstate(invalid="ignore", divide="ignore"):
        mean = np.sum(np.where(valid, side, 0.0), axis=1) / np.sum(valid, axis=1)
    return peak - _db(mean), peak - 10.0 * np.log10(noise_power)


def peak_score(spectrum_db: np.ndarray, score: np.ndarray) -> np.ndarray:
    """The weather score of the three bins around zero velocity, weighted by their power.

    Parameters
    ----------
    spectrum_db : ndarray (rows, M)
        Centred H spectra (dB).
    score : ndarray (rows, M)
        The filter's per-bin weather score, NaN where it has none.

    Returns
    -------
    ndarray (rows,)
        NaN where none of the three bins has a score.
    """
    c = spectrum_db.shape[1] // 2
    s = score[:, c - 1 : c + 2]
    w = 10.0 ** (spectrum_db[:, c - 1 : c + 2] / 10.0)
    scored = np.isfinite(s) & np.isfinite(w)
    total = np.sum(np.where(scored, w, 0.0), axis=1)
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.sum(np.where(scored, s * w, 0.0), axis=1) / total


def decide(
    spectrum_db: np.ndarray,
    noise_power: float,
    score: np.ndarray | None = None,
    rhohv: np.ndarray | None = None,
) -> np.ndarray:
    """The clutter decision of each gate (see the module docstring).

    Parameters
    ----------
    spectrum_db : ndarray (rows, M), float64
        Centred H spectra (dB of sample units per bin).
    noise_power : float or ndarray (rows,)
        Receiver noise power of H (sample units), of all rows or of each.
    score : ndarray (rows, M), optional
        The filter's per-bin weather score; None without V.
    rhohv : ndarray (rows,), optional
        Time-domain, noise-corrected ρHV of each gate (NaN where undefined); None without V.

    Returns
    -------
    ndarray (rows,), bool
        True where clutter is decided.
    """
    rows, M = spectrum_db.shape
    if M < MIN_PULSES:
        return np.zeros(rows, bool)
    contrast, level = zero_peak(spectrum_db, noise_power)
    with np.errstate(invalid="ignore"):
        echo = level >= CLUTTER_PEAK_SNR_DB
        if score is None:
            return echo & (contrast >= CLUTTER_CONTRAST_H_ONLY_DB)
        weather_like = peak_score(spectrum_db, score) >= CLUTTER_WEATHER_SCORE
        if rhohv is not None:
            weather_like &= ~(rhohv < CLUTTER_RHOHV)
        narrow = contrast >= CLUTTER_CONTRAST_DB
        return echo & ((narrow & ~weather_like) | (contrast >= CLUTTER_CONTRAST_STRONG_DB))


def _periodograms(x: np.ndarray, window: np.ndarray) -> np.ndarray:
    """Centred FFTs of the tapered rows of `x` (zero Doppler at column M // 2)."""
    return np.fft.fftshift(np.fft.fft(x * window, axis=1), axes=1)


def notch(level: np.ndarray) -> np.ndarray:
    """The bins of each spectrum that hold clutter.

    Parameters
    ----------
    level : ndarray (rows, M)
        Centred spectra relative to the noise (1: the noise level of a bin).

    Returns
    -------
    ndarray (rows, M), bool
        The three bins around zero velocity, and on each side the bins that follow while
        each stands above ``CLUTTER_NOTCH_LEVEL`` and the spectrum still falls (the mean of
        three bins centred on it below the one before), up to ``M // 8`` bins from zero
        velocity.
    """
    rows, M = level.shape
    c = M // 2
    out = np.zeros((rows, M), bool)
    out[:, c - 1 : c + 2] = True
    # Whether the spectrum still falls is judged on three bins: one bin of a periodogram
    # scatters (exponentially) as much as clutter falls from one bin to the next.
    smooth = (level + np.roll(level, 1, axis=1) + np.roll(level, -1, axis=1)) / 3.0
    for side in (-1, 1):
        growing = np.ones(rows, bool)
        for k in range(2, max(2, M // 8) + 1):
            here, before = c + side * k, c + side * (k - 1)
            growing &= (level[:, here] > CLUTTER_NOTCH_LEVEL) & (smooth[:, here] < smooth[:, before])
            if not growing.any():
                break
            out[:, c + side * k] = growing
    return out


def refill(power: np.ndarray, clutter: np.ndarray, noise: float, others=()):
    """The spectra with their clutter bins rebuilt from the weather around them.

    Parameters
    ----------
    power : ndarray (rows, M), float64
        Centred H spectra (sample units per bin; white noise has `noise` in every bin).
    clutter : ndarray (rows, M), bool
        The notch of each spectrum (`notch`): within ``M // 8`` bins of zero velocity.
    noise : float or ndarray (rows, 1)
        The noise level of a bin of `power`.
    others : sequence of (ndarray (rows, M), float, ndarray (rows, 1) or None)
        Spectra to refill with the same Gaussian (the V spectrum, the real and imaginary
        parts of the cross-spectrum) and the noise level of each: None for a signed part
        without noise (it is refilled without clipping).

    Returns
    -------
    power : ndarray (rows, M)
        The refilled H spectra.
    others : list of ndarray (rows, M)
        The refilled `others`.
    """
    M = power.shape[1]
    c, half = M // 2, max(2, M // 8)
    band = slice(c - half, c + half + 1)
    held = power - noise
    outside = ~clutter
    notched = clutter[:, band]
    model, shape_band, shape_out = _notch_gaussian(held, outside, notched, band)
    rebuilt = power.copy()
    rebuilt[:, band] = np.where(notched, noise + model, power[:, band])
    refilled = [_refill_like(spectrum, level, outside, notched, band, shape_band, shape_out)
                for spectrum, level in others]
    return rebuilt, refilled


def _notch_gaussian(held: np.ndarray, outside: np.ndarray, notched: np.ndarray, band: slice):
    """The Gaussian that fills each notch: the one whose moments, with the bins outside the
    notch, are its own, iterated until it settles.

    Parameters
    ----------
    held : ndarray (rows, M), float64
        The spectra less their noise level.
    outside : ndarray (rows, M), bool
        The bins outside the notch.
    notched : ndarray (rows, band), bool
        The notch within `band`.
    band : slice
        The bins a notch may cover.

    Returns
    -------
    model : ndarray (rows, band)
        The refill of the notched bins (noise not included), 0 elsewhere in the band.
    shape_band : ndarray (rows, band)
        The unscaled Gaussian over the band.
    shape_out : ndarray (rows,)
        The unscaled Gaussian's sum over the bins outside the notch.
    """
    rows, M = held.shape
    c = M // 2
    # Phase per pulse of each centred bin: zero Doppler at M // 2.
    theta = 2.0 * np.pi * (np.arange(M) - c) / M
    cos, sin = np.cos(theta), np.sin(theta)
    # The bins outside the notch stay as they are: their part of the moments is fixed.
    fixed = np.where(outside, np.maximum(held, 0.0), 0.0)
    fixed_re, fixed_im = np.sum(fixed * cos, axis=1), np.sum(fixed * sin, axis=1)
    fixed_total = np.sum(fixed, axis=1)
    out_power = np.maximum(np.sum(np.where(outside, held, 0.0), axis=1), 0.0)
    ceiling = np.maximum(held[:, band], 0.0)
    model = np.zeros(notched.shape)
    shape_band = np.zeros(notched.shape)
    shape_out = np.zeros(rows)
    # The narrowest Gaussian: a quarter of a bin.
    floor = 2.0 * np.pi / M / 4.0
    # Each row iterates until its refill settles; a row of weather away from zero velocity
    # (only noise in the notch) settles at once, weather across the notch takes longer.
    active = np.arange(rows)
    for _ in range(REFILL_ITERATIONS):
        m = model[active]
        re = fixed_re[active] + np.sum(m * cos[band], axis=1)
        im = fixed_im[active] + np.sum(m * sin[band], axis=1)
        total = fixed_total[active] + np.sum(m, axis=1)
        with np.errstate(invalid="ignore", divide="ignore"):
            r = np.hypot(re, im) / total
        r = np.where(np.isfinite(r), np.clip(r, 1e-6, 1.0 - 1e-12), 1e-6)
        sigma = np.maximum(np.sqrt(-2.0 * np.log(r)), floor)
        d = np.mod(theta[None, :] - np.arctan2(im, re)[:, None] + np.pi, 2.0 * np.pi) - np.pi
        shape = np.exp(-(d**2) / (2.0 * sigma[:, None] ** 2))
        inside = notched[active]
        out = np.sum(shape, axis=1) - np.sum(np.where(inside, shape[:, band], 0.0), axis=1)
        with np.errstate(invalid="ignore", divide="ignore"):
            scale = np.where(out > 0, out_power[active] / out, 0.0)
        new = np.where(inside, np.minimum(scale[:, None] * shape[:, band], ceiling[active]),
                       0.0)
        model[active], shape_band[active], shape_out[active] = new, shape[:, band], out
        change = np.abs(np.sum(new, axis=1) - np.sum(m, axis=1))
        active = active[change > REFILL_TOLERANCE * (fixed_total[active] + np.sum(new, axis=1))]
        if not active.size:
            break
    return model, shape_band, shape_out


def _refill_like(spectrum, level, outside, notched, band, shape_band, shape_out):
    """Another spectrum refilled with the H spectrum's Gaussian, scaled to its own power
    outside the notch; `level` None for a signed part without noise (not clipped)."""
    signed = level is None
    level = 0.0 if signed else level
    total = np.sum(np.where(outside, spectrum - level, 0.0), axis=1)
    with np.errstate(invalid="ignore", divide="ignore"):
        scale = np.where(shape_out > 0, total / shape_out, 0.0)
    part = scale[:, None] * shape_band
    if not signed:
        part = np.clip(part, 0.0, np.maximum(spectrum[:, band] - level, 0.0))
    out = spectrum.copy()
    out[:, band] = np.where(notched, level + part, spectrum[:, band])
    return out


def _lags(spectrum: np.ndarray, window: np.ndarray, lags: int) -> np.ndarray:
    """Correlations at lags 0 ... lags - 1 of the series whose centred, tapered spectrum
    this is (real).

    The inverse transform of a periodogram is the circular correlation of the tapered
    series; divided by the taper's own correlation at each lag, it estimates the series'.
    Only the first lags are wanted: their sums, not a whole inverse transform.
    """
    M = spectrum.shape[1]
    phase = 2.0 * np.pi * (np.arange(M) - M // 2) / M
    r = np.empty((spectrum.shape[0], lags), np.complex128)
    for k in range(lags):
        r.real[:, k] = np.sum(spectrum * np.cos(k * phase), axis=1) / M
        r.imag[:, k] = np.sum(spectrum * np.sin(k * phase), axis=1) / M if k else 0.0
    own = np.array([np.dot(window[k:], window[: M - k]) for k in range(lags)])
    return _scaled(r, np.sum(window**2) / own)


def _scaled(z: np.ndarray, factor) -> np.ndarray:
    """`z` times a real `factor`, part by part: NumPy's complex products may fuse their
    operations in vector lanes and not in the others, so that a value's last bits would
    depend on where it sits in its array (and the results on the block size)."""
    out = np.empty(np.broadcast_shapes(z.shape, np.shape(factor)), np.complex128)
    out.real = z.real * factor
    out.imag = z.imag * factor
    return out


def _power(z: np.ndarray) -> np.ndarray:
    """|z|^2, part by part (see `_scaled`)."""
    return z.real * z.real + z.imag * z.imag


def remove(h: np.ndarray, v: np.ndarray | None, noise_h: float, noise_v: float | None):
    """Corrected estimates of gates with clutter: notch, refill and moments (see the module
    docstring).

    Parameters
    ----------
    h : ndarray (rows, M), complex
        H I/Q of the spectral window of each gate.
    v : ndarray (rows, M), complex, or None
        The same of V; None for H only.
    noise_h, noise_v : float or ndarray (rows,)
        Receiver noise power of each channel (sample units), of all rows or of each;
        `noise_v` unused without V.

    Returns
    -------
    dict of str to ndarray
        Per row: ``"power_h"`` (lag 0), ``"lag1"`` and ``"lag2"`` (complex) of H; with V
        also ``"power_v"`` and ``"cross"`` (H x conj(V), complex); ``"ccor_db"``, the power
        removed (dB, noise included). And ``"before"`` and ``"after"`` (rows, M): the H
        periodograms before the notch and after the refill, sample units per bin.

    Examples
    --------
    >>> import numpy as np
    >>> from qelv.chain import clutter
    >>> rng = np.random.default_rng(0)
    >>> noise = (rng.standard_normal((2, 64)) + 1j * rng.standard_normal((2, 64))) / np.sqrt(2)
    >>> weather = 10 * np.exp(-1j * np.pi * 0.4 * np.arange(64))  # 10 m/s of 25, 20 dB
    >>> out = clutter.remove(noise + weather + 300.0, None, 1.0, None)  # + 50 dB of clutter
    >>> bool(np.all(out["ccor_db"] > 25.0))
    True
    >>> bool(np.all(np.abs(10 * np.log10(out["power_h"] - 1.0) - 20.0) < 1.0))
    True
    """
    M = h.shape[1]
    noise_h = np.reshape(np.asarray(noise_h, np.float64), (-1, 1))
    if v is not None:
        noise_v = np.reshape(np.asarray(noise_v, np.float64), (-1, 1))
    window = np.blackman(M + 2)[1:-1]
    energy = np.sum(window**2)
    fh = _periodograms(h.astype(np.complex128), window)
    sh = _power(fh) / energy
    level = sh / noise_h
    others = []
    if v is not None:
        fv = _periodograms(v.astype(np.complex128), window)
        sv = _power(fv) / energy
        level = level + sv / noise_v
        # H x conj(V), part by part (see `_scaled`).
        cross_re = (fh.real * fv.real + fh.imag * fv.imag) / energy
        cross_im = (fh.imag * fv.real - fh.real * fv.imag) / energy
        others = [(sv, noise_v), (cross_re, None), (cross_im, None)]
    clutter = notch(level / (2.0 if v is not None else 1.0))
    after, refilled = refill(sh, clutter, noise_h, others)
    r = _lags(after, window, 3)
    out = {
        "power_h": r[:, 0].real,
        "lag1": r[:, 1],
        "lag2": r[:, 2],
        "ccor_db": _db(np.mean(sh, axis=1) / np.mean(after, axis=1)),
        "before": sh,
        "after": after,
    }
    if v is not None:
        out["power_v"] = _lags(refilled[0], window, 1)[:, 0].real
        # Lag 0 of the cross-spectrum, part by part.
        cross = np.empty(sh.shape[0], np.complex128)
        cross.real = _lags(refilled[1], window, 1)[:, 0].real
        cross.imag = _lags(refilled[2], window, 1)[:, 0].real
        out["cross"] = cross
    return out
