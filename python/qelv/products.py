"""Radar products of the sweeps of I/Q time series, as xarray Datasets.

A sweep's Dataset follows the sweep group of the CfRadial 2 / FM301 data model, as xradar
holds it: dimensions ``azimuth`` (``elevation`` in an RHI, whose radials follow the
elevation) and ``range``; coordinates ``azimuth``, ``elevation``, ``time``, ``range``,
``latitude``, ``longitude`` and ``altitude``; the sweep's scalars ``sweep_mode``
("azimuth_surveillance", "sector" or "rhi"), ``sweep_number``, ``sweep_fixed_angle``,
``prt_mode`` and ``follow_mode``; the radar's parameters downstream tools need:
``nyquist_velocity``, ``prt`` and ``unambiguous_range`` per radial, ``radar_beam_width_h``,
``radar_beam_width_v`` and ``frequency``; the censoring thresholds as the attributes
``snr_threshold_db`` and ``sqi_threshold``.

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
    ``noise_power_v`` setting. S is the mean power over the radial's pulses minus N: the
    noise-corrected power. Every field that needs S of a channel is NaN where S <= 0.
dB references
    ``SNRH``: 10 log10(S / N), dB above the receiver noise. ``DBZH``: dBZ (reflectivity
    relative to 1 mm^6 m^-3), cal_base_dbz_1km_hc + SNRH + 20 log10(range / 1 km).
    ``ZDR``: dB, the H over the V reflectivity; with both channels' calibration
    dBZ_H - dBZ_V + cal_zdr_correction_db, otherwise 10 log10(S_H / S_V) in sample units.
    The spectral fields use the same references, with S the noise-corrected power of the
    H spectrum (the mean of its linear bins) after the clutter filter.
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
    as measured), unfolded along range (`qelv.phidp.unfold`) over the gates kept whose
    ``RHOHV`` is at least 0.9 and whose phase varies by less than 20 degrees over 5 gates
    (`qelv.phidp.texture`), and NaN at the others (clutter has a phase of its own): it
    starts near 0 at the radar when the system phase is known (else from each ray's first
    such gate) and grows with range in rain.
    ``KDP`` (degrees/km) is half the least-squares slope of ``PHIDP`` over
    ``kdp_window_km`` of range centred on each gate (`qelv.phidp.kdp`).
Copolar correlation
    ``RHOHV`` = |mean(H V*)| / sqrt(S_H S_V) with noise-corrected powers. Where the SNR is
    low the noise-corrected powers are uncertain, and a value above 1 is that uncertainty,
    not a physical correlation; the product keeps it as computed (clipping would bias
    averages) and censoring removes the gates where it is common.
Clutter correction
    ``CCORH`` (dB) is the power the clutter filter removed: 10 log10 of the mean linear bin
    of the H spectrum before the filter over the one after it (noise included), 0 where
    the filter left the spectrum as it was.
Spectrum width
    ``WRADH`` is the Gaussian-spectrum width from the lag-0/1 and the lag-1/2 correlation
    ratios, each lag the mean over its own products: with q01 = 2 ln(S / |R1|) and
    q12 = (2/3) ln(|R1| / |R2|), each equal to (pi w / va)^2 for a Gaussian spectrum,
    w = va / pi * sqrt(max(0, (q01 + q12) / 2)).
Spectral fields
    Computed over a window of ``pulses_per_radial`` pulses centred on each radial.
    ``VRADH_SPEC`` and ``VRADH_CF`` are the spectral mean velocities before and after the
    clutter filter; ``WSCORE`` is the filter's per-bin weather score (0 to 1) averaged over
    the bins weighted by the H spectrum; ``ZDR_SPEC`` and ``RHOHV_SPEC`` are the spectral
    ZDR and rhoHV averaged likewise (ZDR_SPEC in dB, with ZDR's calibration offset). Bins
    without a spectral ZDR (where the filter gives no score either) carry no weight.
    The H power a spectral field needs is that of the unfiltered H spectrum (``VRADH_CF``:
    of the filtered one); the V power is the radial's. The filter tells weather from
    clutter by the spectral polarimetry, so H-only recordings give ``DBZH``, ``SNRH``,
    ``VRADH``, ``WRADH`` and ``VRADH_SPEC`` only.
"""

