"""Where product files go: the checks of a destination before any processing, and the name
of a recording's products."""

from __future__ import annotations

from pathlib import Path

from qelv import files
from qelv.errors import InputError
from qelv.model import FORMATS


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
