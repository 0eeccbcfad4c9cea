"""The sweep chain on the default synthetic sweep: wall-clock processing for block sizes,
Python threads running blocks and native threads (QELV_NUM_THREADS, read by the modules at
each call), interleaved medians, and the per-stage seconds of each.

--baseline names another version of qelv/chain/run.py (say, `git show
REV:python/qelv/chain/run.py` saved to a file), run on the installed modules: each setting is
then timed with it too, in the same rounds, after a check that both give the same estimates
and maps to the bit."""

from __future__ import annotations

import argparse
import importlib.util
import os
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from timing import Comparison, report  # noqa: E402

from qelv.chain import run as current  # noqa: E402
from qelv.demo.job import chain_for  # noqa: E402
from qelv.demo.settings import SweepSettings  # noqa: E402
from qelv.demo.synthetic import make_sweep  # noqa: E402


def load_run(path):
    """The chain's run module at `path`, as a module of the qelv package (for its imports)."""
    spec = importlib.util.spec_from_file_location("qelv.chain._baseline_run", path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module  # dataclasses look their module up while it loads
    spec.loader.exec_module(module)
    return module


def check_same_bits(a, b):
    for field in ("estimates", "maps"):
        x, y = getattr(a, field), getattr(b, field)
        assert x.keys() == y.keys(), field
        for name in x:
            assert x[name].tobytes() == y[name].tobytes(), f"{field} {name} differ"


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--blocks", type=int, nargs="+", default=[8, 24, 60, 360])
    p.add_argument("--workers", type=int, nargs="+", default=[1, 2])
    p.add_argument("--native", type=int, nargs="+", default=[1, 2])
    p.add_argument("--baseline", type=Path, help="another version of qelv/chain/run.py to time too")
    args = p.parse_args()
    settings = SweepSettings()
    sweep = make_sweep(settings)
    stages = {}
    versions = {"": current}
    if args.baseline is not None:
        versions[", baseline"] = load_run(args.baseline)

    def candidate(module, key, block, workers, native):
        chain = chain_for(settings, block_radials=block, block_threads=workers)

        def run():
            os.environ["QELV_NUM_THREADS"] = str(native)
            result = module.process_arrays(sweep.azimuth, sweep.iqh, sweep.iqv, chain)
            stages[key] = result.timings
            return result

        return run

    candidates = {}
    for n in args.native:
        for w in args.workers:
            for b in args.blocks:
                for suffix, module in versions.items():
                    name = f"block {b:>3}, {w} block thread(s), {n} native{suffix}"
                    candidates[name] = candidate(module, name, b, w, n)
    if args.baseline is not None:
        runs = list(candidates.values())
        for ours, theirs in zip(runs[::2], runs[1::2]):
            check_same_bits(ours(), theirs())
    print(f"load before: {os.getloadavg()}")
    medians = report(Comparison("default sweep, processing", candidates, rounds=args.rounds))
    duration = settings.sweep_seconds
    print(f"load after: {os.getloadavg()}")
    for name, seconds in medians.items():
        print(f"{name}: real-time factor {duration / seconds:.1f}")
        print("    " + ", ".join(f"{k} {v:.3f}" for k, v in stages[name].items()))


if __name__ == "__main__":
    main()
