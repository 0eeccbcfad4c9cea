import operator

import numpy as np
import pytest
from harness import Mode, arrays, call, is_array, is_int, python_objects
from hypothesis import given
from hypothesis import strategies as st

from qelv import _pavrend

FLOATS = [np.dtype(np.float32), np.dtype(np.float64)]
ERRORS = (TypeError, ValueError, MemoryError)
CASTING = ERRORS + (RuntimeError,)


def masked(mode):
    draw = mode.draw
    dtype = draw(st.sampled_from(FLOATS))
    rows, cols = draw(st.integers(0, 5)), draw(st.integers(0, 6))
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    arr = mode.array(mode.values(dtype, (rows, cols), rng), arrays(FLOATS, ndims=(2,)))
    mask_shape = (rows, cols) if mode.valid or draw(st.integers(0, 3)) else (rows, max(cols - 1, 0))
    mask = mode.array(rng.random(mask_shape) < draw(st.sampled_from([0.0, 0.3, 1.0])))
    return dtype, rng, mode.hostile(arr), mode.hostile(mask)


def as_integer(value):
    try:
        return operator.index(value)
    except TypeError:  # the binding's integer conversion falls back on __int__
        return int(value)


def no_result(args, result):
    assert result is None


@given(st.data())
def test_unwrap_i64(data):
    args = {"opt": data.draw(st.one_of(st.none(), st.integers(-(2**64), 2**64), python_objects())),
            "default": data.draw(st.one_of(st.integers(-(2**64), 2**64), python_objects()))}

    def check(args, result):
        assert type(result) is int
        assert result == as_integer(args["default"] if args["opt"] is None else args["opt"])

    call(_pavrend.unwrap_i64, args, errors=CASTING, check=check,
         positional=data.draw(st.integers(0, 2)))


@given(st.data())
def test_get_masked_float2d(data):
    dtype, _, arr, mask = masked(mode := Mode(data.draw))

    def check(args, result):
        is_array(result, args["arr"].dtype, (np.count_nonzero(args["mask"]),))
        np.testing.assert_array_equal(result, args["arr"][args["mask"]])

    call(_pavrend.get_masked_float2d, {"arr": arr, "mask": mask}, errors=ERRORS, check=check,
         positional=data.draw(st.integers(0, 2)))


@given(st.data())
def test_set_masked_float2d_scalar(data):
    dtype, _, arr, mask = masked(mode := Mode(data.draw))
    val = data.draw(st.one_of(st.floats(), st.integers(-(2**70), 2**70), python_objects()))
    call(_pavrend.set_masked_float2d_scalar, {"arr": arr, "mask": mask, "val": val},
         errors=CASTING, check=no_result, outputs=("arr",), positional=data.draw(st.integers(0, 3)))


@given(st.data())
def test_set_masked_float2d_array(data):
    dtype, rng, arr, mask = masked(mode := Mode(data.draw))
    count = int(np.count_nonzero(mask)) if isinstance(mask, np.ndarray) and mask.dtype == bool else 3
    length = max(count + data.draw(st.integers(0 if mode.valid else -1, 2)), 0)
    val = mode.hostile(mode.array(mode.values(dtype, (length,), rng), arrays(FLOATS, ndims=(1,))))
    call(_pavrend.set_masked_float2d_array, {"arr": arr, "mask": mask, "val": val},
         errors=ERRORS, check=no_result, outputs=("arr",), positional=data.draw(st.integers(0, 3)))


@pytest.mark.parametrize("name", ["nanargmax", "nanargmin"])
@given(data=st.data())
def test_nanargmax_nanargmin(data, name):
    dtype = data.draw(st.sampled_from(FLOATS))
    rng = np.random.default_rng(data.draw(st.integers(0, 2**32 - 1)))
    mode = Mode(data.draw)
    arr = mode.array(mode.values(dtype, (data.draw(st.integers(0, 9)),), rng),
                     arrays(FLOATS, ndims=(1,)))

    def check(args, result):
        a = args["arr"]
        assert is_int(result) and 0 <= result < a.shape[0]
        extreme = np.nanmax(a) if name == "nanargmax" else np.nanmin(a)
        assert a[result] == extreme and result == getattr(np, name)(a)

    call(getattr(_pavrend, name), {"arr": mode.hostile(arr)}, errors=ERRORS,
         check=check, positional=data.draw(st.integers(0, 1)))
