import numpy as np
import pytest

from qelv import _pavrend

FLOATS = [np.float32, np.float64]
CAST_ERROR = "^Unable to cast Python instance"


# --- unwrap_i64 -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "opt, default, expected",
    [
        (None, 5, 5),
        (7, 5, 7),
        (-3, 5, -3),
        (np.int64(9), 0, 9),  # integer-like objects convert
        (np.int32(-2), 0, -2),
        (True, 0, 1),
        (2**63 - 1, 0, 2**63 - 1),
        (-(2**63), 0, -(2**63)),
        (None, -(2**63), -(2**63)),
    ],
)
def test_unwrap_i64(opt, default, expected):
    result = _pavrend.unwrap_i64(opt, default)
    assert type(result) is int and result == expected


def test_unwrap_i64_takes_keywords():
    assert _pavrend.unwrap_i64(opt=None, default=4) == 4


@pytest.mark.parametrize("opt", [2.5, 3.0, np.float64(2.0), 2**63, -(2**63) - 1, "3", [1]])
def test_unwrap_i64_refuses_what_is_not_a_64_bit_integer(opt):
    with pytest.raises(RuntimeError, match=CAST_ERROR):
        _pavrend.unwrap_i64(opt, 0)


@pytest.mark.parametrize("default", [2.5, None, 2**63])
def test_unwrap_i64_default_must_be_a_64_bit_integer(default):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _pavrend.unwrap_i64(None, default)


# --- layouts shared by the masked functions ----------------------------------------------

rng = np.random.default_rng(11)


def layouts(dtype, shape=(37, 45)):
    """(arr, mask) pairs of equal logical shape in different memory layouts."""
    base = rng.standard_normal((2 * shape[0], 2 * shape[1])).astype(dtype)
    bits = rng.random((2 * shape[0], 2 * shape[1])) < 0.5
    rows, cols = shape
    return {
        "c": (base[:rows, :cols].copy(), bits[:rows, :cols].copy()),
        "fortran": (np.asfortranarray(base[:rows, :cols]), np.asfortranarray(bits[:rows, :cols])),
        "column_slice": (base[:rows, ::2][:, :cols], bits[:rows, :cols]),
        "reversed": (base[:rows, :cols][::-1, ::-1], bits[::-2, ::-2][:rows, :cols]),
        "dense_mask": (base[:rows, :cols].copy(), rng.random(shape) < 0.97),
        "sparse_mask": (base[:rows, :cols].copy(), rng.random(shape) < 0.03),
        "one_row": (base[:1, :cols].copy(), bits[:1, :cols].copy()),
        "one_column": (base[:rows, :1].copy(), bits[:rows, :1].copy()),
    }


LAYOUTS = list(layouts(np.float32))


@pytest.fixture(params=FLOATS, ids=["float32", "float64"])
def dtype(request):
    return request.param


# --- get_masked_float2d -------------------------------------------------------------------


@pytest.mark.parametrize("dtype", FLOATS)
def test_get_masked_worked_example(dtype):
    arr = np.array([[1, 2], [3, 4]], dtype)
    mask = np.array([[False, True], [True, True]])
    result = _pavrend.get_masked_float2d(arr, mask)
    assert result.dtype == dtype
    np.testing.assert_array_equal(result, np.array([2, 3, 4], dtype))


@pytest.mark.parametrize("layout", LAYOUTS)
def test_get_masked_matches_boolean_indexing(dtype, layout):
    arr, mask = layouts(dtype)[layout]
    np.testing.assert_array_equal(_pavrend.get_masked_float2d(arr, mask), arr[mask])


def test_get_masked_reads_broadcast_views(dtype):
    arr = np.broadcast_to(np.arange(5, dtype=dtype), (4, 5))  # row stride 0
    mask = np.broadcast_to(np.array([[True], [False], [True], [True]]), (4, 5))  # column stride 0
    np.testing.assert_array_equal(_pavrend.get_masked_float2d(arr, mask), arr[mask])


@pytest.mark.parametrize("shape", [(0, 0), (0, 4), (3, 0), (3, 4)])
def test_get_masked_without_true_element_is_empty(dtype, shape):
    result = _pavrend.get_masked_float2d(np.ones(shape, dtype), np.zeros(shape, bool))
    assert result.dtype == dtype and result.shape == (0,)


