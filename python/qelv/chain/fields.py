"""The product fields of a sweep from the chain's estimates: formulas, censoring and KDP.

Conventions
-----------
Azimuth
    Degrees clockwise from north, of the centre of each radial.
Radial velocity
    Positive away from the radar, negative toward it (m/s), within the Nyquist interval
    [-va, va), va = wavelength * PRF / 4.
Powers
    N is the receiver noise power of a channel in sample units,
    10^((cal_noise_dbm + cal_receiver_gain_db) / 10), or the ``noise_power_h`` /
    ``noise_power_v`` setting, or measured from the data radial by radial (`qelv.chain.noise`).
    S is the mean power over the radial's pulses minus N: the
    noise-corrected power. Every field that needs S of a channel is NaN where S <= 0.
dB references
    ``SNRH``: 10 log10(S / N), dB above the receiver noise. ``DBZH``: dBZ (reflectivity
    relative to 1 mm^6 m^-3), cal_base_dbz_1km_hc + SNRH + 20 log10(range / 1 km).
    ``ZDR``: dB, the H over the V reflectivity; with both channels' calibration
    dBZ_H - dBZ_V + cal_zdr_correction_db, otherwise 10 log10(S_H / S_V) in sample units.
    ``DBTH`` is ``DBZH`` of the uncorrected power (see Clutter correction).
Censoring
    A gate is kept where ``SNRH`` >= ``snr_threshold`` (3 dB) and ``SQIH`` >=
    ``sqi_threshold`` (0.3); every other field is NaN at a censored gate (``censor=False``
    keeps them all). ``SQIH`` is the signal quality index |R1| / R0: the magnitude of the
    lag-1 autocorrelation over the total power, about 0.1 for receiver noise alone and
    near 1 for a strong narrow echo. ``SNRH`` and ``SQIH`` are never censored, so that a
    user can censor again with thresholds of their own.
Differential phase
    ``PHIDP`` is the phase of the mean of H times conj(V) (the H phase minus the V phase),
    minus the system differential phase cal_phidp_rot_deg when the file carries it (else
    as measured), unfolded along range (`qelv.chain.phidp.unfold`) over the gates kept whose
    ``RHOHV`` is at least 0.9 and whose phase varies by less than 20 degrees over 5 gates
    (`qelv.chain.phidp.texture`), and NaN at the others (clutter has a phase of its own): it
    starts near 0 at the radar when the system phase is known (else from each ray's first
    such gate) and grows with range in rain.
    ``KDP`` (degrees/km) is half the least-squares slope of ``PHIDP`` over
    ``kdp_window_km`` of range centred on each gate (`qelv.chain.phidp.kdp`).
Copolar correlation
    ``RHOHV`` = |mean(H V*)| / sqrt(S_H S_V) with noise-corrected powers. Where the SNR is
    low the noise-corrected powers are uncertain, and a value above 1 is that uncertainty,
    not a physical correlation; the product keeps it as computed (clipping would bias
    averages) and censoring removes the gates where it is common.
Clutter correction
    `qelv.chain.clutter` decides per gate whether ground clutter is there (``CMD``: 1 where it
    is, 0 elsewhere) and, where it is, removes the clutter bins of the spectrum and rebuilds
    the weather under them. The default fields ``DBZH``, ``VRADH``, ``WRADH``, ``ZDR``,
    ``RHOHV`` (and ``PHIDP``, ``KDP``) are computed with the formulas below from the
    corrected estimates; ``DBTH``, ``UVRADH``, ``UWRADH``, ``UZDR`` and ``URHOHV`` are the
    same from the uncorrected ones. Where no clutter is decided the two are equal to the
    bit. Where it is, the corrected fields are kept where the gate passes the signal test
    with its own (corrected) SNR and SQI as well, so that a gate of clutter alone is
    censored in them and kept in the uncorrected ones. ``SNRH`` and ``SQIH`` are those of the uncorrected power.
    ``CCORH`` (dB) is the power the removal took out: 10 log10 of the mean bin of the H
    periodogram before the notch over the one after the refill (noise included), 0 where
    no clutter was decided. ``CMD`` and ``CCORH`` are censored by the uncorrected test.
Spectrum width
    ``WRADH`` is the Gaussian-spectrum width from the lag-0/1 and the lag-1/2 correlation
    ratios, each lag the mean over its own products: with q01 = 2 ln(S / |R1|) and
    q12 = (2/3) ln(|R1| / |R2|), each equal to (pi w / va)^2 for a Gaussian spectrum,
    w = va / pi * sqrt(max(0, (q01 + q12) / 2)).
Spectral fields
    Computed over a window of ``pulses_per_radial`` pulses centred on each radial, without
    clutter correction. ``VRADH_SPEC`` is the spectral mean velocity; ``WSCORE`` is the
    fuzzy-logic filter's per-bin weather score (0 to 1, one of the features of the clutter
    decision) averaged over the bins weighted by the H spectrum; ``ZDR_SPEC`` and
    ``RHOHV_SPEC`` are the spectral ZDR and rhoHV averaged likewise (ZDR_SPEC in dB, with
    ZDR's calibration offset). Bins without a spectral ZDR (where the filter gives no score
    either) carry no weight. The H power a spectral field needs is that of the H spectrum;
    the V power is the radial's. H-only recordings give ``DBZH``, ``DBTH``, ``SNRH``,
    ``SQIH``, ``VRADH``, ``UVRADH``, ``WRADH``, ``UWRADH``, ``VRADH_SPEC``, ``CMD`` and
    ``CCORH``: their clutter decision has no polarimetry (see `qelv.chain.clutter`).
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np

from qelv.chain import phidp
from qelv.chain.estimates import CORRECTED, with_corrected
from qelv.chain.run import SweepResult
from qelv.errors import InputError
from qelv.model import (
    CENSOR_SNR_DB,
    CENSOR_SQI,
    FIELDS,
    KDP_WINDOW_KM,
    PHIDP_MAX_TEXTURE_DEG,
    PHIDP_MIN_RHOHV,
    PHIDP_TEXTURE_GATES,
)


def _positive(x: np.ndarray) -> np.ndarray:
    """x where positive, NaN elsewhere (NaN stays NaN), in place: `x` is a temporary."""
    np.putmask(x, ~(x > 0), np.nan)
    return x


def _db(x: np.ndarray) -> np.ndarray:
    with np.errstate(divide="ignore", invalid="ignore"):
        return 10.0 * np.log10(x)


@dataclass(frozen=True)
class ProductSettings:
    """How the fields are finished: censoring, and the window of KDP.

    Attributes
    ----------
    censor : bool
        Censor the fields: NaN at every gate that fails the signal test, but in
        `qelv.model.UNCENSORED_FIELDS`.
    snr_threshold : float
        A gate passes with an SNR (dB) of at least this ...
    sqi_threshold : float
        ... and a signal quality index |R1| / R0 of at least this (0 to 1).
    kdp_window_km : float
        Range over which the slope of ΦDP gives KDP (km, > 0).
    """

    censor: bool = True
    snr_threshold: float = CENSOR_SNR_DB
    sqi_threshold: float = CENSOR_SQI
    kdp_window_km: float = KDP_WINDOW_KM

    def __post_init__(self):
        if not math.isfinite(self.snr_threshold):
            raise InputError(None, f"snr_threshold must be finite, not {self.snr_threshold}")
        if not 0.0 <= self.sqi_threshold <= 1.0:
            raise InputError(None, f"sqi_threshold must be within 0 and 1, not "
                             f"{self.sqi_threshold}")
        if not (math.isfinite(self.kdp_window_km) and self.kdp_window_km > 0):
            raise InputError(None, f"kdp_window_km must be positive, not {self.kdp_window_km}")

    def attrs(self) -> dict[str, float]:
        """The thresholds as the products' global attributes (none when not censoring)."""
        if not self.censor:
            return {}
        return {"snr_threshold_db": self.snr_threshold, "sqi_threshold": self.sqi_threshold}


