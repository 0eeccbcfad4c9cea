"""Products of a sweep or a volume to the files radar software reads: CfRadial 1 (NetCDF)
and ODIM_H5.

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
of their own names. A volume is a list of sweeps in scan order. They are put into the
DataTree that xradar's writers take (a root with the volume metadata, ``radar_parameters``,
``radar_calibration``, one ``sweep_N`` child per sweep), into one file. Fields are stored as
float32 with −9999 marking a missing value, so every reader sees NaN or a masked value where
we have NaN (in ODIM, a gate measured without echo is ``undetect``, −8888 in float32).

CfRadial 1 is written by xradar, then completed (`_complete_cfradial1`): its conventions,
and its fields deflated (zlib, level `DEFLATE_LEVEL`, after the byte shuffle) on every core.
ODIM_H5 is written with h5py (`_write_odim`): the standard quantity names
(`qelv.model.ODIM_QUANTITIES`), ``undetect`` apart from ``nodata``, float32 or packed fields,
and the ``how`` attributes radar software reads.

Every file is written to a temporary name beside its destination and renamed into place,
so a failed write leaves no partial file and an existing file untouched.
"""

from __future__ import annotations

import io
import re
from collections.abc import Sequence
from concurrent.futures import Future
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import xarray as xr

from qelv import files
from qelv.errors import InputError
from qelv.model import (
    DEFLATE_LEVEL,
    FILL_VALUE,
    FORMATS,
    ODIM_DTYPES,
    ODIM_PACKED_RANGES,
    ODIM_POLMODES,
    ODIM_QUANTITIES,
    ODIM_UNDETECT,
    ODIM_VELOCITIES,
    RANGE_DIM,
    SPEED_OF_LIGHT,
)

_SITE = ("latitude", "longitude", "altitude")
# What a file says when the products do not (CfRadial requires these; text the products
# lack is left out rather than written as a placeholder).
_GLOBAL_DEFAULTS = {
    "title": "radar moments",
    "instrument_name": "unknown",
    "source": "qelv",
    "history": "qelv",
    "platform_is_mobile": "false",
}
# Per-ray instrument parameters of a sweep, with the attributes CfRadial gives them and
# their type in the file.
_RAY_PARAMETERS = {
    "nyquist_velocity": ({"units": "m/s", "long_name": "Unambiguous doppler velocity"},
                         np.float32),
    "prt": ({"units": "seconds", "long_name": "Pulse repetition time"}, np.float32),
    "unambiguous_range": ({"units": "meters", "long_name": "Unambiguous range"}, np.float32),
    "pulse_width": ({"units": "seconds", "long_name": "Transmitter pulse width"}, np.float32),
    "n_samples": ({"units": "1", "long_name": "Number of samples used to compute moments"},
                  np.int32),
    # Staggered PRT and dual PRF: the short over the long PRT, and the interval dual-PRF
    # velocities are unfolded to.
    "prt_ratio": ({"units": "1", "long_name": "Pulse repetition time ratio"}, np.float32),
    "nyquist_velocity_extended": ({"units": "m/s", "long_name": "Extended unambiguous "
                                   "doppler velocity of the dual-PRF velocities"}, np.float32),
}
# Parameters of the radar, one value for the volume.
_RADAR_PARAMETERS = {
    "radar_beam_width_h": {"units": "degrees", "long_name": "Antenna beam width H",
                           "meta_group": "radar_parameters"},
    "radar_beam_width_v": {"units": "degrees", "long_name": "Antenna beam width V",
                           "meta_group": "radar_parameters"},
    "frequency": {"units": "s-1", "long_name": "Radiation frequency",
                  "meta_group": "instrument_parameters"},
}
# Scalars of a sweep that describe the whole volume: the root holds them.
_VOLUME_SCALARS = ("volume_number",)
_CALIBRATION_PREFIX = "r_calib_"
# Censoring thresholds (global attributes of the products) and their ODIM ``how`` names.
_THRESHOLDS = {"snr_threshold_db": "S2N", "sqi_threshold": "SQI"}
# xradar writes V2_2, but the quantities SNRH, WRADH, SQIH, CCORH and the how attributes
# beamwH and beamwV are those of V2_3. (V2_4 would change the unit of where/rstart.)
_ODIM_CONVENTIONS = ("ODIM_H5/V2_3", "H5rad 2.3")
# Per-ray variables of the products that ODIM's datasetN/how carries under their own names.
_PER_RAY_HOW = ("noise_h", "noise_v", "calibrated_noise_h", "calibrated_noise_v")
_CFRADIAL_VERSION = "1.4"


def check_destination(path, format: str = "cfradial1", inputs=()) -> Path:
    """Check, before any processing, that `path` can receive a product file of `format`.

    Parameters
    ----------
    path : str or os.PathLike
    format : {"cfradial1", "odim"}
    inputs : iterable of paths
        Files never to overwrite.

    Returns
    -------
    pathlib.Path

    Raises
    ------
    InputError
        An unknown format, or a destination that is one of `inputs`.
    OSError
        The folder does not exist, is not a folder or cannot be written.
    """
    if format not in FORMATS:
        raise InputError(path, f"unknown product format {format!r}; choose one of "
                         f"{', '.join(FORMATS)}")
    return files.check_destination(path, inputs)


