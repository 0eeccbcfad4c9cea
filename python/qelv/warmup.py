"""The warm-up of a process that times its files: the real path run once on a tiny sweep,
and what it left alive frozen out of the garbage collector's way.
"""

from __future__ import annotations

import gc
import tempfile
from pathlib import Path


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
