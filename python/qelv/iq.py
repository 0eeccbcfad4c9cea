"""Radar I/Q time series in NetCDF: read lazily in blocks of pulses, and write.

The layout is the one research radars exchange: dimensions ``time`` (one entry per pulse,
in transmit order) and ``gates``; float32 ``IHc``/``QHc`` (and ``IVc``/``QVc`` for the V
channel) over (time, gates); per-pulse ``azimuth``, ``elevation``, ``fixed_angle``,
``time_offset`` (seconds since ``base_time``), ``prt``, ``pulse_width``,
``antenna_transition`` and, for padded rays, ``n_gates_ray``; per-gate ``range``; and the
site, processing and calibration facts as global attributes. Missing values are −9999.
A recording may name its pulse and gate dimensions otherwise: they are read from the
dimensions of ``azimuth`` and ``range``.

Conventions:

- azimuth in degrees clockwise from north; NaN angles (antenna-data dropouts) are kept,
  not refused;
- I/Q in the receiver's digitized units; the noise power in those units is
  ``10 ** ((cal_noise_dbm + cal_receiver_gain_db) / 10)`` per channel;
- simultaneous transmission (both channels on every pulse), H only, or alternating H/V
  transmission (one polarization per pulse, with per-channel variables), which is read as
  a series of H/V pairs (`qelv.chain.alternating.pair_view`).

``open_iq`` reads nothing big: the I/Q stay on disk until ``read_pulses`` asks for a block.
``describe`` parses what processing needs of a recording (its dimensions, the radar's
parameters and its calibration) once, and hands it over whole as a `Recording`.
"""

from __future__ import annotations

import re
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np
import xarray as xr

from qelv.errors import InputError
from qelv.files import atomic_write, file_access, same_file
from qelv.model import (GATE_DIM, IQ_VARIABLES, MAX_EXPANSION, MISSING, PRT_RANGE_S, PULSE_DIM,
                        SWEEP_MODES)
from qelv.prt import prt_pattern

ENGINE = "netcdf4"

_IQ_H = ("IHc", "QHc")
_IQ_V = ("IVc", "QVc")
# Per-channel variants of the per-pulse variables mark one polarization per pulse.
_ALTERNATING_MARKS = ("azimuth_hc", "azimuth_vc", "time_offset_hc", "time_offset_vc")



def source_of(ds: xr.Dataset) -> str | None:
    """The file a dataset was read from.

    Parameters
    ----------
    ds : xarray.Dataset

    Returns
    -------
    str or None
        None for a dataset built in memory.
    """
    source = ds.encoding.get("source")
    return None if source is None else str(source)


def _fail(path, problem: str) -> InputError:
    return InputError(path, problem)


def _check_layout(ds: xr.Dataset, path) -> None:
    present = [name for name in _IQ_H if name in ds.variables]
    if len(present) < 2:
        missing = " and ".join(name for name in _IQ_H if name not in ds.variables)
        raise _fail(path, f"no {missing} variable: not an I/Q time-series file")
    mode = str(ds.attrs.get("proc_xmit_rcv_mode", "")).lower()
    if "qelv_alternating_order" not in ds.attrs and re.search(r"(^|_)alt(_|$)", mode):
        raise _fail(
            path,
            f"proc_xmit_rcv_mode {mode!r} is alternating H/V transmission, but the file has "
            f"none of the per-channel variables that hold it ({', '.join(_ALTERNATING_MARKS)})",
        )
    v_present = [name for name in _IQ_V if name in ds.variables]
    if len(v_present) == 1:
        raise _fail(path, f"{v_present[0]} without its partner: V channel incomplete")
    for name in ("azimuth", "range"):
        if name not in ds.variables:
            raise _fail(path, f"no {name} variable")
        if ds[name].ndim != 1:
            raise _fail(path, f"{name} has {ds[name].ndim} dimensions, expected 1")
    pulse_dim, gate_dim = ds["azimuth"].dims[0], ds["range"].dims[0]
    expected = (pulse_dim, gate_dim)
    for name in _IQ_H + tuple(v_present):
        dims = ds[name].dims
        if dims != expected:
            raise _fail(
                path,
                f"{name} has dimensions {dims}, but azimuth and range give {expected} "
                f"(pulses {ds.sizes[pulse_dim]}, gates {ds.sizes[gate_dim]})",
            )
    for name in ("elevation", "fixed_angle", "time_offset", "prt", "pulse_width",
                 "antenna_transition", "n_gates_ray"):
        if name in ds.variables and ds[name].dims != (pulse_dim,):
            raise _fail(path, f"{name} has dimensions {ds[name].dims}, expected ({pulse_dim},)")
    for name in (*_IQ_H, *v_present, "azimuth", "range", "elevation", "fixed_angle",
                 "time_offset", "base_time", "prt", "pulse_width", "antenna_transition",
                 "n_gates_ray"):
        if name in ds.variables and ds[name].dtype.kind not in "fiub":
            kind = "text" if ds[name].dtype.kind in "SUO" else f"dtype {ds[name].dtype}"
            raise _fail(path, f"{name} is stored as {kind}, not as numbers")
    if ds.sizes[pulse_dim] == 0:
        raise _fail(path, "no pulses")
    if ds.sizes[gate_dim] == 0:
        raise _fail(path, "no gates")


