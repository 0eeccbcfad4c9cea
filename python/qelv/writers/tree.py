"""The products' tree: the DataTree xradar's writers take, and the checks both product
formats make of the sweeps.

The products of a sweep are one Dataset of the data model `qelv.product_dataset` describes.
A volume is a list of sweeps in scan order. They are put into the DataTree that xradar's
writers take (a root with the volume metadata, ``radar_parameters``, ``radar_calibration``,
one ``sweep_N`` child per sweep), into one file.
"""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np
import xarray as xr

from qelv.errors import InputError
from qelv.model import (
    FILL_VALUE,
    GLOBAL_DEFAULTS,
    INSTRUMENT_DTYPES,
    INSTRUMENT_PARAMETERS,
    META_GROUPS,
    ODIM_THRESHOLDS,
    RADAR_PARAMETERS,
    RANGE_DIM,
    SITE,
    ray_dim,
)

# Per-ray instrument parameters of a sweep and their type in the file.
_RAY_PARAMETERS = {name: np.dtype(INSTRUMENT_DTYPES.get(name, "float32"))
                   for name in INSTRUMENT_PARAMETERS}
# Scalars of a sweep that describe the whole volume: the root holds them.
_VOLUME_SCALARS = ("volume_number",)
CALIBRATION_PREFIX = "r_calib_"


def iso(t: np.datetime64) -> str:
    """A time as ISO 8601 text to the second, in UTC.

    Parameters
    ----------
    t : numpy.datetime64

    Returns
    -------
    str
        ``YYYY-MM-DDThh:mm:ssZ``.
    """
    return str(np.datetime_as_string(t, unit="s")) + "Z"


def scalar(ds: xr.Dataset, name: str, default):
    """The value of the scalar variable `name` of `ds` (text decoded), or `default`.

    Parameters
    ----------
    ds : xarray.Dataset
    name : str
    default : object
        What a Dataset without the variable gives.
    """
    if name not in ds.variables:
        return default
    value = ds[name].values.item()
    return value.decode() if isinstance(value, bytes) else value


def sweep_ray_dim(sweep: xr.Dataset) -> str:
    """The dimension the rays of the products `sweep` run along (`qelv.model.ray_dim`).

    Parameters
    ----------
    sweep : xarray.Dataset
    """
    return ray_dim(scalar(sweep, "sweep_mode", ""))


def is_rhi(sweep: xr.Dataset) -> bool:
    """Whether the products `sweep` are an RHI.

    Parameters
    ----------
    sweep : xarray.Dataset
    """
    return sweep_ray_dim(sweep) == "elevation"


def field_names(sweep: xr.Dataset) -> list[str]:
    """The fields of the products `sweep` (its variables of rays by gates), in order.

    Parameters
    ----------
    sweep : xarray.Dataset
    """
    dims = {sweep_ray_dim(sweep), RANGE_DIM}
    return [name for name, value in sweep.variables.items()
            if set(value.dims) == dims and name not in sweep.coords]


def time_order(sweep: xr.Dataset) -> np.ndarray:
    """The rays of a sweep in time order (rays without a time last), as CfRadial 1 stores
    them: the order of xarray's ``sortby``, which xradar's writer applies.

    Parameters
    ----------
    sweep : xarray.Dataset
    """
    return np.argsort(sweep["time"].values, kind="stable")


def as_sweeps(products) -> list[xr.Dataset]:
    """The sweeps of `products`: one sweep Dataset, or a non-empty sequence of them.

    Parameters
    ----------
    products : xarray.Dataset or sequence of xarray.Dataset

    Raises
    ------
    InputError
        Anything else.
    """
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
    for name in (sweep_ray_dim(sweep), RANGE_DIM):
        if name not in sweep.dims:
            raise InputError(source, f"products have no {name!r} dimension "
                             f"(dims {tuple(sweep.dims)}, sweep_mode "
                             f"{scalar(sweep, 'sweep_mode', 'azimuth_surveillance')!r})")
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
    for name in (*RADAR_PARAMETERS, *ODIM_THRESHOLDS):
        found = []
        for sweep in sweeps:
            value = (sweep.attrs.get(name) if name in ODIM_THRESHOLDS
                     else scalar(sweep, name, None))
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
        One sweep, or the sweeps of a volume in scan order (see `qelv.product_dataset`).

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
    return build_tree(as_sweeps(products))


def checked(sweeps: list[xr.Dataset]) -> tuple[list[np.ndarray], dict]:
    """The valid ray times of each sweep and the values the sweeps share (see
    `_same_in_every_sweep`), after checking that the sweeps are in scan order.

    Parameters
    ----------
    sweeps : list of xarray.Dataset

    Raises
    ------
    InputError
        See `products_tree`.
    """
    times = [_valid_times(sweep) for sweep in sweeps]
    for n in range(1, len(sweeps)):
        if times[n].min() < times[n - 1].max():
            raise InputError(sweeps[n].encoding.get("source"),
                             f"sweep {n} starts before sweep {n - 1} ends; give the sweeps "
                             "in scan order")
    return times, _same_in_every_sweep(sweeps)


