"""The sweep chain on the default synthetic sweep: wall-clock processing for block sizes,
Python threads running blocks and native threads (QELV_NUM_THREADS, read by the modules at
each call), interleaved medians, and the per-stage seconds of each."""

from __future__ import annotations

import argparse
import os
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from timing import Comparison, report  # noqa: E402

from qelv.job import chain_for  # noqa: E402
from qelv.sweep import process_sweep  # noqa: E402
from qelv.synthetic import SweepSettings, make_sweep  # noqa: E402


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--blocks", type=int, nargs="+", default=[8, 24, 60, 360])
    p.add_argument("--workers", type=int, nargs="+", default=[1, 2])
    p.add_argument("--native", type=int, nargs="+", default=[1, 2])
    args = p.parse_args()
    settings = SweepSettings()
    sweep = make_sweep(settings)
    stages = {}

    def candidate(block, workers, native):
        chain = chain_for(settings, block_radials=block, block_threads=workers)

        def run():
            os.environ["QELV_NUM_THREADS"] = str(native)
            result = process_sweep(sweep.azimuth, sweep.iqh, sweep.iqv, chain)
            stages[(block, workers, native)] = result.timings

        return run

    candidates = {
        f"block {b:>3}, {w} block thread(s), {n} native": candidate(b, w, n)
        for n in args.native
        for w in args.workers
        for b in args.blocks
    }
    print(f"load before: {os.getloadavg()}")
    medians = report(Comparison("default sweep, processing", candidates, rounds=args.rounds))
    duration = settings.sweep_seconds
    print(f"load after: {os.getloadavg()}")
    for (name, seconds), key in zip(medians.items(), stages, strict=True):
        print(f"{name}: real-time factor {duration / seconds:.1f}")
        print("    " + ", ".join(f"{k} {v:.3f}" for k, v in stages[key].items()))


if __name__ == "__main__":
    main()
