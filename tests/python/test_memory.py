"""Repeated calls neither leak memory nor references; absurd sizes fail as MemoryError.

Every function is called many times, with arguments that succeed and with arguments that
fail (the error paths must free what they allocated too). Heap growth is read from the C
allocator (mallinfo2), which sees the native allocations that Python's own counters miss.
"""

import ctypes
import os
import resource
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from qelv import _dremant, _kimbrel, _pavrend, _quorvel, _sollik, _standard, _zentor

REPEATS = 300
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


def heap_in_use():
    """Bytes the C allocator has handed out and not had back (None where unknown)."""
    try:
        mallinfo2 = ctypes.CDLL(None).mallinfo2
    except AttributeError:
        return None
    mallinfo2.restype = MallInfo2
    info = mallinfo2()
    return info.uordblks + info.hblkhd if info.arena else None


def calls():
    rng = np.random.default_rng(3)

    def iq(shape):
        return (rng.standard_normal(shape) + 1j * rng.standard_normal(shape)).astype(np.complex64)

    iqh, iqv = iq((64, 64)), iq((64, 64))
    v = iq(64)
    w = np.hanning(64)
    bounds = np.array([[0, 32], [32, 64]])
    psd = rng.normal(20, 10, (32, 64))
    rho = rng.uniform(0.5, 1, (32, 64))
    arr, mask = rng.standard_normal((40, 40)), rng.random((40, 40)) < 0.5
    val = rng.standard_normal(int(mask.sum()))
    angle = np.mod(np.arange(2000) * 0.4, 360).astype(np.float32)
    out = np.zeros((40, 30), np.complex64)
    lags = np.array([0, 1], np.int32)
    fps, lps = np.array([0, 30]), np.array([29, 59])
    iranges = np.array([2, 20])
    # (function, arguments that succeed, arguments that fail)
    return [
        (_kimbrel.computeRay_M, (iqh, iqv, 1), (iqh, iqv[:3])),
        (_standard._processRays, (iqh, iqv, bounds, lags), (iqh, iqv, bounds + 1, lags)),
        (_quorvel._computeSingleSpectrum, (v, v, w, 64, 64, 10.0, 0.5), (v, v, w, 64, 64, 2.5, 0.5)),
        (_quorvel._computeMultipleSpectra, (iqh[:4], iqv[:4], w, 4, 64, 64, 0.0, 0.25),
         (iqh[:4], iqv[:4], w, 4, 64, 64, -1.0, 0.25)),
        (_quorvel.processRay_S, (iqh[:4], iqv[:4], w, 8.0), (iqh[:4], iqv[:4], w, 2.5)),
        (_quorvel.processRay_S_HZR, (iqh[:4], iqv[:4], w, 8.0), (iqh[:4], iqv[:4], w, 2.5)),
        (_dremant.calcVariance, (psd, 9), (psd.astype(np.int64), 9)),
        (_dremant._membershipFnLine, (psd, 0.0, 30.0, 1), (psd, None, 30.0, 1)),
        (_dremant._membership, (rho, 0, 2), (rho, 2, 0)),
        (_dremant.calcAggregation, (psd, rho, psd, rho, psd), (psd, rho, psd, rho, psd[:3])),
        (_dremant.processRay_S, (psd, psd, rho), (psd, psd, rho[:4])),
        (_dremant.db_to_linear_2d, (psd,), (psd[0],)),
        (_dremant.processRay_M, (psd, psd, psd[:, 0].copy(), 8.0, False), (psd, psd, psd[:3, 0].copy(), 8.0, False)),
        (_dremant.processRay_velocity, (psd, psd[:, 0].copy(), 8.0, False), (psd, psd[:3, 0].copy(), 8.0, False)),
        (_sollik._rangeSubsetIQ, (iqh, out, 2, 0, 20, 3, 0, 29), (iqh, out, 2, 0, 21, 3, 0, 29)),
        (_sollik._azSubsetIQ, (iqh, out, 20, 3, fps, lps), (iqh, out, 20, 60, fps, lps)),
        (_sollik.subsetIQnative, (iqh, 0, 2, True, bounds, iranges, -1, 3, 0, 1),
         (iqh, 0, 2, True, bounds, iranges, -1, 0, 0, 1)),
        (_zentor.inDegreeRange, (5.0, 350.0, 10.0), (5.0, "350", 10.0)),
        (_zentor.findPulseBoundaries, (angle, 1.0, 0.0), (angle[:0], 1.0, 0.0)),
        (_zentor.trimSurveillance, (angle,), (np.array([0.0, np.nan], np.float32),)),
        (_pavrend.unwrap_i64, (None, 4), (1.5, 4)),
        (_pavrend.get_masked_float2d, (arr, mask), (arr, mask[:3])),
        (_pavrend.set_masked_float2d_scalar, (arr, mask, 2.0), (arr, mask[:3], 2.0)),
        (_pavrend.set_masked_float2d_array, (arr, mask, val), (arr, mask, val[:3])),
        (_pavrend.nanargmax, (arr[0],), (np.full(3, np.nan),)),
        (_pavrend.nanargmin, (arr[0],), (arr[0, :0],)),
    ]


