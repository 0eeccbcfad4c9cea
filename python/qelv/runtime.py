"""The C allocator's settings of the process that runs the command line. The library never
changes them for good by itself: the chain holds them for as long as it runs
(`freed_memory_kept`), and a program that processes many sweeps may call these too.
"""

from __future__ import annotations

import ctypes
import os
import threading
from collections.abc import Iterator
from contextlib import contextmanager

# glibc's mallopt parameters, and the values the chain's arrays need.
_M_TRIM_THRESHOLD = -1
_M_MMAP_THRESHOLD = -3
_KEEP = ((_M_MMAP_THRESHOLD, 32 << 20), (_M_TRIM_THRESHOLD, 1 << 30))
# glibc's own starting values, which a hold gives back.
_GLIBC_DEFAULTS = ((_M_MMAP_THRESHOLD, 128 << 10), (_M_TRIM_THRESHOLD, 128 << 10))

_lock = threading.Lock()
_kept_for_good = False  # keep_freed_memory was called: holds change nothing
_holders = 0  # calls inside freed_memory_kept, on any thread


def _mallopt():
    """glibc's mallopt, or None (another C library)."""
    try:
        mallopt = ctypes.CDLL(None).mallopt
    except (OSError, AttributeError):
        return None
    mallopt.argtypes = [ctypes.c_int, ctypes.c_int]
    return mallopt


def _set(settings) -> bool:
    mallopt = _mallopt()
    if mallopt is None:
        return False
    return all([bool(mallopt(option, value)) for option, value in settings])


def _give_back() -> None:
    """Return the free memory at the heaps' tops and in whole pages to the kernel."""
    try:
        ctypes.CDLL(None).malloc_trim(ctypes.c_size_t(0))
    except (OSError, AttributeError):
        pass


def keep_freed_memory() -> bool:
    """Let the C allocator keep the memory the chain frees, for the next block.

    Each block allocates and frees about 100 MB of arrays, and by default they are mapped
    fresh from the kernel and returned to it every time, which costs a page fault per 4 KiB
    (0.4 s of system time on the default sweep). Memory stays bounded by the largest blocks
    in flight. Worker processes started later get the same settings through the
    environment (``GLIBC_TUNABLES``, unless it is set already).

    Returns
    -------
    bool
        Whether the allocator took the settings (glibc only).
    """
    # Arrays up to 32 MiB (the most glibc allows) come from the heap, and the heap is not
    # trimmed below 1 GiB of free memory at its top. Each thread keeps an arena of its own:
    # with one arena for all, the block threads wait on its lock, and each wait costs a
    # wake-up of the sleeping thread (one arena took 1.2x the time of the default sweep).
    os.environ.setdefault(
        "GLIBC_TUNABLES",
        f"glibc.malloc.mmap_threshold={32 << 20}:glibc.malloc.trim_threshold={1 << 30}",
    )
    global _kept_for_good
    with _lock:
        _kept_for_good = _set(_KEEP)
        return _kept_for_good


@contextmanager
def freed_memory_kept() -> Iterator[None]:
    """The allocator settings of `keep_freed_memory`, for the block only.

    The chain runs in this block, so that a library call is as fast as the command line
    without changing its caller's process for good. Blocks on several threads at once share
    one hold: the settings are made when the first begins, and when the last ends the
    thresholds go back to glibc's starting values and the memory kept is given back to the
    kernel. What glibc cannot undo is its own raising of the mapping threshold as a
    program frees large arrays: after the first hold, arrays over 128 KiB are mapped as in
    a program that just started. A process that called `keep_freed_memory` keeps its
    settings, untouched.

    Yields
    ------
    None
    """
    global _holders
    with _lock:
        hold = not _kept_for_good
        if hold:
            if _holders == 0:
                _set(_KEEP)
            _holders += 1
    try:
        yield
    finally:
        if hold:
            with _lock:
                _holders -= 1
                if _holders == 0 and not _kept_for_good:
                    _set(_GLIBC_DEFAULTS)
                    _give_back()
