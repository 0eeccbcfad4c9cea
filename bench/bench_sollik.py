"""Swath subsetting over a whole scan of per-radial calls, against NumPy fancy indexing.

Each candidate runs one call per radial of a 23,040-pulse scan (360 radials of 64 pulses)
over 500 gates. The floor copies the same number of bytes per radial with numpy.copyto
between contiguous arrays of the result's size; a second floor copies the same bytes out
of a scan-sized array, so that, as in the gathers, the source lies beyond the private
caches. Native and NumPy results are compared before anything is timed.

    bash scripts/setup.sh && .venv/bin/python bench/bench_sollik.py

(or, on a developer build, PYTHONPATH=build/default/python python bench/bench_sollik.py)
"""

from __future__ import annotations

import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from timing import Comparison, check_close, report  # noqa: E402

from qelv import _sollik  # noqa: E402

GATES, RADIALS, PULSES_PER_RADIAL = 500, 360, 64
PULSES = RADIALS * PULSES_PER_RADIAL  # 23,040


def scan(rng: np.random.Generator) -> tuple[np.ndarray, np.ndarray]:
    iq = rng.standard_normal((GATES, PULSES)) + 1j * rng.standard_normal((GATES, PULSES))
    firsts = np.arange(RADIALS) * PULSES_PER_RADIAL
    bounds = np.stack([firsts, firsts + PULSES_PER_RADIAL - 1], axis=1).astype(np.int64)
    return iq.astype(np.complex64), bounds


def radial_window(bounds: np.ndarray, r: int) -> tuple[int, int]:
    """The radial's own window: its count around its centre, as the swath rule gives it."""
    first, last = (int(v) for v in bounds[r])
    count = last - first + 1
    start = first + count // 2 - count // 2
    return start, start + count - 1


