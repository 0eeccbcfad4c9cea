import math

import numpy as np
from harness import ODD_FLOATS, Mode, arrays, call, is_array, is_tuple, python_objects
from hypothesis import given
from hypothesis import strategies as st

from qelv import _quorvel

C64, F64 = np.dtype(np.complex64), np.dtype(np.float64)
ERRORS = (TypeError, ValueError, MemoryError)
VALID_COUNTS = st.sampled_from([0.0, math.inf, 1.0, 2.0, 3.0, 5.0, 0, 4])
# Replica counts that are valid but cannot be allocated must give MemoryError quickly.
ODD_COUNTS = st.one_of(st.sampled_from([2.5, -1.0, -0.0, math.nan, -math.inf, 2.0**62, 2.0**63,
                                        2.0**64, 1e300, 2**63 - 1]), python_objects())
VALID_SHIFTS = st.one_of(st.sampled_from([0.0, 0.25, 0.5, 1.0]), st.floats(0, 1))
ODD_SHIFTS = st.one_of(st.sampled_from([1.5, -0.5, -1.0, 1e-9]), st.sampled_from(ODD_FLOATS),
                       st.floats(-3, 3), python_objects())
ODD_LENGTHS = st.one_of(st.integers(-2, 9), python_objects(),
                        st.sampled_from([2**62, 2**63 - 1, -(2**63), 2**40, 2**31]))


def window(mode, rng, m):
    w = np.hanning(m + 2)[1:-1] if mode.draw(st.booleans()) else np.ones(m)
    if not mode.valid and mode.draw(st.integers(0, 3)) == 0:
        w = rng.standard_normal(m) * 10
    return mode.array(w.astype(np.float64), arrays([F64], ndims=(1,), max_side=6))


def length(mode, n, valid=None):
    return mode.pick(st.just(n) if valid is None else valid, st.one_of(st.integers(n - 1, n + 1), ODD_LENGTHS))


def check_spectra(shape):
    def check(args, result):
        is_tuple(result, 3)
        is_array(result[0], np.float64, shape(args))
        is_array(result[1], np.float64, shape(args))
        is_array(result[2], np.complex128, shape(args))
    return check


@given(st.data())
def test_compute_single_spectrum(data):
    draw, mode = data.draw, Mode(data.draw)
    m = draw(st.integers(1 if mode.valid else 0, 6))
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    args = {
        "VH": mode.array(mode.values(C64, (m,), rng)),
        "VV": mode.array(mode.values(C64, (m,), rng)),
        "w": window(mode, rng, m),
        "M": length(mode, m),
        "NFT": length(mode, m, st.integers(1, 9)),
        "B": mode.pick(VALID_COUNTS, ODD_COUNTS),
        "r": mode.pick(VALID_SHIFTS, ODD_SHIFTS),
    }
    args = {k: mode.hostile(v) for k, v in args.items()}
    call(_quorvel._computeSingleSpectrum, args, errors=ERRORS,
         check=check_spectra(lambda a: (a["NFT"],)), positional=draw(st.integers(0, 7)))


@given(st.data())
def test_compute_multiple_spectra(data):
    draw, mode = data.draw, Mode(data.draw)
    nk, m = draw(st.integers(0, 4)), draw(st.integers(1 if mode.valid else 0, 6))
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    args = {
        "VH": mode.array(mode.values(C64, (nk, m), rng)),
        "VV": mode.array(mode.values(C64, (nk, m), rng)),
        "w": window(mode, rng, m),
        "NK": length(mode, nk),
        "M": length(mode, m),
        "NFT": length(mode, m, st.integers(1, 9)),
        "B": mode.pick(VALID_COUNTS, ODD_COUNTS),
        "r": mode.pick(VALID_SHIFTS, ODD_SHIFTS),
    }
    args = {k: mode.hostile(v) for k, v in args.items()}
    call(_quorvel._computeMultipleSpectra, args, errors=ERRORS,
         check=check_spectra(lambda a: (a["NK"], a["NFT"])), positional=draw(st.integers(0, 8)))


def fuzz_process_ray(data, function, outputs):
    draw, mode = data.draw, Mode(data.draw)
    gates, m = draw(st.integers(0, 5)), draw(st.integers(1 if mode.valid else 0, 6))
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    args = {
        "iqh": mode.array(mode.values(C64, (gates, m), rng)),
        "iqv": mode.array(mode.values(C64, (gates, m), rng)),
        "window": window(mode, rng, m),
        "nBootstraps": mode.pick(VALID_COUNTS, ODD_COUNTS),
    }
    if draw(st.booleans()):
        args["K"] = length(mode, 1, st.integers(1, 3))
        if draw(st.booleans()):
            args["NFT"] = length(mode, m, st.integers(0, 9))
    args = {k: mode.hostile(v) for k, v in args.items()}

    def check(args, result):
        is_tuple(result, outputs)
        k, nft = args.get("K", 1), args.get("NFT", 1)
        shape = (args["iqh"].shape[0] // k, nft if nft >= 2 else args["iqh"].shape[1])
        for r in result:
            is_array(r, np.float64, shape)

    call(function, args, errors=ERRORS, check=check, positional=draw(st.integers(0, len(args))))


@given(st.data())
def test_process_ray_s(data):
    fuzz_process_ray(data, _quorvel.processRay_S, 4)


@given(st.data())
def test_process_ray_s_hzr(data):
    fuzz_process_ray(data, _quorvel.processRay_S_HZR, 3)