from __future__ import annotations

import math
import warnings
from dataclasses import dataclass, fields
from typing import Any

import numpy as np
import xarray as xr

from qelv.errors import InputError
from qelv.iq import Recording, describe, read_pulses, source_of, sweeps
from qelv import phidp
from qelv.model import (
    CENSOR_SNR_DB,
    CENSOR_SQI,
    FIELDS,
    KDP_WINDOW_KM,
    METERS,
    PHIDP_MAX_TEXTURE_DEG,
    PHIDP_MIN_RHOHV,
    PHIDP_TEXTURE_GATES,
    RANGE_DIM,
    RAY_DIM,
    SPEED_OF_LIGHT,
    UNCENSORED_FIELDS,
)
from qelv.sweep import ChainSettings, SweepResult, process_pulses


def _positive(x: np.ndarray) -> np.ndarray:
    """x where positive, NaN elsewhere (NaN stays NaN)."""
    return np.where(x > 0, x, np.nan)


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
    """The product fields from the chain's estimates (see the module docstring for their
    definitions).

    Parameters
    ----------
    result : SweepResult
        The chain's result.
    range_m : ndarray (gates,)
        Range of each gate's centre (m).
    noise_h, noise_v : float
        Receiver noise power of each channel, sample units; `noise_v` None for H only.
    base_dbz_h, base_dbz_v : float, optional
        Reflectivity calibration of each channel (dBZ of unit SNR at 1 km).
    zdr_correction_db, phidp_offset_deg : float, optional
        ZDR correction and system differential phase.
    settings : ProductSettings
        Censoring and KDP.

    Returns
    -------
    dict of str to ndarray (radials, gates), float32
        The fields of `qelv.model.FIELDS` that the inputs allow, NaN where missing.
    """
    e = result.estimates
    va = result.chain.nyquist_velocity
    polar = "power_v" in e and noise_v is not None
    sh = _positive(e["power_h"] - noise_h)
    has_h = np.isfinite(sh)
    snr_h = sh / noise_h
    cf = _positive(e["spectrum_power_after"] - noise_h)
    spec = np.isfinite(_positive(e["spectrum_power_before"] - noise_h))
    with np.errstate(divide="ignore", invalid="ignore"):
        range_db = np.where(range_m > 0, 20.0 * np.log10(range_m / 1000.0), np.nan)

    with np.errstate(invalid="ignore", divide="ignore"):
        r1, r2 = np.abs(e["lag1"]), np.abs(e["lag2"])
        q = np.log(sh / r1) + np.log(r1 / r2) / 3.0
        width = va / np.pi * np.sqrt(np.maximum(q, 0.0))
    with np.errstate(invalid="ignore", divide="ignore"):
        sqi = np.where(e["power_h"] > 0, np.abs(e["lag1"]) / e["power_h"], np.nan)
    out = {
        "SNRH": _db(snr_h),
        "SQIH": sqi,
        "VRADH": np.where(has_h, e["velocity_pulse_pair"], np.nan),
        "WRADH": np.where(np.isfinite(width), width, np.nan),
        "VRADH_SPEC": np.where(spec, e["velocity_before"], np.nan),
    }
    if base_dbz_h is not None:
        out["DBZH"] = base_dbz_h + out["SNRH"] + range_db
    if polar:
        # The clutter filter tells weather from clutter by the spectral polarimetry: its
        # fields need V.
        out["SNRH_CF"] = _db(cf / noise_h)
        out["VRADH_CF"] = np.where(np.isfinite(cf), e["velocity_after"], np.nan)
        out["WSCORE"] = np.where(spec, e["weather_score"], np.nan)
        # The power the filter took out of the spectrum, noise included on both sides.
        before, after = e["spectrum_power_before"], e["spectrum_power_after"]
        out["CCORH"] = _db(_positive(before) / _positive(after))
        if base_dbz_h is not None:
            out["DBZH_CF"] = base_dbz_h + out["SNRH_CF"] + range_db
        sv = _positive(e["power_v"] - noise_v)
        both = has_h & np.isfinite(sv)
        # ZDR is dBZ_H - dBZ_V (+ correction) with calibration, S_H / S_V without.
        offset = 0.0
        if base_dbz_h is not None and base_dbz_v is not None:
            offset = base_dbz_h - base_dbz_v - 10.0 * math.log10(noise_h / noise_v)
            offset += zdr_correction_db or 0.0
        phase = np.degrees(np.angle(e["cross"])) - (phidp_offset_deg or 0.0)
        spec_v = spec & np.isfinite(sv)
        with np.errstate(invalid="ignore"):
            out["ZDR"] = _db(sh / sv) + offset
            out["RHOHV"] = np.abs(e["cross"]) / np.sqrt(sh * sv)
        out["PHIDP"] = np.where(both, np.mod(phase + 180.0, 360.0) - 180.0, np.nan)
        out["ZDR_SPEC"] = np.where(spec_v, e["spectral_zdr_db"] + offset, np.nan)
        out["RHOHV_SPEC"] = np.where(spec_v, e["spectral_rhohv"], np.nan)
    if settings.censor:
        with np.errstate(invalid="ignore"):
            kept = (out["SNRH"] >= settings.snr_threshold) & (sqi >= settings.sqi_threshold)
        for name, values in out.items():
            if name not in UNCENSORED_FIELDS:
                out[name] = np.where(kept, values, np.nan)
    if "PHIDP" in out:
        # Unfolded over the weather gates kept: noise or clutter between them, whose phase is
        # their own, would send it astray for the rest of the ray.
        with np.errstate(invalid="ignore"):
            smooth = np.where(out["RHOHV"] >= PHIDP_MIN_RHOHV, out["PHIDP"], np.nan)
            weather = phidp.texture(smooth, PHIDP_TEXTURE_GATES) < PHIDP_MAX_TEXTURE_DEG
        # Without the system phase, each ray starts from its first value as measured.
        start = None if phidp_offset_deg is None else 0.0
        out["PHIDP"] = phidp.unfold(np.where(weather, out["PHIDP"], np.nan), start)
        out["KDP"] = phidp.kdp(out["PHIDP"], range_m / 1000.0, settings.kdp_window_km)
    return {name: out[name].astype(np.float32) for name in FIELDS if name in out}


