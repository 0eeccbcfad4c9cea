"""Pulse boundaries (_zentor) and masked gathers and scatters (_pavrend) against NumPy.

    python bench/bench_zentor_pavrend.py
"""

from __future__ import annotations

import numpy as np
from timing import Comparison, report

from qelv import _pavrend, _zentor


def numpy_forward_boundaries(angle, pixel, overlap):
    """The forward scan with whole-matrix NumPy: a (radials x pulses) sector test."""
    f32 = np.float32
    d = f32(f32(pixel) + f32(2) * f32(overlap)) * f32(0.5)
    k = np.rint(angle / d)
    snapped = np.fmod((k.astype(np.float64) * d + d * f32(0.5)).astype(f32), f32(360))
    snapped = np.where(snapped < 0, snapped + f32(360), snapped)
    starts = np.flatnonzero(np.concatenate([[True], snapped[1:] != snapped[:-1]]))
    centers = snapped[starts]
    lo = np.fmod(centers - d, f32(360))
    hi = np.fmod(centers + d, f32(360))
    lo = np.where(lo < 0, lo + f32(360), lo)[:, None]
    hi = np.where(hi < 0, hi + f32(360), hi)[:, None]
    a = angle[None, :]
    inside = np.where(lo < hi, (lo < a) & (a < hi), (a > lo) | (a < hi))
    first = np.argmax(inside, axis=1)
    entered = inside[np.arange(len(centers)), first]
    after = ~inside & (np.arange(len(angle))[None, :] > first[:, None])
    last = np.where(after.any(axis=1), np.argmax(after, axis=1), len(angle)) - 1
    bounds = np.where(entered[:, None], np.stack([first, last], axis=1), 0).astype(np.int64)
    return bounds, centers


def bench_pulse_boundaries(rng, pulses=23040, pixel=1.0, overlap=0.0):
    step = 360.0 / pulses
    angle = (np.arange(pulses) * step + rng.normal(0, step / 10, pulses)).astype(np.float32)
    angle %= np.float32(360)
    bounds, centers = _zentor.findPulseBoundaries(angle, pixel, overlap)
    expected_bounds, expected_centers = numpy_forward_boundaries(angle, pixel, overlap)
    np.testing.assert_array_equal(centers, expected_centers)
    np.testing.assert_array_equal(bounds, expected_bounds)
    report(
        Comparison(
            f"findPulseBoundaries, {pulses} pulses over 360 degrees, "
            f"{len(centers)} radials (pixel {pixel}, overlap {overlap})",
            {
                "native findPulseBoundaries": lambda: _zentor.findPulseBoundaries(
                    angle, pixel, overlap
                ),
                "NumPy (radials x pulses sector test)": lambda: numpy_forward_boundaries(
                    angle, pixel, overlap
                ),
                "native trimSurveillance": lambda: _zentor.trimSurveillance(angle),
            },
            rounds=15,
        )
    )


def bench_hostile_pulse_boundaries(rng, pulses=368640):
    """Scans that made the radial-by-radial search quadratic: antenna dropouts (NaN angles,
    each starting two radials), 2^20 pulses of an angle whose centre is NaN, and angles
    that no pruning by range can handle. Beside each, the floor of any search by angle:
    sorting the angles."""
    step = 360.0 / pulses
    clean = ((np.arange(pulses) * step + rng.normal(0, step / 10, pulses)) % 360).astype(
        np.float32
    )
    dropouts = clean.copy()
    dropouts[rng.random(pulses) < 0.05] = np.nan
    huge = np.full(1 << 20, 3e38, np.float32)
    far = (400.0 + (np.arange(pulses) % 720) * 0.5).astype(np.float32)
    hostile = np.where(np.arange(pulses) % 2 == 0, np.float32(180.0), far)
    for title, angle in [
        (f"{pulses} pulses over 360 degrees", clean),
        (f"{pulses} pulses, 5% NaN angles", dropouts),
        ("2^20 pulses of one huge angle (3e38)", huge),
        (f"{pulses} pulses, centred angles between far ones", hostile),
    ]:
        bounds, _ = _zentor.findPulseBoundaries(angle, 1.0, 0.0)
        report(
            Comparison(
                f"findPulseBoundaries, {title}, {len(bounds)} radials",
                {
                    "native findPulseBoundaries": lambda a=angle: _zentor.findPulseBoundaries(
                        a, 1.0, 0.0
                    ),
                    "floor: NumPy np.sort of the angles": lambda a=angle: np.sort(a),
                },
                rounds=7,
            )
        )


def bench_masked(rng, dtype, shape=(1000, 1000), density=0.5):
    arr = rng.standard_normal(shape).astype(dtype)
    mask = rng.random(shape) < density
    n = int(mask.sum())
    val = rng.standard_normal(n).astype(dtype)
    target = arr.copy()
    np.testing.assert_array_equal(_pavrend.get_masked_float2d(arr, mask), arr[mask])
    expected = arr.copy()
    expected[mask] = val
    _pavrend.set_masked_float2d_array(target, mask, val)
    np.testing.assert_array_equal(target, expected)
    expected[mask] = 2.5
    _pavrend.set_masked_float2d_scalar(target, mask, 2.5)
    np.testing.assert_array_equal(target, expected)

    def numpy_set_array():
        target[mask] = val

    def numpy_set_scalar():
        target[mask] = 2.5

    name = np.dtype(dtype).name
    title = f"{shape[0]}x{shape[1]} {name}, mask density {density}"
    report(
        Comparison(
            f"gather, {title}",
            {
                "native get_masked_float2d": lambda: _pavrend.get_masked_float2d(arr, mask),
                "NumPy arr[mask]": lambda: arr[mask],
                "floor: NumPy mask.sum()": lambda: mask.sum(),
            },
        )
    )
    report(
        Comparison(
            f"scatter of an array, {title}",
            {
                "native set_masked_float2d_array": lambda: _pavrend.set_masked_float2d_array(
                    target, mask, val
                ),
                "NumPy arr[mask] = val": numpy_set_array,
            },
        )
    )
    report(
        Comparison(
            f"scatter of a scalar, {title}",
            {
                "native set_masked_float2d_scalar": lambda: _pavrend.set_masked_float2d_scalar(
                    target, mask, 2.5
                ),
                "NumPy arr[mask] = 2.5": numpy_set_scalar,
            },
        )
    )


def bench_nanargmax(rng, dtype, size=1_000_000):
    v = rng.standard_normal(size).astype(dtype)
    v[rng.random(size) < 0.1] = np.nan
    assert _pavrend.nanargmax(v) == np.nanargmax(v)
    report(
        Comparison(
            f"nanargmax, {size} {np.dtype(dtype).name} with 10% NaN",
            {
                "native nanargmax": lambda: _pavrend.nanargmax(v),
                "NumPy np.nanargmax": lambda: np.nanargmax(v),
            },
        )
    )


def main():
    rng = np.random.default_rng(0)
    bench_pulse_boundaries(rng)
    bench_pulse_boundaries(rng, overlap=0.5)
    bench_hostile_pulse_boundaries(rng)
    for dtype in (np.float32, np.float64):
        bench_masked(rng, dtype)
    bench_masked(rng, np.float64, density=0.97)
    bench_nanargmax(rng, np.float32)


if __name__ == "__main__":
    main()