def run(table, repeats):
    for fn, good, bad in table:
        for _ in range(repeats):
            fn(*good)
            with pytest.raises((TypeError, ValueError, IndexError, RuntimeError)):
                fn(*bad)


def test_repeated_calls_leak_neither_memory_nor_references():
    table = calls()
    arguments = [a for _, good, bad in table for a in good + bad if isinstance(a, np.ndarray)]
    run(table, 20)  # first-call caches (pybind11 types, NumPy descriptors, pools of threads)
    references = [sys.getrefcount(a) for a in arguments]
    heap = heap_in_use()
    run(table, REPEATS)
    grown = None if heap is None else heap_in_use() - heap
    assert 2 * REPEATS * len(table) >= 10_000
    assert [sys.getrefcount(a) for a in arguments] == references
    if grown is not None:
        # A leak of one small output per call would already be several megabytes.
        assert grown < 1 << 20, f"the heap grew by {grown} bytes over {2 * REPEATS * len(table)} calls"


ABSURD = {
    "bootstrap count 2^62": "_quorvel._computeSingleSpectrum(v, v, w, 8, 8, 2.0**62, 0.5)",
    "bootstrap count 2^63": "_quorvel.processRay_S(iq, iq, w, 2.0**63)",
    "FFT length 2^62": "_quorvel._computeSingleSpectrum(v, v, w, 8, 2**62, 2.0, 0.5)",
    "FFT length 2^40": "_quorvel.processRay_S(iq, iq, w, 2.0, 1, 2**40)",
    "FFT length 2^40 without V": "_quorvel.processRay_S_HZR(iq, iq, w, 2.0, 1, 2**40)",
    "gate neighbourhood 2^62": "_sollik.subsetIQnative(iq, 0, 1, True, bounds, iranges, -1, 2**62, 0, 1)",
    "range neighbourhood 2^62": "_sollik.subsetIQnative(iq, 0, 1, True, bounds, iranges, -1, 2**62, 0, 0)",
}


@pytest.mark.parametrize("name", ABSURD)
def test_absurd_sizes_raise_memory_error_without_using_memory(name):
    # A child with a cap on its address space: if the call tried to use the memory it
    # asks for, the cap would turn that into MemoryError only after touching much of it.
    script = textwrap.dedent(f"""
        import resource, numpy as np
        from qelv import _quorvel, _sollik
        v, w = np.ones(8, np.complex64), np.ones(8)
        iq, bounds, iranges = np.ones((4, 8), np.complex64), np.array([[0, 7]]), np.array([0, 3])
        if {not SANITIZED}:
            used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
            cap = used + (1 << 30)
            resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        try:
            {ABSURD[name]}
        except MemoryError:
            grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
            print("MemoryError", grown)
    """)
    child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                           timeout=300)
    assert child.returncode == 0, child.stderr[-3000:]
    words = child.stdout.split()
    assert words[:1] == ["MemoryError"], f"no MemoryError: {child.stdout!r}"
    assert int(words[1]) < 64 * 1024, f"the call touched {words[1]} KiB before failing"