def _angle(name: str) -> dict[str, str]:
    long_names = {
        "azimuth": "azimuth_angle_from_true_north",
        "elevation": "elevation_angle_from_horizontal_plane",
    }
    return {
        "units": "degrees",
        "standard_name": f"ray_{name}_angle",
        "long_name": long_names[name],
        "axis": f"radial_{name}_coordinate",
    }


def _site(name: str, units: str) -> dict[str, str]:
    return {"units": units, "standard_name": name, "long_name": name}


def products_dataset(
    fields_: dict[str, np.ndarray],
    range_m: np.ndarray,
    azimuth: np.ndarray,
    elevation: np.ndarray,
    time: np.ndarray,
    site: tuple[float | None, float | None, float | None],
    fixed_angle: float,
    sweep_number: int = 0,
    attrs: dict[str, Any] | None = None,
    sweep_mode: str = "azimuth_surveillance",
) -> xr.Dataset:
    """Assemble the fields and the geometry into the sweep Dataset.

    Parameters
    ----------
    fields_ : dict of str to ndarray (radials, gates)
        The fields, as `product_fields` gives them.
    range_m : ndarray (gates,)
        Range of each gate's centre (m).
    azimuth, elevation : ndarray (radials,)
        Antenna angles of each radial (degrees).
    time : ndarray (radials,)
        Time of each radial (datetime64[ns]).
    site : (latitude, longitude, altitude)
        Degrees north, degrees east and metres; None where unknown.
    fixed_angle : float
        The sweep's fixed angle (degrees): the elevation of a PPI, the azimuth of an RHI.
    sweep_number : int
    attrs : dict, optional
        Global attributes.
    sweep_mode : {"azimuth_surveillance", "sector", "rhi"}
        An RHI's radials run along the ``elevation`` dimension, the others' along
        ``azimuth``.

    Returns
    -------
    xarray.Dataset
    """
    ray = "elevation" if sweep_mode == "rhi" else RAY_DIM
    latitude, longitude, altitude = (np.nan if v is None else v for v in site)
    data_vars = {
        name: ((ray, RANGE_DIM), values, dict(FIELDS[name]))
        for name, values in fields_.items()
    }
    data_vars.update(
        sweep_mode=((), sweep_mode),
        sweep_number=((), np.int32(sweep_number)),
        sweep_fixed_angle=((), np.float32(fixed_angle), {"units": "degrees"}),
        prt_mode=((), "fixed"),
        follow_mode=((), "none"),
    )
    first_gate = float(range_m[0]) if range_m.size else 0.0
    coords = {
        "azimuth": (ray, azimuth.astype(np.float32), _angle("azimuth")),
        "elevation": (ray, elevation.astype(np.float32), _angle("elevation")),
        "time": (ray, time, {"standard_name": "time", "long_name": "time of the radial"}),
        "range": (
            RANGE_DIM,
            range_m.astype(np.float32),
            {
                "units": METERS,
                "standard_name": "projection_range_coordinate",
                "long_name": "range_to_measurement_volume",
                "axis": "radial_range_coordinate",
                "meters_to_center_of_first_gate": first_gate,
            },
        ),
        "latitude": ((), np.float64(latitude), _site("latitude", "degrees_north")),
        "longitude": ((), np.float64(longitude), _site("longitude", "degrees_east")),
        "altitude": ((), np.float64(altitude), _site("altitude", METERS)),
    }
    return xr.Dataset(data_vars, coords, attrs=dict(attrs or {}))