def _check_sizes(ds: xr.Dataset, path) -> None:
    """Refuse a header whose dimensions claim more data than the file can hold, before
    anything is read (a damaged header would otherwise ask for terabytes)."""
    size = Path(path).stat().st_size
    limit = MAX_EXPANSION * size + (1 << 20)
    for name, variable in ds.variables.items():
        claimed = variable.size * variable.dtype.itemsize
        if claimed > limit:
            dims = " x ".join(f"{ds.sizes[d]} {d}" for d in variable.dims)
            raise _fail(path, f"the header claims {dims} for {name} ({claimed:.3g} bytes), "
                        f"more than a file of {size} bytes can hold: damaged header")


def open_iq(path) -> xr.Dataset:
    """Open an I/Q time-series NetCDF file lazily.

    Parameters
    ----------
    path : str or os.PathLike
        The file.

    Returns
    -------
    xarray.Dataset
        The file's variables and global attributes as they are; nothing big is read until
        indexed (use `read_pulses` for blocks of pulses as complex arrays).

    Raises
    ------
    OSError
        The file is missing, a folder, or cannot be read.
    InputError
        Not NetCDF, truncated, or not an I/Q time series of simultaneous H and V, H only,
        or alternating H/V, with the file and the problem named.

    Examples
    --------
    >>> import qelv
    >>> iq = qelv.open_iq("sweep.iq.nc")  # doctest: +SKIP
    >>> iq["IHc"].dims  # doctest: +SKIP
    ('time', 'gates')
    """
    path = Path(path)
    if not path.is_file():
        if path.exists():
            raise IsADirectoryError(f"{path}: not a file")
        raise FileNotFoundError(f"{path}: no such file")
    with open(path, "rb"):
        pass  # a permission problem surfaces here as a plain OSError naming the file
    with file_access():
        try:
            ds = xr.open_dataset(path, engine=ENGINE, decode_times=False, cache=False)
        except Exception as exc:  # the backends raise anything from OSError to KeyError
            reason = getattr(exc, "strerror", None) or str(exc)
            raise _fail(path, f"not a readable NetCDF file or truncated ({reason})") from exc
        try:
            _check_sizes(ds, path)
            if any(name in ds.variables for name in _ALTERNATING_MARKS):
                from qelv.chain.alternating import pair_view

                ds = pair_view(ds, path)
            _check_layout(ds, path)
            # Touch the last pulse: a file cut short fails here rather than mid-processing.
            last = ds.sizes[ds["azimuth"].dims[0]] - 1
            _read(ds, "IHc", last, last + 1)
            # The per-pulse and per-gate variables are small: in memory, later reads of them
            # never touch the file outside the lock.
            for variable in ds.variables.values():
                if variable.ndim <= 1:
                    variable.load()
        except Exception:
            ds.close()
            raise
    return ds


