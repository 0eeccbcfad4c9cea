"""Benchmark of _dremant against vectorized NumPy computations of the same results.

The two ray functions are also compared with the C library's scalar exp10, pow and log10 (and
their single-precision forms) called per element, timed alone over the same number of elements
through a small C helper compiled on the spot: the floor the ray functions had while they made
those calls. They now use vector functions held to 1 ulp (native/utils/elementary.hpp), so
their results agree with the helper's to within a few ulp, not to the bit.
"""

from __future__ import annotations

import ctypes
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qelv import _dremant
from timing import Comparison, check_close, report

ROWS, COLS = 1000, 64

FLOOR_SOURCE = r"""
#include <math.h>
void floor_s_f(const float* psd, const float* score, float strength, long n, float* out) {
  for (long i = 0; i < n; ++i) out[i] = 10.0f * log10f(powf(score[i], strength) * exp10f(psd[i] / 10.0f));
}
void floor_s_d(const double* psd, const double* score, double strength, long n, double* out) {
  for (long i = 0; i < n; ++i) out[i] = 10.0 * log10(pow(score[i], strength) * exp10(psd[i] / 10.0));
}
void floor_m_f(const float* a, const float* b, long n, double* fa, double* fb) {
  for (long i = 0; i < n; ++i) fa[i] = exp10((double)a[i] / 10.0);
  for (long i = 0; i < n; ++i) fb[i] = exp10((double)b[i] / 10.0);
}
void floor_m_d(const double* a, const double* b, long n, double* fa, double* fb) {
  for (long i = 0; i < n; ++i) fa[i] = exp10(a[i] / 10.0);
  for (long i = 0; i < n; ++i) fb[i] = exp10(b[i] / 10.0);
}
"""


def load_floor():
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        return None
    directory = tempfile.mkdtemp(prefix="bench_dremant_")
    source, library = os.path.join(directory, "floor.c"), os.path.join(directory, "floor.so")
    with open(source, "w") as f:
        f.write(FLOOR_SOURCE)
    subprocess.run(
        [
            compiler,
            "-O2",
            "-ffp-contract=off",
            "-fPIC",
            "-shared",
            "-D_GNU_SOURCE",
            source,
            "-o",
            library,
            "-lm",
        ],
        check=True,
    )
    return ctypes.CDLL(library)


def pointer(a):
    return a.ctypes.data_as(ctypes.c_void_p)


# ------------------------------------------------------------------ NumPy references


def windows(cols, pts):
    half = pts // 2
    j = np.arange(cols)
    return np.maximum(0, j - half), np.minimum(cols, j + pts - half)


def numpy_variance(field, pts):
    """Sliding NaN-aware population variance from cumulative sums (O(C) per row)."""
    x = field.astype(np.float64)
    valid = ~np.isnan(x)
    x = np.where(valid, x, 0.0)
    zero = np.zeros((x.shape[0], 1))
    count = np.concatenate([zero, np.cumsum(valid, axis=1)], axis=1)
    s1 = np.concatenate([zero, np.cumsum(x, axis=1)], axis=1)
    s2 = np.concatenate([zero, np.cumsum(x * x, axis=1)], axis=1)
    lo, hi = windows(field.shape[1], pts)
    n = count[:, hi] - count[:, lo]
    a, b = s1[:, hi] - s1[:, lo], s2[:, hi] - s2[:, lo]
    with np.errstate(invalid="ignore", divide="ignore"):
        var = np.maximum(b - a * a / n, 0.0) / n
    return var.astype(field.dtype)


def numpy_nanvar(field, pts):
    """The definition: nanvar over every padded window."""
    half = pts // 2
    padded = np.pad(field, ((0, 0), (half, pts - half - 1)), constant_values=np.nan)
    view = np.lib.stride_tricks.sliding_window_view(padded, pts, axis=1)
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        return np.nanvar(view, axis=2).astype(field.dtype)


