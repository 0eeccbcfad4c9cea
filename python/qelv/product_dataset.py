"""The products Dataset of a processed sweep: its variables, coordinates and every attribute
it carries (their texts are those of `qelv.model`).

The products of a sweep are one Dataset in xradar's data model: dims ``azimuth`` and
``range`` (``elevation`` and ``range`` for an RHI); site coordinates ``latitude``,
``longitude``, ``altitude``; sweep metadata ``sweep_mode``, ``sweep_number``,
``sweep_fixed_angle``, ``prt_mode``, ``follow_mode``; per-ray instrument parameters
``nyquist_velocity``, ``prt``, ``unambiguous_range``, and where known ``pulse_width``,
``n_samples`` and ``scan_rate``; the sweep's ``polarization_mode`` and the recording's
``volume_number``; the radar's ``radar_beam_width_h``, ``radar_beam_width_v`` and
``frequency`` (NaN when unknown); the calibration as scalars ``r_calib_*``
(`qelv.model.RADAR_CALIBRATION`); the censoring thresholds in the attributes
``snr_threshold_db`` and ``sqi_threshold``, and the other processing settings in attributes
of their own names.
"""

from __future__ import annotations

import math
from dataclasses import fields
from typing import Any

import numpy as np
import xarray as xr

from qelv.chain.fields import ProductSettings, product_fields
from qelv.chain.noise import SweepNoise, noise_variables
from qelv.chain.run import SweepResult
from qelv.chain.settings import ChainSettings
from qelv.iq import Recording
from qelv.model import (
    ANGLES,
    CFRADIAL_CONVENTIONS,
    FIELDS,
    FIXED_ANGLE,
    INSTRUMENT_PARAMETERS,
    PRODUCT_TITLE,
    RADAR_CALIBRATION,
    RADAR_PARAMETERS,
    RANGE,
    RANGE_DIM,
    RAY_TIME,
    SCAN_RATE,
    SITE,
    SOFTWARE,
    SPEED_OF_LIGHT,
    ray_dim,
)

# Chain settings that change how the products are computed but not what they are.
_RUNNING = {"block_radials", "block_threads", "native_threads", "detection_snr_db"}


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
    ray = ray_dim(sweep_mode)
    latitude, longitude, altitude = (np.nan if v is None else v for v in site)
    data_vars = {
        name: ((ray, RANGE_DIM), values, dict(FIELDS.get(name, {})))
        for name, values in fields_.items()
    }
    data_vars.update(
        sweep_mode=((), sweep_mode),
        sweep_number=((), np.int32(sweep_number)),
        sweep_fixed_angle=((), np.float32(fixed_angle), dict(FIXED_ANGLE)),
        prt_mode=((), "fixed"),
        follow_mode=((), "none"),
    )
    first_gate = float(range_m[0]) if range_m.size else 0.0
    spacing = np.diff(range_m.astype(np.float64))
    between = float(np.median(spacing)) if spacing.size else 0.0
    constant = bool(np.allclose(spacing, between, rtol=1e-6, atol=1e-3))
    coords = {
        "azimuth": (ray, azimuth.astype(np.float32), dict(ANGLES["azimuth"])),
        "elevation": (ray, elevation.astype(np.float32), dict(ANGLES["elevation"])),
        "time": (ray, time, dict(RAY_TIME)),
        "range": (
            RANGE_DIM,
            range_m.astype(np.float32),
            {
                **RANGE,
                "meters_to_center_of_first_gate": first_gate,
                "meters_between_gates": between,
                "spacing_is_constant": "true" if constant else "false",
            },
        ),
        "latitude": ((), np.float64(latitude), dict(SITE["latitude"])),
        "longitude": ((), np.float64(longitude), dict(SITE["longitude"])),
        "altitude": ((), np.float64(altitude), dict(SITE["altitude"])),
    }
    return xr.Dataset(data_vars, coords, attrs=dict(attrs or {}))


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


