"""Product files of the demo's sweep: size and write time of CfRadial 1 by deflate level,
and of ODIM_H5 by storage type.

The sweep is the demo's (seed 0, 360 x 500, every field the chain gives), processed once;
each write goes to the page cache, so the figures are the cost of the writer and of the
compression, not of the disk. Run it with another checkout's package first on the path
(``PYTHONPATH=...``) to time that code's writer on the same products: the levels are then
left out where that code has no `qelv.model.DEFLATE_LEVEL`.

    python bench/bench_product_files.py [--rounds N] [--levels 1 4 6] [--no-odim]
"""

from __future__ import annotations

import argparse
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
from timing import Comparison, report  # noqa: E402

import qelv  # noqa: E402
from qelv import model, writers  # noqa: E402
from qelv.demo.settings import SweepSettings  # noqa: E402
from qelv.demo.synthetic import make_sweep  # noqa: E402
from qelv.writers import cfradial1  # noqa: E402

LEVELS = (1, 4, 6)


def demo_products(folder: Path):
    sweep = make_sweep(SweepSettings())
    path = qelv.write_iq(sweep.to_dataset(), folder / "demo.iq.nc")
    return qelv.process_volume(qelv.open_iq(path))


def cfradial_at(level, products, path):
    def write():
        if level is not None:
            cfradial1.DEFLATE_LEVEL = level
        return writers.write_products(products, path)
    return write


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--levels", type=int, nargs="+", default=LEVELS,
                        help="deflate levels of CfRadial 1 (default: 1 4 6)")
    parser.add_argument("--no-odim", action="store_true", help="CfRadial 1 only")
    args = parser.parse_args()
    folder = Path(tempfile.mkdtemp(prefix="qelv-bench-files-"))
    products = demo_products(folder)
    levels = tuple(args.levels) if hasattr(model, "DEFLATE_LEVEL") else (None,)
    cfradial = {f"CfRadial 1, level {level}": cfradial_at(level, products, folder / f"l{level}.nc")
                for level in levels}
    report(Comparison("CfRadial 1 of the demo's sweep", cfradial, rounds=args.rounds))
    for level in levels:
        print(f"CfRadial 1, level {level}: {(folder / f'l{level}.nc').stat().st_size / 1e6:.2f} MB")
    if levels != (None,):
        cfradial1.DEFLATE_LEVEL = model.DEFLATE_LEVEL
    if args.no_odim:
        return
    dtypes = getattr(model, "ODIM_DTYPES", ("float32",))

    def odim(dtype):
        keywords = {"odim_dtype": dtype} if hasattr(model, "ODIM_DTYPES") else {}
        return lambda: writers.write_products(products, folder / f"{dtype}.h5", format="odim",
                                              **keywords)
    report(Comparison("ODIM_H5 of the demo's sweep",
                      {f"ODIM {dtype}": odim(dtype) for dtype in dtypes}, rounds=args.rounds))
    for dtype in dtypes:
        print(f"ODIM {dtype}: {(folder / f'{dtype}.h5').stat().st_size / 1e6:.2f} MB")
    for child in folder.iterdir():
        child.unlink()
    folder.rmdir()


if __name__ == "__main__":
    main()
