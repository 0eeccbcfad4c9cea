"""Long dwells: the chain's time per pulse against the pulses per radial.

A recording of rain-like echo (a narrow spectrum over noise) with a fixed number of radials
and gates is processed at 512 to 4,096 pulses per radial, with the settings a user gets by
default (the exhaustive estimator up to `LONG_DWELL_PULSES`, the bootstrap past it) and with
the exhaustive estimator forced (``bootstraps=0``, what every length used before). It prints
the processing time per pulse of each and its ratio to that at 512 pulses; and, for an FFT
length with a large prime factor (2,330 = 2 x 5 x 233), the time beside that of the nearest
length without one, which the chain takes when it derives the length from the antenna rate.

Run pinned, e.g. ``taskset -c 0,1 .venv/bin/python bench/bench_long_dwell.py``.
"""

from __future__ import annotations

import argparse
import time

import numpy as np

from qelv.io.netcdf import iq_dataset
from qelv.model import LONG_DWELL_PULSES
from qelv.io.netcdf import recording_of
from qelv.preparation import prepare
from qelv.products import process_sweep

CAL = {"cal_noise_dbm_hc": 0.0, "cal_receiver_gain_db_hc": 0.0, "cal_noise_dbm_vc": 0.0,
       "cal_receiver_gain_db_vc": 0.0, "cal_base_dbz_1km_hc": -30.0,
       "cal_base_dbz_1km_vc": -30.0}


def recording(radials: int, pulses: int, gates: int, seed: int = 0):
    """One revolution of `radials` radials of `pulses` pulses each over `gates` gates."""
    rng = np.random.default_rng(seed)
    n = radials * pulses
    azimuth = (np.arange(n) * (360.0 / n)).astype(np.float32)

    def noise():
        return (rng.standard_normal((gates, n)) + 1j * rng.standard_normal((gates, n))) / np.sqrt(2)

    phase = np.exp(-1j * 0.3 * np.arange(n))[None, :]
    echo = 10.0 * phase * np.exp(1j * np.cumsum(rng.normal(0, 0.05, (gates, n)), axis=1))
    iqh = (echo + noise()).astype(np.complex64)
    iqv = (0.9 * echo + noise()).astype(np.complex64)
    return iq_dataset(azimuth, iqh, iqv, range_m=250.0 * (1 + np.arange(gates)), prf_hz=1000.0,
                      wavelength_m=0.1, attrs={**CAL, "radar_beamwidth_deg_h": 360.0 / radials})


def timed(configs: dict, rounds: int) -> dict:
    """Median wall and processor seconds of the chain for each prepared sweep of `configs`,
    the configurations run in turn in every round so that the machine's drift falls on all."""
    prepared = {}
    for name, (ds, settings) in configs.items():
        (prepared[name],), _ = prepare(recording_of(ds), **settings)
        process_sweep(prepared[name])  # first-use costs: imports, pages, allocator arenas
    wall = {name: [] for name in configs}
    cpu = {name: [] for name in configs}
    for _ in range(rounds):
        for name, sweep in prepared.items():
            w, c = time.perf_counter(), time.process_time()
            process_sweep(sweep)
            wall[name].append(time.perf_counter() - w)
            cpu[name].append(time.process_time() - c)
    return {name: (float(np.median(wall[name])), float(np.median(cpu[name])))
            for name in configs}


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--radials", type=int, default=24)
    p.add_argument("--gates", type=int, default=64)
    p.add_argument("--rounds", type=int, default=5)
    args = p.parse_args()
    lengths = (512, 1024, 2048, 4096)
    configs = {}
    for pulses in lengths:
        ds = recording(args.radials, pulses, args.gates)
        configs[("default", pulses)] = (ds, {"pulses_per_radial": pulses})
        configs[("exhaustive", pulses)] = (ds, {"pulses_per_radial": pulses, "bootstraps": 0})
    for pulses in (2330, 2304):
        configs[("prime", pulses)] = (recording(args.radials, pulses, args.gates),
                                      {"pulses_per_radial": pulses})
    times = timed(configs, args.rounds)
    per = {k: (w / (args.radials * k[1]) * 1e6, c / (args.radials * k[1]) * 1e6)
           for k, (w, c) in times.items()}
    print(f"{args.radials} radials x {args.gates} gates; exhaustive up to {LONG_DWELL_PULSES} "
          f"pulses per radial by default; microseconds per pulse, wall / processor (medians "
          f"of {args.rounds} interleaved rounds), and the ratio to 512 pulses")
    print(f"{'pulses':>7} {'default':>14} {'ratio':>11} {'exhaustive':>14} {'ratio':>11}")
    for pulses in lengths:
        cells = []
        for mode in ("default", "exhaustive"):
            (w, c), (w0, c0) = per[(mode, pulses)], per[(mode, 512)]
            cells += [f"{w:6.2f} / {c:6.2f}", f"{w / w0:4.2f} / {c / c0:4.2f}"]
        print(f"{pulses:>7} {cells[0]:>14} {cells[1]:>11} {cells[2]:>14} {cells[3]:>11}")
    print("an FFT length with a large prime factor, and the nearest without (default settings):")
    for pulses in (2330, 2304):
        w, c = per[("prime", pulses)]
        print(f"{pulses:>7} {w:6.2f} / {c:6.2f}")


if __name__ == "__main__":
    main()