class FilePulses:
    """Pulses of a recording, read from its file only when a block asks for them.

    Parameters
    ----------
    iq : xarray.Dataset
        The recording.
    recording : Recording
        `describe` of it.
    """

    def __init__(self, iq: xr.Dataset, recording: Recording):
        self.iq = iq
        self.pulses = iq.sizes[recording.pulse_dim]
        self.gates = iq.sizes[recording.gate_dim]

    def read(self, start: int, stop: int):
        """H and V I/Q of some pulses (see `qelv.sweep.PulseSource`).

        Parameters
        ----------
        start, stop : int
            Pulses `start` to ``stop - 1``.

        Returns
        -------
        iqh, iqv : ndarray (gates, stop - start), complex64
            ``iqv`` None for H only.
        first : int
            `start`.
        """
        return *read_pulses(self.iq, start, stop), start


def pulses_per_radial(azimuth: np.ndarray, radial_width_deg: float) -> int:
    """Pulses the antenna takes to turn one radial width, from its median rate.

    Parameters
    ----------
    azimuth : ndarray (pulses,)
        Degrees.
    radial_width_deg : float

    Returns
    -------
    int
        At least 3.

    Raises
    ------
    ValueError
        The azimuth does not change.
    """
    step = np.abs(np.mod(np.diff(azimuth.astype(np.float64)) + 180.0, 360.0) - 180.0)
    step = step[np.isfinite(step)]
    rate = float(np.median(step)) if step.size else 0.0
    if not rate > 0.0:
        raise ValueError("the antenna does not turn: azimuth is constant")
    return max(3, int(round(radial_width_deg / rate)))


