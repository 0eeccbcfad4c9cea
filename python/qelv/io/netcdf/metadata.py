"""The metadata of an I/Q time-series NetCDF file, parsed once into a `qelv.io.Recording`.

The site, the radar and its calibration come from the global attributes, the gates from
``range``, and each sweep's per-pulse angles, times and PRT from the per-pulse variables.
A new sweep starts where ``fixed_angle`` changes between two pulses that are not in
transition (``antenna_transition``, whose pulses are left out); a recording without
``fixed_angle`` values is one sweep. Missing values (−9999, absent or not finite) are None.
"""

from __future__ import annotations

import numpy as np
import xarray as xr

from qelv.errors import InputError
from qelv.io.recording import (Calibration, ChannelCalibration, Geometry, Pulses, Radar,
                               Recording, Scan, Sweep)
from qelv.io.netcdf.layout import has_v, source_of
from qelv.model import MISSING, NUMBER_RANGE, PRT_RANGE_S
from qelv.prt import prt_pattern

# Steps of the fixed angle smaller than this (degrees) are float noise, not a new sweep.
_FIXED_ANGLE_STEP = 0.01


def parse(ds: xr.Dataset, samples) -> Recording:
    """The `Recording` of a dataset in the layout.

    Parameters
    ----------
    ds : xarray.Dataset
        As `open_iq` returns it (alternating pulses already as pairs), or built in memory.
    samples : qelv.io.PulseSource
        The recording's samples.

    Returns
    -------
    Recording

    Raises
    ------
    InputError
        Naming the variable: a sweep or volume number outside int32, a range that is not
        finite and increasing, no ``time_offset`` or a sweep without any pulse time, every
        pulse in antenna transition, or a PRT pattern that is not handled.
    """
    from qelv.chain import alternating

    source = source_of(ds)
    _check_numbers(ds, source)
    _check_range(ds, source)
    _check_times(ds, source)
    geometry = _geometry(ds)
    return Recording(
        source, geometry, _radar(ds), calibration(ds),
        Scan(str(ds.attrs.get("scan_scan_mode", "")).strip(), _integer(ds, "scan_volume_num"),
             tuple(_sweeps(ds, source))),
        has_v(ds), samples, alternating.order(ds))


def _attr_number(ds: xr.Dataset, name: str):
    """A numeric global attribute, None when absent, −9999 or not finite."""
    value = ds.attrs.get(name)
    if value is None:
        return None
    try:
        value = float(np.asarray(value).ravel()[0])
    except (TypeError, ValueError, IndexError):
        return None
    if not np.isfinite(value) or value == MISSING:
        return None
    return value


def _integer(ds: xr.Dataset, name: str) -> int | None:
    value = _attr_number(ds, name)
    return None if value is None else int(value)


def _text(ds: xr.Dataset, name: str) -> str | None:
    value = ds.attrs.get(name)
    return None if value is None else str(value)


def _median(ds: xr.Dataset, name: str):
    if name not in ds.variables:
        return None
    values = np.asarray(ds[name].values, dtype=float).ravel()
    values = values[np.isfinite(values) & (values != MISSING)]
    return float(np.median(values)) if values.size else None


def _check_numbers(ds: xr.Dataset, source) -> None:
    for name in ("scan_sweep_num", "scan_volume_num"):
        value = ds.attrs.get(name)
        if value is None:
            continue
        try:
            number = float(np.asarray(value).ravel()[0])
        except (TypeError, ValueError, IndexError):
            if name == "scan_sweep_num":
                continue  # an unreadable first sweep number counts from 0
            raise InputError(source, f"{name} {value!r} is not a number") from None
        low, high = NUMBER_RANGE
        if np.isfinite(number) and number != MISSING and not low <= number <= high:
            raise InputError(source, f"{name} {value} is outside {low} to {high}")


def _check_range(ds: xr.Dataset, source) -> None:
    values = np.asarray(ds["range"].values)
    if values.dtype.kind not in "fiu":
        raise InputError(source, f"range is stored as {values.dtype}, not as numbers of metres")
    values = values.astype(np.float64)
    if not np.isfinite(values).all():
        raise InputError(source, f"range has {int((~np.isfinite(values)).sum())} values that "
                         "are not finite")
    if values.size > 1 and not (np.diff(values) > 0).all():
        raise InputError(source, "range does not increase from gate to gate (gate spacing "
                         "must be positive)")