def volume_attrs(sweeps: list[xr.Dataset]) -> dict:
    """The global attributes of a file of `sweeps`: those of the sweeps over the defaults,
    empty text left out. A setting whose value differs between sweeps (the pulses per
    radial, say) is given for each sweep in turn: numbers as an array, text joined by
    commas.

    Parameters
    ----------
    sweeps : list of xarray.Dataset
    """
    attrs = dict(GLOBAL_DEFAULTS)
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
    return xr.Dataset({name[len(CALIBRATION_PREFIX):]: sweep.variables[name]
                       for name in sweep.data_vars if name.startswith(CALIBRATION_PREFIX)})


def build_tree(sweeps: list[xr.Dataset], fill: str | None = None) -> xr.DataTree:
    """`products_tree` of `sweeps`; for ``fill="cfradial1"`` laid out as that writer wants
    it (see `_as_cfradial1`), without the fields (see `_sweep_node`).

    Every node is built once from its variables, and shares the products' arrays where
    it keeps them unchanged: the writers read them and never write into them.

    Parameters
    ----------
    sweeps : list of xarray.Dataset
    fill : {None, "cfradial1"}
    """
    times, volume = checked(sweeps)
    start, end = min(t.min() for t in times), max(t.max() for t in times)
    cfradial1 = fill == "cfradial1"
    nodes = {f"/sweep_{n}": _sweep_node(sweep, start, cfradial1)
             for n, sweep in enumerate(sweeps)}
    first = sweeps[0]
    root = {
        "volume_number": xr.Variable((), np.int32(scalar(first, "volume_number", 0))),
        "platform_type": xr.Variable((), "fixed"),
        "instrument_type": xr.Variable((), "radar"),
        "time_coverage_start": xr.Variable((), iso(start)),
        "time_coverage_end": xr.Variable((), iso(end)),
        "sweep_group_name": xr.Variable("sweep", [f"sweep_{n}" for n in range(len(sweeps))]),
        "sweep_fixed_angle": xr.Variable(
            "sweep", [float(node["sweep_fixed_angle"]) for node in nodes.values()],
            {"units": "degrees"}),
    }
    site = {name: xr.Variable((), first.variables[name].values, first.variables[name].attrs)
            for name in SITE if name in first.variables}
    if cfradial1:
        root = _as_cfradial1(root)
    parameters = {}
    for name, value in volume.items():
        if name in RADAR_PARAMETERS:
            dims = ("frequency",) if name == "frequency" else ()
            parameters[name] = (dims, np.reshape(value, (1,) * len(dims)),
                                {**RADAR_PARAMETERS[name], "meta_group": META_GROUPS[name]})
    return xr.DataTree.from_dict({
        "/": xr.Dataset(root, site, attrs=volume_attrs(sweeps)),
        "/radar_parameters": xr.Dataset(parameters),
        "/radar_calibration": _calibration_node(first),
        **nodes,
    })


def _sweep_node(sweep: xr.Dataset, volume_start: np.datetime64,
                cfradial1: bool = False) -> xr.Dataset:
    """One sweep as xradar's writers take it, with the sweep metadata it lacks; without the
    site and the radar parameters, which the root and ``radar_parameters`` hold. For
    CfRadial 1 also without its fields, which `qelv.writers.cfradial1` writes, and with
    its rays in time order, the order of the file."""
    ray_dim = sweep_ray_dim(sweep)
    if cfradial1:
        sweep = sweep.drop_vars(field_names(sweep))
        sweep = sweep.isel({ray_dim: time_order(sweep)})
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
    for name in (*SITE, *RADAR_PARAMETERS, *_VOLUME_SCALARS):
        variables.pop(name, None)
    for name in [name for name in variables if name.startswith(CALIBRATION_PREFIX)]:
        del variables[name]
    for name, dtype in _RAY_PARAMETERS.items():
        if name in variables and name not in coords:
            attrs = INSTRUMENT_PARAMETERS[name]
            value = variables[name]
            encoding = {"dtype": np.dtype(dtype).name}
            if np.dtype(dtype).kind == "f":
                encoding["_FillValue"] = FILL_VALUE
            variables[name] = xr.Variable(
                value.dims, np.asarray(value.values).astype(dtype),
                {**attrs, **value.attrs, "meta_group": "instrument_parameters"}, encoding)
    # CfRadial counts ray times in seconds from the start of the volume.
    time = variables["time"] = variables["time"].copy(deep=False)
    time.encoding = {"units": f"seconds since {iso(volume_start)}", "dtype": "float64"}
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
