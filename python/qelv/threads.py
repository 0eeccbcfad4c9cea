"""How many threads run: decided here, for the library and the command line alike.

Work runs at three levels:

- worker processes of Dask, one task (file or sweep) at a time each;
- block threads: Python threads of one process running blocks of radials of one sweep (the
  native calls release the interpreter lock, and a block's reading and NumPy steps keep a
  core busy while another block is in a native call);
- native threads: the threads of one native call, read by every call from the environment
  variable `NATIVE_THREADS_VARIABLE` (``QELV_NUM_THREADS``), else half the cores.

The plan keeps their product at the number of cores: several tasks get one process a core
(up to the number of tasks), one block thread each, and the cores of a process are shared
among its native threads; a single sweep gets as many block threads as fit beside its native
threads. An explicit setting wins at every level; the environment variable is the fallback
of the native threads only.
"""

from __future__ import annotations

import os
from contextlib import contextmanager
from dataclasses import dataclass

NATIVE_THREADS_VARIABLE = "QELV_NUM_THREADS"


def cores() -> int:
    """The processor cores this process may run on."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:  # not Linux
        return max(1, os.cpu_count() or 1)


def native_threads_setting() -> int | None:
    """The native thread count of the environment, None when unset or not a positive integer
    (the native calls themselves refuse a bad value with a clear error)."""
    text = os.environ.get(NATIVE_THREADS_VARIABLE, "")
    return int(text) if text.isdigit() and int(text) > 0 else None


def native_default(available: int | None = None) -> int:
    """Native threads when nothing is set: half the cores, at least one.

    Parameters
    ----------
    available : int, optional
        Cores; default: this process's.

    Returns
    -------
    int
    """
    return max(1, (available or cores()) // 2)


@dataclass(frozen=True)
class ThreadPlan:
    """Thread counts at the three levels.

    Attributes
    ----------
    processes : int
        Dask worker processes (1: everything in this process).
    block_threads : int
        Python threads running blocks of one sweep, in each process.
    native_threads : int
        Threads of one native call.
    """

    processes: int
    block_threads: int
    native_threads: int


def plan_threads(
    tasks: int = 1,
    *,
    processes: int | None = None,
    block_threads: int | None = None,
    native_threads: int | None = None,
    available: int | None = None,
) -> ThreadPlan:
    """Thread counts for `tasks` independent sweeps on `available` cores (default: this
    process's cores).

    Parameters
    ----------
    tasks : int
        Files or sweeps to process; more than one run in worker processes.
    processes, block_threads, native_threads : int, optional
        Explicit settings, kept as given. Unset native threads come from
        ``QELV_NUM_THREADS`` when it is set, else from the cores left to them.
    available : int, optional
        Cores to plan for.

    Returns
    -------
    ThreadPlan

    Examples
    --------
    >>> plan_threads(1, available=2)
    ThreadPlan(processes=1, block_threads=2, native_threads=1)
    >>> plan_threads(5, available=4)
    ThreadPlan(processes=4, block_threads=1, native_threads=1)
    """
    available = available or cores()
    if processes is None:
        processes = 1 if tasks <= 1 else min(tasks, available)
    share = max(1, available // processes)
    if processes > 1:
        # One task a process: the blocks of a sweep run one after the other.
        block_threads = block_threads or 1
    native = native_threads or native_threads_setting()
    if block_threads is None:
        block_threads = max(1, share // (native or native_default(share)))
    if native is None:
        native = max(1, share // block_threads)
    return ThreadPlan(processes, block_threads, native)


@contextmanager
def native_threads(count: int | None):
    """Run the block with `count` native threads.

    Parameters
    ----------
    count : int or None
        None leaves the setting as it is.

    Notes
    -----
    The setting is an environment variable of the process, read by every native call: a
    process running sweeps on several threads at once should give them the same count."""
    if count is None or os.environ.get(NATIVE_THREADS_VARIABLE) == str(count):
        yield
        return
    previous = os.environ.get(NATIVE_THREADS_VARIABLE)
    os.environ[NATIVE_THREADS_VARIABLE] = str(count)
    try:
        yield
    finally:
        if previous is None:
            del os.environ[NATIVE_THREADS_VARIABLE]
        else:
            os.environ[NATIVE_THREADS_VARIABLE] = previous
