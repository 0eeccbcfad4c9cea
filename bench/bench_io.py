"""Reading and writing a default-size sweep: the I/Q file (360 radials x 64 pulses x 500
gates, H and V) and its products (14 fields of 360 x 500) as CfRadial 1 and ODIM_H5.

The file is read back from the page cache (it was just written): the figures are the cost
of the library, not of the disk.
"""

from __future__ import annotations

import sys
import tempfile
import tracemalloc
from pathlib import Path

import numpy as np
import xarray as xr

sys.path.insert(0, str(Path(__file__).parent))
from timing import Comparison, report  # noqa: E402

from qelv import iq, writers  # noqa: E402

RADIALS, PULSES, GATES = 360, 64, 500
FIELDS = ("DBZH", "DBTH", "SNRH", "ZDR", "UZDR", "RHOHV", "URHOHV", "PHIDP", "VRADH",
          "UVRADH", "WRADH", "UWRADH", "VRADH_SPEC", "WSCORE", "ZDR_SPEC", "RHOHV_SPEC", "CMD",
          "CCORH")


def sweep_dataset():
    rng = np.random.default_rng(0)
    n = RADIALS * PULSES

    def samples():
        z = rng.standard_normal((GATES, n, 2), dtype=np.float32)
        return z.view(np.complex64)[..., 0]

    azimuth = (np.arange(n) * 360.0 / n).astype(np.float32)
    return iq.iq_dataset(azimuth, samples(), samples(), range_m=250.0 * np.arange(1, GATES + 1),
                         prf_hz=1000.0, wavelength_m=0.1)


def products_dataset():
    rng = np.random.default_rng(1)
    time = np.datetime64("2026-01-01T00:00:00", "ns") + (
        np.arange(RADIALS) * 64_000_000).astype("timedelta64[ns]")
    ds = xr.Dataset(coords={
        "azimuth": ("azimuth", np.arange(RADIALS, dtype=np.float32) + 0.5),
        "elevation": ("azimuth", np.full(RADIALS, 0.5, np.float32)),
        "time": ("azimuth", time),
        "range": ("range", 250.0 * np.arange(1, GATES + 1, dtype=np.float32)),
        "latitude": 45.0, "longitude": 7.0, "altitude": 500.0,
    })
    for name, value in (("sweep_mode", "azimuth_surveillance"), ("sweep_number", 0),
                        ("sweep_fixed_angle", 0.5), ("prt_mode", "fixed"),
                        ("follow_mode", "none")):
        ds[name] = value
    for name in FIELDS:
        values = rng.normal(size=(RADIALS, GATES)).astype(np.float32)
        values[values < -1.0] = np.nan
        ds[name] = (("azimuth", "range"), values, {"units": "1", "long_name": name})
    ds.attrs = {"instrument_name": "BENCH"}
    return ds


def read_in_blocks(path, block=PULSES):
    with iq.open_iq(path) as ds:
        kept = iq.usable_pulses(ds)
        for start in range(0, RADIALS * PULSES, block):
            iq.read_pulses(kept, start, min(start + block, RADIALS * PULSES))


def main():
    folder = Path(tempfile.mkdtemp(prefix="qelv-bench-io-"))
    sweep = sweep_dataset()
    products = products_dataset()
    path = iq.write_iq(sweep, folder / "sweep.nc")
    iq_bytes = RADIALS * PULSES * GATES * 4 * 4
    print(f"I/Q file: {path.stat().st_size / 1e6:.0f} MB ({iq_bytes / 1e6:.0f} MB of samples)")
    # Reading and writing apart: a write's dirty pages would slow the reads that follow.
    report(Comparison("reading the I/Q file, default sweep (open_iq + read_pulses)", {
        f"blocks of {block} pulses": (lambda block=block: read_in_blocks(path, block))
        for block in (64, 1024, RADIALS * PULSES)
    }, rounds=7))
    report(Comparison("writing the I/Q file, default sweep", {
        "write_iq": lambda: iq.write_iq(sweep, folder / "sweep.nc"),
    }, rounds=5))
    report(Comparison("products, 14 fields of 360 x 500", {
        "write_products cfradial1": lambda: writers.write_products(products, folder / "p.nc"),
        "write_products odim": lambda: writers.write_products(products, folder / "p.h5",
                                                              format="odim"),
    }, rounds=5))
    tracemalloc.start()
    read_in_blocks(path)
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    print(f"\npeak traced memory reading in blocks of {PULSES} pulses: {peak / 1e6:.2f} MB "
          f"({peak / iq_bytes:.4f} of the I/Q)")
    for child in folder.iterdir():
        child.unlink()
    folder.rmdir()


if __name__ == "__main__":
    main()