def chain_settings(recording: Recording, azimuth: np.ndarray, **settings) -> ChainSettings:
    """Chain settings from what a recording gives, overridden by `settings`.

    Parameters
    ----------
    recording : Recording
        `describe` of the recording.
    azimuth : ndarray (pulses,)
        Of the pulses to process: gives the pulses per radial from the antenna rate.
    **settings
        The fields of `ChainSettings`, and ``noise_power_h`` / ``noise_power_v`` in sample
        units; None stands for not given.

    Returns
    -------
    ChainSettings

    Raises
    ------
    TypeError
        An unknown setting.
    InputError
        A setting the recording lacks and `settings` do not give, or one that is not
        positive and finite.
    """
    known = {f.name for f in fields(ChainSettings)} - {"noise_power"} | {"noise_power_h"}
    unknown = sorted(set(settings) - known)
    if unknown:
        raise TypeError(f"unknown settings: {', '.join(unknown)}")
    radar, cal = recording.parameters, recording.calibration
    values = {
        "prf_hz": radar["prf_hz"],
        "wavelength_m": radar["wavelength_m"],
        "noise_power": cal["hc"]["noise_power"],
        "noise_power_v": cal["vc"]["noise_power"],
    }
    values.update({k: v for k, v in settings.items() if v is not None})
    if "noise_power_h" in values:
        values["noise_power"] = values.pop("noise_power_h")
    needs = {
        "prf_hz": "the pulse repetition time (prt or proc_prt_usec); pass prf_hz",
        "wavelength_m": "the wavelength (radar_wavelength_cm); pass wavelength_m",
        "noise_power": "the H noise calibration (cal_noise_dbm_hc and "
        "cal_receiver_gain_db_hc); pass noise_power_h",
    }
    for key, what in needs.items():
        if values.get(key) is None:
            raise InputError(recording.source, f"no {what}")
    for key in ("prf_hz", "wavelength_m", "noise_power", "noise_power_v"):
        value = values.get(key)
        if value is not None and not (math.isfinite(value) and value > 0):
            raise InputError(recording.source, f"{key} must be positive and finite, not {value}")
    values.setdefault("radial_width_deg", radar["beamwidth_deg"] or ChainSettings.radial_width_deg)
    if "pulses_per_radial" not in values:
        try:
            values["pulses_per_radial"] = pulses_per_radial(azimuth, values["radial_width_deg"])
        except ValueError as e:
            raise InputError(recording.source, str(e)) from e
    return ChainSettings(**values)


_PRODUCT_SETTINGS = {f.name for f in fields(ProductSettings)}


@dataclass
class PreparedSweep:
    """A sweep checked and ready for the chain.

    Attributes
    ----------
    pulses : xarray.Dataset
        The sweep's pulses (lazy).
    recording : Recording
        `describe` of them.
    chain : ChainSettings
    products : ProductSettings
    """

    pulses: xr.Dataset
    recording: Recording
    chain: ChainSettings
    products: ProductSettings


def _prepare_sweep(sweep: xr.Dataset, product: ProductSettings, settings: dict) -> PreparedSweep:
    recording = describe(sweep)
    angle = sweep[recording.scan_angle].values
    chain = chain_settings(recording, angle, **settings)
    usable = sweep.sizes[recording.pulse_dim]
    if usable < chain.pulses_per_radial:
        raise InputError(
            recording.source,
            f"sweep {sweep.attrs.get('scan_sweep_num', 0)}: {usable} usable pulses are fewer "
            f"than one radial ({chain.pulses_per_radial} pulses)",
        )
    return PreparedSweep(sweep, recording, chain, product)


def prepare(iq: xr.Dataset, **settings) -> tuple[list[PreparedSweep], list[str]]:
    """Everything `process_volume` checks before it reads the I/Q: cheap, so that a caller
    can check many recordings before processing any.

    Parameters
    ----------
    iq : xarray.Dataset
    **settings
        As for `process`.

    Returns
    -------
    sweeps : list of PreparedSweep
        The sweeps that can be processed, in scan order.
    skipped : list of str
        Why each other sweep cannot (too few pulses for one radial).

    Raises
    ------
    InputError
        As `process` does, before any processing; also when no sweep can be processed.
    TypeError
        An unknown setting.
    """
    product = ProductSettings(**{k: v for k, v in settings.items()
                                 if k in _PRODUCT_SETTINGS and v is not None})
    chain = {k: v for k, v in settings.items() if k not in _PRODUCT_SETTINGS}
    ready, skipped = [], []
    for sweep in sweeps(iq):
        try:
            ready.append(_prepare_sweep(sweep, product, chain))
        except InputError as e:
            if "fewer than one radial" not in e.problem:
                raise
            skipped.append(str(e))
    if not ready:
        raise InputError(source_of(iq), "; ".join(e.split(": ", 1)[-1] for e in skipped))
    return ready, skipped


