"""The CfRadial 1 writer: xradar writes the file, then h5py completes it with its
conventions and its fields, deflated (zlib, level `DEFLATE_LEVEL`, after the byte shuffle)
on every core while xradar writes the rest."""

from __future__ import annotations

import io
from concurrent.futures import Future, ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import xarray as xr

from qelv import files
from qelv.threads import cores
from qelv.model import (
    CFRADIAL_CONVENTIONS,
    CFRADIAL_VERSION,
    DEFLATE_LEVEL,
    FILL_VALUE,
    RANGE_DIM,
    SITE,
)
from qelv.writers.tree import build_tree, field_names, sweep_ray_dim, time_order


def write_cfradial1(sweeps: list[xr.Dataset], path: Path) -> Path:
    """Write `sweeps` as one CfRadial 1 file at `path`, atomically.

    Parameters
    ----------
    sweeps : list of xarray.Dataset
        The sweeps of a volume in scan order (see `qelv.product_dataset`).
    path : pathlib.Path
        A checked destination (`qelv.writers.check_destination`).

    Returns
    -------
    pathlib.Path
        `path`.

    Raises
    ------
    InputError
        Products that are not sweeps of the data model (see `qelv.writers.products_tree`).
    """
    import xradar

    tree = build_tree(sweeps, fill="cfradial1")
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


def _cfradial1_chunk_rays(gates: int) -> int:
    """Rays per chunk of a CfRadial field: about 128 KiB a chunk, enough for deflate's
    32 KiB window and small enough that the chunks of one sweep compress on every core."""
    return max(1, 32768 // max(gates, 1))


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
    names = list(dict.fromkeys(name for sweep in sweeps for name in field_names(sweep)))
    attrs = {}
    for sweep in sweeps:
        for name in field_names(sweep):
            attrs.setdefault(name, sweep[name].attrs)
    rays = sum(sweep.sizes[sweep_ray_dim(sweep)] for sweep in sweeps)
    gates = sweeps[0].sizes[RANGE_DIM]
    chunk = (min(_cfradial1_chunk_rays(gates), max(rays, 1)), max(gates, 1))
    offsets = np.cumsum([0] + [sweep.sizes[sweep_ray_dim(sweep)] for sweep in sweeps])
    orders = [time_order(sweep) for sweep in sweeps]
    deflate = _deflater(DEFLATE_LEVEL)

    def values(name: str) -> list[np.ndarray | None]:
        """A field of each sweep as float32, rays by gates; None where a sweep lacks it.
        Cast on the calling thread, where NumPy's warnings are the caller's: the threads
        only copy and compress float32."""
        out = []
        for sweep in sweeps:
            if name in sweep.data_vars:
                variable = sweep.variables[name].transpose(sweep_ray_dim(sweep), RANGE_DIM)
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
        for name, value in {"Conventions": " ".join([CFRADIAL_CONVENTIONS, *groups]),
                            "version": CFRADIAL_VERSION,
                            "field_names": ", ".join(fields.names),
                            "ray_times_increase": "true"}.items():
            h5.attrs.create(name, text(value))
        site = " ".join(name for name in sorted(SITE) if name in h5)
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