def _at(x, at: np.ndarray):
    """A scalar as it is; an array (broadcast to the sweep's shape) at the flat gate
    indices `at`."""
    return x if np.ndim(x) == 0 else np.ravel(x)[at]


def _moments(
    e: dict[str, np.ndarray],
    at: np.ndarray,
    noise_h,
    noise_v,
    va: float,
    base_dbz_h,
    range_db: np.ndarray,
    zdr_offset,
) -> dict[str, np.ndarray]:
    """The moment fields at the flat gate indices `at`, from the lag estimates `e`
    ("power_h", "lag1", "lag2", "velocity_pulse_pair", with V "power_v" and "cross"; a
    "width" of its own where the PRT mode estimates it): "SNR", "DBZ", "VRAD", "WRAD", with V
    "ZDR", "RHOHV" and "cross". The noises, the calibration and the ZDR offset are scalars or
    arrays of the sweep's shape."""

    def take(name):
        return np.ravel(e[name])[at]

    noise_h = _at(noise_h, at)
    sh = _positive(take("power_h") - noise_h)
    r1 = np.abs(take("lag1"))
    with np.errstate(invalid="ignore", divide="ignore"):
        r2 = np.abs(take("lag2"))
        q = np.log(sh / r1) + np.log(r1 / r2) / 3.0
        width = va / np.pi * np.sqrt(np.maximum(q, 0.0))
    if "width" in e:
        # Staggered and dual-PRF sweeps estimate the width with their own PRTs.
        width = take("width")
    snr = _db(sh / noise_h)
    out = {
        "SNR": snr,
        "VRAD": np.where(np.isfinite(sh), take("velocity_pulse_pair"), np.nan),
        "WRAD": np.where(np.isfinite(width), width, np.nan),
    }
    if base_dbz_h is not None:
        out["DBZ"] = _at(base_dbz_h, at) + snr + range_db[at % range_db.size]
    if noise_v is not None and "power_v" in e:
        sv = _positive(take("power_v") - _at(noise_v, at))
        out["cross"] = take("cross")
        with np.errstate(invalid="ignore"):
            out["ZDR"] = _db(sh / sv) + _at(zdr_offset, at)
            out["RHOHV"] = np.abs(out["cross"]) / np.sqrt(sh * sv)
    return out


