"""A batch of recordings on 1 and 8 pinned cores: the command line's wall-clock time on the
local cluster it starts, and on a cluster started by hand (`dask scheduler` and
`dask worker --nworkers N --nthreads 1`, pinned to the same cores, started before the run
and not counted), with the per-file seconds the command line reports. Rounds interleave
the settings; medians are printed with the machine's load.

    .venv/bin/qelv-sweep --synthetic -o /tmp/t --no-picture
    .venv/bin/python bench/bench_batch.py /tmp/t/synthetic-seed0.iq.nc --files 16

--qelv-sweep names another installation's command (say, of the starting code) to time its
local runs too.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

BIN = Path(sys.executable).parent


def cpus_for(count: int, first: int) -> str:
    return f"{first}-{first + count - 1}" if count > 1 else str(first)


def run_batch(command: Path, files: list[Path], cpus: str, out: Path,
              scheduler: str | None = None) -> dict[str, float]:
    extra = [] if scheduler is None else ["--scheduler", scheduler]
    start = time.perf_counter()
    done = subprocess.run(
        ["taskset", "-c", cpus, str(command), *map(str, files), "-o", str(out), "--no-progress",
         *extra], capture_output=True, text=True, env=environment(),
    )
    if done.returncode != 0:
        raise RuntimeError(f"{command} failed:\n{done.stderr[-3000:]}")
    text = done.stdout
    wall = time.perf_counter() - start
    per_file = [float(s) for s in re.findall(r"with I/O ([\d.]+) s", text)]
    assert len(per_file) == len(files), text
    return {"wall": wall, "file": statistics.median(per_file)}


def environment() -> dict[str, str]:
    env = dict(os.environ)
    env.pop("QELV_NUM_THREADS", None)
    env.pop("GLIBC_TUNABLES", None)  # as a shell that never ran the command line has it
    return env


class HandStartedCluster:
    """A scheduler and `workers` one-thread workers on `cpus`, started apart from the run."""

    def __init__(self, cpus: str, workers: int, scratch: Path):
        self.file = scratch / f"scheduler-{workers}.json"
        self.file.unlink(missing_ok=True)
        self.processes = [subprocess.Popen(
            ["taskset", "-c", cpus, str(BIN / "dask"), "scheduler", "--port", "0",
             "--dashboard-address", ":0", "--scheduler-file", str(self.file)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=environment())]
        while not self.file.exists():
            time.sleep(0.1)
        time.sleep(0.2)
        self.address = json.loads(self.file.read_text())["address"]
        self.processes.append(subprocess.Popen(
            ["taskset", "-c", cpus, str(BIN / "dask"), "worker", self.address,
             "--nworkers", str(workers), "--nthreads", "1", "--no-dashboard"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=environment()))
        from distributed import Client

        with Client(self.address) as client:
            client.wait_for_workers(workers, timeout=120)

    def close(self):
        for process in reversed(self.processes):
            process.terminate()
            process.wait(timeout=60)


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("recording", type=Path)
    p.add_argument("--files", type=int, default=16)
    p.add_argument("--cores", type=int, nargs="+", default=[1, 8])
    p.add_argument("--first-cpu", type=int, default=0)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--qelv-sweep", type=Path, help="another installation's command, timed too")
    args = p.parse_args()
    scratch = Path(tempfile.mkdtemp(prefix="bench-batch-"))
    files = []
    for i in range(args.files):
        # Copies: links to one file are one input to the command line.
        copy = scratch / "in" / f"recording{i:02d}.iq.nc"
        copy.parent.mkdir(exist_ok=True)
        shutil.copyfile(args.recording, copy)
        files.append(copy)
    ours = BIN / "qelv-sweep"
    kinds = ["local", "hand-started"] + (["local, other"] if args.qelv_sweep else [])
    times = {(n, kind): [] for n in args.cores for kind in kinds}
    print(f"load before: {os.getloadavg()}", flush=True)
    clusters = {}
    try:
        for n in args.cores:
            clusters[n] = HandStartedCluster(cpus_for(n, args.first_cpu), n, scratch)
        for round_ in range(args.rounds):
            for n in args.cores:
                cpus = cpus_for(n, args.first_cpu)
                out = scratch / "out"
                times[(n, "local")].append(run_batch(ours, files, cpus, out))
                times[(n, "hand-started")].append(
                    run_batch(ours, files, cpus, out, clusters[n].address))
                if args.qelv_sweep:
                    times[(n, "local, other")].append(run_batch(args.qelv_sweep, files, cpus, out))
            print(f"round {round_ + 1}: load {os.getloadavg()}", flush=True)
    finally:
        for cluster in clusters.values():
            cluster.close()
        shutil.rmtree(scratch, ignore_errors=True)
    print(f"load after: {os.getloadavg()}")
    print(f"\n{args.files} recordings, median of {args.rounds} rounds")
    print(f"{'cores':>5} {'cluster':>14} {'wall s':>8} {'per file s':>11}")
    for n in args.cores:
        for kind in kinds:
            wall = statistics.median(t["wall"] for t in times[(n, kind)])
            per_file = statistics.median(t["file"] for t in times[(n, kind)])
            print(f"{n:>5} {kind:>14} {wall:8.2f} {per_file:11.2f}")
    low, high = min(args.cores), max(args.cores)
    for kind in kinds:
        ratio = (statistics.median(t["wall"] for t in times[(low, kind)])
                 / statistics.median(t["wall"] for t in times[(high, kind)]))
        print(f"{kind}: {low} -> {high} cores, {ratio:.2f} x faster")


if __name__ == "__main__":
    main()
