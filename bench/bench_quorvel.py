"""Benchmark of _quorvel.processRay_S on one ray of 1000 gates x 64 pulses, Hann window.

Beside it: a vectorized NumPy computation of the same exhaustive result, and the floor, the
batched single-precision FFTs of every gate's replica matrices (complex64, scipy.fft), which
the estimator cannot avoid. _computeMultipleSpectra alone shows what the ray-level
polarimetry and the dB conversion add. Then the size a sweep calls it at, one radial of 500
gates (360 calls a sweep), the whole ray with QELV_NUM_THREADS=2 against 1, and one block of
the processing chain, 12,000 gates, on one thread. On the radial and the chain block,
processRay_S_HZR (the same results less the V spectrum in dB, what the chain calls) is timed
beside processRay_S.

Where the processor has AVX-512 the estimator takes sixteen gates a vector, else eight. Set
QELV_BASELINE_QUORVEL to the path of another build's _quorvel module (a copy of an earlier
build, say) to time it side by side with this one on the ray and the chain block.
"""

from __future__ import annotations

import importlib.util
import os
import sys

import numpy as np
import scipy.fft

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import Comparison, check_close, report  # noqa: E402

from qelv import _quorvel  # noqa: E402

GATES, PULSES, BOOTSTRAPS = 1000, 64, 100
RADIAL_GATES, RADIALS = 500, 360
CHAIN_BLOCK_GATES = 12000


