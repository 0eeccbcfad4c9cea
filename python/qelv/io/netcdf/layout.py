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

This module holds the layout: its names, opening a file lazily with its checks, building
the layout of arrays in memory, and writing it. ``open_iq`` reads nothing big: the I/Q stay
on disk until a block is read (`qelv.io.netcdf.samples`); what processing needs of the
metadata is parsed once into a `qelv.io.Recording` (`qelv.io.netcdf.metadata`).
"""

from __future__ import annotations

import re
from pathlib import Path

import numpy as np
import xarray as xr

from qelv.errors import InputError
from qelv.files import atomic_write, file_access, same_file
from qelv.model import GATE_DIM, MAX_EXPANSION, METERS, MISSING, PULSE_DIM

ENGINE = "netcdf4"

_IQ_H = ("IHc", "QHc")
_IQ_V = ("IVc", "QVc")
# Per-channel variants of the per-pulse variables mark one polarization per pulse.
_ALTERNATING_MARKS = ("azimuth_hc", "azimuth_vc", "time_offset_hc", "time_offset_vc")

# Variables of the layout: (long_name, standard_name, units).
IQ_VARIABLES: dict[str, tuple[str, str | None, str]] = {
    "IHc": ("in-phase sample, horizontal co-polar channel", None, "scaled ADC units"),
    "QHc": ("quadrature sample, horizontal co-polar channel", None, "scaled ADC units"),
    "IVc": ("in-phase sample, vertical co-polar channel", None, "scaled ADC units"),
    "QVc": ("quadrature sample, vertical co-polar channel", None, "scaled ADC units"),
    "range": ("range to the centre of the gate", "projection_range_coordinate", METERS),
    "azimuth": ("antenna azimuth, clockwise from north", "ray_azimuth_angle", "degrees"),
    "elevation": ("antenna elevation above the horizon", "ray_elevation_angle", "degrees"),
    "fixed_angle": ("target angle of the sweep", "target_fixed_angle", "degrees"),
    "time_offset": ("time of the pulse since base_time", "time", "seconds"),
    "base_time": ("start of the file", "time", "seconds since 1970-01-01T00:00:00Z"),
    "prt": ("pulse repetition time", "pulse_repetition_time", "seconds"),
    "pulse_width": ("transmitted pulse width", "pulse_width", "microseconds"),
    "antenna_transition": ("1 while the antenna moves between sweeps", None, "1"),
    "n_gates_ray": ("number of gates recorded for this pulse", None, "1"),
}

# Pulses per tile when turning I and Q between (pulses, gates) and (gates, pulses): a tile
# stays in cache between the interleave and the transpose.
TILE = 256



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


def read_variable(ds: xr.Dataset, name: str, start: int, stop: int) -> np.ndarray:
    """Pulses `start` to ``stop - 1`` of one variable, as float32.

    Parameters
    ----------
    ds : xarray.Dataset
    name : str
    start, stop : int

    Returns
    -------
    ndarray (stop - start, gates), float32

    Raises
    ------
    InputError
        The file's data cannot be decoded there (the NetCDF library's error on a file cut
        short or damaged).
    OSError
        As the system raises it.
    """
    try:
        with file_access():
            return np.asarray(ds[name][start:stop].values, dtype=np.float32)
    except RuntimeError as exc:  # what the NetCDF library raises for data it cannot decode
        raise InputError(source_of(ds), f"cannot read {name}, pulses {start} to {stop - 1} "
                         f"(truncated or damaged file?): {exc}") from exc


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
    with open(path, "rb"):
        pass  # a folder, a missing file, no permission: the system's OSError, naming it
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
            read_variable(ds, "IHc", last, last + 1)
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
    InputError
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
    _check_shapes(azimuth, iqh, iqv, range_m, prf_hz, wavelength_m)
    gates, pulses = iqh.shape
    if time_offset is None:
        time_offset = np.arange(pulses) / float(prf_hz)
    time_offset = np.asarray(time_offset, dtype=np.float64)
    if time_offset.shape != (pulses,):
        raise InputError(None, f"time_offset has shape {time_offset.shape}, iqh has {pulses} "
                         "pulses")
    elevation = np.broadcast_to(np.asarray(elevation_deg, dtype=np.float32), (pulses,))
    iq = (PULSE_DIM, GATE_DIM)
    variables = dict(zip(_IQ_H, ((iq, part) for part in _pulse_major(iqh)), strict=True))
    if iqv is not None:
        variables.update(zip(_IQ_V, ((iq, part) for part in _pulse_major(np.asarray(iqv))),
                             strict=True))
    variables.update(_coordinates(range_m, azimuth, elevation, time_offset, base_time, prf_hz))
    ds = xr.Dataset(variables)
    for name in ds.variables:
        _describe(ds[name], name)
    derived = _derived_attrs(range_m, prf_hz, wavelength_m, iqv is not None)
    ds.attrs = {**derived, **(attrs or {})}
    return ds


def _coordinates(range_m, azimuth, elevation, time_offset, base_time, prf_hz) -> dict:
    """The layout's variables beside the samples, in the order the files hold them."""
    pulse, pulses = (PULSE_DIM,), azimuth.size
    return {
        "range": ((GATE_DIM,), range_m),
        "azimuth": (pulse, azimuth),
        "elevation": (pulse, elevation.copy()),
        "fixed_angle": (pulse, np.full(pulses, np.nanmedian(elevation), np.float32)),
        "time_offset": (pulse, time_offset),
        "base_time": ((), np.float64(base_time)),
        "prt": (pulse, np.full(pulses, 1.0 / prf_hz, np.float32)),
        "antenna_transition": (pulse, np.zeros(pulses, np.int8)),
    }