def _check_times(ds: xr.Dataset, source) -> None:
    if "time_offset" not in ds.variables:
        raise InputError(source, "no time_offset variable: the radials would have no time")
    if np.asarray(ds["time_offset"].values).dtype.kind not in "fiu":
        raise InputError(source, "time_offset is not stored as numbers of seconds")


def calibration(ds: xr.Dataset) -> Calibration:
    """Calibration from the global attributes; a missing value (absent or −9999) is None.

    Parameters
    ----------
    ds : xarray.Dataset

    Returns
    -------
    Calibration
    """
    h, v = (ChannelCalibration(*(_attr_number(ds, f"cal_{key}_{channel}")
                                 for key in ("noise_dbm", "receiver_gain_db", "base_dbz_1km")))
            for channel in ("hc", "vc"))
    return Calibration(h, v, _attr_number(ds, "cal_zdr_correction_db"),
                       _attr_number(ds, "cal_phidp_rot_deg"))


def _radar(ds: xr.Dataset) -> Radar:
    wavelength_cm = _attr_number(ds, "radar_wavelength_cm")
    if wavelength_cm is None:
        wavelength_cm = _attr_number(ds, "cal_wavelength_cm")
    return Radar(
        name=_text(ds, "radar_name"),
        site_name=_text(ds, "radar_site_name"),
        latitude_deg=_attr_number(ds, "radar_latitude_deg"),
        longitude_deg=_attr_number(ds, "radar_longitude_deg"),
        altitude_m=_attr_number(ds, "radar_altitude_m"),
        wavelength_m=None if wavelength_cm is None else wavelength_cm / 100.0,
        beamwidth_deg=_attr_number(ds, "radar_beamwidth_deg_h"),
        beamwidth_v_deg=_attr_number(ds, "radar_beamwidth_deg_v"),
    )


def _geometry(ds: xr.Dataset) -> Geometry:
    range_m = np.asarray(ds["range"].values, dtype=np.float64)
    spacing = _attr_number(ds, "proc_gate_spacing_m")
    if spacing is None and range_m.size > 1:
        spacing = float(np.median(np.diff(range_m)))
    start = _attr_number(ds, "proc_start_range_m")
    if start is None and range_m.size:
        start = float(range_m[0])
    return Geometry(range_m, start, spacing)


def _prf_hz(ds: xr.Dataset, pattern) -> float | None:
    """The chain's PRF of a sweep: from the median ``prt``, else ``proc_prt_usec``; the mean
    of a staggered or dual-PRF sweep (the radar time of its pulses: each mode's own module
    takes the PRTs from the pattern)."""
    prt = _median(ds, "prt")
    usec = _attr_number(ds, "proc_prt_usec")
    if pattern is not None and pattern.mode != "fixed":
        prt = 1.0 / pattern.mean_prf_hz
    elif prt is not None:
        # The per-pulse values are float32: take the attribute's exact figure when they agree.
        if usec is not None and abs(usec * 1e-6 - prt) <= 1e-6 * prt:
            prt = usec * 1e-6
    elif usec is not None:
        prt = usec * 1e-6
    elif pattern is not None:
        prt = pattern.short_s
    low, high = PRT_RANGE_S
    if prt is not None and not low <= prt <= high:
        # A per-pulse PRT no radar uses (0, 1e-30, 1e30): the attribute's, when plausible.
        if usec is not None and low <= usec * 1e-6 <= high:
            prt = usec * 1e-6
        elif prt <= 0:
            prt = None
    return None if prt is None else 1.0 / prt


