"""Lagged correlation (_kimbrel) and standard moments (_standard) against NumPy.

    python bench/bench_correlation.py
"""

from __future__ import annotations

import os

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
                "native call with no gates (call overhead)": lambda: _kimbrel.computeRay_M(
                    no_gates, no_gates, 1
                ),
            },
            rounds=50 if pulses < 512 else 20,
        )
    )
    overhead = medians["native call with no gates (call overhead)"]
    total = medians["native computeRay_M"]
    print(f"  split: call overhead {overhead * 1e3:.3f} ms, gate loop {(total - overhead) * 1e3:.3f} ms")


def numpy_process_rays(iqh, iqv, starts, pulses_per_radial):
    """Lags 0 and 1 of H, V power and H.V* for radials of equal length starting at `starts`:
    a reshape where the radials tile the pulses, else a gather of every radial's pulses."""
    starts = np.asarray(starts)
    n = pulses_per_radial
    gates = iqh.shape[0]
    if np.array_equal(starts, np.arange(len(starts)) * n):
        h = iqh[:, : len(starts) * n].reshape(gates, len(starts), n)
        v = iqv[:, : len(starts) * n].reshape(gates, len(starts), n)
    else:
        window = starts[:, None] + np.arange(n)
        h, v = iqh[:, window], iqv[:, window]
    h = h.astype(np.complex128)
    v = v.astype(np.complex128)
    rh0 = np.einsum("grn,grn->rg", h, np.conj(h)) / n
    rh1 = np.einsum("grn,grn->rg", h[:, :, 1:], np.conj(h[:, :, :-1])) / n
    rv = np.einsum("grn,grn->rg", v, np.conj(v)) / n
    rx = np.einsum("grn,grn->rg", h, np.conj(v)) / n
    return np.stack([rh0, rh1]), rv, rx


def scan_starts(radials, pulses, pulses_per_radial):
    """First pulses of radials of equal length spread evenly over the scan: they tile it
    when exactly enough fit, and overlap when there are more."""
    if radials * pulses_per_radial == pulses:
        return np.arange(radials, dtype=np.int64) * pulses_per_radial
    return np.rint(np.linspace(0, pulses - pulses_per_radial, radials)).astype(np.int64)


def bench_process_rays(rng, gates=500, pulses=23040, radials=721, pulses_per_radial=64):
    iqh, iqv = random_iq(rng, (gates, pulses)), random_iq(rng, (gates, pulses))
    starts = scan_starts(radials, pulses, pulses_per_radial)
    bounds = np.stack([starts, starts + pulses_per_radial], axis=1)
    for native, reference in zip(
        _standard._processRays(iqh, iqv, bounds),
        numpy_process_rays(iqh, iqv, starts, pulses_per_radial),
    ):
        check_close(native, reference, rtol=1e-10)
    report(
        Comparison(
            f"_processRays, {gates} gates x {pulses} pulses ({radials} radials of {pulses_per_radial}), lags [0, 1]",
            {
                "native _processRays": lambda: _standard._processRays(iqh, iqv, bounds),
                "NumPy (complex128 einsum over the radials' pulses)": lambda: numpy_process_rays(
                    iqh, iqv, starts, pulses_per_radial
                ),
            },
            rounds=7,
        )
    )


RADIAL_CALLS, RADIAL_GATES, RADIAL_PULSES = 360, 500, 64


def bench_per_radial(rng):
    """One call per radial, as a sweep processor makes them: 360 radials of 500 x 64."""
    shape = (RADIAL_GATES, RADIAL_PULSES)
    hs = [random_iq(rng, shape) for _ in range(RADIAL_CALLS)]
    vs = [random_iq(rng, shape) for _ in range(RADIAL_CALLS)]
    bounds = np.array([[0, RADIAL_PULSES]], dtype=np.int64)
    check_close(_kimbrel.computeRay_M(hs[0], hs[0], 1), numpy_lag_correlation(hs[0], hs[0], 1), rtol=1e-12)
    for native, reference in zip(
        _standard._processRays(hs[0], vs[0], bounds), numpy_process_rays(hs[0], vs[0], [0], RADIAL_PULSES)
    ):
        check_close(native, reference, rtol=1e-10)

    def native_acf():
        for h in hs:
            _kimbrel.computeRay_M(h, h, 1)

    def numpy_acf():
        for h in hs:
            numpy_lag_correlation(h, h, 1)

    def native_standard():
        for h, v in zip(hs, vs):
            _standard._processRays(h, v, bounds)

    def numpy_standard():
        for h, v in zip(hs, vs):
            numpy_process_rays(h, v, [0], RADIAL_PULSES)

    title = f"{RADIAL_CALLS} calls, one per radial of {RADIAL_GATES} gates x {RADIAL_PULSES} pulses"
    report(
        Comparison(
            f"computeRay_M lag 1, {title}",
            {"native computeRay_M": native_acf, "NumPy (complex128 einsum)": numpy_acf},
            rounds=15,
        )
    )
    report(
        Comparison(
            f"_processRays lags [0, 1], {title}",
            {"native _processRays": native_standard, "NumPy (complex128 einsum)": numpy_standard},
            rounds=15,
        )
    )


LONG_RAY_GATES, LONG_RAY_PULSES = 4096, 100
# Target for the sums of one long ray on one thread, per gate, pulse and channel, for the
# gate-major array and for the pulse-major view alike.
LONG_RAY_GOAL_NS = 0.78