TABLE = {
    (0, 0): (1, -1.5, 1.0, 2.0, 4.0),
    (0, 1): (2, 0.79, 0.98, 0, 0),
    (0, 2): (0, 0.6, 5.0, 0, 0),
    (0, 3): (0, 0.00025, 0.027, 0, 0),
    (1, 0): (1, -19.0, -7.4, 1.7, 10.6),
    (1, 1): (1, 0.0, 0.3, 0.94, 0.99),
    (1, 2): (2, 0.4, 7.1, 0, 0),
    (1, 3): (2, 0.0001, 0.027, 0, 0),
}


def numpy_membership(x, cls, field):
    shape, *p = TABLE[(cls, field)]
    p1, p2, p3, p4 = (x.dtype.type(v) for v in p)
    one, zero = x.dtype.type(1), x.dtype.type(0)
    up = (x - p1) / (p2 - p1)
    if shape == 0:
        y = np.where(x < p1, one, np.where(x < p2, one - up, zero))
    elif shape == 1:
        down = one - (x - p3) / (p4 - p3)
        y = np.where((x < p1) | (x >= p4), zero, np.where(x < p2, up, np.where(x < p3, one, down)))
    else:
        y = np.where(x < p1, zero, np.where(x < p2, up, one))
    return np.where(np.isnan(x), x, y)


def numpy_process_ray_s(psd, zdr, rhohv, pts, strength):
    zdrv, rhohvv = numpy_variance(zdr, pts), numpy_variance(rhohv, pts)
    fields = [zdr, rhohv, zdrv, rhohvv]
    t = psd.dtype.type
    mw = [numpy_membership(f, 0, k) for k, f in enumerate(fields)]
    mn = [numpy_membership(f, 1, k) for k, f in enumerate(fields)]
    s = t(0.25) * (mw[0] + mw[1] + mw[2] + mw[3])
    n = t(0.1) * mn[0] + t(0.25) * mn[1] + t(0.4) * mn[2] + t(0.25) * mn[3]
    s, n = np.clip(s, 0, 1), np.clip(n, 0, 1)
    with np.errstate(divide="ignore", invalid="ignore"):
        ratio = s / (s + n)
        filtered = t(10) * np.log10(np.power(s, t(strength)) * np.power(t(10), psd / t(10)))
    return zdrv, rhohvv, s, ratio, filtered


def numpy_process_ray_m(filtered_db, unfiltered_db, vacf, va, flip):
    t = filtered_db.dtype.type
    F = np.power(10.0, filtered_db.astype(np.float64) / 10.0)
    U = np.power(10.0, unfiltered_db.astype(np.float64) / 10.0)
    R, n = F.shape
    axis = np.linspace(-va, va, n) if flip else np.linspace(va, -va, n)
    axis = axis.astype(t)
    va = t(va)

    def wrap(x):
        y = x + va
        return y - np.floor(y / (2 * va)) * (2 * va) - va

    valid = ~np.isnan(F)
    any_valid = valid.any(axis=1)
    S = np.where(valid, F, 0.0).sum(axis=1)
    k = np.argmax(np.where(valid, F, -np.inf), axis=1)
    vstar = axis[k]
    with np.errstate(invalid="ignore", divide="ignore"):
        offsets = wrap(axis[None, :] - vstar[:, None]).astype(np.float64)
        D = np.nansum(F * offsets, axis=1)
        v = wrap(vstar + (D / S).astype(t)).astype(t)
    good = any_valid & ~np.isnan(vacf) & (S >= 1e-10)
    v = np.where(good, v, np.nan).astype(t)
    ks = np.argmin(np.abs(axis[None, :] - v[:, None]), axis=1)
    ka = np.argmin(np.abs(axis[None, :] - vacf[:, None]), axis=1)
    lo, hi = np.minimum(ks, ka)[:, None], np.maximum(ks, ka)[:, None]
    j = np.arange(n)[None, :]
    inner_mask, outer_mask = (j >= lo) & (j <= hi), (j <= lo) | (j >= hi)
    inner = np.where(inner_mask & ~np.isnan(U), U, np.inf).min(axis=1)
    outer = np.where(outer_mask & ~np.isnan(U), U, np.inf).min(axis=1)
    f_in = (inner_mask & ~valid).sum(axis=1) / (hi - lo + 1)[:, 0]
    f_out = (outer_mask & ~valid).sum(axis=1) / (n - hi + lo + 1)[:, 0]
    across = (ks != ka) & (outer > inner) & (f_in >= f_out) & (n > 1)
    plain = v - vacf
    wrapped = np.where(vacf < v, v - (vacf + 2 * va), (v + 2 * va) - vacf)
    offset = np.where(np.isnan(v), 0, np.where(across, wrapped, plain)).astype(t)
    return v, offset