def _usable(ds: xr.Dataset, source) -> slice | np.ndarray:
    """The pulses not flagged ``antenna_transition``: one slice when they are one run (the
    usual case: transitions only at the ends), which reads contiguously."""
    pulses = ds.sizes[ds["azimuth"].dims[0]]
    if "antenna_transition" not in ds.variables:
        return slice(0, pulses)
    flags = np.asarray(ds["antenna_transition"].values, dtype=float)
    keep = np.flatnonzero((flags == 0) | np.isnan(flags))
    if keep.size == flags.size:
        return slice(0, pulses)
    if keep.size == 0:
        raise InputError(source, f"all {flags.size} pulses are flagged antenna_transition")
    if keep[-1] - keep[0] + 1 == keep.size:
        return slice(int(keep[0]), int(keep[-1]) + 1)
    return keep


def _spans(ds: xr.Dataset, usable) -> list[slice | np.ndarray]:
    """The usable pulses of each sweep, in the recording's pulses."""
    pulse_dim = ds["azimuth"].dims[0]
    if "fixed_angle" in ds.variables:
        fixed = np.asarray(ds["fixed_angle"].values[usable], dtype=np.float64)
    else:
        fixed = np.full(ds.sizes[pulse_dim], np.nan)[usable]
    fixed = np.where(fixed == MISSING, np.nan, fixed)
    # A pulse without a fixed angle belongs to the sweep of the pulse before it.
    known = np.flatnonzero(np.isfinite(fixed))
    starts = [0]
    if known.size:
        steps = np.abs(np.diff(fixed[known])) > _FIXED_ANGLE_STEP
        starts += [int(k) for k in known[1:][steps]]
    bounds = [*starts, fixed.size]
    if isinstance(usable, slice):
        return [slice(usable.start + a, usable.start + b)
                for a, b in zip(bounds[:-1], bounds[1:], strict=True)]
    return [usable[a:b] for a, b in zip(bounds[:-1], bounds[1:], strict=True)]


def _sweeps(ds: xr.Dataset, source) -> list[Sweep]:
    """Each sweep's pulses and what they say; its number counts on from the recording's
    ``scan_sweep_num``, the number of its first sweep."""
    pulse_dim = ds["azimuth"].dims[0]
    first = int(_attr_number(ds, "scan_sweep_num") or 0)
    out = []
    for number, span in enumerate(_spans(ds, _usable(ds, source))):
        sweep = ds.isel({pulse_dim: span})
        sweep.encoding = dict(ds.encoding)  # the file, for the PRT pattern's errors
        times = pulse_times(sweep)
        if np.isnat(times).all():
            raise InputError(source, "no pulse has a time: time_offset or base_time is missing")
        pulses = Pulses(
            np.asarray(sweep["azimuth"].values),
            np.asarray(sweep["elevation"].values) if "elevation" in sweep.variables else None,
            np.asarray(sweep["fixed_angle"].values) if "fixed_angle" in sweep.variables
            else None,
            times)
        pattern = prt_pattern(sweep)
        out.append(Sweep(first + number, pulses, span, _prf_hz(sweep, pattern), pattern,
                         _median(sweep, "fixed_angle"), _median(sweep, "pulse_width")))
    return out


def pulse_times(ds: xr.Dataset) -> np.ndarray:
    """Time of every pulse, ``base_time`` + ``time_offset``.

    Parameters
    ----------
    ds : xarray.Dataset

    Returns
    -------
    ndarray (pulses,), datetime64[ns]
        NaT where unknown (a missing offset or base time).
    """
    pulses = ds.sizes[ds["azimuth"].dims[0]]
    base = np.nan
    if "base_time" in ds.variables:
        base = float(np.asarray(ds["base_time"].values).ravel()[0])
    offsets = (np.asarray(ds["time_offset"].values, dtype=np.float64)
               if "time_offset" in ds.variables else np.full(pulses, np.nan))
    # Whole seconds and the rest apart, so that nanoseconds survive the sum.
    known = np.isfinite(offsets) & (offsets != MISSING) & (np.abs(offsets) < 1e9)
    if not (np.isfinite(base) and base != MISSING and abs(base) < 9e9):
        known[:] = False
    whole = np.floor(base) if known.any() else 0.0
    ns = np.zeros(pulses, np.int64)
    ns[known] = (int(whole) * 1_000_000_000
                 + np.rint((offsets[known] + (base - whole)) * 1e9).astype(np.int64))
    times = ns.view("datetime64[ns]")
    times[~known] = np.datetime64("NaT")
    return times
