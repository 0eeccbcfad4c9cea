"""Many sweeps at once with Dask: one task per sweep.

By default a local cluster is started for the run (worker processes, or threads of one
process with `processes=False`: the native modules release the interpreter lock, so
threads run them in parallel too); `scheduler` connects to an existing Dask cluster
instead, whose workers need this package installed. Tasks return small results (products
are written by the task itself; synthetic sweeps return maps and scores, not the I/Q).
Sweeps are independent and the exhaustive estimator is deterministic, so the results equal
those of processing the sweeps one by one.
"""

from __future__ import annotations

import os
from collections.abc import Callable, Sequence
from contextlib import contextmanager
from typing import Any

from qelv.job import SweepReport, run_sweep
from qelv.sweep import ChainSettings
from qelv.synthetic import SweepSettings


@contextmanager
def dask_client(scheduler: str | None, workers: int, processes: bool):
    from dask.distributed import Client, LocalCluster

    cluster = None
    if scheduler is None:
        if processes:
            cluster = LocalCluster(
                n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None
            )
        else:
            cluster = LocalCluster(
                n_workers=1, threads_per_worker=workers, processes=False, dashboard_address=None
            )
        client = Client(cluster)
    else:
        client = Client(scheduler)
    try:
        yield client
    finally:
        client.close()
        if cluster is not None:
            cluster.close()


def map_tasks(
    function: Callable[..., Any],
    arguments: Sequence[tuple],
    scheduler: str | None = None,
    workers: int | None = None,
    processes: bool = True,
    progress: bool = True,
) -> list[Any]:
    """function(*a) for each a of `arguments`, in order; a task that raised gives its
    exception in place of its result."""
    from dask.distributed import as_completed

    workers = workers or max(1, min(len(arguments), os.cpu_count() or 1))
    with dask_client(scheduler, workers, processes) as client:
        futures = [client.submit(function, *a, pure=False) for a in arguments]
        done = as_completed(futures)
        if progress:
            from tqdm import tqdm

            done = tqdm(done, total=len(futures), desc="tasks", unit="task")
        for _ in done:
            pass
        return [f.exception() if f.status == "error" else f.result() for f in futures]


def run_sweeps(
    settings: SweepSettings,
    chain: ChainSettings,
    seeds: Sequence[int],
    scheduler: str | None = None,
    workers: int | None = None,
    processes: bool = True,
    progress: bool = True,
) -> list[SweepReport]:
    """Reports of the sweeps with the given seeds, in the order of `seeds`."""
    results = map_tasks(
        run_sweep,
        [(settings, chain, seed) for seed in seeds],
        scheduler=scheduler,
        workers=workers,
        processes=processes,
        progress=progress,
    )
    for r in results:
        if isinstance(r, BaseException):
            raise r
    return results
