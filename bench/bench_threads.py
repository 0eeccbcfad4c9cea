"""Thread plans of one recording on 1, 2, 4 and 8 pinned cores: the command line
(`qelv-sweep FILE`, its "processing" figure) and the library (`qelv.process` in a fresh
interpreter, its first call) for every plan of block threads x native threads that fills
the cores, and for the default plan. Each run is a process of its own pinned with taskset;
the runs are interleaved in a shuffled order each round, and the medians are printed with
the load of the machine before and after.

    .venv/bin/qelv-sweep --synthetic -o /tmp/t --no-picture
    .venv/bin/python bench/bench_threads.py /tmp/t/synthetic-seed0.iq.nc

--other names the bin folder of another installation (say, of the starting code) whose
default plan is timed too, side by side.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

LIBRARY = """
import json, sys, time
import qelv
from qelv.products import process_iq
settings = json.loads(sys.argv[2])
if sys.argv[3] == "runtime":
    from qelv import runtime
    runtime.keep_freed_memory()
iq = qelv.open_iq(sys.argv[1])
start = time.perf_counter()
products, result = process_iq(iq, **settings)
wall = time.perf_counter() - start
print(json.dumps({"chain": result.processing_s, "process": wall}))
"""


def plans(cores: int) -> list[tuple[int, int] | None]:
    """Every (block threads, native threads) whose product is `cores`, and None (default)."""
    return [(cores // n, n) for n in range(1, cores + 1) if cores % n == 0] + [None]


def cpus_for(count: int, first: int) -> str:
    return f"{first}-{first + count - 1}" if count > 1 else str(first)


def options(plan) -> list[str]:
    if plan is None:
        return []
    return ["--block-threads", str(plan[0]), "--native-threads", str(plan[1])]


def run_cli(path: Path, cpus: str, plan, scratch: Path, bin_dir: Path) -> dict[str, float]:
    out = subprocess.run(
        ["taskset", "-c", cpus, str(bin_dir / "qelv-sweep"), str(path),
         "-o", str(scratch), "--no-progress", *options(plan)],
        capture_output=True, text=True, check=True, env=environment(),
    ).stdout
    found = re.search(r"processing ([\d.]+) s .* with I/O ([\d.]+) s", out)
    return {"chain": float(found[1]), "with I/O": float(found[2])}


def run_library(path: Path, cpus: str, plan, kind: str, bin_dir: Path) -> dict[str, float]:
    settings = {} if plan is None else {"block_threads": plan[0], "native_threads": plan[1]}
    out = subprocess.run(
        ["taskset", "-c", cpus, str(bin_dir / "python"), "-c", LIBRARY, str(path),
         json.dumps(settings),
         kind],
        capture_output=True, text=True, check=True, env=environment(),
    ).stdout
    return json.loads(out)


def environment() -> dict[str, str]:
    env = dict(os.environ)
    env.pop("QELV_NUM_THREADS", None)  # the plan alone decides
    return env


def label(plan) -> str:
    return "default" if plan is None else f"{plan[0]} x {plan[1]}"


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("recording", type=Path)
    p.add_argument("--cores", type=int, nargs="+", default=[1, 2, 4, 8])
    p.add_argument("--first-cpu", type=int, default=0, help="the pinned CPUs start here")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--no-library", action="store_true", help="time the command line only")
    p.add_argument("--other", type=Path, help="bin folder of another installation")
    args = p.parse_args()
    ours = Path(sys.executable).parent
    from qelv.threads import plan_threads

    runs = [(n, plan, kind) for n in args.cores for plan in plans(n)
            for kind in (("cli",) if args.no_library else ("cli", "library"))]
    if not args.no_library:  # the library in a process with the command line's allocator
        runs += [(n, None, "runtime") for n in args.cores]
    if args.other:
        runs += [(n, None, kind) for n in args.cores for kind in ("cli other", "library other")]
    times: dict[tuple, list[dict[str, float]]] = {run: [] for run in runs}
    scratch = Path(tempfile.mkdtemp(prefix="bench-threads-"))
    print(f"load before: {os.getloadavg()}", flush=True)
    try:
        for round_ in range(args.rounds):
            order = list(runs)
            random.Random(round_).shuffle(order)
            for n, plan, kind in order:
                cpus = cpus_for(n, args.first_cpu)
                bin_dir = args.other if kind.endswith(" other") else ours
                if kind.startswith("cli"):
                    times[(n, plan, kind)].append(
                        run_cli(args.recording, cpus, plan, scratch, bin_dir))
                else:
                    times[(n, plan, kind)].append(run_library(
                        args.recording, cpus, plan, kind.removesuffix(" other"), bin_dir))
            print(f"round {round_ + 1}: load {os.getloadavg()}", flush=True)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print(f"load after: {os.getloadavg()}")

    def median(n, plan, kind, key):
        return statistics.median(t[key] for t in times[(n, plan, kind)])

    print(f"\nmedian seconds of {args.rounds} rounds; chain = the chain's processing time")
    print(f"{'cores':>5} {'plan':>9} {'cli chain':>10} {'cli I/O':>9} {'lib chain':>10} "
          f"{'lib process':>12} {'vs best':>8}")
    best_of = {}
    for n in args.cores:
        best_of[n] = min(median(n, plan, "cli", "chain") for plan in plans(n) if plan)
        default = plan_threads(1, available=n)
        for plan in plans(n):
            lib = ("" if args.no_library else
                   f"{median(n, plan, 'library', 'chain'):10.3f} "
                   f"{median(n, plan, 'library', 'process'):12.3f}")
            shown = label(plan) if plan else f"default ({default.block_threads} x "\
                                                 f"{default.native_threads})"
            print(f"{n:>5} {shown:>9} {median(n, plan, 'cli', 'chain'):10.3f} "
                  f"{median(n, plan, 'cli', 'with I/O'):9.3f} {lib} "
                  f"{median(n, plan, 'cli', 'chain') / best_of[n]:8.3f}")
    if not args.no_library:
        print("\nthe default plan in a process that called qelv.runtime.keep_freed_memory():")
        for n in args.cores:
            print(f"{n:>5} cores: library chain {median(n, None, 'runtime', 'chain'):.3f} s, "
                  f"process {median(n, None, 'runtime', 'process'):.3f} s; command line chain "
                  f"{median(n, None, 'cli', 'chain'):.3f} s")
    if args.other:
        print(f"\nthe default plan of {args.other}:")
        for n in args.cores:
            print(f"{n:>5} cores: command line chain {median(n, None, 'cli other', 'chain'):.3f} s"
                  f", library chain {median(n, None, 'library other', 'chain'):.3f} s")
        if 1 in best_of:
            for n in args.cores:
                print(f"  its speed-up, 1 -> {n} cores: "
                      f"{median(1, None, 'cli other', 'chain') / median(n, None, 'cli other', 'chain'):.2f}")
    if 1 in best_of:
        for n in args.cores:
            print(f"speed-up of the default, 1 -> {n} cores: "
                  f"{median(1, None, 'cli', 'chain') / median(n, None, 'cli', 'chain'):.2f}")


if __name__ == "__main__":
    main()