def close_iq(ds: xr.Dataset) -> None:
    """Close the file of a dataset `open_iq` returned (safe while other threads use files).

    Parameters
    ----------
    ds : xarray.Dataset
    """
    with file_access():
        ds.close()


def _read(ds: xr.Dataset, name: str, start: int, stop: int) -> np.ndarray:
    try:
        with file_access():
            return np.asarray(ds[name][start:stop].values, dtype=np.float32)
    except Exception as exc:
        raise OSError(
            f"{source_of(ds)}: cannot read {name}, pulses {start} to {stop - 1} "
            f"(truncated or damaged file?): {exc}"
        ) from exc


def usable_pulses(ds: xr.Dataset) -> xr.Dataset:
    """The pulses not flagged ``antenna_transition`` (still lazy; `ds` itself if none are).

    Parameters
    ----------
    ds : xarray.Dataset
        A recording as `open_iq` returns it.

    Returns
    -------
    xarray.Dataset

    Raises
    ------
    InputError
        Every pulse is flagged.
    """
    if "antenna_transition" not in ds.variables:
        return ds
    pulse_dim = ds["azimuth"].dims[0]
    flags = np.asarray(ds["antenna_transition"].values, dtype=float)
    keep = np.flatnonzero((flags == 0) | np.isnan(flags))
    if keep.size == flags.size:
        return ds
    if keep.size == 0:
        raise _fail(source_of(ds), f"all {flags.size} pulses are flagged antenna_transition")
    if keep.size and keep[-1] - keep[0] + 1 == keep.size:
        # One run (transitions only at the ends, the usual case): a slice reads contiguously.
        return ds.isel({pulse_dim: slice(int(keep[0]), int(keep[-1]) + 1)})
    return ds.isel({pulse_dim: keep})


# Steps of the fixed angle smaller than this (degrees) are float noise, not a new sweep.
_FIXED_ANGLE_STEP = 0.01


def sweeps(ds: xr.Dataset) -> list[xr.Dataset]:
    """The sweeps of a recording, without the pulses flagged ``antenna_transition``.

    A new sweep starts where ``fixed_angle`` changes between two pulses that are not in
    transition. A recording without ``fixed_angle`` values is one sweep. Each sweep's
    ``scan_sweep_num`` attribute is its number in the volume (the recording's
    ``scan_sweep_num``, the number of its first sweep, counts from there).

    Parameters
    ----------
    ds : xarray.Dataset
        A recording as `open_iq` returns it.

    Returns
    -------
    list of xarray.Dataset
        The sweeps in scan order, still lazy.

    Raises
    ------
    InputError
        Every pulse is flagged as in transition.
    """
    usable = usable_pulses(ds)
    pulse_dim = usable["azimuth"].dims[0]
    if "fixed_angle" in usable.variables:
        fixed = np.asarray(usable["fixed_angle"].values, dtype=np.float64)
    else:
        fixed = np.full(usable.sizes[pulse_dim], np.nan)
    fixed = np.where(fixed == MISSING, np.nan, fixed)
    # A pulse without a fixed angle belongs to the sweep of the pulse before it.
    known = np.flatnonzero(np.isfinite(fixed))
    starts = [0]
    if known.size:
        steps = np.abs(np.diff(fixed[known])) > _FIXED_ANGLE_STEP
        starts += [int(k) for k in known[1:][steps]]
    bounds = [*starts, usable.sizes[pulse_dim]]
    first = int(_attr_number(ds, "scan_sweep_num") or 0)
    out = []
    for number, (start, stop) in enumerate(zip(bounds[:-1], bounds[1:], strict=True)):
        sweep = usable.isel({pulse_dim: slice(start, stop)})
        sweep.attrs = {**usable.attrs, "scan_sweep_num": first + number}
        sweep.encoding = dict(usable.encoding)
        out.append(sweep)
    return out


def has_v(ds: xr.Dataset) -> bool:
    """Whether the recording carries the V channel.

    Parameters
    ----------
    ds : xarray.Dataset

    Returns
    -------
    bool
    """
    return all(name in ds.variables for name in _IQ_V)


