import numpy as np
from harness import Mode, arrays, call, is_array, is_int, is_tuple, python_objects
from hypothesis import given
from hypothesis import strategies as st

from qelv import _sollik

COMPLEX = [np.dtype(np.complex64), np.dtype(np.complex128)]
ERRORS = (TypeError, ValueError, IndexError, MemoryError)
ODD_INTS = st.one_of(st.sampled_from([2**62, 2**63 - 1, -(2**63), -(2**62), 2**31, -1, -2]),
                     python_objects())
INDEX = arrays([np.int64], ndims=(1,), max_side=4)


def integer(mode, valid):
    return mode.hostile(mode.pick(valid, ODD_INTS))


def iq(mode):
    draw = mode.draw
    dtype = draw(st.sampled_from(COMPLEX))
    gates, pulses = draw(st.integers(1 if mode.valid else 0, 6)), draw(st.integers(1, 9))
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    return dtype, gates, pulses, rng, mode.hostile(mode.array(mode.values(dtype, (gates, pulses), rng)))


def output(mode, dtype, rng, rows, cols):
    if not mode.valid:
        rows = max(rows + mode.draw(st.sampled_from([0, 0, 1, -1])), 0)
        cols = max(cols + mode.draw(st.sampled_from([0, 0, 1, -1])), 0)
        dtype = mode.draw(st.sampled_from([dtype] * 4 + COMPLEX))
    return mode.hostile(mode.array(mode.values(dtype, (rows, cols), rng)))


def no_result(args, result):
    assert result is None


@given(st.data())
def test_range_subset_iq(data):
    draw, mode = data.draw, Mode(data.draw)
    dtype, gates, pulses, rng, iq_ = iq(mode)
    k, nr = draw(st.integers(0, 4)), draw(st.integers(0, 4))
    fp = draw(st.integers(0, pulses - 1))
    lp = draw(st.integers(fp - 1, pulses - 1))
    args = {"iq": iq_, "result": output(mode, dtype, rng, k * nr + draw(st.integers(0, 1)), lp - fp + 1),
            "K": integer(mode, st.just(k)), "Koffset": integer(mode, st.integers(-1, 2)),
            "NR": integer(mode, st.just(nr)),
            "startRange": integer(mode, st.integers(-gates - 1, gates + 1)),
            "fp": integer(mode, st.just(fp)), "lp": integer(mode, st.just(lp))}
    call(_sollik._rangeSubsetIQ, args, errors=ERRORS, check=no_result, outputs=("result",),
         positional=draw(st.integers(0, 8)))


@given(st.data())
def test_az_subset_iq(data):
    draw, mode = data.draw, Mode(data.draw)
    dtype, gates, pulses, rng, iq_ = iq(mode)
    n, width = draw(st.integers(0, 4)), draw(st.integers(1, pulses))
    fps = rng.integers(0, pulses - width + 1, n)
    lps = fps + width - 1
    if not mode.valid and draw(st.booleans()):
        lps = lps + rng.integers(-1, 2, n)
        fps = fps[: max(n - draw(st.integers(0, 1)), 0)]
    nr = draw(st.integers(0, gates))
    args = {"iq": iq_, "result": output(mode, dtype, rng, nr * n + draw(st.integers(0, 1)), width),
            "NR": integer(mode, st.just(nr)),
            "startRange": integer(mode, st.integers(0, gates - nr)),
            "fps": mode.hostile(mode.array(fps.astype(np.int64), INDEX)),
            "lps": mode.hostile(mode.array(lps.astype(np.int64), INDEX))}
    call(_sollik._azSubsetIQ, args, errors=ERRORS, check=no_result, outputs=("result",),
         positional=draw(st.integers(0, 6)))


@given(st.data())
def test_subset_iq_native(data):
    draw, mode = data.draw, Mode(data.draw)
    dtype, gates, pulses, rng, iq_ = iq(mode)
    counts = rng.integers(1, 4, draw(st.integers(1, 5)))
    firsts = np.concatenate([[0], np.cumsum(counts)[:-1]])
    bounds = np.stack([firsts, firsts + counts - 1], axis=1) % pulses
    radials = len(bounds)
    first_gate = draw(st.integers(0, gates - 1)) if gates else 0
    iranges = np.array([first_gate, draw(st.integers(first_gate - 1, max(gates - 1, 0)))])
    if not mode.valid:
        bounds = bounds[:, : draw(st.sampled_from([2, 2, 1, 3]))] + draw(st.integers(-1, 1))
        iranges = iranges[: draw(st.sampled_from([2, 2, 1, 3]))] + draw(st.integers(-1, 1))
    args = {"iq": iq_, "iaz": integer(mode, st.integers(-radials, radials - 1)),
            "naz": integer(mode, st.integers(1, radials)),
            "azIncreasing": mode.pick(st.booleans(), python_objects()),
            "pulseBoundaries": mode.hostile(mode.array(bounds.astype(np.int64),
                                                       arrays([np.int64], ndims=(2,), max_side=4))),
            "iranges": mode.hostile(mode.array(iranges.astype(np.int64), INDEX))}
    for name, valid in [("swathPulses", st.integers(-2, pulses + 2)), ("K", st.integers(1, 5)),
                        ("KOffset", st.integers(0, 1)), ("avgStrat", st.integers(0, 1)),
                        ("shapeOnly", st.booleans())]:
        if not draw(st.booleans()):
            break
        args[name] = integer(mode, valid)

    def check(args, result):
        is_tuple(result, 3)
        swath, ngates, npulses = result
        assert is_int(ngates) and is_int(npulses)
        if args.get("shapeOnly", False):
            is_array(swath, args["iq"].dtype, (0, 0))
        else:
            assert type(swath) is np.ndarray and swath.ndim == 2
            is_array(swath, args["iq"].dtype, swath.shape)
            assert not np.shares_memory(swath, args["iq"])

    call(_sollik.subsetIQnative, args, errors=ERRORS, check=check,
         positional=draw(st.integers(0, len(args))))
