"""Products of a sweep or a volume to the files radar software reads: CfRadial 1 (NetCDF)
and ODIM_H5, one writer each (`qelv.writers.cfradial1`, `qelv.writers.odim`), from the
products' tree and its checks (`qelv.writers.tree`) to a checked destination
(`qelv.writers.destination`).

Fields are stored as float32 with −9999 marking a missing value, so every reader sees NaN or
a masked value where we have NaN (in ODIM, a gate measured without echo is ``undetect``,
−8888 in float32, and the fields may be packed). Every file is written to a temporary name
beside its destination and renamed into place, so a failed write leaves no partial file and
an existing file untouched.
"""

from __future__ import annotations

from collections.abc import Sequence
from pathlib import Path

import numpy as np
import xarray as xr

from qelv.errors import InputError
from qelv.model import ODIM_DTYPES
from qelv.writers.cfradial1 import write_cfradial1
from qelv.writers.destination import check_destination, product_path
from qelv.writers.odim import write_odim
from qelv.writers.tree import as_sweeps, products_tree

__all__ = ["check_destination", "product_path", "products_tree", "write_products"]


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
        `qelv.product_dataset`).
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
    sweeps = as_sweeps(products)
    sources = [sweep.encoding["source"] for sweep in sweeps if sweep.encoding.get("source")]
    path = check_destination(path, format, [*inputs, *sources])
    if odim_dtype not in ODIM_DTYPES:
        raise InputError(path, f"unknown ODIM dtype {odim_dtype!r}; choose one of "
                         f"{', '.join(ODIM_DTYPES)}")
    if format == "odim":
        return write_odim(sweeps, path, odim_source, np.dtype(odim_dtype))
    return write_cfradial1(sweeps, path)
