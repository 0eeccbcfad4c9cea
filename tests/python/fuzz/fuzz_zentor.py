import numpy as np
from harness import ODD_FLOATS, Mode, arrays, call, is_array, is_int, is_tuple, python_objects
from hypothesis import given
from hypothesis import strategies as st

from qelv import _zentor

F32 = np.dtype(np.float32)
ERRORS = (TypeError, ValueError, MemoryError)


def angles(mode):
    draw = mode.draw
    n = draw(st.integers(1 if mode.valid else 0, 60))
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    kind = "scan" if mode.valid else draw(st.sampled_from(["scan", "random", "special"]))
    if kind == "scan":
        step = draw(st.sampled_from([0.25, 1.0, 7.5, -1.0, 0.0, 45.0]))
        start = draw(st.floats(-720, 720))
        values = start + step * np.arange(n) + rng.normal(0, 0.05, n)
        values = np.mod(values, 360.0)
    elif kind == "random":
        values = rng.uniform(-1000, 1000, n)
    else:
        pool = np.array([np.nan, np.inf, -np.inf, 0.0, 359.99, 360.0, -0.0, 3e38, -3e38, 1e-40])
        values = pool[rng.integers(0, len(pool), n)]
    values = values.astype(np.float32)
    return mode.hostile(mode.array(values, arrays([F32], ndims=(1,), max_side=8)))


def width(mode):
    return mode.hostile(mode.pick(st.sampled_from([1.0, 0.5, 2.0, 0.0, 10, 360.0]), st.one_of(
        st.sampled_from([1e-6, 1e-30, -1.0]), st.floats(-400, 400), st.sampled_from(ODD_FLOATS))))


@given(st.data())
def test_in_degree_range(data):
    floats = st.one_of(st.floats(), st.sampled_from(ODD_FLOATS), python_objects())
    args = {"val": data.draw(floats), "low": data.draw(floats), "high": data.draw(floats)}

    def check(args, result):
        assert type(result) is bool

    call(_zentor.inDegreeRange, args, errors=(TypeError,), check=check,
         positional=data.draw(st.integers(0, 3)))


@given(st.data())
def test_find_pulse_boundaries(data):
    draw, mode = data.draw, Mode(data.draw)
    args = {"angle": angles(mode), "pixelWidthDeg": width(mode), "beamOverlapDeg": width(mode)}

    def check(args, result):
        is_tuple(result, 2)
        boundaries, centers = result
        assert type(boundaries) is np.ndarray and boundaries.ndim == 2
        is_array(boundaries, np.int64, (boundaries.shape[0], 2))
        is_array(centers, np.float32, (boundaries.shape[0],))
        n = args["angle"].shape[0]
        assert np.all((boundaries >= 0) & (boundaries < max(n, 1))), "boundary outside the pulses"

    call(_zentor.findPulseBoundaries, args, errors=ERRORS, check=check,
         positional=draw(st.integers(0, 3)))


@given(st.data())
def test_trim_surveillance(data):
    args = {"angle": angles(Mode(data.draw))}

    def check(args, result):
        assert is_int(result) and 0 <= result <= args["angle"].shape[0]

    call(_zentor.trimSurveillance, args, errors=ERRORS, check=check,
         positional=data.draw(st.integers(0, 1)))