def assemble(ds: xr.Dataset, recording: Recording, result: SweepResult,
              settings: ProductSettings, noise: SweepNoise) -> xr.Dataset:
    """The products Dataset of a processed sweep.

    Parameters
    ----------
    ds : xarray.Dataset
        The sweep's pulses.
    recording : Recording
        What the sweep's file says of it.
    result : SweepResult
        The chain's estimates.
    settings : ProductSettings
        How the fields are finished.
    noise : SweepNoise
        The noise the fields used.

    Returns
    -------
    xarray.Dataset
    """
    cal, radar, chain = recording.calibration, recording.parameters, result.chain
    polar = recording.has_v
    range_m = np.asarray(ds["range"].values, np.float64)
    fields_ = product_fields(
        result,
        range_m,
        noise.used_h,
        noise.used_v if polar else None,
        noise.dbz0(cal["hc"]["base_dbz_1km"], "h"),
        noise.dbz0(cal["vc"]["base_dbz_1km"], "v") if polar else None,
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
        "Conventions": CFRADIAL_CONVENTIONS,
        "title": PRODUCT_TITLE,
        "instrument_name": radar["radar_name"] or "",
        "source": f"{SOFTWARE} {__version__}, from {name}",
        "history": f"{SOFTWARE} {__version__}: qelv.process of {name}",
        "platform_is_mobile": "false",
        "software": SOFTWARE,
        "software_version": __version__,
        **_processing_attrs(chain, settings),
    }
    if radar["site_name"]:
        attrs["site_name"] = radar["site_name"]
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
    rates = _scan_rates(ds[recording.scan_angle].values, recording.pulse_times, b)
    products = products.assign({**_instrument(products, chain, radar, polar, b, rates),
                                **_calibration(cal, noise, polar)})
    if result.radial_prt is not None:
        products = _with_radial_prt(products, result.radial_prt)
    products.attrs.update(noise.attrs())
    return products.assign(noise_variables(noise, products["azimuth"].dims))


def _with_radial_prt(products: xr.Dataset, radial) -> xr.Dataset:
    """The products of a staggered or dual-PRF sweep: its per-ray PRT variables, and for a
    stagger without the spectral fields, which it does not give (noted in ``comment``)."""
    from qelv.prt import instrument_variables

    ray = ray_dim(products["sweep_mode"].item())
    products = products.assign(instrument_variables(ray, radial))
    # The chain's PRF and spectral window of such a sweep are no setting a user gave or could
    # give: its mean PRF, and a window each PRT of dual PRF replaces (per ray, `prt`).
    for name in ("prf_hz", "pulses_per_radial"):
        products.attrs.pop(name, None)
    if radial.mode == "staggered":
        from qelv.chain.staggered import NOTE, SPECTRAL_FIELDS

        products = products.drop_vars([n for n in SPECTRAL_FIELDS if n in products])
        products.attrs["comment"] = NOTE
    return products


def _processing_attrs(chain: ChainSettings, settings: ProductSettings) -> dict:
    """The settings the products were made with, as global attributes of their files.

    Every setting of `ChainSettings` that changes the products, under its own name
    (``noise_power`` as ``noise_power_h``), and those of `ProductSettings`: ``censor``,
    ``kdp_window_km`` and, when censoring, the thresholds ``snr_threshold_db`` and
    ``sqi_threshold``. How the work was run (blocks, threads) is left out. Flags are the
    texts "true" and "false", like CfRadial's own; settings without a value are left out.

    Parameters
    ----------
    chain : ChainSettings
    settings : ProductSettings

    Returns
    -------
    dict of str to number or str

    Examples
    --------
    >>> from qelv.chain.fields import ProductSettings
    >>> attrs = _processing_attrs(ChainSettings(), ProductSettings())
    >>> attrs["pulses_per_radial"], attrs["window"], attrs["censor"]
    (64, 'hann', 'true')
    """
    def value(v):
        if isinstance(v, (bool, np.bool_)):
            return "true" if v else "false"
        if isinstance(v, (int, float, str, np.integer, np.floating)):
            return v
        return str(v)

    out = {}
    for f in fields(chain):
        v = getattr(chain, f.name)
        if f.name in _RUNNING or v is None or (isinstance(v, float) and math.isnan(v)):
            continue  # a NaN noise is measured from the data: see noise_source_h
        out["noise_power_h" if f.name == "noise_power" else f.name] = value(v)
    out["censor"] = value(settings.censor)
    out["kdp_window_km"] = settings.kdp_window_km
    return {**out, **settings.attrs()}


