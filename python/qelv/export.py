"""Products of one sweep to the files radar software reads: CfRadial 1 (NetCDF) and ODIM_H5.

The products are one sweep in xradar's data model (dims ``azimuth`` and ``range``; site
coordinates ``latitude``, ``longitude``, ``altitude``; sweep metadata ``sweep_mode``,
``sweep_number``, ``sweep_fixed_angle``, ``prt_mode``, ``follow_mode``). They are put
into the DataTree that xradar's writers take (a root with the volume metadata, one
``sweep_0`` child) and written by xradar. Fields are stored as float32 with −9999 marking
a missing value, so every reader sees NaN or a masked value where we have NaN.

Every file is written to a temporary name beside its destination and renamed into place,
so a failed write leaves no partial file and an existing file untouched.
"""

from __future__ import annotations

import re
from pathlib import Path

import numpy as np
import xarray as xr

from qelv import files
from qelv.errors import InputError
from qelv.model import FILL_VALUE, FORMATS, RANGE_DIM, RAY_DIM

_SITE = ("latitude", "longitude", "altitude")
_GLOBAL_DEFAULTS = {
    "Conventions": "Cf/Radial",
    "version": "None",
    "title": "radar moments of one sweep",
    "instrument_name": "unknown",
    "institution": "None",
    "references": "None",
    "source": "qelv",
    "history": "qelv",
    "comment": "None",
    "platform_is_mobile": "false",
}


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
    return ds[name].values.item()


def products_tree(products: xr.Dataset) -> xr.DataTree:
    """The DataTree xradar's writers take: the volume's root and one ``sweep_0``.

    Parameters
    ----------
    products : xarray.Dataset
        One sweep (see the module docstring).

    Returns
    -------
    xarray.DataTree

    Raises
    ------
    InputError
        The products lack a dimension, the ``time`` coordinate, or any valid ray time.
    """
    source = products.encoding.get("source")
    for name in (RAY_DIM, RANGE_DIM):
        if name not in products.dims:
            raise InputError(source, f"products have no {name!r} dimension "
                             f"(dims {tuple(products.dims)})")
    if "time" not in products.coords:
        raise InputError(source, "products have no 'time' coordinate")
    times = products["time"].values
    valid = times[~np.isnat(times)]
    if valid.size == 0:
        raise InputError(source, "products have no valid ray time")
    # The sweep metadata xradar's writers read, where the products leave them out.
    elevation = (float(np.nanmedian(products["elevation"].values))
                 if "elevation" in products.variables else np.nan)
    defaults = {"sweep_mode": "azimuth_surveillance", "sweep_number": 0,
                "sweep_fixed_angle": elevation, "prt_mode": "fixed", "follow_mode": "none"}
    products = products.assign({name: value for name, value in defaults.items()
                                if name not in products.variables})
    fixed_angle = float(_scalar(products, "sweep_fixed_angle", np.nan))
    attrs = {**_GLOBAL_DEFAULTS, **products.attrs}
    root = xr.Dataset(
        {
            "volume_number": 0,
            "platform_type": "fixed",
            "instrument_type": "radar",
            "time_coverage_start": _iso(valid.min()),
            "time_coverage_end": _iso(valid.max()),
            "sweep_group_name": ("sweep", ["sweep_0"]),
            "sweep_fixed_angle": ("sweep", [fixed_angle], {"units": "degrees"}),
        },
        attrs=attrs,
    )
    site = {name: products[name] for name in _SITE if name in products.variables}
    root = root.assign_coords({name: ((), value.values, value.attrs)
                               for name, value in site.items()})
    sweep = products.drop_vars(list(site), errors="ignore")
    sweep = sweep.drop_attrs(deep=False).copy()
    # CfRadial counts ray times in seconds from the start of the volume.
    sweep["time"].encoding = {"units": f"seconds since {_iso(valid.min())}", "dtype": "float64"}
    root, sweep = _strings_as_chars(root), _strings_as_chars(sweep)
    return xr.DataTree.from_dict({"/": root, "/sweep_0": sweep})


def _strings_as_chars(ds: xr.Dataset) -> xr.Dataset:
    """Text variables as plain char arrays (no ``_Encoding``): CfRadial 1 readers expect
    char arrays and trip over NetCDF-4 strings or auto-decoded chars."""
    text = [name for name, value in ds.variables.items() if value.dtype.kind in "UO"]
    for name in text:
        value = ds[name]
        ds[name] = value.copy(data=np.asarray(value.values).astype("S"))
        ds[name].attrs = value.attrs
        ds[name].encoding = {"dtype": "S1"}
    return ds


def _fields(products: xr.Dataset) -> list[str]:
    return [name for name, value in products.data_vars.items()
            if set(value.dims) == {RAY_DIM, RANGE_DIM}]


def _with_fill(products: xr.Dataset, odim: bool) -> xr.Dataset:
    """Fields as float32 with −9999 for missing values (and for undetected ones in ODIM)."""
    out = products.copy()
    for name in _fields(products):
        field = out[name].astype(np.float32)
        field.encoding = {"dtype": "float32", "_FillValue": FILL_VALUE}
        if odim:
            field.encoding["_Undetect"] = FILL_VALUE
        out[name] = field
    return out


def _odim_source(products: xr.Dataset) -> str:
    name = str(products.attrs.get("instrument_name", "qelv"))
    node = re.sub(r"[^a-z0-9]", "", name.lower())[:16] or "qelv"
    return f"NOD:{node}"


def write_products(products: xr.Dataset, path, format: str = "cfradial1", *, inputs=(),
                   odim_source: str | None = None) -> Path:
    """Write the products of one sweep as CfRadial 1 or ODIM_H5, atomically.

    Parameters
    ----------
    products : xarray.Dataset
        One sweep in xradar's data model (see the module docstring).
    path : str or os.PathLike
        Destination; its folder must exist.
    format : {"cfradial1", "odim"}
    inputs : iterable of paths
        Files never to overwrite (the recordings the products come from).
    odim_source : str, optional
        ODIM ``what/source`` (``NOD:...``, ``WMO:...`` or ``RAD:...``); by default ``NOD:``
        and the instrument name.

    Returns
    -------
    pathlib.Path
        `path`.

    Raises
    ------
    InputError
        An unknown format, a destination that is an input, or products that are not one
        sweep of the data model.
    OSError
        The folder is missing or not writable, or the writer fails.

    Examples
    --------
    >>> import qelv
    >>> qelv.write_products(products, "sweep.h5", format="odim")  # doctest: +SKIP
    PosixPath('sweep.h5')
    """
    import xradar

    source = products.encoding.get("source")
    inputs = [*inputs, *([source] if source else [])]
    path = check_destination(path, format, inputs)
    odim = format == "odim"
    tree = products_tree(_with_fill(products, odim=odim))
    if odim:
        node = odim_source or _odim_source(products)
        # Deflate at level 1: nearly the size of the default level at two thirds of the time.
        def write(tmp):
            xradar.io.to_odim(tree, tmp, source=node, optional_how=True, compression="gzip",
                              compression_opts=1)
    else:
        def write(tmp):
            xradar.io.to_cfradial1(tree, tmp)
    return files.atomic_write(path, write)