def product_path(source, folder, format: str = "cfradial1") -> Path:
    """Where the products of the recording `source` go in `folder`: its name without the
    ``.iq`` part, with the suffix of `format` (``sweep.iq.nc`` gives ``sweep.nc``).

    Parameters
    ----------
    source : str or os.PathLike
    folder : str or os.PathLike
    format : {"cfradial1", "odim"}

    Returns
    -------
    pathlib.Path

    Examples
    --------
    >>> product_path("in/sweep.iq.nc", "out", "odim").as_posix()
    'out/sweep.h5'
    """
    stem = Path(source).stem
    if stem.endswith(".iq"):
        stem = stem[: -len(".iq")]
    return Path(folder) / f"{stem}{FORMATS[format]}"


def _iso(t: np.datetime64) -> str:
    return str(np.datetime_as_string(t, unit="s")) + "Z"


def _scalar(ds: xr.Dataset, name: str, default):
    if name not in ds.variables:
        return default
    value = ds[name].values.item()
    return value.decode() if isinstance(value, bytes) else value


def _is_rhi(sweep: xr.Dataset) -> bool:
    return str(_scalar(sweep, "sweep_mode", "")) == "rhi"


def _ray_dim(sweep: xr.Dataset) -> str:
    return "elevation" if _is_rhi(sweep) else "azimuth"


def _as_sweeps(products) -> list[xr.Dataset]:
    if isinstance(products, xr.Dataset):
        return [products]
    if isinstance(products, Sequence) and not isinstance(products, (str, bytes)):
        sweeps = list(products)
        if sweeps and all(isinstance(sweep, xr.Dataset) for sweep in sweeps):
            return sweeps
    raise InputError(None, "products must be a sweep Dataset or a non-empty list of them "
                     f"(got {type(products).__name__})")


def _valid_times(sweep: xr.Dataset) -> np.ndarray:
    """The sweep's ray times, NaT left out, after checking its shape."""
    source = sweep.encoding.get("source")
    for name in (_ray_dim(sweep), RANGE_DIM):
        if name not in sweep.dims:
            raise InputError(source, f"products have no {name!r} dimension "
                             f"(dims {tuple(sweep.dims)}, sweep_mode "
                             f"{_scalar(sweep, 'sweep_mode', 'azimuth_surveillance')!r})")
    if "time" not in sweep.coords:
        raise InputError(source, "products have no 'time' coordinate")
    times = sweep["time"].values
    valid = times[~np.isnat(times)]
    if valid.size == 0:
        raise InputError(source, "products have no valid ray time")
    return valid


def _same_in_every_sweep(sweeps: list[xr.Dataset]) -> dict:
    """The radar parameters and thresholds, which a file holds once for all its sweeps."""
    values = {}
    for name in (*_RADAR_PARAMETERS, *_THRESHOLDS):
        found = []
        for sweep in sweeps:
            value = sweep.attrs.get(name) if name in _THRESHOLDS else _scalar(sweep, name, None)
            found.append(np.nan if value is None else float(value))
        if not np.allclose(found, found[0], rtol=1e-6, atol=0.0, equal_nan=True):
            raise InputError(sweeps[0].encoding.get("source"),
                             f"the sweeps differ in {name} ({found}); a file holds one")
        if np.isfinite(found[0]):
            values[name] = found[0]
    return values


def products_tree(products: xr.Dataset | Sequence[xr.Dataset]) -> xr.DataTree:
    """The DataTree xradar's writers take: the volume's root, ``radar_parameters`` and
    one ``sweep_N`` per sweep.

    Parameters
    ----------
    products : xarray.Dataset or sequence of xarray.Dataset
        One sweep, or the sweeps of a volume in scan order (see the module docstring).

    Returns
    -------
    xarray.DataTree
        Text stays as Python strings, the rays along ``azimuth`` (``elevation`` for an
        RHI), as xradar's data model has them.

    Raises
    ------
    InputError
        No sweep; a sweep lacks a dimension, the ``time`` coordinate, or any valid ray
        time; the sweeps are not in time order or differ in the radar parameters or the
        censoring thresholds.
    """
    return _tree(_as_sweeps(products))


def _checked(sweeps: list[xr.Dataset]) -> tuple[list[np.ndarray], dict]:
    """The valid ray times of each sweep and the values the sweeps share (see
    `_same_in_every_sweep`), after checking that the sweeps are in scan order."""
    times = [_valid_times(sweep) for sweep in sweeps]
    for n in range(1, len(sweeps)):
        if times[n].min() < times[n - 1].max():
            raise InputError(sweeps[n].encoding.get("source"),
                             f"sweep {n} starts before sweep {n - 1} ends; give the sweeps "
                             "in scan order")
    return times, _same_in_every_sweep(sweeps)


def _volume_attrs(sweeps: list[xr.Dataset]) -> dict:
    """The global attributes of a file of `sweeps`: those of the sweeps over the defaults,
    empty text left out. A setting whose value differs between sweeps (the pulses per
    radial, say) is given for each sweep in turn: numbers as an array, text joined by
    commas."""
    attrs = dict(_GLOBAL_DEFAULTS)
    names = dict.fromkeys(name for sweep in sweeps for name in sweep.attrs)
    for name in names:
        values = [sweep.attrs[name] for sweep in sweeps if name in sweep.attrs]
        if all(isinstance(v, str) for v in values):
            texts = [v for v in dict.fromkeys(values) if v]
            if texts:
                attrs[name] = ", ".join(texts)
        elif all(np.array_equal(v, values[0]) for v in values):
            attrs[name] = values[0]
        else:
            attrs[name] = np.asarray(values)
    return attrs