def read_pulses(ds: xr.Dataset, start: int, stop: int, order: str = "C"):
    """Pulses `start` to ``stop - 1`` as complex64 arrays of shape (gates, pulses).

    Only these pulses are read from the file; each call costs about half a millisecond of
    library overhead per variable, so blocks of a thousand pulses or more read fastest.

    Parameters
    ----------
    ds : xarray.Dataset
        A recording as `open_iq` returns it.
    start, stop : int
        The pulses, ``0 <= start < stop <= pulses``.
    order : {"C", "F"}
        Memory layout of the arrays, as in NumPy. "C": each gate's pulses contiguous, the
        layout every native function takes. "F": each pulse's gates contiguous, as in the
        file, without the transposing copy: for the functions that take strided arrays.

    Returns
    -------
    iqh, iqv : ndarray (gates, stop - start), complex64, in the layout `order` asks for
        ``iqv`` is None for H-only data. Padded gates (beyond a pulse's ``n_gates_ray``)
        and missing samples (I or Q at −9999) are NaN.

    Raises
    ------
    IndexError
        The pulses are outside the recording or none.
    InputError
        ``n_gates_ray`` is outside 0 to the gates.
    OSError
        The file cannot be read.
    ValueError
        `order` is neither "C" nor "F".
    """
    return read_block(ds, start, stop, order)[:2]


def read_block(ds: xr.Dataset, start: int, stop: int, order: str = "C"):
    """`read_pulses`, also counting the samples of each pulse that were not finite.

    Parameters
    ----------
    ds : xarray.Dataset
    start, stop : int
    order : {"C", "F"}
        As for `read_pulses`.

    Returns
    -------
    iqh, iqv : ndarray (gates, stop - start), complex64
        As `read_pulses` gives them.
    non_finite : ndarray (stop - start,), int64, or None
        Samples of each pulse (over both channels, I or Q) that were NaN or infinite in
        the file, now NaN; None when there were none.
    """
    if order not in ("C", "F"):
        raise ValueError(f'order must be "C" or "F", not {order!r}')
    pulse_dim = ds["azimuth"].dims[0]
    n = ds.sizes[pulse_dim]
    start, stop = int(start), int(stop)
    if not 0 <= start < stop <= n:
        raise IndexError(f"{source_of(ds)}: pulses {start}:{stop} outside 0:{n} or empty")
    gates = ds["range"].size
    valid = None
    if "n_gates_ray" in ds.variables:
        counts = np.asarray(ds["n_gates_ray"][start:stop].values)
        if np.any(~np.isfinite(counts.astype(float))) or counts.min() < 0 or counts.max() > gates:
            raise _fail(source_of(ds), f"n_gates_ray outside 0..{gates} in pulses {start}:{stop}")
        valid = np.arange(gates)[:, None] < counts[None, :].astype(np.int64)
    iqh, bad = _complex(ds, _IQ_H, start, stop, order)
    iqv = None
    if has_v(ds):
        iqv, bad_v = _complex(ds, _IQ_V, start, stop, order)
        if bad_v is not None:
            bad = bad_v if bad is None else bad | bad_v
    if valid is not None:
        for out in (iqh, iqv):
            if out is not None:
                out[~valid] = np.nan
        if bad is not None:
            bad &= valid.T  # padding is no fault, whatever the file stores there
    if bad is not None:
        bad = bad.sum(axis=1) if bad.any() else None
    return iqh, iqv, bad


# Pulses per tile when turning (pulses, gates) I and Q into (gates, pulses) complex: a tile
# stays in cache between the interleave and the transpose.
_TILE = 256


def _gate_major(i: np.ndarray, q: np.ndarray) -> np.ndarray:
    """I and Q (pulses, gates) as complex64 (gates, pulses), C-contiguous."""
    pulses, gates = i.shape
    out = np.empty((gates, pulses), np.complex64)
    tile = np.empty((min(_TILE, pulses), gates), np.complex64)
    for p in range(0, pulses, _TILE):
        k = min(_TILE, pulses - p)
        block = tile[:k]
        block.real = i[p:p + k]
        block.imag = q[p:p + k]
        out[:, p:p + k] = block.T
    return out


