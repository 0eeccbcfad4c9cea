"""Sixteen Python threads calling every function of every module at once.

The inputs are shared and read-only; every thread writes only into outputs of its own.
Each result must equal the single-threaded one, bit for bit; bootstrap spectra, which
draw fresh random replicas on every call, are checked by their properties instead.
"""

import random
import threading

import numpy as np
import pytest

from qelv import _dremant, _kimbrel, _pavrend, _quorvel, _sollik, _standard, _zentor

THREADS = 16
ROUNDS = 6


def frozen(a):
    a = np.array(a)
    a.flags.writeable = False
    return a


def inputs():
    rng = np.random.default_rng(7)

    def iq(shape):
        return frozen((rng.standard_normal(shape) + 1j * rng.standard_normal(shape)).astype(np.complex64))

    gates, pulses = 96, 128
    d = dict(iqh=iq((gates, pulses)), iqv=iq((gates, pulses)), vh=iq(32), vv=iq(32))
    d["bounds"] = frozen(np.array([[0, 24], [24, 48], [48, 72], [72, 96], [10, 90]]))
    d["lags"] = frozen(np.array([0, 1, 2, -3], np.int32))
    d["window"] = frozen(np.hanning(pulses))
    d["w32"] = frozen(np.hanning(32))
    d["multi_h"], d["multi_v"], d["w16"] = iq((6, 16)), iq((6, 16)), frozen(np.hanning(16))
    spectra = (40, 64)
    d["psd"] = frozen(rng.normal(20, 10, spectra))
    d["zdr"] = frozen(rng.normal(0, 2, spectra))
    d["rho"] = frozen(rng.uniform(0.5, 1, spectra))
    d["psd32"] = frozen(d["psd"].astype(np.float32))
    d["vacf"] = frozen(rng.uniform(-8, 8, spectra[0]))
    d["angle"] = frozen(np.mod(np.arange(3000) * 0.3 + 11.0, 360).astype(np.float32))
    d["arr"] = frozen(rng.standard_normal((50, 70)))
    d["mask"] = frozen(rng.random((50, 70)) < 0.4)
    d["val"] = frozen(rng.standard_normal(int(d["mask"].sum())))
    d["vec"] = frozen(np.where(rng.random(500) < 0.1, np.nan, rng.standard_normal(500)))
    d["fps"] = frozen(np.array([0, 20, 40, 60]))
    d["lps"] = frozen(np.array([29, 49, 69, 89]))
    d["radials"] = frozen(np.array([[0, 23], [24, 47], [48, 71], [72, 95]]))
    d["iranges"] = frozen(np.array([3, 40]))
    return d


def bootstrap_spectra_are_plausible(result, shape):
    sHH, sVV, sHV = result
    for a, dtype in zip(result, (np.float64, np.float64, np.complex128)):
        assert a.dtype == dtype and a.shape == shape
    assert np.all(np.isfinite(sHH)) and np.all(sHH >= 0) and np.all(sVV >= 0)
    # An average of products is bounded by the averages of the squares (Cauchy-Schwarz).
    assert np.all(np.abs(sHV) ** 2 <= sHH * sVV * (1 + 1e-9) + 1e-300)


def bootstrap_ray_is_plausible(result, shape):
    assert len(result) == 4
    for a in result:
        assert a.dtype == np.float64 and a.shape == shape
    sHHdB, sVVdB, sZDRdB, sRhoHV = result
    assert np.all(np.isfinite(sHHdB)) and np.all(np.isfinite(sVVdB))