# ------------------------------------------------------------------ data


VA = 10.0


def ray(dtype, seed=7, rows=ROWS):
    """Weather-like spectra: a Gaussian peak per gate over noise, with polarimetric fields
    that look like weather near the peak and like noise away from it; vACF close to the
    peak velocity."""
    rng = np.random.default_rng(seed)
    axis = np.linspace(VA, -VA, COLS)
    v0 = rng.uniform(-VA, VA, (rows, 1))
    width = rng.uniform(0.5, 2.5, (rows, 1))
    offset = (axis[None, :] - v0 + VA) % (2 * VA) - VA
    signal = 10.0 ** rng.uniform(1.0, 5.0, (rows, 1)) * np.exp(-0.5 * (offset / width) ** 2)
    power = (signal + 1.0) * rng.exponential(1.0, (rows, COLS))
    psd = 10.0 * np.log10(power)
    snr = signal / (signal + 1.0)
    zdr = snr * rng.normal(0.8, 0.6, (rows, COLS)) + (1 - snr) * rng.normal(0.0, 5.0, (rows, COLS))
    rhohv = np.clip(
        snr * rng.normal(0.98, 0.01, (rows, COLS)) + (1 - snr) * rng.uniform(0.1, 0.9, (rows, COLS)), 0.0, 1.0
    )
    for a in (psd, zdr, rhohv):
        a[rng.random((rows, COLS)) < 0.03] = np.nan
    vacf = (v0[:, 0] + rng.normal(0.0, 0.5, rows) + VA) % (2 * VA) - VA
    return psd.astype(dtype), zdr.astype(dtype), rhohv.astype(dtype), vacf.astype(dtype)


RADIAL_CALLS, RADIAL_GATES = 360, 500


def bench_per_radial(summary):
    """One call per radial, as a sweep processor makes them: 360 radials of 500 x 64."""
    for dtype in (np.float32, np.float64):
        name = np.dtype(dtype).name
        rays = [ray(dtype, seed, RADIAL_GATES) for seed in range(RADIAL_CALLS)]
        filtered = [_dremant.processRay_S(psd, zdr, rhohv, 9, 8.0)[4] for psd, zdr, rhohv, _ in rays]
        title = f"{RADIAL_CALLS} calls, one per radial of {RADIAL_GATES} x {COLS} {name}"
        rows = (
            (
                "calcVariance pts=9",
                lambda: [_dremant.calcVariance(r[1], 9) for r in rays],
                lambda: [numpy_variance(r[1], 9) for r in rays],
            ),
            (
                "processRay_S",
                lambda: [_dremant.processRay_S(r[0], r[1], r[2], 9, 8.0) for r in rays],
                lambda: [numpy_process_ray_s(r[0], r[1], r[2], 9, 8.0) for r in rays],
            ),
            (
                "processRay_M",
                lambda: [_dremant.processRay_M(f, r[0], r[3], VA, False) for f, r in zip(filtered, rays)],
                lambda: [numpy_process_ray_m(f, r[0], r[3], VA, False) for f, r in zip(filtered, rays)],
            ),
        )
        for label, native, numpy in rows:
            medians = report(
                Comparison(f"{label}, {title}", {f"native {label}": native, "numpy": numpy}, rounds=9)
            )
            summary.append((f"{label} {name}, {RADIAL_CALLS} radials", medians))
        medians = report(velocity_alone(f"processRay_velocity, {title}", filtered, [r[3] for r in rays]))
        summary.append((f"processRay_velocity {name}, {RADIAL_CALLS} radials", medians))


