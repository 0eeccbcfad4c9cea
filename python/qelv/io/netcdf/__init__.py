"""The reader of radar I/Q time series in NetCDF: the layout and its files
(`qelv.io.netcdf.layout`), their samples (`qelv.io.netcdf.samples`) and their metadata
(`qelv.io.netcdf.metadata`), and the reader's entry points."""

from __future__ import annotations

import xarray as xr

from qelv.io.netcdf.layout import close_iq, iq_dataset, open_iq, write_iq
from qelv.io.netcdf.metadata import parse
from qelv.io.netcdf.samples import FileSamples, read_block, read_pulses
from qelv.io.recording import Recording

__all__ = ["NAME", "close_iq", "iq_dataset", "open_iq", "read", "read_block", "read_pulses",
           "recognises", "recording_of", "write_iq"]

NAME = "NetCDF I/Q time series"

# NetCDF-4 is HDF5; the classic formats start with "CDF" and their version byte.
_SIGNATURES = (b"\x89HDF\r\n\x1a\n", b"CDF\x01", b"CDF\x02", b"CDF\x05")


def recognises(head: bytes) -> bool:
    """Whether a file that starts with `head` may be NetCDF.

    Parameters
    ----------
    head : bytes
        The file's first bytes (at least 8 when it has them).

    Returns
    -------
    bool
    """
    return head.startswith(_SIGNATURES)


def read(path) -> Recording:
    """The `Recording` of a file: its metadata parsed, its samples left in the file.

    Parameters
    ----------
    path : str or os.PathLike

    Returns
    -------
    Recording
        Its samples open the file again where they are read (see `FileSamples`).

    Raises
    ------
    OSError
        The file cannot be read.
    InputError
        As `open_iq` and `qelv.io.netcdf.metadata.parse` raise it.
    """
    ds = open_iq(path)
    samples = FileSamples(str(path), ds)
    try:
        return parse(ds, samples)
    finally:
        samples.close()


def recording_of(ds: xr.Dataset) -> Recording:
    """The `Recording` of a dataset in the layout, as `open_iq` returns it or `iq_dataset`
    builds it; its samples are read from `ds` (which its owner closes).

    Parameters
    ----------
    ds : xarray.Dataset

    Returns
    -------
    Recording

    Raises
    ------
    InputError
        As `qelv.io.netcdf.metadata.parse` raises it.
    """
    from qelv.chain import alternating
    from qelv.io.netcdf.layout import source_of

    if alternating.is_alternating(ds) and alternating.order(ds) is None:
        ds = alternating.pair_view(ds, source_of(ds))  # built in memory, not opened
    return parse(ds, FileSamples(source_of(ds), ds, close_with=False))