def baseline_module():
    """The module named by QELV_BASELINE_QUORVEL, or None."""
    path = os.environ.get("QELV_BASELINE_QUORVEL")
    if not path:
        return None
    spec = importlib.util.spec_from_file_location("_quorvel", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def vector_gates():
    """Gates a vector of the estimator holds on this processor."""
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            flags = next((line for line in cpuinfo if line.startswith("flags")), "").split()
    except OSError:
        return 8
    wide = {"avx512f", "avx512dq", "avx512vl", "avx512bw"}
    return 16 if wide <= set(flags) else 8


def with_threads(count, call):
    """call() with QELV_NUM_THREADS=count (read by the native pools at each call)."""

    def run():
        previous = os.environ.get("QELV_NUM_THREADS")
        os.environ["QELV_NUM_THREADS"] = str(count)
        try:
            return call()
        finally:
            if previous is None:
                del os.environ["QELV_NUM_THREADS"]
            else:
                os.environ["QELV_NUM_THREADS"] = previous

    return run


def weather_ray(seed=0, gates=GATES):
    rng = np.random.default_rng(seed)
    n = np.arange(PULSES)
    velocity = rng.uniform(-0.4, 0.4, (gates, 1))
    power = 10.0 ** rng.uniform(-1, 3, (gates, 1))
    jitter = np.cumsum(rng.normal(0, 0.15, (gates, PULSES)), axis=1)
    signal = np.sqrt(power) * np.exp(1j * (2 * np.pi * velocity * n + jitter))
    shape = (gates, PULSES)

    def noise():
        return rng.standard_normal(shape) + 1j * rng.standard_normal(shape)

    return (signal + noise()).astype(np.complex64), (0.8 * signal + noise()).astype(np.complex64)


def shift_fraction(window):
    return 0.5 - 0.5 * np.sqrt(np.sum(window**2) / len(window))


def replicas(iqh, iqv, window, offsets=None):
    """The tapered, energy-matched replica windows of every gate, (gates, T, M) complex64."""
    M = iqh.shape[1]
    shift = int(np.rint(M * shift_fraction(window)))
    h, v = iqh.astype(np.complex128), iqv.astype(np.complex128)
    ends = np.stack([iqh[:, -1], iqh[:, 0], iqv[:, -1], iqv[:, 0]])
    tiny = np.any(np.abs(ends) < 1e-30, axis=0)
    with np.errstate(all="ignore"):
        alpha = np.where(tiny, 1.0, 0.5 * (h[:, 0] / h[:, -1] + v[:, 0] / v[:, -1]))[:, None]
        beta = np.where(tiny, 1.0, 0.5 * (h[:, -1] / h[:, 0] + v[:, -1] / v[:, 0]))[:, None]
    start = 0 if shift == 0 else M - shift

    def channel(x):
        ext = np.concatenate([x[:, start : M - 1] * alpha, x, x[:, 1:shift] * beta], axis=1)
        windows = np.lib.stride_tricks.sliding_window_view(ext, M, axis=1)
        if offsets is not None:
            windows = windows[:, offsets]
        target = np.sum(x.real**2 + x.imag**2, axis=1)
        energy = np.sum(windows.real**2 + windows.imag**2, axis=2)
        a = np.sqrt(target[:, None] / np.maximum(energy, 1e-30))
        return (windows.astype(np.complex64) * (a[:, :, None] * window)).astype(np.complex64)

    return channel(h), channel(v)


def numpy_ray(iqh, iqv, window):
    """processRay_S(iqh, iqv, window, 0) with K = 1 and NFT = M, vectorized."""
    M = iqh.shape[1]
    rh, rv = replicas(iqh, iqv, window)
    XH = scipy.fft.fft(rh, axis=2).astype(np.complex128)
    XV = scipy.fft.fft(rv, axis=2).astype(np.complex128)
    D = np.mean(window**2) * M * rh.shape[1]
    sH = np.fft.fftshift(np.sum(XH.real**2 + XH.imag**2, axis=1) / D, axes=1)
    sV = np.fft.fftshift(np.sum(XV.real**2 + XV.imag**2, axis=1) / D, axes=1)
    sX = np.fft.fftshift(np.sum(XH * np.conj(XV), axis=1) / D, axes=1)
    with np.errstate(all="ignore"):
        valid = ~(sV < 1e-30)
        Z = np.where(valid, sH / sV, np.nan)
        q = np.sqrt(sH * sV)
        rho = np.where(valid & ~(q < 1e-30), np.abs(sX) / q, np.nan)
        x = 0.5 + 0.5 * np.sqrt(np.mean(window**2))
        J = -1.0 / (x**-3.3 - 2 * x**1.1)
        m2 = np.where(np.isnan(rho), np.nan, np.maximum(rho**2, 1e-30))
        u = 1 - m2
        Zc = Z * (1 + J * u)
        rhoc = rho * (1 + J * (u**2 / (4 * m2)))
        Zc[Zc < 0] = np.nan
        rhoc[rhoc < 0] = 0.0
        return 10 * np.log10(sH), 10 * np.log10(sV), 10 * np.log10(Zc), rhoc


def main():
    iqh, iqv = weather_ray()
    window = np.hanning(PULSES)
    r = shift_fraction(window)
    T = 2 * int(np.rint(PULSES * r)) - 1

    native = _quorvel.processRay_S(iqh, iqv, window, 0)
    for got, want in zip(_quorvel.processRay_S_HZR(iqh, iqv, window, 0), native[::2] + native[3:]):
        assert got.tobytes() == want.tobytes()
    radial_h, radial_v = weather_ray(seed=2, gates=RADIAL_GATES)
    for got, want in zip(
        _quorvel.processRay_S(radial_h, radial_v, window, 0), numpy_ray(radial_h, radial_v, window)
    ):
        check_close(got, want, rtol=0, atol=2e-2)
    for got, want in zip(native, numpy_ray(iqh, iqv, window)):
        check_close(got, want, rtol=0, atol=2e-2)
    boot = _quorvel.processRay_S(iqh, iqv, window, BOOTSTRAPS)
    # Bootstrap draws are random: only their powers can be checked, and only for sanity.
    assert np.all(np.isfinite(boot[0])) and np.all(np.isfinite(boot[1]))
    check_close(boot[0], native[0], rtol=0, atol=3.0)

    rh, rv = (a.reshape(-1, PULSES) for a in replicas(iqh, iqv, window))
    rng = np.random.default_rng(1)
    offsets = rng.integers(0, T, BOOTSTRAPS)
    bh, bv = (a.reshape(-1, PULSES) for a in replicas(iqh, iqv, window, offsets))
    print(f"one ray: {GATES} gates x {PULSES} pulses, Hann window, r = {r:.4f}, "
          f"{T} exhaustive replicas per gate; {vector_gates()} gates a vector")
    baseline = baseline_module()

    report(
        Comparison(
            f"exhaustive ({T} replicas per gate)",
            {
                "processRay_S": lambda: _quorvel.processRay_S(iqh, iqv, window, 0),
                "_computeMultipleSpectra": lambda: _quorvel._computeMultipleSpectra(
                    iqh, iqv, window, GATES, PULSES, PULSES, 0, r
                ),
                "floor: scipy.fft.fft of the replicas": lambda: (
                    scipy.fft.fft(rh, axis=1),
                    scipy.fft.fft(rv, axis=1),
                ),
                "NumPy, vectorized": lambda: numpy_ray(iqh, iqv, window),
            },
            rounds=30,
        )
    )
    # A sweep calls the estimator radial after radial: the native side is timed over a run of
    # consecutive calls, NumPy (a hundred times slower) one call at a time.
    in_a_row = 12
    radial = Comparison(
        f"one radial, {RADIAL_GATES} gates x {PULSES} pulses (a sweep makes {RADIALS} calls)",
        {
            "processRay_S": lambda: [
                _quorvel.processRay_S(radial_h, radial_v, window, 0) for _ in range(in_a_row)
            ],
            "processRay_S_HZR": lambda: [
                _quorvel.processRay_S_HZR(radial_h, radial_v, window, 0) for _ in range(in_a_row)
            ],
            "NumPy, vectorized": lambda: numpy_ray(radial_h, radial_v, window),
        },
        rounds=15,
    ).run()
    per_call = {name: radial[name] / in_a_row for name in ("processRay_S", "processRay_S_HZR")}
    per_call["NumPy, vectorized"] = radial["NumPy, vectorized"]
    print(f"\none radial, {RADIAL_GATES} gates x {PULSES} pulses, {RADIALS} calls")
    for name, seconds in per_call.items():
        ratio = seconds / per_call["processRay_S"]
        print(f"  {name:<44} {seconds * RADIALS:10.3f} s    {ratio:7.2f}x of processRay_S")
    report(
        Comparison(
            f"whole ray, {GATES} gates, by native thread count",
            {
                "QELV_NUM_THREADS=2": with_threads(
                    2, lambda: _quorvel.processRay_S(iqh, iqv, window, 0)
                ),
                "QELV_NUM_THREADS=1": with_threads(
                    1, lambda: _quorvel.processRay_S(iqh, iqv, window, 0)
                ),
            },
            rounds=30,
        )
    )
    block_h, block_v = weather_ray(seed=3, gates=CHAIN_BLOCK_GATES)
    one_thread = {
        "processRay_S": with_threads(
            1, lambda: _quorvel.processRay_S(block_h, block_v, window, 0)
        ),
        "processRay_S_HZR": with_threads(
            1, lambda: _quorvel.processRay_S_HZR(block_h, block_v, window, 0)
        ),
        "processRay_S, bootstrap": with_threads(
            1, lambda: _quorvel.processRay_S(block_h, block_v, window, BOOTSTRAPS)
        ),
    }
    if baseline is not None:
        # A baseline that predates the 1-ulp elementary functions differs in the last bits.
        np.testing.assert_allclose(
            baseline.processRay_S(block_h, block_v, window, 0)[0],
            _quorvel.processRay_S(block_h, block_v, window, 0)[0],
            rtol=1e-12, atol=1e-12,
        )
        one_thread["baseline build"] = with_threads(
            1, lambda: baseline.processRay_S(block_h, block_v, window, 0)
        )
        one_thread["baseline build, bootstrap"] = with_threads(
            1, lambda: baseline.processRay_S(block_h, block_v, window, BOOTSTRAPS)
        )
        report(
            Comparison(
                f"whole ray, {GATES} gates, one thread, against the baseline build",
                {
                    "processRay_S": with_threads(
                        1, lambda: _quorvel.processRay_S(iqh, iqv, window, 0)
                    ),
                    "baseline build": with_threads(
                        1, lambda: baseline.processRay_S(iqh, iqv, window, 0)
                    ),
                },
                rounds=40,
            )
        )
    report(
        Comparison(
            f"a block of the chain, {CHAIN_BLOCK_GATES} gates x {PULSES} pulses, one thread",
            one_thread,
            rounds=10,
        )
    )
    report(
        Comparison(
            f"bootstrap ({BOOTSTRAPS} replicas per gate)",
            {
                "processRay_S": lambda: _quorvel.processRay_S(iqh, iqv, window, BOOTSTRAPS),
                "_computeMultipleSpectra": lambda: _quorvel._computeMultipleSpectra(
                    iqh, iqv, window, GATES, PULSES, PULSES, BOOTSTRAPS, r
                ),
                "floor: scipy.fft.fft of the replicas": lambda: (
                    scipy.fft.fft(bh, axis=1),
                    scipy.fft.fft(bv, axis=1),
                ),
            },
            rounds=15,
        )
    )


if __name__ == "__main__":
    main()