def _passed(e: dict[str, np.ndarray], at, noise_h, settings: ProductSettings):
    """Which of the flat gate indices `at` pass the signal test (SNR and SQI) of `e`."""
    if not settings.censor:
        return np.ones(np.size(at), bool)
    power = np.ravel(e["power_h"])[at]
    noise = _at(noise_h, at)
    with np.errstate(divide="ignore", invalid="ignore"):
        snr = _db((power - noise) / noise)
        sqi = np.abs(np.ravel(e["lag1"])[at]) / power
        return (snr >= settings.snr_threshold) & (sqi >= settings.sqi_threshold)


# The moment fields, uncorrected and clutter-corrected, by their name in `_moments`.
_UNCORRECTED = {"DBZ": "DBTH", "VRAD": "UVRADH", "WRAD": "UWRADH", "ZDR": "UZDR",
                "RHOHV": "URHOHV"}
_CORRECTED = {"DBZ": "DBZH", "VRAD": "VRADH", "WRAD": "WRADH", "ZDR": "ZDR", "RHOHV": "RHOHV"}


def product_fields(
    result: SweepResult,
    range_m: np.ndarray,
    noise_h: float,
    noise_v: float | None,
    base_dbz_h: float | None = None,
    base_dbz_v: float | None = None,
    zdr_correction_db: float | None = None,
    phidp_offset_deg: float | None = None,
    settings: ProductSettings = ProductSettings(),
) -> dict[str, np.ndarray]:
    """The product fields from the chain's estimates, as the module docstring defines them.

    Parameters
    ----------
    result : SweepResult
        The chain's result.
    range_m : ndarray (gates,)
        Range of each gate's centre (m).
    noise_h, noise_v : float or ndarray (radials, 1)
        Receiver noise power of each channel, sample units: one value, or one per radial
        (measured from the data, `qelv.chain.noise`); `noise_v` None for H only.
    base_dbz_h, base_dbz_v : float or ndarray (radials, 1), optional
        Reflectivity calibration of each channel (dBZ of unit SNR at 1 km); one per radial
        where the noise is.
    zdr_correction_db, phidp_offset_deg : float, optional
        ZDR correction and system differential phase.
    settings : ProductSettings
        Censoring and KDP.

    Returns
    -------
    dict of str to ndarray (radials, gates), float32
        The fields of `qelv.model.FIELDS` that the inputs allow, NaN where missing.
    """
    e = with_corrected(dict(result.estimates))
    polar = "power_v" in e and noise_v is not None
    noise_v = noise_v if polar else None
    shape = e["power_h"].shape
    uncorrected = {k: e[k] for k in CORRECTED if k in e}
    corrected = {k: e[v] for k, v in CORRECTED.items() if v in e}
    # The fields with a value at every gate (`qelv.model.UNCENSORED_FIELDS`), and later
    # PHIDP and KDP, which are found along whole rays.
    whole = _uncensored_fields(e, noise_h)
    # A noise (and the reflectivity of unit SNR against it) per radial, one per gate.
    noise_h, noise_v, base_dbz_h, base_dbz_v = (
        x if x is None or np.ndim(x) == 0 else np.broadcast_to(x, shape)
        for x in (noise_h, noise_v, base_dbz_h, base_dbz_v))
    every = np.arange(e["power_h"].size)
    kept = every[_passed(uncorrected, every, noise_h, settings)]
    with np.errstate(divide="ignore", invalid="ignore"):
        range_db = np.where(range_m > 0, 20.0 * np.log10(range_m / 1000.0), np.nan)
    offset = _zdr_offset(noise_h, noise_v, base_dbz_h, base_dbz_v, zdr_correction_db)
    args = (noise_h, noise_v, result.chain.nyquist_velocity, base_dbz_h, range_db, offset)
    # The uncorrected fields, computed at the gates kept (flat indices) only.
    moments = _moments(uncorrected, kept, *args)
    fields = {name: _scatter(shape, kept, moments[key])
              for key, name in _UNCORRECTED.items() if key in moments}
    # The corrected fields are the uncorrected ones but where clutter was decided: there
    # they are computed again from the corrected estimates, and kept where these pass the
    # signal test too.
    clutter = np.flatnonzero(e["clutter"] > 0)
    again = clutter[_passed(corrected, clutter, noise_h, settings)
                    & _passed(uncorrected, clutter, noise_h, settings)]
    fixed = _moments(corrected, again, *args)
    for key, name in _CORRECTED.items():
        if key in moments:
            fields[name] = fields[_UNCORRECTED[key]].copy()
            fields[name].reshape(-1)[clutter] = np.nan
            fields[name].reshape(-1)[again] = fixed[key]
    fields.update(_spectral_fields(e, kept, noise_h, noise_v, offset, shape))
    if polar:
        # The RHOHV of the corrected fields (flat), NaN where they are not kept.
        rhohv = np.full(every.size, np.nan)
        rhohv[kept], rhohv[clutter], rhohv[again] = moments["RHOHV"], np.nan, fixed["RHOHV"]
        whole.update(_phase_fields(np.ravel(e["corrected_cross"]), rhohv, shape, range_m,
                                   phidp_offset_deg, settings))
    for name, values in whole.items():
        fields[name] = values.astype(np.float32)
    return {name: fields[name] for name in FIELDS if name in fields}


