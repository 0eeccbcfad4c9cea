"""Lagged correlation (_kimbrel) and standard moments (_standard) against NumPy.

    python bench/bench_correlation.py
"""

from __future__ import annotations

import numpy as np
from timing import Comparison, check_close, report

from qelv import _kimbrel, _standard


def random_iq(rng, shape):
    return (rng.standard_normal(shape) + 1j * rng.standard_normal(shape)).astype(np.complex64)


def numpy_lag_correlation(x1, x2, lag):
    pulses = x1.shape[1]
    a = x1[:, lag:].astype(np.complex128)
    b = x2[:, : pulses - lag].astype(np.complex128)
    return np.einsum("ij,ij->i", a, np.conj(b)) / pulses


def bench_compute_ray(gates, pulses, rng):
    x1, x2 = random_iq(rng, (gates, pulses)), random_iq(rng, (gates, pulses))
    check_close(_kimbrel.computeRay_M(x1, x2, 1), numpy_lag_correlation(x1, x2, 1), rtol=1e-12)
    copies = np.empty_like(x1), np.empty_like(x2)
    no_gates = np.empty((0, pulses), np.complex64)

    def read_both_once():
        np.copyto(copies[0], x1)
        np.copyto(copies[1], x2)

    medians = report(
        Comparison(
            f"computeRay_M, {gates} gates x {pulses} pulses, lag 1",
            {
                "native computeRay_M": lambda: _kimbrel.computeRay_M(x1, x2, 1),
                "NumPy (complex128 einsum)": lambda: numpy_lag_correlation(x1, x2, 1),
                "floor: NumPy copy of both inputs": read_both_once,
                "native call with no gates (pool start+join)": lambda: _kimbrel.computeRay_M(
                    no_gates, no_gates, 1
                ),
            },
            rounds=50 if pulses < 512 else 20,
        )
    )
    pool = medians["native call with no gates (pool start+join)"]
    total = medians["native computeRay_M"]
    print(f"  split: pool start+join {pool * 1e3:.3f} ms, gate loop and call {(total - pool) * 1e3:.3f} ms")


def numpy_process_rays(iqh, iqv, radials, pulses_per_radial):
    gates = iqh.shape[0]
    h = iqh[:, : radials * pulses_per_radial].reshape(gates, radials, pulses_per_radial)
    v = iqv[:, : radials * pulses_per_radial].reshape(gates, radials, pulses_per_radial)
    h = h.astype(np.complex128)
    v = v.astype(np.complex128)
    n = pulses_per_radial
    rh0 = np.einsum("grn,grn->rg", h, np.conj(h)) / n
    rh1 = np.einsum("grn,grn->rg", h[:, :, 1:], np.conj(h[:, :, :-1])) / n
    rv = np.einsum("grn,grn->rg", v, np.conj(v)) / n
    rx = np.einsum("grn,grn->rg", h, np.conj(v)) / n
    return np.stack([rh0, rh1]), rv, rx


def bench_process_rays(rng, gates=500, radials=360, pulses_per_radial=64):
    pulses = radials * pulses_per_radial
    iqh, iqv = random_iq(rng, (gates, pulses)), random_iq(rng, (gates, pulses))
    starts = np.arange(radials, dtype=np.int64) * pulses_per_radial
    bounds = np.stack([starts, starts + pulses_per_radial], axis=1)
    for native, reference in zip(
        _standard._processRays(iqh, iqv, bounds),
        numpy_process_rays(iqh, iqv, radials, pulses_per_radial),
    ):
        check_close(native, reference, rtol=1e-10)
    report(
        Comparison(
            f"_processRays, {gates} gates x {pulses} pulses ({radials} radials of {pulses_per_radial}), lags [0, 1]",
            {
                "native _processRays": lambda: _standard._processRays(iqh, iqv, bounds),
                "NumPy (complex128 einsum per radial block)": lambda: numpy_process_rays(
                    iqh, iqv, radials, pulses_per_radial
                ),
            },
            rounds=7,
        )
    )


def main():
    rng = np.random.default_rng(0)
    bench_compute_ray(1000, 64, rng)
    bench_compute_ray(1000, 1024, rng)
    bench_process_rays(rng)


if __name__ == "__main__":
    main()