def test_mask_bytes_other_than_one_count_as_true(dtype):
    arr = np.arange(6, dtype=dtype).reshape(2, 3)
    mask = np.array([[0, 2, 0], [255, 0, 1]], np.uint8).view(bool)
    np.testing.assert_array_equal(_pavrend.get_masked_float2d(arr, mask), [1, 3, 5])
    _pavrend.set_masked_float2d_array(arr, mask, np.array([-1, -2, -3], dtype))
    np.testing.assert_array_equal(arr, [[0, -1, 2], [-2, 4, -3]])


# --- set_masked_float2d_scalar ------------------------------------------------------------


@pytest.mark.parametrize("layout", LAYOUTS)
def test_set_scalar_writes_the_masked_elements_only(dtype, layout):
    arr, mask = layouts(dtype)[layout]
    expected = arr.copy()
    expected[mask] = -7.5
    _pavrend.set_masked_float2d_scalar(arr, mask, -7.5)
    np.testing.assert_array_equal(arr, expected)


def test_set_scalar_writes_through_a_column_slice(dtype):
    base = np.zeros((3, 6), dtype)
    mask = np.array([[True, False, True], [False, False, False], [True, True, True]])
    _pavrend.set_masked_float2d_scalar(base[:, ::2], mask, 1)
    expected = np.zeros((3, 6), dtype)
    expected[:, ::2][mask] = 1
    np.testing.assert_array_equal(base, expected)


@pytest.mark.parametrize(
    "val, expected",
    [
        (0.1, np.float32(0.1)),  # rounded to single precision for a float32 arr
        (3, 3),
        (np.float64(2.5), 2.5),
        (np.int64(-4), -4),
        (1e300, np.inf),
        (float("nan"), np.nan),
    ],
)
def test_set_scalar_converts_val_to_the_element_type(val, expected):
    arr = np.zeros((2, 2), np.float32)
    _pavrend.set_masked_float2d_scalar(arr, np.eye(2, dtype=bool), val)
    np.testing.assert_array_equal(arr, [[expected, 0], [0, expected]])


@pytest.mark.parametrize("val", ["1", None, [1.0], 10**400])
def test_set_scalar_refuses_val_that_is_not_a_number(dtype, val):
    arr = np.zeros((2, 2), dtype)
    with pytest.raises(RuntimeError, match=CAST_ERROR):
        _pavrend.set_masked_float2d_scalar(arr, np.ones((2, 2), bool), val)
    assert not arr.any()


# --- set_masked_float2d_array -------------------------------------------------------------


def test_set_array_worked_example(dtype):
    arr = np.array([[1, 2], [3, 4]], dtype)
    mask = np.array([[False, True], [True, True]])
    _pavrend.set_masked_float2d_array(arr, mask, np.array([7, 8, 9, 10], dtype))
    np.testing.assert_array_equal(arr, [[1, 7], [8, 9]])


@pytest.mark.parametrize("layout", LAYOUTS)
def test_set_array_matches_boolean_assignment(dtype, layout):
    arr, mask = layouts(dtype)[layout]
    n = int(mask.sum())
    val = rng.standard_normal(2 * n + 3).astype(dtype)[::-2]  # strided, reversed, longer
    expected = arr.copy()
    expected[mask] = val[:n]
    _pavrend.set_masked_float2d_array(arr, mask, val)
    np.testing.assert_array_equal(arr, expected)


def test_set_array_reads_val_before_writing_when_it_views_arr(dtype):
    arr = np.arange(12, dtype=dtype).reshape(3, 4)
    mask = np.ones((3, 4), bool)
    mask[1, 2] = False
    val = arr.reshape(-1)[::-1]  # the same memory, read backwards
    expected = arr.copy()
    expected[mask] = val.copy()[:11]
    _pavrend.set_masked_float2d_array(arr, mask, val)
    np.testing.assert_array_equal(arr, expected)