def bench_long_ray(rng):
    """Lags 0 and 1 of H, V power and H.V* of one ray of 4096 gates x 100 pulses, one call,
    on one thread: a (gates, pulses) array, the transposed view of a (pulses, gates)
    recording read in place, and that recording made (gates, pulses) first."""
    gates, pulses = LONG_RAY_GATES, LONG_RAY_PULSES
    h, v = random_iq(rng, (gates, pulses)), random_iq(rng, (gates, pulses))
    h_pulse_major, v_pulse_major = np.ascontiguousarray(h.T), np.ascontiguousarray(v.T)
    bounds = np.array([[0, pulses]], dtype=np.int64)
    lags = np.array([0, 1], dtype=np.int32)
    gate_major = _standard._processRays(h, v, bounds, lags)
    for native, reference in zip(gate_major, numpy_process_rays(h, v, [0], pulses)):
        check_close(native, reference, rtol=1e-10)
    for native, same in zip(_standard._processRays(h_pulse_major.T, v_pulse_major.T, bounds, lags),
                            gate_major):
        assert native.tobytes() == same.tobytes(), "the layout changed the result"

    def transposed_first():
        _standard._processRays(
            np.ascontiguousarray(h_pulse_major.T), np.ascontiguousarray(v_pulse_major.T), bounds, lags
        )

    candidates = {
        "native (gates, pulses)": lambda: _standard._processRays(h, v, bounds, lags),
        "native, pulse-major view .T (no copy)": lambda: _standard._processRays(
            h_pulse_major.T, v_pulse_major.T, bounds, lags
        ),
        "native, pulse-major made (gates, pulses)": transposed_first,
        "NumPy (complex128 einsum)": lambda: numpy_process_rays(h, v, [0], pulses),
    }
    # Once per round, after the other candidates (the ray out of the nearer caches), and
    # back to back, as a loop over one ray runs.
    for timing, rounds, repeat in (("interleaved", 200, 1), ("back to back", 20, 25)):
        print(f"\nload before the long-ray rows, {timing}: {os.getloadavg()}")
        comparison = Comparison(
            f"_processRays lags [0, 1], one ray of {gates} gates x {pulses} pulses, one thread,"
            f" {timing}",
            candidates,
            rounds=rounds,
            repeat=repeat,
        )
        medians = report(comparison)
        print(f"load after: {os.getloadavg()}")
        terms = gates * pulses * 2
        for name, seconds in medians.items():
            ns = seconds / terms * 1e9
            cpu_ns = comparison.cpu[name] / terms * 1e9
            print(
                f"  {name:<44} {ns:6.3f} ns per gate.pulse.channel ({ns / LONG_RAY_GOAL_NS:.2f}x"
                f" the goal; processor {cpu_ns:.3f} ns)"
            )
    view = medians["native, pulse-major view .T (no copy)"]
    print(
        f"  pulse-major view: {medians['native, pulse-major made (gates, pulses)'] / view:.2f}x faster than"
        f" transposing first, {medians['NumPy (complex128 einsum)'] / view:.1f}x faster than NumPy,"
        f" {view / medians['native (gates, pulses)']:.2f}x the gate-major time"
    )


def bench_thread_counts(rng, gates=500, pulses=23040, radials=721, pulses_per_radial=64):
    """Whole-scan calls with QELV_NUM_THREADS=2 against =1 (read by every call)."""
    iqh, iqv = random_iq(rng, (gates, pulses)), random_iq(rng, (gates, pulses))
    starts = scan_starts(radials, pulses, pulses_per_radial)
    bounds = np.stack([starts, starts + pulses_per_radial], axis=1)
    x1, x2 = random_iq(rng, (1000, 1024)), random_iq(rng, (1000, 1024))

    def with_threads(count, call):
        def run():
            os.environ["QELV_NUM_THREADS"] = str(count)
            try:
                call()
            finally:
                del os.environ["QELV_NUM_THREADS"]

        return run

    scan = lambda: _standard._processRays(iqh, iqv, bounds)  # noqa: E731
    acf = lambda: _kimbrel.computeRay_M(x1, x2, 1)  # noqa: E731
    for title, call, rounds in (
        (f"_processRays whole scan {gates} x {pulses} ({radials} radials of {pulses_per_radial})", scan, 9),
        ("computeRay_M 1000 x 1024, lag 1", acf, 25),
    ):
        report(
            Comparison(
                f"{title}: QELV_NUM_THREADS=2 against =1",
                {"2 threads": with_threads(2, call), "1 thread": with_threads(1, call)},
                rounds=rounds,
            )
        )


def main():
    print(f"load: {os.getloadavg()}")
    rng = np.random.default_rng(0)
    bench_per_radial(rng)
    os.environ["QELV_NUM_THREADS"] = "1"
    print("\nWhole-scan rows below run with QELV_NUM_THREADS=1")
    bench_long_ray(rng)
    bench_compute_ray(1000, 64, rng)
    bench_compute_ray(1000, 1024, rng)
    bench_process_rays(rng, radials=360)
    bench_process_rays(rng, radials=721)
    del os.environ["QELV_NUM_THREADS"]
    bench_thread_counts(rng)


if __name__ == "__main__":
    main()