def velocity_alone(title, spectra, vacfs):
    """processRay_velocity against the call it replaces in the chain: processRay_M with the
    spectrum passed twice, its offset thrown away. The two velocities must agree bit for bit."""
    for f, vacf in zip(spectra, vacfs):
        assert _dremant.processRay_velocity(f, vacf, VA, False).tobytes() == (
            _dremant.processRay_M(f, f, vacf, VA, False)[0].tobytes()
        )
    pairs = list(zip(spectra, vacfs))
    return Comparison(
        title,
        {
            "native processRay_velocity": lambda: [
                _dremant.processRay_velocity(f, vacf, VA, False) for f, vacf in pairs
            ],
            "processRay_M(f, f, ...), velocity kept": lambda: [
                _dremant.processRay_M(f, f, vacf, VA, False) for f, vacf in pairs
            ],
        },
        rounds=9,
    )


SWEEP_BLOCK_ROWS = 24 * RADIAL_GATES


def bench_sweep_block(summary, floor):
    """One block of the sweep chain: 24 radials stacked along the gate axis, float32."""
    psd, zdr, rhohv, vacf = ray(np.float32, 3, SWEEP_BLOCK_ROWS)
    filtered = _dremant.processRay_S(psd, zdr, rhohv, 9, 8.0)[4]
    title = f"{SWEEP_BLOCK_ROWS}x{COLS} float32 (one sweep block)"
    candidates = {"native processRay_S": lambda: _dremant.processRay_S(psd, zdr, rhohv, 9, 8.0)}
    if floor is not None:
        score = np.ascontiguousarray(_dremant.processRay_S(psd, zdr, rhohv, 9, 8.0)[2])
        out = np.empty_like(psd)
        candidates["floor: exp10f, powf, log10f per element"] = lambda: floor.floor_s_f(
            pointer(psd), pointer(score), ctypes.c_float(8.0), ctypes.c_long(psd.size), pointer(out)
        )
    medians = report(Comparison(f"processRay_S {title}", candidates, rounds=9))
    summary.append(("processRay_S float32, sweep block", medians))
    candidates = {"native processRay_M": lambda: _dremant.processRay_M(filtered, psd, vacf, VA, False)}
    if floor is not None:
        fa, fb = np.empty(psd.shape), np.empty(psd.shape)
        candidates["floor: exp10 per element of both spectra"] = lambda: floor.floor_m_f(
            pointer(filtered), pointer(psd), ctypes.c_long(psd.size), pointer(fa), pointer(fb)
        )
    medians = report(Comparison(f"processRay_M {title}", candidates, rounds=9))
    summary.append(("processRay_M float32, sweep block", medians))
    # The chain passes its float64 spectra (with the Nyquist column) one at a time.
    for dtype in (np.float32, np.float64):
        spectrum, name = filtered.astype(dtype), np.dtype(dtype).name
        medians = report(velocity_alone(
            f"processRay_velocity {SWEEP_BLOCK_ROWS}x{COLS} {name} (one sweep block)",
            [spectrum], [vacf.astype(dtype)]))
        summary.append((f"processRay_velocity {name}, sweep block", medians))


