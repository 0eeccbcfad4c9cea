"""Many sweeps at once with Dask: one task per file or sweep.

By default a local cluster is started for the run (worker processes, or threads of one
process with `processes=False`: the native modules release the interpreter lock, so
threads run them in parallel too); `scheduler` connects to an existing Dask cluster
instead, whose workers need this package installed and get the run-time settings of the
command line's own processes from a worker plugin (`WorkerSettings`). Tasks return small results (products
are written by the task itself; synthetic sweeps return maps and scores, not the I/Q).
Sweeps are independent and the exhaustive estimator is deterministic, so the results equal
those of processing the sweeps one by one. `qelv.threads` decides the worker count.
"""

from __future__ import annotations

import logging
import os
import signal
import sys
import time
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager
from typing import Any

from qelv.interrupts import interrupts_ignored
from qelv.threads import plan_threads

log = logging.getLogger(__name__)

try:  # Dask is imported by the functions below; the plugin class needs its base here.
    from distributed import WorkerPlugin
except ImportError:  # pragma: no cover - Dask is a dependency
    WorkerPlugin = object


class WorkerSettings(WorkerPlugin):
    """The run-time settings of this package, for workers that were started by hand.

    The client registers this plugin on every cluster of worker processes, its own or one
    started by hand, and every worker, present or joining later, sets itself up with it:

    - the allocator settings of `qelv.runtime.keep_freed_memory` (without them, each block's
      arrays are mapped fresh from the kernel and the worker spends several times the
      system time; the workers the command line starts also inherit them);
    - each task's share of the worker's cores (`qelv.threads.share_cores`), from which
      `qelv.threads.plan_threads` plans its block and native threads: the cores the worker
      may use (CPU affinity and cgroup quota) over the task threads of every worker of its
      host that runs on the same CPUs (a ``dask worker --nworkers 8`` shares its CPUs among
      its 8 processes; workers pinned to CPUs of their own share nothing).

    Each client registers it anew, with the workers counted again. The set-up is light and
    runs on the worker's event loop: a run of the chain there (the warm-up of
    `qelv.runtime`) would stall the worker and find the worker's own client in its way.

    Parameters
    ----------
    host_threads : dict of (str, tuple of int) to int
        Task threads of the workers on each host and set of CPUs (see `host_threads`), as
        the scheduler knew them when the plugin was registered.
    """

    name = "qelv-worker-settings"

    def __init__(self, host_threads: dict[tuple[str, tuple[int, ...]], int]):
        self.host_threads = dict(host_threads)

    def setup(self, worker) -> None:
        """Set the worker up.

        Parameters
        ----------
        worker : distributed.Worker
        """
        from qelv import runtime, threads

        runtime.keep_freed_memory()
        own = worker.state.nthreads
        sharing = max(own, self.host_threads.get(_cpus_of(worker), own))
        threads.share_cores(max(1, threads.usable_cores() // sharing))

    def teardown(self, worker) -> None:
        """Plan for the whole process again.

        Parameters
        ----------
        worker : distributed.Worker
        """
        from qelv import threads

        threads.share_cores(None)


def _cpus_of(dask_worker) -> tuple[str, tuple[int, ...]]:
    """The host of a worker and the CPUs its process may run on (called on the worker;
    Dask's `Client.run` passes the worker by this argument's name)."""
    from distributed.comm import get_address_host

    return get_address_host(dask_worker.address), tuple(sorted(os.sched_getaffinity(0)))


def host_threads(client) -> dict[tuple[str, tuple[int, ...]], int]:
    """Task threads of the workers of `client`'s cluster on each host and set of CPUs.

    Parameters
    ----------
    client : distributed.Client

    Returns
    -------
    dict of (str, tuple of int) to int
        Keyed by the host's address and the CPUs its workers may run on.
    """
    nthreads = {address: int(info.get("nthreads", 1)) for address, info in
                client.scheduler_info(n_workers=-1)["workers"].items()}
    counts: dict[tuple[str, tuple[int, ...]], int] = {}
    for address, key in client.run(_cpus_of).items():
        counts[key] = counts.get(key, 0) + nthreads.get(address, 1)
    return counts


@contextmanager
def _start_deferring_interrupts() -> Iterator[None]:
    """A Ctrl-C in the block raises KeyboardInterrupt when the block ends, whether it ends
    well or by an exception (a worker the Ctrl-C stopped fails the cluster's start)."""
    caught = []
    try:
        previous = signal.signal(signal.SIGINT, lambda signum, frame: caught.append(signum))
    except ValueError:  # not the main thread: signals never arrive here
        yield
        return
    if previous is signal.SIG_IGN:  # a process started to ignore Ctrl-C keeps ignoring it
        signal.signal(signal.SIGINT, previous)
    try:
        yield
    except Exception:
        if caught:
            raise KeyboardInterrupt from None
        raise
    finally:
        signal.signal(signal.SIGINT, previous)
    if caught:
        raise KeyboardInterrupt


@contextmanager
def _quiet_children(enabled: bool) -> Iterator[None]:
    """Processes started in the block write their stderr to /dev/null.

    A Ctrl-C at a terminal reaches every process of the command, the local workers too:
    each would print the traceback of its KeyboardInterrupt. The workers report nothing of
    their own (a task returns its failures and warnings), and this process shuts them down."""
    if not enabled:
        yield
        return
    sys.stderr.flush()
    saved = os.dup(2)
    try:
        with open(os.devnull, "w") as null:
            os.dup2(null.fileno(), 2)
        yield
    finally:
        os.dup2(saved, 2)
        os.close(saved)


def _stop_children(timeout_s: float = 1.5) -> None:
    """End the worker processes this process started that are still alive, and wait for
    them: none outlives the run."""
    import multiprocessing

    children = multiprocessing.active_children()
    for child in children:
        child.terminate()
    deadline = time.monotonic() + timeout_s
    for child in children:
        child.join(max(0.0, deadline - time.monotonic()))
        if child.is_alive():
            child.kill()
            child.join(0.5)


def _close(client, cluster) -> None:
    """Close the client and the local cluster, shielded from Ctrl-C, and stop any worker
    process left."""
    with interrupts_ignored():
        for closable in (client, cluster):
            if closable is None:
                continue
            try:
                closable.close()
            except Exception:  # noqa: BLE001  (a cluster half started or interrupted)
                pass
        if cluster is not None:
            _stop_children()


@contextmanager
def dask_client(scheduler: str | None, workers: int, processes: bool,
                quiet_workers: bool = True) -> Iterator[Any]:
    """A Dask client of `scheduler`, or of a local cluster of `workers` started for the block.

    The local cluster and its workers are shut down when the block ends, however it ends
    (Ctrl-C included), before the block's exception goes on.

    Parameters
    ----------
    scheduler : str or None
        Address of an existing scheduler; None starts a local cluster.
    workers : int
        Worker processes (or threads, with `processes` False) of the local cluster.
    processes : bool
    quiet_workers : bool
        Send the stderr of local worker processes to /dev/null (see `_quiet_children`).

    Yields
    ------
    dask.distributed.Client
    """
    from dask.distributed import Client, LocalCluster

    cluster = client = None
    try:
        # A Ctrl-C while the cluster starts waits until it has started: interrupted half
        # way, it would be left to Python's exit to close, which reports it in tracebacks.
        with _start_deferring_interrupts(), _quiet_children(
                quiet_workers and processes and scheduler is None):
            if scheduler is None:
                # Any free port for the scheduler's web server: a fixed one may be taken.
                if processes:
                    cluster = LocalCluster(
                        n_workers=workers, threads_per_worker=1, processes=True,
                        dashboard_address=":0"
                    )
                else:
                    cluster = LocalCluster(
                        n_workers=1, threads_per_worker=workers, processes=False,
                        dashboard_address=":0"
                    )
                client = Client(cluster)
            else:
                client = Client(scheduler)
            if processes or scheduler is not None:
                # Not on threads of this process: it has the settings, and plans its tasks
                # itself.
                client.register_plugin(WorkerSettings(host_threads(client)))
        yield client
    finally:
        _close(client, cluster)


def map_tasks(
    function: Callable[..., Any],
    arguments: Sequence[tuple],
    scheduler: str | None = None,
    workers: int | None = None,
    processes: bool = True,
    progress: bool = True,
    failed: Callable[[tuple, BaseException], Any] | None = None,
    events: dict[str, Callable[[tuple], None]] | None = None,
) -> list[Any]:
    """``function(*a)`` for each `a` of `arguments`, on Dask, in order.

    Parameters
    ----------
    function : callable
        Should report its failures in its result.
    arguments : sequence of tuple
    scheduler : str, optional
        Address of an existing scheduler; None: a local cluster.
    workers : int, optional
        Of the local cluster; default: `qelv.threads.plan_threads` for the tasks.
    processes : bool
        Local worker processes (True) or threads of this process.
    progress : bool
        Show a progress bar on stderr, when it is a terminal.
    failed : callable(arguments, exception), optional
        The result of a task that raised, or whose worker died (``KilledWorker``), so that
        the others go on; None: the exception stops the run.
    events : dict of str to callable(event), optional
        Handlers of the events the tasks log (``distributed.Worker.log_event``), by topic;
        each event is (time, message). They run on the client's event loop thread.

    Returns
    -------
    list
        The results, in the order of `arguments`.

    Raises
    ------
    KeyboardInterrupt
        After the local cluster and its workers are shut down.
    """
    from dask.distributed import as_completed

    from qelv.feedback import Progress

    workers = workers or plan_threads(len(arguments)).processes
    with dask_client(scheduler, workers, processes) as client:
        log.info("%d tasks on Dask (%s)", len(arguments), scheduler or (
            f"a local cluster of {workers} {'processes' if processes else 'threads'}"))
        for topic, handler in (events or {}).items():
            client.subscribe_topic(topic, handler)
        futures = [client.submit(function, *a, pure=False) for a in arguments]
        with Progress(len(futures), "tasks", "task", enabled=progress) as bar:
            for _ in as_completed(futures):
                bar.advance()
        if failed is None:
            return client.gather(futures)
        return [failed(a, future.exception()) if future.status == "error" else future.result()
                for a, future in zip(arguments, futures, strict=True)]