def calls(d):
    """(name, function of a per-thread scratch dict, check or None for exact equality)."""
    def range_subset(s):
        out = np.zeros((20 * 3, 30), np.complex64)
        _sollik._rangeSubsetIQ(d["iqh"], out, 3, 0, 20, 5, 10, 39)
        return out

    def az_subset(s):
        out = np.zeros((10 * 4, 30), np.complex64)
        _sollik._azSubsetIQ(d["iqh"], out, 10, 2, d["fps"], d["lps"])
        return out

    def set_scalar(s):
        out = np.array(d["arr"])
        _pavrend.set_masked_float2d_scalar(out, d["mask"], -1.5)
        return out

    def set_array(s):
        out = np.array(d["arr"])
        _pavrend.set_masked_float2d_array(out, d["mask"], d["val"])
        return out

    return [
        ("computeRay_M", lambda s: _kimbrel.computeRay_M(d["iqh"], d["iqv"], lag=2), None),
        ("_processRays", lambda s: _standard._processRays(d["iqh"], d["iqv"], d["bounds"], d["lags"]), None),
        ("_computeSingleSpectrum exhaustive",
         lambda s: _quorvel._computeSingleSpectrum(d["vh"], d["vv"], d["w32"], 32, 32, 0.0, 0.5), None),
        ("_computeSingleSpectrum bootstrap",
         lambda s: _quorvel._computeSingleSpectrum(d["vh"], d["vv"], d["w32"], 32, 40, 25.0, 0.5),
         lambda r: bootstrap_spectra_are_plausible(r, (40,))),
        ("_computeMultipleSpectra exhaustive",
         lambda s: _quorvel._computeMultipleSpectra(d["multi_h"], d["multi_v"], d["w16"], 6, 16, 16, 0.0, 0.25), None),
        ("_computeMultipleSpectra bootstrap",
         lambda s: _quorvel._computeMultipleSpectra(d["multi_h"], d["multi_v"], d["w16"], 6, 16, 16, 10.0, 0.25),
         lambda r: bootstrap_spectra_are_plausible(r, (6, 16))),
        ("processRay_S exhaustive", lambda s: _quorvel.processRay_S(d["iqh"][:8], d["iqv"][:8], d["window"], 0), None),
        ("processRay_S bootstrap", lambda s: _quorvel.processRay_S(d["iqh"][:8], d["iqv"][:8], d["window"], 12.0, 2, 64),
         lambda r: bootstrap_ray_is_plausible(r, (4, 64))),
        ("calcVariance", lambda s: _dremant.calcVariance(d["psd"], 7), None),
        ("_membershipFnLine", lambda s: _dremant._membershipFnLine(d["zdr"], -1.0, 3.0, 1), None),
        ("_membership", lambda s: _dremant._membership(d["rho"], 1, 2), None),
        ("calcAggregation", lambda s: _dremant.calcAggregation(d["zdr"], d["rho"], d["zdr"], d["rho"], d["psd"]), None),
        ("dremant processRay_S", lambda s: _dremant.processRay_S(d["psd32"], d["zdr"].astype(np.float32),
                                                                  d["rho"].astype(np.float32)), None),
        ("db_to_linear_2d", lambda s: _dremant.db_to_linear_2d(d["psd"]), None),
        ("processRay_M", lambda s: _dremant.processRay_M(d["psd"], d["psd"], d["vacf"], 8.0, True), None),
        ("_rangeSubsetIQ", range_subset, None),
        ("_azSubsetIQ", az_subset, None),
        ("subsetIQnative", lambda s: _sollik.subsetIQnative(d["iqh"], 1, 4, True, d["radials"], d["iranges"], -1, 3, 0, 1), None),
        ("inDegreeRange", lambda s: _zentor.inDegreeRange(359.5, 350.0, 10.0), None),
        ("findPulseBoundaries", lambda s: _zentor.findPulseBoundaries(d["angle"], 1.0, 0.5), None),
        ("trimSurveillance", lambda s: _zentor.trimSurveillance(d["angle"]), None),
        ("unwrap_i64", lambda s: _pavrend.unwrap_i64(None, 17), None),
        ("get_masked_float2d", lambda s: _pavrend.get_masked_float2d(d["arr"], d["mask"]), None),
        ("set_masked_float2d_scalar", set_scalar, None),
        ("set_masked_float2d_array", set_array, None),
        ("nanargmax", lambda s: _pavrend.nanargmax(d["vec"]), None),
        ("nanargmin", lambda s: _pavrend.nanargmin(d["vec"]), None),
    ]


def same(a, b):
    if isinstance(a, tuple):
        return type(b) is tuple and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, np.ndarray):
        return (type(b) is np.ndarray and a.dtype == b.dtype and a.shape == b.shape
                and a.tobytes() == b.tobytes())
    return type(a) is type(b) and a == b


def test_sixteen_threads_calling_every_module_get_the_single_threaded_results():
    d = inputs()
    table = calls(d)
    expected = {name: fn({}) for name, fn, check in table if check is None}
    for name, fn, check in table:
        if check is not None:
            check(fn({}))
    snapshot = {k: v.copy() for k, v in d.items()}

    start = threading.Barrier(THREADS)
    failures = []

    def worker(seed):
        order = list(table) * ROUNDS
        random.Random(seed).shuffle(order)
        start.wait()
        for name, fn, check in order:
            try:
                result = fn({})
                if check is None:
                    assert same(expected[name], result), f"{name}: differs from the single-threaded result"
                else:
                    check(result)
            except Exception as error:  # collected: an exception in a thread is otherwise lost
                failures.append(f"thread {seed}: {name}: {error!r}")

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures, "\n".join(failures[:20])
    for k, v in d.items():
        assert same(snapshot[k], v), f"input {k} changed"