def test_set_array_with_short_val_writes_nothing(dtype):
    arr = np.arange(6, dtype=dtype).reshape(2, 3)
    mask = np.array([[True, False, True], [True, True, False]])
    with pytest.raises(ValueError, match="^val does not contain enough elements$"):
        _pavrend.set_masked_float2d_array(arr, mask, np.array([9, 9, 9], dtype))
    np.testing.assert_array_equal(arr, np.arange(6).reshape(2, 3))


@pytest.mark.parametrize("shape", [(2, 3), (0, 3), (0, 0)])
def test_set_array_without_true_element_accepts_empty_val(dtype, shape):
    arr = np.ones(shape, dtype)
    _pavrend.set_masked_float2d_array(arr, np.zeros(shape, bool), np.zeros(0, dtype))
    assert (arr == 1).all()


def test_set_array_val_must_match_arr(dtype):
    arr, mask = np.zeros((2, 2), dtype), np.ones((2, 2), bool)
    other = np.float64 if dtype == np.float32 else np.float32
    with pytest.raises(TypeError, match="^val has an unsupported dtype$"):
        _pavrend.set_masked_float2d_array(arr, mask, np.ones(4, other))
    with pytest.raises(TypeError, match="^val has an unsupported dtype$"):
        _pavrend.set_masked_float2d_array(arr, mask, np.ones(4, np.dtype(dtype).newbyteorder()))
    with pytest.raises(ValueError, match="^val must have 1 dimensions$"):
        _pavrend.set_masked_float2d_array(arr, mask, np.ones((2, 2), dtype))
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _pavrend.set_masked_float2d_array(arr, mask, [1.0, 2.0, 3.0, 4.0])
    assert not arr.any()


# --- checks shared by the masked functions --------------------------------------------------


def call(function, arr, mask):
    if function == "get_masked_float2d":
        return _pavrend.get_masked_float2d(arr, mask)
    if function == "set_masked_float2d_scalar":
        return _pavrend.set_masked_float2d_scalar(arr, mask, 1.0)
    dtype = getattr(arr, "dtype", np.float64)
    val = np.ones(np.size(arr), dtype if dtype in (np.float32, np.float64) else np.float64)
    return _pavrend.set_masked_float2d_array(arr, mask, val)


MASKED = ["get_masked_float2d", "set_masked_float2d_scalar", "set_masked_float2d_array"]
SETTERS = MASKED[1:]


@pytest.mark.parametrize("function", MASKED)
def test_shapes_must_agree_even_when_sizes_do(function):
    arr = np.zeros((3, 2))
    with pytest.raises(ValueError, match="^arr and mask must have the same shape$"):
        call(function, arr, np.ones((2, 3), bool))
    assert not arr.any()


@pytest.mark.parametrize("function", MASKED)
@pytest.mark.parametrize(
    "bad",
    [np.int64, np.float16, np.int32, np.complex64, np.dtype(np.float64).newbyteorder()],
    ids=str,
)
def test_arr_of_another_dtype_is_refused(function, bad):
    with pytest.raises(TypeError, match="^arr must have dtype float32 or float64$"):
        call(function, np.zeros((2, 2), bad), np.ones((2, 2), bool))


@pytest.mark.parametrize("function", MASKED)
@pytest.mark.parametrize("bad", [np.uint8, np.int8, np.float32])
def test_mask_of_another_dtype_is_refused(function, bad):
    with pytest.raises(TypeError, match="^mask has an unsupported dtype$"):
        call(function, np.zeros((2, 2), np.int64), np.ones((2, 2), bad))  # mask comes first


@pytest.mark.parametrize("function", MASKED)
def test_dimensions_are_checked_mask_first(function):
    with pytest.raises(ValueError, match="^mask must have 2 dimensions$"):
        call(function, np.zeros(4), np.ones(4, bool))
    with pytest.raises(ValueError, match="^arr must have 2 dimensions$"):
        call(function, np.zeros((1, 2, 2)), np.ones((2, 2), bool))


