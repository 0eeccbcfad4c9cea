"""Settings of the process that runs the command line: the C allocator, the garbage
collector and the warm-up. The library never changes them for good by itself: the chain
holds the allocator settings for as long as it runs (`freed_memory_kept`), and a program
that processes many sweeps may call these too.
"""

from __future__ import annotations

import ctypes
import gc
import os
import tempfile
import threading
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path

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


def warm_up(fmt: str) -> None:
    """Run the real path once on a tiny sweep, then freeze what is alive.

    A timed run then measures the work of a sweep and not what a process pays once: the
    imports that xarray and xradar make at their first dataset and first file (about a
    second here), and first-call set-up. Call `thaw` when done.

    Parameters
    ----------
    fmt : {"cfradial1", "odim"}
        The product format whose writer to warm up.
    """
    import numpy as np

    from qelv.writers import write_products
    from qelv.io.netcdf import iq_dataset
    from qelv.model import DEFAULT_PRF_HZ, DEFAULT_WAVELENGTH_M
    from qelv.products import process

    # A tiny turn of 4 radials of 16 pulses by 4 gates: an echo at a quarter of the Nyquist
    # velocity in unit-power noise. Built here, not by the demo, so that a file run never
    # imports the demo's generator.
    pulses, gates = 64, 4
    rng = np.random.default_rng(0)
    echo = 10.0 * np.exp(0.25j * np.pi * np.arange(pulses))
    iqh, iqv = ((echo + (rng.standard_normal((gates, pulses))
                         + 1j * rng.standard_normal((gates, pulses))) / np.sqrt(2.0))
                .astype(np.complex64) for _ in range(2))
    tiny = iq_dataset((np.arange(pulses) + 0.5) * 360.0 / pulses, iqh, iqv,
                      range_m=250.0 * np.arange(1, gates + 1), prf_hz=DEFAULT_PRF_HZ,
                      wavelength_m=DEFAULT_WAVELENGTH_M)
    # Everything a file could lack is given, so that the warm-up has nothing to warn about.
    products = process(tiny, scan_mode="surveillance", radial_width_deg=90.0,
                       pulses_per_radial=16, noise_power_h=1.0, noise_power_v=1.0,
                       dbz0_h=-40.0, dbz0_v=-40.0)
    try:
        with tempfile.TemporaryDirectory() as scratch:
            write_products(products, Path(scratch) / "warm-up", format=fmt)
    except OSError:
        pass  # no scratch space: the first real file pays for the writer's imports instead
    # The imports leave some 140,000 objects that live as long as the process; frozen, the
    # collector's full passes during processing no longer walk them.
    del products
    gc.collect()
    gc.freeze()


def thaw() -> None:
    """Give the objects `warm_up` froze back to the collector, for a caller that goes on."""
    gc.unfreeze()