def _complex(ds: xr.Dataset, names, start: int, stop: int, order: str):
    """One channel as complex64 (gates, pulses) in `order`, and the (pulses, gates) mask of
    the samples that were not finite (None when none were); a sample with I or Q at −9999,
    NaN or infinite is NaN."""
    i, q = (_read(ds, name, start, stop) for name in names)
    bad = None
    # A sum is finite exactly when every term is (barring an overflow, which the exact test
    # below then clears): one cheap pass per array rules out the search.
    with np.errstate(over="ignore", invalid="ignore"):
        suspect = not (np.isfinite(np.add.reduce(i, axis=None))
                       and np.isfinite(np.add.reduce(q, axis=None)))
    if suspect:
        non_finite = ~(np.isfinite(i) & np.isfinite(q))
        if non_finite.any():
            bad = non_finite
            i = np.where(non_finite, np.float32(np.nan), i)  # NaN, never ±inf, downstream
            q = np.where(non_finite, np.float32(np.nan), q)
    pulses, gates = i.shape
    if order == "F":
        pulse_major = np.empty((pulses, gates), np.complex64)
        pulse_major.real = i
        pulse_major.imag = q
        out = pulse_major.T
    else:
        out = _gate_major(i, q)
    # No sample is at or below the missing value in a clean recording: one cheap reduction
    # per array (fmin skips NaN samples) rules out building the mask.
    flag = np.float32(MISSING)
    if np.fmin.reduce(i, axis=None) <= flag or np.fmin.reduce(q, axis=None) <= flag:
        out[((i == flag) | (q == flag)).T] = np.nan
    return out, bad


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


def calibration(ds: xr.Dataset) -> dict:
    """Calibration from the global attributes; a missing value (absent or −9999) is None.

    Parameters
    ----------
    ds : xarray.Dataset

    Returns
    -------
    dict
        ``{"hc": {...}, "vc": {...}, "zdr_correction_db", "phidp_rot_deg"}``; each channel
        has ``noise_dbm``, ``receiver_gain_db``, ``base_dbz_1km`` and ``noise_power``, the
        noise power in sample units (None unless both noise and gain are known).
    """
    out = {}
    for channel in ("hc", "vc"):
        values = {
            key: _attr_number(ds, f"cal_{key}_{channel}")
            for key in ("noise_dbm", "receiver_gain_db", "base_dbz_1km")
        }
        noise, gain = values["noise_dbm"], values["receiver_gain_db"]
        values["noise_power"] = None if noise is None or gain is None else 10.0 ** (
            (noise + gain) / 10.0
        )
        out[channel] = values
    out["zdr_correction_db"] = _attr_number(ds, "cal_zdr_correction_db")
    out["phidp_rot_deg"] = _attr_number(ds, "cal_phidp_rot_deg")
    return out


def _median(ds: xr.Dataset, name: str):
    if name not in ds.variables:
        return None
    values = np.asarray(ds[name].values, dtype=float).ravel()
    values = values[np.isfinite(values) & (values != MISSING)]
    return float(np.median(values)) if values.size else None