def _calibration_node(sweep: xr.Dataset) -> xr.Dataset:
    """The ``r_calib_*`` scalars of a sweep, named as xradar's ``radar_calibration`` group
    names them (without the prefix, which its CfRadial 1 writer adds back)."""
    return xr.Dataset({name[len(_CALIBRATION_PREFIX):]: sweep.variables[name]
                       for name in sweep.data_vars if name.startswith(_CALIBRATION_PREFIX)})


def _tree(sweeps: list[xr.Dataset], fill: str | None = None) -> xr.DataTree:
    """`products_tree` of `sweeps`; for ``fill="cfradial1"`` laid out as that writer wants
    it (see `_as_cfradial1`), without the fields (see `_sweep_node`).

    Every node is built once from its variables, and shares the products' arrays where
    it keeps them unchanged: the writers read them and never write into them."""
    times, volume = _checked(sweeps)
    start, end = min(t.min() for t in times), max(t.max() for t in times)
    cfradial1 = fill == "cfradial1"
    nodes = {f"/sweep_{n}": _sweep_node(sweep, start, cfradial1)
             for n, sweep in enumerate(sweeps)}
    first = sweeps[0]
    root = {
        "volume_number": xr.Variable((), np.int32(_scalar(first, "volume_number", 0))),
        "platform_type": xr.Variable((), "fixed"),
        "instrument_type": xr.Variable((), "radar"),
        "time_coverage_start": xr.Variable((), _iso(start)),
        "time_coverage_end": xr.Variable((), _iso(end)),
        "sweep_group_name": xr.Variable("sweep", [f"sweep_{n}" for n in range(len(sweeps))]),
        "sweep_fixed_angle": xr.Variable(
            "sweep", [float(node["sweep_fixed_angle"]) for node in nodes.values()],
            {"units": "degrees"}),
    }
    site = {name: xr.Variable((), first.variables[name].values, first.variables[name].attrs)
            for name in _SITE if name in first.variables}
    if cfradial1:
        root = _as_cfradial1(root)
    parameters = {}
    for name, value in volume.items():
        if name in _RADAR_PARAMETERS:
            dims = ("frequency",) if name == "frequency" else ()
            parameters[name] = (dims, np.reshape(value, (1,) * len(dims)),
                                _RADAR_PARAMETERS[name])
    return xr.DataTree.from_dict({
        "/": xr.Dataset(root, site, attrs=_volume_attrs(sweeps)),
        "/radar_parameters": xr.Dataset(parameters),
        "/radar_calibration": _calibration_node(first),
        **nodes,
    })


def _sweep_node(sweep: xr.Dataset, volume_start: np.datetime64,
                cfradial1: bool = False) -> xr.Dataset:
    """One sweep as xradar's writers take it, with the sweep metadata it lacks; without the
    site and the radar parameters, which the root and ``radar_parameters`` hold. For
    CfRadial 1 also without its fields, which `_complete_cfradial1` writes, and with
    its rays in time order, the order of the file."""
    ray_dim = _ray_dim(sweep)
    if cfradial1:
        sweep = sweep.drop_vars(_fields(sweep))
        sweep = sweep.isel({ray_dim: _time_order(sweep)})
    variables = dict(sweep.variables)
    coords = [name for name in variables if name in sweep.coords]
    # The sweep metadata xradar's writers read, where the products leave them out. The
    # fixed angle of an RHI is its azimuth.
    fixed = "azimuth" if ray_dim == "elevation" else "elevation"
    angle = (float(np.nanmedian(sweep[fixed].values)) if fixed in sweep.variables
             else np.nan)
    defaults = {"sweep_mode": "azimuth_surveillance", "sweep_number": 0,
                "sweep_fixed_angle": angle, "prt_mode": "fixed", "follow_mode": "none"}
    for name, value in defaults.items():
        if name not in variables:
            variables[name] = xr.Variable((), value)
    for name in (*_SITE, *_RADAR_PARAMETERS, *_VOLUME_SCALARS):
        variables.pop(name, None)
    for name in [name for name in variables if name.startswith(_CALIBRATION_PREFIX)]:
        del variables[name]
    for name, (attrs, dtype) in _RAY_PARAMETERS.items():
        if name in variables and name not in coords:
            value = variables[name]
            encoding = {"dtype": np.dtype(dtype).name}
            if np.dtype(dtype).kind == "f":
                encoding["_FillValue"] = FILL_VALUE
            variables[name] = xr.Variable(
                value.dims, np.asarray(value.values).astype(dtype),
                {**attrs, **value.attrs, "meta_group": "instrument_parameters"}, encoding)
    # CfRadial counts ray times in seconds from the start of the volume.
    time = variables["time"] = variables["time"].copy(deep=False)
    time.encoding = {"units": f"seconds since {_iso(volume_start)}", "dtype": "float64"}
    if cfradial1:
        variables = _as_cfradial1(variables, ray_dim)
    node = xr.Dataset({name: value for name, value in variables.items() if name not in coords},
                      {name: variables[name] for name in coords if name in variables})
    node.encoding = dict(sweep.encoding)
    return node