def process_sweep(prepared: PreparedSweep, spectra_of=()) -> tuple[xr.Dataset, SweepResult]:
    """Run the chain on one prepared sweep and assemble its products.

    Parameters
    ----------
    prepared : PreparedSweep
    spectra_of : collection of (radial, gate)
        Gates whose spectra the result keeps.

    Returns
    -------
    products : xarray.Dataset
    result : SweepResult
    """
    ds, recording = prepared.pulses, prepared.recording
    try:
        result = process_pulses(ds[recording.scan_angle].values, FilePulses(ds, recording),
                                prepared.chain, spectra_of=spectra_of)
    except InputError:
        raise
    except ValueError as e:
        raise InputError(recording.source, str(e)) from e
    products = _products(ds, recording, result, prepared.products)
    products.encoding["source"] = recording.source
    return products, result


def process_iq(iq: xr.Dataset, spectra_of=(), **settings) -> tuple[xr.Dataset, SweepResult]:
    """`process`, also returning the chain's result (timings, estimates, kept spectra).

    Parameters
    ----------
    iq : xarray.Dataset
        As for `process`.
    spectra_of : collection of (radial, gate)
        Gates whose spectra the result keeps.
    **settings
        As for `process`.

    Returns
    -------
    products : xarray.Dataset
    result : SweepResult
    """
    ready, skipped = prepare(iq, **settings)
    if len(ready) + len(skipped) > 1:
        raise InputError(source_of(iq), f"holds {len(ready) + len(skipped)} sweeps; "
                         "process them with qelv.process_volume")
    return process_sweep(ready[0], spectra_of)


def _ray_coordinates(ds, recording: Recording, result: SweepResult, centre: np.ndarray):
    """Azimuth and elevation of each radial: the chain's centres along the scanning angle,
    the centre pulse's angle along the other."""
    other = "azimuth" if recording.scan_angle == "elevation" else "elevation"
    if other in ds:
        across = np.asarray(ds[other].values[centre], np.float32)
    else:
        across = np.full(centre.size, np.nan, np.float32)
    along = result.centers.astype(np.float32)
    return (across, along) if other == "azimuth" else (along, across)


def _products(ds: xr.Dataset, recording: Recording, result: SweepResult,
              settings: ProductSettings) -> xr.Dataset:
    """The products Dataset of a processed sweep."""
    cal, radar, chain = recording.calibration, recording.parameters, result.chain
    polar = recording.has_v
    range_m = np.asarray(ds["range"].values, np.float64)
    fields_ = product_fields(
        result,
        range_m,
        chain.noise_power,
        chain.noise_v if polar else None,
        cal["hc"]["base_dbz_1km"],
        cal["vc"]["base_dbz_1km"] if polar else None,
        cal["zdr_correction_db"],
        cal["phidp_rot_deg"],
        settings,
    )
    b = result.boundaries
    centre = b[:, 0] + (b[:, 1] - b[:, 0] + 1) // 2
    azimuth, elevation = _ray_coordinates(ds, recording, result, centre)
    fixed_angle = radar["fixed_angle_deg"]
    from qelv import __version__

    name = recording.source or "I/Q dataset"
    attrs = {
        "Conventions": "Cf/Radial",
        "version": "2.0",
        "title": "Radar products from I/Q time series",
        "instrument_name": radar["radar_name"] or "",
        "institution": "",
        "source": f"qelv {__version__}, from {name}",
        "history": f"processed by qelv {__version__}",
        "platform_is_mobile": "false",
        **settings.attrs(),
    }
    products = products_dataset(
        fields_,
        range_m,
        azimuth,
        elevation,
        recording.pulse_times[centre],
        (radar["latitude_deg"], radar["longitude_deg"], radar["altitude_m"]),
        np.nan if fixed_angle is None else fixed_angle,
        radar["sweep_number"] or 0,
        attrs,
        sweep_mode=recording.sweep_mode,
    )
    return products.assign(_instrument(products, chain, radar))