def _uncensored_fields(e: dict[str, np.ndarray], noise_h) -> dict[str, np.ndarray]:
    """SNRH and SQIH, from the uncorrected estimates and the H noise."""
    sh = _positive(e["power_h"] - noise_h)
    with np.errstate(divide="ignore", invalid="ignore"):
        sqi = np.abs(e["lag1"]) / e["power_h"]
    np.putmask(sqi, ~(e["power_h"] > 0), np.nan)
    return {"SNRH": _db(sh / noise_h), "SQIH": sqi}


def _scatter(shape: tuple[int, int], at: np.ndarray, values) -> np.ndarray:
    """A float32 field of `shape`, `values` at the flat indices `at` and NaN elsewhere."""
    field = np.full(shape, np.nan, np.float32)
    field.reshape(-1)[at] = values
    return field


def _zdr_offset(noise_h, noise_v, base_dbz_h, base_dbz_v, zdr_correction_db):
    """What turns S_H / S_V into ZDR (dB): with calibration, ZDR is dBZ_H - dBZ_V plus the
    correction; without (or for H only), 0."""
    if noise_v is None or base_dbz_h is None or base_dbz_v is None:
        return 0.0
    ratio = noise_h / noise_v
    log = math.log10 if np.ndim(ratio) == 0 else np.log10
    offset = base_dbz_h - base_dbz_v - 10.0 * log(ratio)
    offset += zdr_correction_db or 0.0
    return offset


