"""How many threads run: decided here, for the library and the command line alike.

Work runs at three levels:

- worker processes of Dask, one task (file or sweep) at a time each;
- block threads: Python threads of one process running blocks of radials of one sweep (the
  native calls release the interpreter lock, and a block's reading and NumPy steps keep a
  core busy while another block is in a native call);
- native threads: the threads of one native call, passed to every call of the chain
  (``threads=``); a call given none reads the environment variable
  `NATIVE_THREADS_VARIABLE` (``QELV_NUM_THREADS``), else runs half the cores it may use.

The plan keeps their product at the number of cores: several tasks get one process a core
(up to the number of tasks), and the cores of a process go to block threads, up to
`MAX_BLOCK_THREADS` of them, each running its native calls on the cores over the block
threads. Blocks on threads of their own scale better than the threads of a native call, since
a block's reading, gathering and NumPy steps run in parallel too (4 cores: 4 x 1 took 0.88
of the time of 2 x 2, and 0.67 of 1 x 4); but those steps hold the interpreter lock in part,
and past four block threads they wait for it more than they gain (8 cores: 8 x 1 took 1.5
times as long as 4 x 2). An explicit setting wins at every level, and the cores left by it
go to the other; the environment variable is the fallback of the native threads only.
Nothing here changes the environment.
"""

from __future__ import annotations

import os
from dataclasses import dataclass

from qelv.errors import InputError

NATIVE_THREADS_VARIABLE = "QELV_NUM_THREADS"

# Block threads of a default plan: past them, the cores go to the native calls.
MAX_BLOCK_THREADS = 4

# The cores one task of this process plans for, when a Dask worker's set-up has given it a
# share of the machine (see `share_cores`); None: all the process may use.
_task_cores: int | None = None


def usable_cores() -> int:
    """The cores this process may use: its CPU affinity and its cgroup's CPU quota.

    Returns
    -------
    int
        As the native calls count them (``qelv._standard._usableCores``), at least 1.
    """
    from qelv import _standard

    return _standard._usableCores()


def cores() -> int:
    """The cores one task of this process plans for.

    Returns
    -------
    int
        `usable_cores`, or fewer where `share_cores` gave a task of this process a share of
        them (a Dask worker running several tasks at once, or beside other workers).
    """
    usable = usable_cores()
    return usable if _task_cores is None else max(1, min(usable, _task_cores))


def share_cores(count: int | None) -> None:
    """Plan each task of this process for `count` cores; None: for all it may use.

    A process running one task per thread, beside other such processes (a Dask worker),
    gives each task its share so that together they fill the cores and no more.

    Parameters
    ----------
    count : int or None
        Cores of one task, at least 1.

    Raises
    ------
    InputError
        `count` is below 1.
    """
    global _task_cores
    if count is not None and count < 1:
        raise InputError(None, f"a task needs at least one core, got {count}")
    _task_cores = count


def native_threads_setting() -> int | None:
    """The native thread count of the environment (``QELV_NUM_THREADS``).

    Returns
    -------
    int or None
        None when the variable is unset or empty.

    Raises
    ------
    InputError
        The variable holds anything but a positive integer (the native calls refuse the
        same values with the same message).
    """
    text = os.environ.get(NATIVE_THREADS_VARIABLE, "")
    if text == "":
        return None
    if not (text.isascii() and text.isdigit()) or int(text) == 0:
        raise InputError(None,
                         f"{NATIVE_THREADS_VARIABLE} must be a positive integer, got '{text}'")
    return int(text)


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
        ``QELV_NUM_THREADS`` when it is set, else from the cores the block threads leave;
        unset block threads from the cores the native threads leave, and when neither is
        set, they are the cores of a process up to `MAX_BLOCK_THREADS`.
    available : int, optional
        Cores to plan for.

    Returns
    -------
    ThreadPlan

    Examples
    --------
    >>> plan_threads(1, available=4)
    ThreadPlan(processes=1, block_threads=4, native_threads=1)
    >>> plan_threads(1, available=8)
    ThreadPlan(processes=1, block_threads=4, native_threads=2)
    >>> plan_threads(2, available=8)
    ThreadPlan(processes=2, block_threads=4, native_threads=1)
    >>> plan_threads(5, available=4)
    ThreadPlan(processes=4, block_threads=1, native_threads=1)
    """
    available = available or cores()
    if processes is None:
        processes = 1 if tasks <= 1 else min(tasks, available)
    share = max(1, available // processes)
    native = native_threads or native_threads_setting()
    if block_threads is None:
        block_threads = max(1, share // native) if native else min(share, MAX_BLOCK_THREADS)
    if native is None:
        native = max(1, share // block_threads)
    return ThreadPlan(processes, block_threads, native)