@pytest.mark.parametrize("function", SETTERS)
def test_read_only_arr_is_refused_before_anything_else(function):
    arr = np.zeros((2, 2), np.int64)  # also of a refused dtype
    arr.flags.writeable = False
    with pytest.raises(ValueError, match="^arr must be writable$"):
        call(function, arr, np.ones(3, np.uint8))
    broadcast = np.broadcast_to(np.zeros(2), (2, 2))
    with pytest.raises(ValueError, match="^arr must be writable$"):
        call(function, broadcast, np.ones((2, 2), bool))


@pytest.mark.parametrize("function", MASKED)
def test_non_array_arguments_fail_argument_matching(function):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(function, [[1.0, 2.0]], np.ones((1, 2), bool))


# --- nanargmax / nanargmin ----------------------------------------------------------------


@pytest.mark.parametrize(
    "values, largest, smallest",
    [
        ([np.nan, 1, 3, 3], 2, 1),
        ([2, np.nan, 1, 1], 0, 2),
        ([5], 0, 0),
        ([np.nan, -np.inf, np.nan], 1, 1),
        ([np.inf, np.inf, -np.inf, -np.inf], 0, 2),
        ([-0.0, 0.0, np.nan, 0.0], 0, 0),  # ties keep the lowest index
    ],
)
def test_nan_arg_extrema(dtype, values, largest, smallest):
    arr = np.array(values, dtype)
    assert _pavrend.nanargmax(arr) == largest
    assert _pavrend.nanargmin(arr) == smallest


def test_nan_arg_extrema_match_numpy_on_strided_views(dtype):
    base = rng.standard_normal(3001).astype(dtype)
    base[rng.random(3001) < 0.3] = np.nan
    for view in (base, base[::3], base[::-1], base[5:-7:2][::-1]):
        assert _pavrend.nanargmax(view) == np.nanargmax(view)
        assert _pavrend.nanargmin(view) == np.nanargmin(view)


@pytest.mark.parametrize("function", ["nanargmax", "nanargmin"])
@pytest.mark.parametrize("values", [[], [np.nan], [np.nan, np.nan]])
def test_nan_arg_extrema_of_nothing_is_refused(dtype, function, values):
    with pytest.raises(ValueError, match="^All-NaN slice encountered$"):
        getattr(_pavrend, function)(np.array(values, dtype))


@pytest.mark.parametrize("function", ["nanargmax", "nanargmin"])
def test_nan_arg_extrema_check_their_argument(function):
    fn = getattr(_pavrend, function)
    for bad in (np.zeros(3, np.int64), np.zeros(3, np.float16), np.zeros(3, ">f8")):
        with pytest.raises(TypeError, match="^arr must have dtype float32 or float64$"):
            fn(bad)
    with pytest.raises(ValueError, match="^arr must have 1 dimensions$"):
        fn(np.zeros((2, 2)))
    with pytest.raises(TypeError, match="incompatible function arguments"):
        fn([1.0, 2.0])


# --- calling conventions ----------------------------------------------------------------


def test_arguments_take_their_names():
    arr, mask = np.zeros((2, 2)), np.eye(2, dtype=bool)
    _pavrend.set_masked_float2d_scalar(arr=arr, mask=mask, val=2.0)
    _pavrend.set_masked_float2d_array(arr=arr, mask=~mask, val=np.array([3.0, 4.0]))
    np.testing.assert_array_equal(_pavrend.get_masked_float2d(arr=arr, mask=mask), [2, 2])
    np.testing.assert_array_equal(arr, [[2, 3], [4, 2]])
    assert _pavrend.nanargmax(arr=arr[0]) == 1 and _pavrend.nanargmin(arr=arr[1]) == 1


def test_calls_from_several_threads_agree():
    from concurrent.futures import ThreadPoolExecutor

    arrays = [rng.standard_normal((300, 400)) for _ in range(8)]
    masks = [a > 0.3 for a in arrays]
    with ThreadPoolExecutor(4) as pool:
        gathered = list(pool.map(_pavrend.get_masked_float2d, arrays, masks))
        list(pool.map(lambda am: _pavrend.set_masked_float2d_scalar(*am, -1.0), zip(arrays, masks)))
    for g, a, m in zip(gathered, arrays, masks):
        assert (g > 0.3).all() and len(g) == m.sum()
        assert (a[m] == -1.0).all() and (a[~m] <= 0.3).all()