def _spectral_fields(e, kept, noise_h, noise_v, offset, shape) -> dict[str, np.ndarray]:
    """The fields from the spectra and the clutter decision, at the gates kept; the spectral
    ones where the spectrum has power above the noise (and, for V, the V power too)."""
    spec = np.isfinite(_positive(np.ravel(e["spectrum_power_before"])[kept]
                                 - _at(noise_h, kept)))
    fields = {
        "VRADH_SPEC": _scatter(shape, kept,
                               np.where(spec, np.ravel(e["velocity_before"])[kept], np.nan)),
        "CMD": _scatter(shape, kept, np.ravel(e["clutter"])[kept]),
        "CCORH": _scatter(shape, kept, np.ravel(e["ccor_db"])[kept]),
    }
    if noise_v is None:
        return fields
    fields["WSCORE"] = _scatter(shape, kept,
                                np.where(spec, np.ravel(e["weather_score"])[kept], np.nan))
    sv = _positive(np.ravel(e["power_v"])[kept] - _at(noise_v, kept))
    spec_v = spec & np.isfinite(sv)
    fields["ZDR_SPEC"] = _scatter(
        shape, kept,
        np.where(spec_v, np.ravel(e["spectral_zdr_db"])[kept] + _at(offset, kept), np.nan))
    fields["RHOHV_SPEC"] = _scatter(
        shape, kept, np.where(spec_v, np.ravel(e["spectral_rhohv"])[kept], np.nan))
    return fields


def _phase_fields(cross, rhohv, shape, range_m, phidp_offset_deg,
                  settings: ProductSettings) -> dict[str, np.ndarray]:
    """PHIDP and KDP, from the phase of the corrected H x conj(V) (flat) at the weather gates:
    those with a corrected RHOHV (flat, NaN where not kept) of `PHIDP_MIN_RHOHV` at least."""
    with np.errstate(invalid="ignore"):
        smooth = np.flatnonzero(rhohv >= PHIDP_MIN_RHOHV)
    # Unfolded over the weather gates kept: noise or clutter between them, whose phase is
    # their own, would send it astray for the rest of the ray. A weather gate has a RHOHV
    # of PHIDP_MIN_RHOHV at least: the phase of the others is never used.
    phase = np.degrees(np.angle(cross[smooth])) - (phidp_offset_deg or 0.0)
    folded = np.full(shape, np.nan)
    folded.reshape(-1)[smooth] = np.mod(phase + 180.0, 360.0) - 180.0
    with np.errstate(invalid="ignore"):
        weather = phidp.texture(folded, PHIDP_TEXTURE_GATES) < PHIDP_MAX_TEXTURE_DEG
    # Without the system phase, each ray starts from its first value as measured.
    start = None if phidp_offset_deg is None else 0.0
    unfolded = phidp.unfold(np.where(weather, folded, np.nan), start)
    return {"PHIDP": unfolded,
            "KDP": phidp.kdp(unfolded, range_m / 1000.0, settings.kdp_window_km)}
