"""Many sweeps at once with Dask: one task per sweep (generate, process, score).

By default a local cluster is started for the run (worker processes, or threads of one
process with `processes=False`: the native modules release the interpreter lock, so
threads run them in parallel too); `scheduler` connects to an existing Dask cluster
instead, whose workers need this package installed. Each task returns a `SweepReport`
(maps and scores, not the I/Q), so little crosses the network. Sweeps are independent and
the exhaustive estimator is deterministic, so the results equal those of processing the
sweeps one by one.
"""

from __future__ import annotations

import os
from collections.abc import Sequence

from qelv.job import SweepReport, run_sweep
from qelv.sweep import ChainSettings
from qelv.synthetic import SweepSettings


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
    from dask.distributed import Client, LocalCluster, as_completed

    cluster = None
    if scheduler is None:
        workers = workers or max(1, min(len(seeds), os.cpu_count() or 1))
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
        futures = [
            client.submit(run_sweep, settings, chain, seed=seed, key=f"qelv-sweep-{seed}")
            for seed in seeds
        ]
        if progress:
            from tqdm import tqdm

            for _ in tqdm(as_completed(futures), total=len(futures), desc="sweeps", unit="sweep"):
                pass
        return client.gather(futures)
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