def radar_parameters(ds: xr.Dataset) -> dict:
    """What processing and products need from the file; unknown values are None.

    Parameters
    ----------
    ds : xarray.Dataset

    Returns
    -------
    dict
        Keys: ``prf_hz`` (from the median ``prt``, else ``proc_prt_usec``; the mean PRF of a
    staggered or dual-PRF recording), ``prt_uniform`` (False for staggered or dual PRT),
    ``prt_pattern`` (`qelv.prt.PrtPattern`, None without any PRT), ``wavelength_m``,
    ``range_m`` (gate centres),
    ``start_range_m``, ``gate_spacing_m``, ``latitude_deg``, ``longitude_deg``,
    ``altitude_m``, ``beamwidth_deg`` (H), ``beamwidth_v_deg``, ``fixed_angle_deg``,
    ``pulse_width_us``,
    ``base_time`` (seconds since 1970), ``radar_name``, ``site_name``, ``scan_mode``,
    ``volume_number``, ``sweep_number``, ``pulses``, ``gates``, ``has_v``.

    Raises
    ------
    InputError
        A PRT pattern that is not handled or that ``proc_prf_mode`` contradicts (see
        `qelv.prt.prt_pattern`).
    """
    pattern = prt_pattern(ds)
    prt = _median(ds, "prt")
    usec = _attr_number(ds, "proc_prt_usec")
    if pattern is not None and pattern.mode != "fixed":
        # The chain's PRF of a staggered or dual-PRF sweep is its mean: the radar time of its
        # pulses; each mode's own module takes the PRTs from the pattern.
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
    wavelength_cm = _attr_number(ds, "radar_wavelength_cm")
    if wavelength_cm is None:
        wavelength_cm = _attr_number(ds, "cal_wavelength_cm")
    range_m = np.asarray(ds["range"].values, dtype=np.float64)
    spacing = _attr_number(ds, "proc_gate_spacing_m")
    if spacing is None and range_m.size > 1:
        spacing = float(np.median(np.diff(range_m)))
    start = _attr_number(ds, "proc_start_range_m")
    if start is None and range_m.size:
        start = float(range_m[0])
    fixed = _median(ds, "fixed_angle")
    if fixed is None:
        # The angle the antenna holds: an RHI's azimuth, otherwise the elevation.
        rhi = "rhi" in str(ds.attrs.get("scan_scan_mode", "")).lower()
        fixed = _median(ds, "azimuth" if rhi else "elevation")
    base_time = None
    if "base_time" in ds.variables:
        value = float(np.asarray(ds["base_time"].values).ravel()[0])
        base_time = value if np.isfinite(value) and value != MISSING else None

    def text(name):
        value = ds.attrs.get(name)
        return None if value is None else str(value)

    def integer(name):
        value = _attr_number(ds, name)
        return None if value is None else int(value)

    return {
        "prf_hz": None if prt is None else 1.0 / prt,
        "prt_uniform": None if pattern is None else pattern.mode == "fixed",
        "prt_pattern": pattern,
        "wavelength_m": None if wavelength_cm is None else wavelength_cm / 100.0,
        "range_m": range_m,
        "start_range_m": start,
        "gate_spacing_m": spacing,
        "latitude_deg": _attr_number(ds, "radar_latitude_deg"),
        "longitude_deg": _attr_number(ds, "radar_longitude_deg"),
        "altitude_m": _attr_number(ds, "radar_altitude_m"),
        "beamwidth_deg": _attr_number(ds, "radar_beamwidth_deg_h"),
        "beamwidth_v_deg": _attr_number(ds, "radar_beamwidth_deg_v"),
        "fixed_angle_deg": fixed,
        "pulse_width_us": _median(ds, "pulse_width"),
        "base_time": base_time,
        "radar_name": text("radar_name"),
        "site_name": text("radar_site_name"),
        "scan_mode": text("scan_scan_mode"),
        "volume_number": integer("scan_volume_num"),
        "sweep_number": integer("scan_sweep_num"),
        "pulses": ds.sizes[ds["azimuth"].dims[0]],
        "gates": range_m.size,
        "has_v": has_v(ds),
    }