def _as_cfradial1(variables: dict, ray_dim: str | None = None) -> dict:
    """The variables of a node with text as char arrays and, given the ray dimension of a
    sweep, the rays along ``time``.

    xradar's CfRadial 1 writer puts the rays along time itself, but takes the ray
    dimension of the first sweep for all of them, so a volume mixing RHIs with azimuth
    sweeps would keep the RHI's rays along elevation and fail to combine.

    Text becomes plain char arrays (no ``_Encoding``): CfRadial 1 readers expect char
    arrays and trip over NetCDF-4 strings or auto-decoded chars."""
    out = {}
    for name, value in variables.items():
        dims = tuple("time" if dim == ray_dim else dim for dim in value.dims)
        if value.dtype.kind in "UO":
            value = xr.Variable(dims, np.asarray(value.values).astype("S"), value.attrs,
                                {"dtype": "S1"})
        elif dims != value.dims:
            value = xr.Variable(dims, value.data, value.attrs, value.encoding)
        out[name] = value
    return out


def _fields(sweep: xr.Dataset) -> list[str]:
    dims = {_ray_dim(sweep), RANGE_DIM}
    return [name for name, value in sweep.variables.items()
            if set(value.dims) == dims and name not in sweep.coords]


def _time_order(sweep: xr.Dataset) -> np.ndarray:
    """The rays of a sweep in time order (rays without a time last), as CfRadial 1 stores
    them: the order of xarray's ``sortby``, which xradar's writer applies."""
    return np.argsort(sweep["time"].values, kind="stable")