def azimuth_columns(bounds: np.ndarray, iaz: int, K: int) -> np.ndarray:
    """(K, npulses) pulse indices of the K radials around iaz (KOffset 0, increasing)."""
    radials = np.clip(iaz - K // 2 + np.arange(K), 0, RADIALS - 1)
    windows = [radial_window(bounds, int(r)) for r in radials]
    m = min(end - start + 1 for start, end in windows)
    return np.array([np.arange(start, start + m) for start, _ in windows])


def floor_of(shape: tuple[int, int]):
    """The goal's floor: one contiguous copy of the result's size per radial (cache-warm)."""
    source = np.ones(shape, np.complex64)
    destination = np.empty_like(source)

    def run():
        for _ in range(RADIALS):
            np.copyto(destination, source)

    return run


def streaming_floor_of(shape: tuple[int, int]):
    """The same bytes per radial copied out of a scan-sized array, so that, as in the gather,
    the source comes from beyond the private caches."""
    chunks = GATES * PULSES // (shape[0] * shape[1])
    source = np.ones((chunks, *shape), np.complex64)
    destination = np.empty(shape, np.complex64)

    def run():
        for r in range(RADIALS):
            np.copyto(destination, source[r % chunks])

    return run


def main() -> None:
    rng = np.random.default_rng(5)
    iq, bounds = scan(rng)
    iranges = np.array([0, GATES - 1], np.int64)
    gates = np.arange(GATES)
    print(
        f"scan: {GATES} gates x {PULSES} pulses complex64, {RADIALS} radials; one call per radial"
    )

    # Azimuth averaging, K = 3.
    K = 3
    columns = [azimuth_columns(bounds, r, K) for r in range(RADIALS)]
    for r in (0, 1, 180, RADIALS - 1):
        native = _sollik.subsetIQnative(iq, r, RADIALS, True, bounds, iranges, K=K)[0]
        reference = iq[0:GATES, columns[r]].reshape(GATES * K, -1)
        check_close(native, reference, rtol=0)

    def native_azimuth():
        for r in range(RADIALS):
            _sollik.subsetIQnative(iq, r, RADIALS, True, bounds, iranges, K=K)

    def numpy_azimuth():
        for r in range(RADIALS):
            iq[0:GATES, columns[r]].reshape(GATES * K, -1)

    az = report(
        Comparison(
            "subsetIQnative, azimuth averaging K=3 (result 1500 x 64), whole scan",
            {
                "native subsetIQnative": native_azimuth,
                "NumPy fancy indexing": numpy_azimuth,
                "floor: numpy.copyto of the result's size": floor_of(
                    (GATES * K, PULSES_PER_RADIAL)
                ),
                "copyto of that size from a scan-sized array": streaming_floor_of(
                    (GATES * K, PULSES_PER_RADIAL)
                ),
            },
            rounds=15,
        )
    )

    # Range averaging, K = 4.
    K = 4
    rows = np.clip(gates[:, None] - K // 2 + np.arange(K), 0, GATES - 1).ravel()
    windows = [radial_window(bounds, r) for r in range(RADIALS)]
    for r in (0, 1, 180, RADIALS - 1):
        native = _sollik.subsetIQnative(iq, r, RADIALS, True, bounds, iranges, K=K, avgStrat=0)[0]
        start, end = windows[r]
        check_close(native, iq[rows, start : end + 1], rtol=0)
        check_close(native, iq[np.ix_(rows, np.arange(start, end + 1))], rtol=0)

    def native_range():
        for r in range(RADIALS):
            _sollik.subsetIQnative(iq, r, RADIALS, True, bounds, iranges, K=K, avgStrat=0)

    def numpy_range():
        for start, end in windows:
            iq[rows, start : end + 1]

    def numpy_range_ix():
        for start, end in windows:
            iq[np.ix_(rows, np.arange(start, end + 1))]

    rg = report(
        Comparison(
            "subsetIQnative, range averaging K=4 (result 2000 x 64), whole scan",
            {
                "native subsetIQnative": native_range,
                "NumPy fancy indexing": numpy_range,
                "NumPy fancy indexing, index arrays on both axes": numpy_range_ix,
                "floor: numpy.copyto of the result's size": floor_of(
                    (GATES * K, PULSES_PER_RADIAL)
                ),
                "copyto of that size from a scan-sized array": streaming_floor_of(
                    (GATES * K, PULSES_PER_RADIAL)
                ),
            },
            rounds=15,
        )
    )

    # _rangeSubsetIQ into a preallocated result, K = 4.
    result = np.empty((GATES * K, PULSES_PER_RADIAL), np.complex64)
    taken = np.empty_like(result)
    for r in (0, 180):
        start, end = windows[r]
        _sollik._rangeSubsetIQ(iq, result, K, 0, GATES, 0, start, end)
        check_close(result, iq[rows, start : end + 1], rtol=0)
        np.take(iq[:, start : end + 1], rows, axis=0, out=taken)
        check_close(taken, result, rtol=0)

    def native_preallocated():
        for start, end in windows:
            _sollik._rangeSubsetIQ(iq, result, K, 0, GATES, 0, start, end)

    def numpy_take_into():
        for start, end in windows:
            np.take(iq[:, start : end + 1], rows, axis=0, out=taken)

    pre = report(
        Comparison(
            "_rangeSubsetIQ into a preallocated result, K=4 (2000 x 64), whole scan",
            {
                "native _rangeSubsetIQ": native_preallocated,
                "NumPy fancy indexing": numpy_range,
                "NumPy take(..., out=) into a preallocated result": numpy_take_into,
                "floor: numpy.copyto of the result's size": floor_of(
                    (GATES * K, PULSES_PER_RADIAL)
                ),
                "copyto of that size from a scan-sized array": streaming_floor_of(
                    (GATES * K, PULSES_PER_RADIAL)
                ),
            },
            rounds=15,
        )
    )

    print("\ngoals: >= 2.5x faster than NumPy, <= 1.5x the copy floor")
    for title, medians, native, numpy in [
        ("azimuth K=3", az, "native subsetIQnative", "NumPy fancy indexing"),
        ("range K=4", rg, "native subsetIQnative", "NumPy fancy indexing"),
        ("_rangeSubsetIQ", pre, "native _rangeSubsetIQ", "NumPy fancy indexing"),
    ]:
        floor = medians["floor: numpy.copyto of the result's size"]
        print(
            f"  {title:<16} {medians[numpy] / medians[native]:5.2f}x faster than NumPy, "
            f"{medians[native] / floor:5.2f}x the copy floor"
        )


if __name__ == "__main__":
    main()