def iq_dataset(
    azimuth,
    iqh,
    iqv=None,
    *,
    range_m,
    prf_hz: float,
    wavelength_m: float,
    elevation_deg=0.5,
    time_offset=None,
    base_time: float = 0.0,
    attrs: dict | None = None,
) -> xr.Dataset:
    """The I/Q layout of arrays in memory, as `write_iq` writes it.

    Parameters
    ----------
    azimuth : array (pulses,)
        Degrees clockwise from north; NaN allowed.
    iqh, iqv : complex arrays (gates, pulses)
        H and (optional) V samples, as the native modules take them.
    range_m : array (gates,)
        Range to the gate centres, metres.
    prf_hz, wavelength_m : float
    elevation_deg : float or array (pulses,)
    time_offset : array (pulses,), optional
        Seconds since ``base_time``; evenly spaced at the PRF when omitted.
    base_time : float
        Seconds since 1970-01-01T00:00:00Z.
    attrs : dict, optional
        Further global attributes (site, calibration ``cal_*``, ...), which win over the
        ones derived here.

    Returns
    -------
    xarray.Dataset
        Dimensions ``time`` (pulses) and ``gates``.

    Raises
    ------
    ValueError
        Shapes that do not agree, or a PRF or wavelength that is not positive.

    Examples
    --------
    >>> import numpy as np
    >>> iq = iq_dataset(np.arange(8.0), np.ones((3, 8), np.complex64), range_m=[250.0, 500.0,
    ...                 750.0], prf_hz=1000.0, wavelength_m=0.1)
    >>> iq["IHc"].shape
    (8, 3)
    """
    iqh = np.asarray(iqh)
    azimuth = np.asarray(azimuth, dtype=np.float32)
    range_m = np.asarray(range_m, dtype=np.float32)
    if iqh.ndim != 2:
        raise ValueError(f"iqh must be (gates, pulses), got shape {iqh.shape}")
    gates, pulses = iqh.shape
    if azimuth.shape != (pulses,):
        raise ValueError(f"azimuth has shape {azimuth.shape}, iqh has {pulses} pulses")
    if range_m.shape != (gates,):
        raise ValueError(f"range_m has shape {range_m.shape}, iqh has {gates} gates")
    if iqv is not None and np.shape(iqv) != iqh.shape:
        raise ValueError(f"iqv has shape {np.shape(iqv)}, iqh has {iqh.shape}")
    if not (np.isfinite(prf_hz) and prf_hz > 0):
        raise ValueError(f"prf_hz must be positive, got {prf_hz}")
    if not (np.isfinite(wavelength_m) and wavelength_m > 0):
        raise ValueError(f"wavelength_m must be positive, got {wavelength_m}")
    if time_offset is None:
        time_offset = np.arange(pulses) / float(prf_hz)
    time_offset = np.asarray(time_offset, dtype=np.float64)
    if time_offset.shape != (pulses,):
        raise ValueError(f"time_offset has shape {time_offset.shape}, iqh has {pulses} pulses")
    elevation = np.broadcast_to(np.asarray(elevation_deg, dtype=np.float32), (pulses,))

    pulse = (PULSE_DIM,)
    iq = (PULSE_DIM, GATE_DIM)
    variables = dict(zip(_IQ_H, ((iq, part) for part in _pulse_major(iqh)), strict=True))
    if iqv is not None:
        variables.update(zip(_IQ_V, ((iq, part) for part in _pulse_major(np.asarray(iqv))),
                             strict=True))
    variables.update(
        {
            "range": ((GATE_DIM,), range_m),
            "azimuth": (pulse, azimuth),
            "elevation": (pulse, elevation.copy()),
            "fixed_angle": (pulse, np.full(pulses, np.nanmedian(elevation), np.float32)),
            "time_offset": (pulse, time_offset),
            "base_time": ((), np.float64(base_time)),
            "prt": (pulse, np.full(pulses, 1.0 / prf_hz, np.float32)),
            "antenna_transition": (pulse, np.zeros(pulses, np.int8)),
        }
    )
    ds = xr.Dataset(variables)
    for name in ds.variables:
        _describe(ds[name], name)
    spacing = float(np.median(np.diff(range_m))) if gates > 1 else MISSING
    ds.attrs = {
        "source": "qelv",
        "radar_wavelength_cm": wavelength_m * 100.0,
        "cal_wavelength_cm": wavelength_m * 100.0,
        "proc_prt_usec": 1e6 / prf_hz,
        "proc_start_range_m": float(range_m[0]) if gates else MISSING,
        "proc_gate_spacing_m": spacing,
        "proc_xmit_rcv_mode": "dp_sim_hv_fixed_hv" if iqv is not None else "sp",
        "proc_prf_mode": "fixed",
        **(attrs or {}),
    }
    return ds


def _pulse_major(samples: np.ndarray):
    """I and Q of complex (gates, pulses) samples as float32 (pulses, gates), in tiles."""
    gates, pulses = samples.shape
    i = np.empty((pulses, gates), np.float32)
    q = np.empty((pulses, gates), np.float32)
    for p in range(0, pulses, _TILE):
        block = np.ascontiguousarray(samples[:, p:p + _TILE].T, dtype=np.complex64)
        i[p:p + _TILE] = block.real
        q[p:p + _TILE] = block.imag
    return i, q