def _scan_rates(angle: np.ndarray, times: np.ndarray, boundaries: np.ndarray) -> np.ndarray:
    """Antenna rate of each radial (degrees per second, negative when the angle decreases):
    the turn from its first to its last pulse over the time between them."""
    first, last = boundaries[:, 0], boundaries[:, 1]
    turn = np.mod(angle[last].astype(np.float64) - angle[first] + 180.0, 360.0) - 180.0
    seconds = (times[last] - times[first]) / np.timedelta64(1, "s")
    with np.errstate(divide="ignore", invalid="ignore"):
        rate = turn / seconds
    return np.where(np.isfinite(rate), rate, np.nan).astype(np.float32)


def _calibration(cal: dict, sweep_noise: SweepNoise, polar: bool) -> dict:
    """The calibration the products were made with, as scalar variables ``r_calib_*``
    (see `qelv.model.RADAR_CALIBRATION`): the recording's, with the calibration's receiver
    noise (which a setting may override; none where there is none, the noise then being
    measured from the data)."""
    values = {"zdr_correction": cal["zdr_correction_db"], "system_phidp": cal["phidp_rot_deg"]}
    channels = {"h": sweep_noise.calibrated_h}
    if polar:
        channels["v"] = sweep_noise.calibrated_v
    for pol, noise_power in channels.items():
        channel = cal[f"{pol}c"]
        gain, base = channel["receiver_gain_db"], channel["base_dbz_1km"]
        noise = channel["noise_dbm"]
        if gain is not None and noise_power is not None:
            noise = 10.0 * math.log10(noise_power) - gain
        values[f"noise_{pol}c"] = noise
        values[f"receiver_gain_{pol}c"] = gain
        values[f"base_dbz_1km_{pol}c"] = base
        # dBZ = radar constant + received power (dBm) + 20 log10(range / 1 km).
        values[f"radar_constant_{pol}"] = None if base is None or noise is None else base - noise
    return {f"r_calib_{name}": ((), np.float64(v),
                                {**RADAR_CALIBRATION[name], "meta_group": "radar_calibration"})
            for name, v in values.items() if v is not None}


def _instrument(products: xr.Dataset, chain: ChainSettings, radar: dict, polar: bool,
                boundaries: np.ndarray, scan_rate: np.ndarray) -> dict:
    """The radar's parameters that downstream tools read: per ray, per sweep and per
    radar."""
    ray = (ray_dim(products["sweep_mode"].item()),)
    rays = products.sizes[ray[0]]

    def per_ray(name, value):
        return ray, np.full(rays, value, np.float32), dict(INSTRUMENT_PARAMETERS[name])

    def scalar(name, value):
        return (), np.float32(np.nan if value is None else value), dict(RADAR_PARAMETERS[name])

    prt = 1.0 / chain.prf_hz
    pulse_width = radar["pulse_width_us"]
    out = {
        "nyquist_velocity": per_ray("nyquist_velocity", chain.nyquist_velocity),
        "prt": per_ray("prt", prt),
        "unambiguous_range": per_ray("unambiguous_range", SPEED_OF_LIGHT * prt / 2.0),
        "n_samples": (ray, (boundaries[:, 1] - boundaries[:, 0] + 1).astype(np.int32),
                      dict(INSTRUMENT_PARAMETERS["n_samples"])),
        "scan_rate": (ray, scan_rate, dict(SCAN_RATE)),
        "polarization_mode": ((), "hv_sim" if polar else "horizontal"),
        "volume_number": ((), np.int32(radar["volume_number"] or 0)),
        "radar_beam_width_h": scalar("radar_beam_width_h", radar["beamwidth_deg"]),
        "radar_beam_width_v": scalar("radar_beam_width_v", radar["beamwidth_v_deg"]),
        # In double: the wavelength the ODIM file gives comes back from it exactly.
        "frequency": ((), np.float64(SPEED_OF_LIGHT / chain.wavelength_m),
                      dict(RADAR_PARAMETERS["frequency"])),
    }
    if pulse_width is not None:
        out["pulse_width"] = per_ray("pulse_width", pulse_width * 1e-6)
    return out