def _instrument(products: xr.Dataset, chain: ChainSettings, radar: dict) -> dict:
    """The radar's parameters that downstream tools read: per ray and per radar."""
    ray = ("elevation",) if "elevation" in products.dims else (RAY_DIM,)
    rays = products.sizes[ray[0]]

    def per_ray(value, units, long_name):
        return ray, np.full(rays, value, np.float32), {"units": units, "long_name": long_name}

    def scalar(value, units, long_name):
        return (), np.float32(np.nan if value is None else value), {"units": units,
                                                                     "long_name": long_name}

    prt = 1.0 / chain.prf_hz
    return {
        "nyquist_velocity": per_ray(chain.nyquist_velocity, "m/s", "unambiguous doppler velocity"),
        "prt": per_ray(prt, "seconds", "pulse repetition time"),
        "unambiguous_range": per_ray(SPEED_OF_LIGHT * prt / 2.0, METERS, "unambiguous range"),
        "radar_beam_width_h": scalar(radar["beamwidth_deg"], "degrees",
                                     "half power beam width horizontal channel"),
        "radar_beam_width_v": scalar(radar["beamwidth_v_deg"], "degrees",
                                     "half power beam width vertical channel"),
        "frequency": scalar(SPEED_OF_LIGHT / chain.wavelength_m, "s-1",
                            "transmission frequency"),
    }


def process(iq: xr.Dataset, **settings) -> xr.Dataset:
    """Radar products of one sweep of I/Q time series.

    Parameters
    ----------
    iq : xarray.Dataset
        The time series as `qelv.open_iq` returns it, holding one sweep (see
        `process_volume` for several). Pulses flagged ``antenna_transition`` are skipped;
        the pulses are read from the file a block of radials at a time.
    **settings
        Override what the file's attributes give: ``prf_hz`` (from ``prt`` /
        ``proc_prt_usec``), ``wavelength_m`` (``radar_wavelength_cm``), ``noise_power_h``
        and ``noise_power_v`` (receiver noise in sample units, from ``cal_noise_dbm_*``
        and ``cal_receiver_gain_db_*``); the processing choices of
        `qelv.sweep.ChainSettings`: ``radial_width_deg`` (the beamwidth, else 1),
        ``pulses_per_radial`` (from the antenna rate), ``window`` ("hann"), ``bootstraps``
        (0: exhaustive), ``texture_pts`` (9), ``filter_strength`` (8), ``block_radials``,
        and the thread counts ``block_threads`` and ``native_threads`` (see
        `qelv.threads`); and how the fields are finished (`ProductSettings`): ``censor``
        (True), ``snr_threshold`` (3 dB), ``sqi_threshold`` (0.3), ``kdp_window_km`` (5).

    Returns
    -------
    xarray.Dataset
        One sweep in the CfRadial 2 / FM301 data model: dimensions ``azimuth`` (or
        ``elevation`` in an RHI) and ``range``, fields float32 and NaN where missing or
        censored. See the module docstring for the fields and their conventions.

    Raises
    ------
    InputError
        Naming the file: a setting missing from the file and not given, fewer pulses than
        one radial, no complete radial, several sweeps.
    OSError
        The file cannot be read.

    Examples
    --------
    >>> import qelv
    >>> products = qelv.process(qelv.open_iq("sweep.nc"))  # doctest: +SKIP
    >>> products["VRADH"].dims  # doctest: +SKIP
    ('azimuth', 'range')
    """
    return process_iq(iq, **settings)[0]


def process_volume(iq: xr.Dataset, **settings) -> list[xr.Dataset]:
    """Radar products of every sweep of a recording.

    A sweep with too few pulses for one radial is skipped with a `UserWarning`.

    Parameters
    ----------
    iq : xarray.Dataset
        The time series as `qelv.open_iq` returns it; a new sweep starts where its
        ``fixed_angle`` changes (see `qelv.iq.sweeps`).
    **settings
        As for `process`.

    Returns
    -------
    list of xarray.Dataset
        The products of each sweep, as `process` gives them, in scan order; what
        `qelv.write_products` writes into one file.

    Raises
    ------
    InputError
        As for `process`, and when no sweep can be processed.
    OSError
        The file cannot be read.
    """
    ready, skipped = prepare(iq, **settings)
    for problem in skipped:
        warnings.warn(f"{problem}: sweep skipped", UserWarning, stacklevel=2)
    return [process_sweep(sweep)[0] for sweep in ready]