def _describe(variable: xr.DataArray, name: str) -> None:
    long_name, standard_name, units = IQ_VARIABLES.get(name, (None, None, None))
    for key, value in (("long_name", long_name), ("standard_name", standard_name),
                       ("units", units)):
        if value is not None:
            variable.attrs.setdefault(key, value)


def write_iq(dataset: xr.Dataset, path) -> Path:
    """Write the I/Q layout to `path` atomically (a temporary file beside it, then a rename).

    Parameters
    ----------
    dataset : xarray.Dataset
        The layout, as `iq_dataset` builds it or `open_iq` reads it.
    path : str or os.PathLike
        The file; its folder must exist.

    Returns
    -------
    pathlib.Path
        `path`.

    Raises
    ------
    InputError
        `path` is the file `dataset` was read from.
    OSError
        The file cannot be written.
    """
    path = Path(path)
    source = dataset.encoding.get("source")
    if source is not None and path.exists() and same_file(source, path):
        raise InputError(path, "is the file this dataset was read from; not overwriting it")
    encoding = {}
    for name, variable in dataset.variables.items():
        if variable.dtype.kind == "f":
            # −9999 marks missing values in this layout; a NaN fill would hide them.
            fill = MISSING if name == "time_offset" else None
            encoding[name] = {"_FillValue": fill}
    return atomic_write(path, lambda tmp: dataset.to_netcdf(
        tmp, engine=ENGINE, format="NETCDF4", encoding=encoding))


@dataclass(frozen=True)
class Recording:
    """What processing needs to know of a recording, parsed once.

    Attributes
    ----------
    source : str or None
        The file; None for a dataset built in memory.
    pulse_dim, gate_dim : str
        The recording's dimensions of pulses and of gates.
    parameters : dict
        `radar_parameters` of the recording.
    calibration : dict
        `calibration` of the recording.
    pulse_times : ndarray (pulses,), datetime64[ns]
        `pulse_times` of the recording.
    sweep_mode : {"azimuth_surveillance", "sector", "rhi"}
        From the recording's ``scan_scan_mode`` (surveillance when it has none).
    """

    source: str | None
    pulse_dim: str
    gate_dim: str
    parameters: dict[str, Any]
    calibration: dict[str, Any]
    pulse_times: np.ndarray
    sweep_mode: str

    @property
    def scan_angle(self) -> str:
        """The angle the radials follow: ``"elevation"`` in an RHI, else ``"azimuth"``."""
        return "elevation" if self.sweep_mode == "rhi" else "azimuth"

    @property
    def has_v(self) -> bool:
        """Whether the recording carries the V channel."""
        return bool(self.parameters["has_v"])


def describe(ds: xr.Dataset) -> Recording:
    """Parse the dimensions, radar parameters and calibration of a recording.

    Parameters
    ----------
    ds : xarray.Dataset
        A recording as `open_iq` returns it (or `iq_dataset` builds it).

    Returns
    -------
    Recording

    Raises
    ------
    InputError
        A scan mode whose radials are not along azimuth or elevation (vertical pointing,
        idle, ...).
    """
    return Recording(
        source_of(ds),
        ds["azimuth"].dims[0],
        ds["range"].dims[0],
        radar_parameters(ds),
        calibration(ds),
        pulse_times(ds),
        _sweep_mode(ds),
    )


def _sweep_mode(ds: xr.Dataset) -> str:
    mode = str(ds.attrs.get("scan_scan_mode", "")).strip().lower()
    if "rhi" in mode:
        return SWEEP_MODES["rhi"]
    if mode.startswith("sec"):
        return SWEEP_MODES["sec"]
    if mode in ("", "sur", "surveillance", "ppi") or mode.endswith("ppi"):
        return SWEEP_MODES["sur"]
    raise InputError(source_of(ds), f"scan mode {mode!r} is not supported; only surveillance "
                     "and sector PPI scans, and RHI scans, are split into radials")