def main():
    print(f"load: {os.getloadavg()}")
    floor = load_floor()
    if floor is None:
        print("no C compiler found: the library-call floors are not measured")
    summary = []
    bench_sweep_block(summary, floor)
    bench_per_radial(summary)

    for dtype in (np.float64, np.float32):
        psd, zdr, rhohv, vacf = ray(dtype)
        name = np.dtype(dtype).name
        tolerance = 1e-4 if dtype == np.float32 else 1e-7
        for pts in (9, 63):
            native = _dremant.calcVariance(zdr, pts)
            check_close(native, numpy_variance(zdr, pts), rtol=tolerance, atol=tolerance)
            check_close(native, numpy_nanvar(zdr, pts), rtol=tolerance, atol=tolerance)
            medians = report(
                Comparison(
                    f"calcVariance {ROWS}x{COLS} {name} pts={pts}",
                    {
                        "native calcVariance": lambda: _dremant.calcVariance(zdr, pts),
                        "numpy cumulative sums": lambda: numpy_variance(zdr, pts),
                        "numpy nanvar of windows": lambda: numpy_nanvar(zdr, pts),
                    },
                    rounds=40,
                )
            )
            summary.append((f"calcVariance {name} pts={pts}", medians))

        strength = 8.0
        result = _dremant.processRay_S(psd, zdr, rhohv, 9, strength)
        reference = numpy_process_ray_s(psd, zdr, rhohv, 9, strength)
        for got, want in zip(result, reference):
            finite = np.isfinite(want)
            check_close(np.isfinite(got), finite)
            # Below about -300 dB a float32 score to the 8th power is subnormal, and its
            # few remaining bits depend on the order of evaluation.
            normal = finite & (want > (-300 if dtype == np.float32 else -3000))
            check_close(got[normal], want[normal], rtol=1e-3 if dtype == np.float32 else 1e-9, atol=1e-3)
        candidates = {
            "native processRay_S": lambda: _dremant.processRay_S(psd, zdr, rhohv, 9, strength),
            "numpy": lambda: numpy_process_ray_s(psd, zdr, rhohv, 9, strength),
        }
        if floor is not None:
            score = np.ascontiguousarray(result[2])
            psd_c = np.ascontiguousarray(psd)
            out = np.empty_like(psd_c)
            fn = floor.floor_s_f if dtype == np.float32 else floor.floor_s_d
            ctype = ctypes.c_float if dtype == np.float32 else ctypes.c_double
            candidates["floor: exp10, pow, log10 per element"] = lambda: fn(
                pointer(psd_c), pointer(score), ctype(strength), ctypes.c_long(psd_c.size), pointer(out)
            )
            fn(pointer(psd_c), pointer(score), ctype(strength), ctypes.c_long(psd_c.size), pointer(out))
            check_close(out, result[4], rtol=1e-5 if dtype == np.float32 else 1e-13, atol=1e-4)
        medians = report(Comparison(f"processRay_S {ROWS}x{COLS} {name}", candidates))
        summary.append((f"processRay_S {name}", medians))

        filtered = result[4]
        v, o = _dremant.processRay_M(filtered, psd, vacf, VA, False)
        v_ref, o_ref = numpy_process_ray_m(filtered, psd, vacf, VA, False)
        check_close(np.isnan(v), np.isnan(v_ref))
        ok = ~np.isnan(v)
        check_close(v[ok], v_ref[ok], rtol=1e-4, atol=1e-4)
        check_close(o[ok], o_ref[ok], rtol=1e-4, atol=1e-4)
        candidates = {
            "native processRay_M": lambda: _dremant.processRay_M(filtered, psd, vacf, VA, False),
            "numpy": lambda: numpy_process_ray_m(filtered, psd, vacf, VA, False),
        }
        if floor is not None:
            a, b = np.ascontiguousarray(filtered), np.ascontiguousarray(psd)
            fa, fb = np.empty(a.shape), np.empty(a.shape)
            fn = floor.floor_m_f if dtype == np.float32 else floor.floor_m_d
            candidates["floor: exp10 per element of both spectra"] = lambda: fn(
                pointer(a), pointer(b), ctypes.c_long(a.size), pointer(fa), pointer(fb)
            )
        medians = report(Comparison(f"processRay_M {ROWS}x{COLS} {name}", candidates))
        summary.append((f"processRay_M {name}", medians))

    print("\nSummary (native time, and how many times faster than each other candidate)")
    for title, medians in summary:
        names = list(medians)
        first = medians[names[0]]
        others = ", ".join(f"{n}: {medians[n] / first:.2f}x" for n in names[1:])
        print(f"  {title:<32} {first * 1e3:8.3f} ms   {others}")


if __name__ == "__main__":
    main()