def _cfradial1_chunk_rays(gates: int) -> int:
    """Rays per chunk of a CfRadial field: about 128 KiB a chunk, enough for deflate's
    32 KiB window and small enough that the chunks of one sweep compress on every core."""
    return max(1, 32768 // max(gates, 1))


def _odim_source(products: xr.Dataset) -> str:
    name = str(products.attrs.get("instrument_name", "qelv"))
    node = re.sub(r"[^a-z0-9]", "", name.lower())[:16] or "qelv"
    return f"NOD:{node}"


def write_products(products: xr.Dataset | Sequence[xr.Dataset], path,
                   format: str = "cfradial1", *, inputs=(),
                   odim_source: str | None = None, odim_dtype: str = "float32") -> Path:
    """Write the products of a sweep or of a volume as CfRadial 1 or ODIM_H5, atomically.

    All sweeps go into one file: one CfRadial 1 file with several sweeps, or one ODIM_H5
    file with one ``datasetN`` per sweep (object ``SCAN`` for one sweep, ``PVOL`` for
    several, ``ELEV`` for RHIs).

    Parameters
    ----------
    products : xarray.Dataset or sequence of xarray.Dataset
        One sweep, or the sweeps of a volume in scan order, in xradar's data model (see
        the module docstring).
    path : str or os.PathLike
        Destination; its folder must exist.
    format : {"cfradial1", "odim"}
    inputs : iterable of paths
        Files never to overwrite (the recordings the products come from).
    odim_source : str, optional
        ODIM ``what/source`` (``NOD:...``, ``WMO:...`` or ``RAD:...``); by default ``NOD:``
        and the instrument name.
    odim_dtype : {"float32", "uint16", "uint8"}
        How ODIM stores the fields: float32 (gain 1, offset 0), or packed into 16 or 8 bits
        with a gain and offset per field and sweep that cover its nominal range and its
        data (code 0 for ``undetect``, the largest code for ``nodata``). CfRadial 1 always
        stores float32.

    Returns
    -------
    pathlib.Path
        `path`.

    Raises
    ------
    InputError
        An unknown format or ODIM dtype, a destination that is an input, products that
        are not sweeps of the data model (see `products_tree`), or, for ODIM, RHIs mixed
        with azimuth sweeps (an ODIM file is either) or rays without a time.
    OSError
        The folder is missing or not writable, or the writer fails.

    Examples
    --------
    >>> import qelv
    >>> qelv.write_products(products, "sweep.h5", format="odim")  # doctest: +SKIP
    PosixPath('sweep.h5')
    >>> qelv.write_products([sweep0, sweep1], "volume.nc")  # doctest: +SKIP
    PosixPath('volume.nc')
    """
    import xradar

    sweeps = _as_sweeps(products)
    sources = [sweep.encoding["source"] for sweep in sweeps if sweep.encoding.get("source")]
    path = check_destination(path, format, [*inputs, *sources])
    if odim_dtype not in ODIM_DTYPES:
        raise InputError(path, f"unknown ODIM dtype {odim_dtype!r}; choose one of "
                         f"{', '.join(ODIM_DTYPES)}")
    if format == "odim":
        if len({_is_rhi(sweep) for sweep in sweeps}) > 1:
            raise InputError(path, "an ODIM_H5 file holds either RHIs or azimuth sweeps, "
                             "not both; write them to two files")
        # ODIM gives every ray its start and end time (how/startazT, stopazT).
        untimed = sum(int(np.isnat(sweep["time"].values).sum()) for sweep in sweeps
                      if "time" in sweep.coords)
        if untimed:
            raise InputError(path, f"{untimed} rays have no time, which ODIM_H5 needs for "
                             "every ray; write CfRadial 1 instead")
        _checked(sweeps)
        source = odim_source or _odim_source(sweeps[0])

        def build_odim():
            image = io.BytesIO()
            _write_odim(image, sweeps, source, np.dtype(odim_dtype))
            return image.getbuffer()
        return files.atomic_write_image(path, build_odim)
    tree = _tree(sweeps, fill=format)
    from concurrent.futures import ThreadPoolExecutor

    from qelv.threads import cores

    # The fields are deflated on the other cores while xradar writes the rest.
    with ThreadPoolExecutor(max_workers=cores()) as pool:
        fields = _deflated_fields(sweeps, pool)
        # Built in memory, then written with plain writes: a full disk under HDF5 is a crash
        # (h5py) or an "HDF error" (netCDF); in memory it cannot happen, and a plain write
        # says "No space left on device". netCDF writes on a scratch file of a memory-backed
        # file system, as its own images in memory would differ from run to run (their time
        # stamps).
        def build():
            completed = io.BytesIO(files.scratch_image(
                lambda scratch: xradar.io.to_cfradial1(tree, scratch), ".nc"))
            _complete_cfradial1(completed, tree, fields)
            return completed.getbuffer()
        return files.atomic_write_image(path, build)


def _deflater(level: int):
    """A function giving the zlib stream of bytes deflated at `level`. At level 1 it is
    ISA-L's encoder (the package ``isal``) where installed: on the demo's fields, the same
    size as zlib's level 1 at a sixth of its time; any zlib decoder reads it."""
    import zlib

    if level == 1:
        try:
            from isal import isal_zlib
        except ImportError:
            pass
        else:
            return lambda data: isal_zlib.compress(data, 1)
    return lambda data: zlib.compress(data, level)


@dataclass
class _Fields:
    """The fields of a CfRadial 1 file, as `_deflated_fields` gives them: their names in
    order, the attributes of each, their shape (rays, gates) and chunk shape, and each
    field's chunks, deflated (futures of a list of bytes)."""

    names: list[str]
    attrs: dict[str, dict]
    shape: tuple[int, int]
    chunk: tuple[int, int]
    deflated: dict[str, Future]


def _deflated_fields(sweeps: list[xr.Dataset], pool) -> _Fields:
    """Start deflating the fields of `sweeps` on `pool`, as CfRadial 1 stores them.

    The same fields in the same order for every sweep (a field a sweep lacks is all missing
    there), float32 with −9999 for missing values, the rays of each sweep in time order
    after those of the sweep before, in chunks of `_cfradial1_chunk_rays` rays: each chunk
    shuffled and deflated (`_deflater`, which releases the interpreter lock) as HDF5's
    shuffle and deflate filters would, which read them back. HDF5 would compress them on one
    core, with zlib's slower encoder."""
    names = list(dict.fromkeys(name for sweep in sweeps for name in _fields(sweep)))
    attrs = {}
    for sweep in sweeps:
        for name in _fields(sweep):
            attrs.setdefault(name, sweep[name].attrs)
    rays = sum(sweep.sizes[_ray_dim(sweep)] for sweep in sweeps)
    gates = sweeps[0].sizes[RANGE_DIM]
    chunk = (min(_cfradial1_chunk_rays(gates), max(rays, 1)), max(gates, 1))
    offsets = np.cumsum([0] + [sweep.sizes[_ray_dim(sweep)] for sweep in sweeps])
    orders = [_time_order(sweep) for sweep in sweeps]
    deflate = _deflater(DEFLATE_LEVEL)

    def values(name: str) -> list[np.ndarray | None]:
        """A field of each sweep as float32, rays by gates; None where a sweep lacks it.
        Cast on the calling thread, where NumPy's warnings are the caller's: the threads
        only copy and compress float32."""
        out = []
        for sweep in sweeps:
            if name in sweep.data_vars:
                variable = sweep.variables[name].transpose(_ray_dim(sweep), RANGE_DIM)
                out.append(np.asarray(variable.values, np.float32))
            else:
                out.append(None)
        return out

    def field(parts: list[np.ndarray | None]) -> list[bytes]:
        # Whole chunks: the last one padded with the fill value, as HDF5 stores it.
        data = np.empty((-(-rays // chunk[0]) * chunk[0], gates), np.float32)
        data[rays:] = FILL_VALUE
        for part, order, first, last in zip(parts, orders, offsets[:-1], offsets[1:]):
            if part is None:
                data[first:last] = FILL_VALUE
            else:
                np.take(part, order, axis=0, out=data[first:last])
        np.copyto(data, FILL_VALUE, where=np.isnan(data))
        # HDF5's shuffle: the first bytes of every value of a chunk, then the second, ...
        return [deflate(data[r:r + chunk[0]].view(np.uint8).reshape(-1, 4).T.tobytes())
                for r in range(0, data.shape[0], chunk[0])]

    deflated = ({name: pool.submit(field, values(name)) for name in names} if rays and gates
                else {})
    return _Fields(names, attrs, (rays, gates), chunk, deflated)


def _complete_cfradial1(target, tree: xr.DataTree, fields: _Fields) -> None:
    """Complete the CfRadial 1 file xradar wrote of `tree` (its image in a file object):
    its conventions, and the `fields`, stored as they were deflated.

    xradar's writer (0.12) states CfRadial 1.2 and no sub-conventions, though the file
    holds the instrument parameters, radar parameters and calibration of 1.4. netCDF cannot
    reopen a file it made in memory for writing, so h5py completes it, as netCDF reads it:
    global attributes as fixed-length text, each field a chunked dataset with netCDF's
    shuffle and deflate filters and the dimension scales ``time`` and ``range``."""
    import h5py

    def text(value) -> np.bytes_:
        return np.bytes_(str(value).encode())

    # The sub-conventions the file holds: those of the tree's variables.
    present = {variable.attrs.get("meta_group") for node in tree.subtree
               for variable in node.variables.values()}
    groups = [name for name in ("instrument_parameters", "radar_parameters",
                                "radar_calibration") if name in present]
    with h5py.File(target, "r+") as h5:
        for name, value in {"Conventions": " ".join(["CF/Radial", *groups]),
                            "version": _CFRADIAL_VERSION,
                            "field_names": ", ".join(fields.names),
                            "ray_times_increase": "true"}.items():
            h5.attrs.create(name, text(value))
        site = " ".join(name for name in sorted(_SITE) if name in h5)
        for name in fields.names:
            dataset = h5.create_dataset(
                name, fields.shape, np.float32, chunks=fields.chunk, compression="gzip",
                compression_opts=DEFLATE_LEVEL, shuffle=True, fillvalue=FILL_VALUE)
            dataset.attrs["_FillValue"] = np.array([FILL_VALUE], np.float32)
            for key, value in fields.attrs[name].items():
                if key not in ("_FillValue", "coordinates"):
                    dataset.attrs.create(key, text(value) if isinstance(value, str) else value)
            if site:
                dataset.attrs.create("coordinates", text(site))
            dataset.dims[0].attach_scale(h5["time"])
            dataset.dims[1].attach_scale(h5[RANGE_DIM])
            if name in fields.deflated:
                for k, block in enumerate(fields.deflated[name].result()):
                    dataset.id.write_direct_chunk((k * fields.chunk[0], 0), block)


# ODIM_H5
# -------
# Written with h5py: xradar's ODIM writer (0.12) leaves out what radar software needs
# beyond the moments, cannot tell undetected gates from missing ones, packs without
# clipping, writes the nominal date and time wrongly, and takes an RHI for a PPI.


def _odim_text(attrs, name: str, value: str) -> None:
    """Set the attribute `name` to ODIM text: a fixed-length, null-terminated string."""
    import h5py

    encoded = value.encode("ascii", "replace")
    text = h5py.h5t.C_S1.copy()
    text.set_size(len(encoded) + 1)
    attrs.create(name, encoded, dtype=h5py.Datatype(text))


def _odim_attrs(group, values: dict) -> None:
    for name, value in values.items():
        if value is None:
            continue
        if isinstance(value, str):
            _odim_text(group.attrs, name, value)
        else:
            group.attrs[name] = value


def _odim_order(sweeps: list[xr.Dataset]) -> list[tuple[str, str, dict]]:
    """(field, ODIM quantity, attributes) of the fields of every sweep, the same in each
    ``datasetN`` (readers take the quantity of ``dataN`` from the first): the standard
    quantities first, then our own under their own names, each group in the products'
    order."""
    attrs = {}
    for sweep in sweeps:
        for name in _fields(sweep):
            attrs.setdefault(name, sweep[name].attrs)
    standard = [(name, ODIM_QUANTITIES[name], a) for name, a in attrs.items()
                if name in ODIM_QUANTITIES]
    return standard + [(name, name, a) for name, a in attrs.items()
                       if name not in ODIM_QUANTITIES]


def _undetected(sweep: xr.Dataset) -> np.ndarray | None:
    """Where a sweep was measured but held no echo: where ``SNRH`` has no value (no power
    above the noise) or, in censored products, where a gate fails the censoring. None
    without ``SNRH``, which tells."""
    if "SNRH" not in sweep:
        return None
    snr = sweep["SNRH"].values
    with np.errstate(invalid="ignore"):
        below = ~np.isfinite(snr)
        if "snr_threshold_db" in sweep.attrs:
            below |= ~(snr >= float(sweep.attrs["snr_threshold_db"]))
        if "sqi_threshold" in sweep.attrs and "SQIH" in sweep:
            below |= ~(sweep["SQIH"].values >= float(sweep.attrs["sqi_threshold"]))
    return below


def _packing(values: np.ndarray, quantity: str, dtype: np.dtype, nyquist: float):
    """Gain, offset, undetect and nodata codes of a field packed into `dtype`: codes 1 to
    the largest but one cover the quantity's nominal range and the data's."""
    top = np.iinfo(dtype).max
    if quantity in ODIM_VELOCITIES and np.isfinite(nyquist):
        low, high = -nyquist, nyquist
    elif quantity in ("WRADH", "UWRADH") and np.isfinite(nyquist):
        low, high = 0.0, nyquist
    else:
        low, high = ODIM_PACKED_RANGES.get(quantity, (np.inf, -np.inf))
    finite = values[np.isfinite(values)]
    if finite.size:
        low, high = min(low, float(finite.min())), max(high, float(finite.max()))
    if not low < high:
        low, high = (low, low + 1.0) if np.isfinite(low) else (0.0, 1.0)
    gain = (high - low) / (top - 2)
    return gain, low - gain, 0, top


def _odim_data(group, values: np.ndarray, undetected, quantity: str, attrs: dict,
               dtype: np.dtype, nyquist: float) -> None:
    """One ``dataN`` group: the field `values` (rays in the file's order, NaN where
    missing), with undetected gates apart from missing ones."""
    missing = np.isnan(values)
    undetect = np.zeros_like(missing) if undetected is None else missing & undetected
    if dtype.kind == "f":
        gain, offset, undetect_code, nodata = 1.0, 0.0, ODIM_UNDETECT, float(FILL_VALUE)
        data = values.astype(np.float32)
    else:
        gain, offset, undetect_code, nodata = _packing(values, quantity, dtype, nyquist)
        with np.errstate(invalid="ignore"):
            codes = np.rint((values - offset) / gain)
        data = np.clip(np.where(missing, 1, codes), 1, nodata - 1).astype(dtype)
    data[missing] = nodata
    data[undetect] = undetect_code
    what = group.create_group("what")
    _odim_attrs(what, {"quantity": quantity, "gain": float(gain), "offset": float(offset),
                       "nodata": float(nodata), "undetect": float(undetect_code)})
    dataset = group.create_dataset("data", data=data, compression="gzip",
                                   compression_opts=DEFLATE_LEVEL, shuffle=dtype.itemsize > 1)
    if dtype == np.uint8:
        _odim_attrs(dataset, {"CLASS": "IMAGE", "IMAGE_VERSION": "1.2"})
    _odim_attrs(group.create_group("how"),
                {name: str(attrs[name]) for name in ("units", "long_name", "standard_name")
                 if name in attrs})
    # The chunks reach the file when the dataset is flushed. Left to the dataset's closing,
    # that is whenever Python frees it (a garbage collection on a Dask worker, say), and
    # the file's layout, its bytes, would change from run to run.
    dataset.id.flush()


def _seconds(times: np.ndarray) -> np.ndarray:
    return (times - np.datetime64("1970-01-01T00:00:00", "ns")) / np.timedelta64(1, "s")


def _radial_width(sweep: xr.Dataset, angles: np.ndarray) -> float:
    """The width of a radial (degrees): the chain's, else the median step between rays."""
    width = sweep.attrs.get("radial_width_deg")
    if isinstance(width, (int, float, np.integer, np.floating)) and width > 0:
        return float(width)
    step = np.diff(np.sort(angles.astype(np.float64)))
    step = step[step > 0]
    return float(np.median(step)) if step.size else 1.0


def _prf_how(sweep: xr.Dataset) -> dict:
    """ODIM's ``highprf`` and ``lowprf`` (Hz) of a staggered or dual-PRF sweep: the PRFs of
    its two PRTs; none for a fixed PRT."""
    mode = _scalar(sweep, "prt_mode", "fixed")
    if mode not in ("staggered", "dual") or "prt" not in sweep:
        return {}
    prt = sweep["prt"].values.astype(np.float64)
    prt = prt[np.isfinite(prt) & (prt > 0)]
    if prt.size == 0:
        return {}
    if mode == "staggered":
        # Every ray's prt is T1; T2 = T1 / ratio.
        ratio = float(np.nanmedian(sweep["prt_ratio"].values)) if "prt_ratio" in sweep else 1.0
        short, long = float(np.median(prt)), float(np.median(prt)) / ratio
    else:
        short, long = float(prt.min()), float(prt.max())
    return {"highprf": 1.0 / short, "lowprf": 1.0 / long}


def _first_number(value):
    """A number of the products' attributes (the first sweep's, where they differ)."""
    value = np.ravel(np.asarray(value))
    return float(value[0]) if value.size and value.dtype.kind in "iuf" else None


def _odim_how(sweeps: list[xr.Dataset], volume: dict) -> dict:
    """The top-level ``how`` attributes: the radar, the calibration and the processing."""
    from qelv import __version__

    first = sweeps[0]
    attrs = _volume_attrs(sweeps)
    how = {"software": "qelv", "sw_version": __version__}
    wavelength = _first_number(attrs.get("wavelength_m"))
    if wavelength is not None:
        how["wavelength"] = 100.0 * wavelength
    elif "frequency" in volume:
        # From the frequency, to the precision a float32 frequency keeps.
        how["wavelength"] = float(f"{100.0 * SPEED_OF_LIGHT / volume['frequency']:.7g}")
    for name, key in (("radar_beam_width_h", "beamwH"), ("radar_beam_width_v", "beamwV")):
        if name in volume:
            how[key] = float(volume[name])
    for name, key in _THRESHOLDS.items():
        if name in volume:
            how[key] = float(volume[name])
    if "pulse_width" in first:
        width = np.nanmedian(first["pulse_width"].values)
        if np.isfinite(width):
            # Microseconds, to the precision of the float32 it comes from.
            how["pulsewidth"] = float(f"{float(width) * 1e6:.7g}")
    if "scan_rate" in first:
        rate = np.nanmedian(first["scan_rate"].values) if first["scan_rate"].size else np.nan
        if np.isfinite(rate):
            if _is_rhi(first):
                how["elevspeed"] = float(rate)
            else:
                how["rpm"] = float(rate) / 6.0
    samples = _first_number(attrs.get("pulses_per_radial"))
    if samples is not None:
        how["Vsamples"] = int(samples)
    for pol in ("h", "v"):
        name = f"{_CALIBRATION_PREFIX}radar_constant_{pol}"
        if name in first:
            how[f"radconst{pol.upper()}"] = float(first[name])
        # The noise as the reflectivity it stands for at 1 km: that of 0 dB SNR.
        name = f"{_CALIBRATION_PREFIX}base_dbz_1km_{pol}c"
        if name in first:
            how[f"NEZ{pol.upper()}"] = float(first[name])
    mode = str(_scalar(first, "polarization_mode", ""))
    if mode in ODIM_POLMODES:
        how["polmode"] = ODIM_POLMODES[mode]
    return how


def _write_odim(path, sweeps: list[xr.Dataset], source: str, dtype: np.dtype) -> None:
    """Write `sweeps` (checked, in scan order, all RHIs or none) as ODIM_H5 to `path`, a
    file name or a binary file object."""
    import h5py

    rhi = _is_rhi(sweeps[0])
    times, volume = _checked(sweeps)
    start = min(t.min() for t in times)
    first = sweeps[0]
    with h5py.File(path, "w") as h5:
        _odim_attrs(h5, {"Conventions": _ODIM_CONVENTIONS[0]})
        day, clock = _iso(start).rstrip("Z").split("T")
        _odim_attrs(h5.create_group("what"), {
            "object": "ELEV" if rhi else ("PVOL" if len(sweeps) > 1 else "SCAN"),
            "version": _ODIM_CONVENTIONS[1], "date": day.replace("-", ""),
            "time": clock.replace(":", ""), "source": source})
        _odim_attrs(h5.create_group("where"), {
            "lon": float(_scalar(first, "longitude", np.nan)),
            "lat": float(_scalar(first, "latitude", np.nan)),
            "height": float(_scalar(first, "altitude", np.nan))})
        _odim_attrs(h5.create_group("how"), _odim_how(sweeps, volume))
        for n, sweep in enumerate(sweeps):
            _odim_sweep(h5.create_group(f"dataset{n + 1}"), sweep, n, len(sweeps),
                        _odim_order(sweeps), dtype)


def _odim_sweep(group, sweep: xr.Dataset, index: int, count: int, quantities: list,
                dtype: np.dtype) -> None:
    """One ``datasetN`` group: the rays sorted by their angle, as ODIM has them, the first
    in time named by ``a1gate``."""
    rhi = _is_rhi(sweep)
    ray_dim = _ray_dim(sweep)
    angles = sweep[ray_dim].values.astype(np.float64)
    order = np.argsort(angles, kind="stable")
    angles = angles[order]
    times = sweep["time"].values[order]
    seconds = _seconds(times)
    range_m = sweep[RANGE_DIM].values.astype(np.float64)
    rscale = float(np.median(np.diff(range_m))) if range_m.size > 1 else 1.0
    fixed = float(_scalar(sweep, "sweep_fixed_angle", np.nan))
    valid = ~np.isnat(times)
    t0, t1 = times[valid].min(), times[valid].max()
    _odim_attrs(group.create_group("what"), {
        "product": "RHI" if rhi else "SCAN",
        "startdate": _iso(t0)[:10].replace("-", ""), "starttime": _iso(t0)[11:19].replace(":", ""),
        "enddate": _iso(t1)[:10].replace("-", ""), "endtime": _iso(t1)[11:19].replace(":", "")})
    where = {"nbins": np.int64(range_m.size),
             "rstart": (range_m[0] - rscale / 2.0) / 1000.0 if range_m.size else 0.0,
             "rscale": rscale, "nrays": np.int64(angles.size),
             "a1gate": np.int64(np.argmin(seconds))}
    if rhi:
        where.update(az_angle=fixed, angles=angles)
    else:
        where["elangle"] = fixed
    _odim_attrs(group.create_group("where"), where)

    # Each ray spans one radial width around its angle, and the time its pulses took.
    half = _radial_width(sweep, angles) / 2.0
    if "n_samples" in sweep and "prt" in sweep:
        prt = sweep["prt"].values.astype(np.float64)
        if "prt_ratio" in sweep and _scalar(sweep, "prt_mode", "fixed") == "staggered":
            # A stagger's pulses alternate T1 (the ray's prt) and T2 = T1 / ratio.
            prt = prt * (1.0 + 1.0 / sweep["prt_ratio"].values.astype(np.float64)) / 2.0
        dwell = (sweep["n_samples"].values * prt)[order]
    else:
        dwell = np.full(angles.size, np.median(np.diff(np.sort(seconds))) if angles.size > 1
                        else 0.0)
    how = {"scan_index": np.int64(_scalar(sweep, "sweep_number", index) + 1),
           "scan_count": np.int64(count),
           "startazT": seconds - dwell / 2.0, "stopazT": seconds + dwell / 2.0}
    other = sweep["azimuth" if rhi else "elevation"].values.astype(np.float64)[order]
    if rhi:
        how.update(startelA=angles - half, stopelA=angles + half,
                   startazA=np.mod(other, 360.0), stopazA=np.mod(other, 360.0))
    else:
        how.update(startazA=np.mod(angles - half, 360.0), stopazA=np.mod(angles + half, 360.0),
                   startelA=other, stopelA=other, elangles=other)
    # NI is the interval the velocities lie in: for dual PRF the extended one.
    for name in ("nyquist_velocity_extended", "nyquist_velocity"):
        if name in sweep and np.isfinite(sweep[name].values).any():
            how["NI"] = float(np.nanmedian(sweep[name].values))
            break
    how.update(_prf_how(sweep))
    # The receiver noise of each ray (dB of squared sample units), under the products' names:
    # ODIM has none of its own.
    for name in _PER_RAY_HOW:
        if name in sweep.data_vars and sweep[name].dims == (ray_dim,):
            how[name] = sweep[name].values.astype(np.float64)[order]
    _odim_attrs(group.create_group("how"), how)

    undetected = _undetected(sweep)
    if undetected is not None:
        undetected = undetected[order]
    nyquist = how.get("NI", np.nan)
    shape = (angles.size, range_m.size)
    for k, (name, quantity, attrs) in enumerate(quantities):
        if name in sweep.data_vars:
            values = np.asarray(sweep[name].transpose(ray_dim, RANGE_DIM).values,
                                np.float64)[order]
            undetect = undetected
        else:  # not measured in this sweep
            values, undetect = np.full(shape, np.nan), None
        _odim_data(group.create_group(f"data{k + 1}"), values, undetect, quantity, attrs,
                   dtype, nyquist)
