"""Settings of the process that runs the command line: the C allocator, the garbage
collector and the warm-up. The library never changes them by itself; a program that
processes many sweeps may call these too.
"""

from __future__ import annotations

import ctypes
import gc
import os
import tempfile
from pathlib import Path

# glibc's mallopt parameters.
_M_TRIM_THRESHOLD = -1
_M_MMAP_THRESHOLD = -3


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
    try:
        mallopt = ctypes.CDLL(None).mallopt
    except (OSError, AttributeError):
        return False
    mallopt.argtypes = [ctypes.c_int, ctypes.c_int]
    settings = ((_M_MMAP_THRESHOLD, 32 << 20), (_M_TRIM_THRESHOLD, 1 << 30))
    return all([bool(mallopt(option, value)) for option, value in settings])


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
    from qelv.iq import iq_dataset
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