def _check_shapes(azimuth, iqh, iqv, range_m, prf_hz, wavelength_m) -> None:
    if iqh.ndim != 2:
        raise InputError(None, f"iqh must be (gates, pulses), got shape {iqh.shape}")
    gates, pulses = iqh.shape
    if azimuth.shape != (pulses,):
        raise InputError(None, f"azimuth has shape {azimuth.shape}, iqh has {pulses} pulses")
    if range_m.shape != (gates,):
        raise InputError(None, f"range_m has shape {range_m.shape}, iqh has {gates} gates")
    if iqv is not None and np.shape(iqv) != iqh.shape:
        raise InputError(None, f"iqv has shape {np.shape(iqv)}, iqh has {iqh.shape}")
    if not (np.isfinite(prf_hz) and prf_hz > 0):
        raise InputError(None, f"prf_hz must be positive, got {prf_hz}")
    if not (np.isfinite(wavelength_m) and wavelength_m > 0):
        raise InputError(None, f"wavelength_m must be positive, got {wavelength_m}")


def _derived_attrs(range_m: np.ndarray, prf_hz: float, wavelength_m: float,
                   polar: bool) -> dict:
    """The global attributes that follow from the arrays and the radar's figures."""
    gates = range_m.size
    spacing = float(np.median(np.diff(range_m))) if gates > 1 else MISSING
    return {
        "source": "qelv",
        "radar_wavelength_cm": wavelength_m * 100.0,
        "cal_wavelength_cm": wavelength_m * 100.0,
        "proc_prt_usec": 1e6 / prf_hz,
        "proc_start_range_m": float(range_m[0]) if gates else MISSING,
        "proc_gate_spacing_m": spacing,
        "proc_xmit_rcv_mode": "dp_sim_hv_fixed_hv" if polar else "sp",
        "proc_prf_mode": "fixed",
    }


def _pulse_major(samples: np.ndarray):
    """I and Q of complex (gates, pulses) samples as float32 (pulses, gates), in tiles."""
    gates, pulses = samples.shape
    i = np.empty((pulses, gates), np.float32)
    q = np.empty((pulses, gates), np.float32)
    for p in range(0, pulses, TILE):
        block = np.ascontiguousarray(samples[:, p:p + TILE].T, dtype=np.complex64)
        i[p:p + TILE] = block.real
        q[p:p + TILE] = block.imag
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
