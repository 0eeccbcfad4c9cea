"""The array checks every module shares, seen through the modules that use them."""

import numpy as np
import pytest

from qelv import _kimbrel, _standard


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


def test_failed_check_leaves_arguments_untouched():
    iq = np.ones((2, 4), np.complex64)
    bad = np.ones((2, 4), np.complex128)
    with pytest.raises(TypeError):
        _standard._processRays(iq, bad, np.array([[0, 4]]))
    assert iq.dtype == np.complex64 and bad.dtype == np.complex128
    np.testing.assert_array_equal(iq, 1)
