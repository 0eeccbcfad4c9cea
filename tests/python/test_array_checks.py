"""The array checks every module shares, seen through the modules that use them."""

import pickle

import numpy as np
import pytest

from qelv import _dremant, _kimbrel, _pavrend, _standard, _zentor


def structured_field(shape, dtype):
    """A field view whose byte strides are not a multiple of its element size."""
    record = np.zeros(shape, dtype=[("flag", "u1"), ("value", dtype)])
    return record["value"]


def test_field_with_odd_strides_is_refused_not_truncated():
    field = structured_field((1, 4), np.complex64)
    assert field.dtype == np.complex64 and field.strides[1] % 8 != 0
    with pytest.raises(ValueError) as info:
        _kimbrel.computeRay_M(field, field)
    assert str(info.value) == "X1 must have strides that are a multiple of its element size"


def test_int64_means_long_not_longlong():
    iq = np.ones((2, 4), np.complex64)
    bounds = np.array([[0, 4]], dtype=np.longlong)
    assert bounds.dtype.num != np.dtype(np.int64).num
    with pytest.raises(TypeError, match="^pulseBoundaries must have dtype int64$"):
        _standard._processRays(iq, iq, bounds)
    _standard._processRays(iq, iq, bounds.astype(np.int64))


def test_a_copy_of_the_builtin_dtype_is_accepted():
    # Unpickling (Dask, multiprocessing) and np.array(x, dtype=...) give a descriptor of
    # their own, equal to the built-in one but not the same object.
    iq = pickle.loads(pickle.dumps(np.ones((2, 4), np.complex64)))
    bounds = pickle.loads(pickle.dumps(np.array([[0, 4]], np.int64)))
    assert iq.dtype is not np.dtype(np.complex64) and bounds.dtype is not np.dtype(np.int64)
    got = _standard._processRays(iq, np.array(iq, dtype=np.complex64), bounds)
    want = _standard._processRays(np.ones((2, 4), np.complex64), np.ones((2, 4), np.complex64),
                                  np.array([[0, 4]]))
    for g, w in zip(got, want):
        np.testing.assert_array_equal(g, w)
    swapped = iq.astype(np.dtype(np.complex64).newbyteorder())
    with pytest.raises(TypeError, match="^iqh must have dtype complex64$"):
        _standard._processRays(swapped, iq, bounds)
    # Functions that take either precision choose it by the same test.
    field = np.arange(12.0).reshape(2, 6)
    copied = pickle.loads(pickle.dumps(field))
    assert copied.dtype is not np.dtype(np.float64)
    assert _dremant.calcVariance(copied, 3).tobytes() == _dremant.calcVariance(field, 3).tobytes()


def test_failed_check_leaves_arguments_untouched():
    iq = np.ones((2, 4), np.complex64)
    bad = np.ones((2, 4), np.complex128)
    with pytest.raises(TypeError):
        _standard._processRays(iq, bad, np.array([[0, 4]]))
    assert iq.dtype == np.complex64 and bad.dtype == np.complex128
    np.testing.assert_array_equal(iq, 1)



def misaligned(shape, dtype):
    """A C-contiguous view whose strides are whole elements but whose start is not."""
    raw = np.zeros(int(np.prod(shape)) * np.dtype(dtype).itemsize + 1, np.uint8)
    view = raw[1:].view(dtype).reshape(shape)
    view[...] = 1
    assert view.flags.c_contiguous and not view.flags.aligned
    return view


IQ = np.ones((2, 4), np.complex64)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: _kimbrel.computeRay_M(misaligned((2, 4), np.complex64), IQ), "X1 must be aligned"),
        (lambda: _standard._processRays(IQ, IQ, misaligned((1, 2), np.int64)),
         "pulseBoundaries must be aligned"),
        (lambda: _zentor.trimSurveillance(misaligned((5,), np.float32)), "angle must be aligned"),
        (lambda: _pavrend.nanargmax(misaligned((5,), np.float64)), "arr must be aligned"),
    ],
)
def test_misaligned_view_is_refused(call, message):
    # Reading elements through a misaligned pointer is undefined behaviour.
    with pytest.raises(ValueError, match=f"^{message}$"):
        call()
