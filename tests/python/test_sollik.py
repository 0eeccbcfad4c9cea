"""I/Q subsetting for a change of resolution: in-place gathers and swaths of a sweep."""

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from qelv import _sollik

I64_MAX = np.iinfo(np.int64).max
I64_MIN = np.iinfo(np.int64).min
SENTINEL = 7 - 7j

COMPLEX = [np.complex64, np.complex128]


@pytest.fixture(params=COMPLEX, ids=["complex64", "complex128"])
def dtype(request):
    return request.param


def coded_iq(gates, pulses, dtype):
    """Sample (g, p) = (1000 g + p) - (1000 g + p) j, so every copy says where it came from."""
    code = 1000 * np.arange(gates)[:, None] + np.arange(pulses)[None, :]
    return (code - 1j * code).astype(dtype)


def coded_rows(rows, dtype, width=None):
    """The expected result: one (gate, first pulse, pulse count) per row."""
    width = rows[0][2] if width is None else width
    return np.array(
        [[1000 * g + p - 1j * (1000 * g + p) for p in range(s, s + m)] for g, s, m in rows],
        dtype=dtype,
    ).reshape(len(rows), width)


def sentinel(shape, dtype):
    return np.full(shape, SENTINEL, dtype)


# ---------------------------------------------------------------------------------------------
# _rangeSubsetIQ


@pytest.mark.parametrize(
    "gates, K, Koffset, NR, startRange, expected_gates",
    [
        (5, 3, 0, 2, 0, [0, 0, 1, 0, 1, 2]),  # gate -1 clamped to 0
        (5, 2, 1, 1, 4, [4, 4]),  # gate 5 clamped to 4
        (5, 2, 0, 2, 2, [1, 2, 2, 3]),  # even K: extra gate on the low side
        (5, 1, 0, 3, 1, [1, 2, 3]),
        (5, 3, 1, 2, I64_MAX, [4] * 6),  # startRange + Koffset beyond 64 bits: clamped
        (5, 3, -1, 2, I64_MIN, [0] * 6),
        (5, 2, I64_MIN, 1, I64_MAX, [0, 0]),  # exactly -1 - 1 and 0 - 1: both below gate 0
    ],
)
def test_range_subset_gathers_clamped_neighbouring_gates(
    dtype, gates, K, Koffset, NR, startRange, expected_gates
):
    iq = coded_iq(gates, 8, dtype)
    result = sentinel((K * NR + 1, 4), dtype)
    _sollik._rangeSubsetIQ(iq, result, K, Koffset, NR, startRange, 2, 5)
    np.testing.assert_array_equal(result[:-1], coded_rows([(g, 2, 4) for g in expected_gates], dtype))
    np.testing.assert_array_equal(result[-1], SENTINEL)  # rows beyond K*NR untouched


@pytest.mark.parametrize(
    "shape, K, NR, fp, lp",
    [((6, 0), 3, 2, 3, 2), ((6, 0), 3, 2, 8, 7), ((0, 4), 0, 5, 1, 4), ((2, 4), 3, 0, 1, 4)],
    ids=["empty-interval", "empty-interval-at-end", "K-zero", "NR-zero"],
)
def test_range_subset_with_nothing_to_copy_writes_nothing(shape, K, NR, fp, lp):
    result = sentinel(shape, np.complex64)
    _sollik._rangeSubsetIQ(coded_iq(5, 8, np.complex64), result, K, 0, NR, 0, fp, lp)
    np.testing.assert_array_equal(result, SENTINEL)


@pytest.mark.parametrize(
    "gates, result_shape, K, NR, fp, lp, error, message",
    [
        (5, (6, 4), -1, 2, 2, 5, ValueError, "K and NR must be non-negative"),
        (5, (6, 4), 3, -1, 2, 5, ValueError, "K and NR must be non-negative"),
        (5, (6, 4), 3, 2, -1, 2, IndexError, "IQ subset indices are out of bounds"),
        (5, (6, 4), 3, 2, 5, 8, IndexError, "IQ subset indices are out of bounds"),
        (5, (6, 4), 3, 2, 5, 3, IndexError, "IQ subset indices are out of bounds"),
        (5, (6, 4), 3, 2, 1, I64_MIN, IndexError, "IQ subset indices are out of bounds"),
        (5, (6, 4), 3, 2, I64_MAX, 5, IndexError, "IQ subset indices are out of bounds"),
        (0, (6, 4), 3, 0, 2, 5, IndexError, "IQ subset indices are out of bounds"),
        (5, (5, 4), 3, 2, 2, 5, ValueError, "result has an incompatible shape"),
        (5, (6, 3), 3, 2, 2, 5, ValueError, "result has an incompatible shape"),
        # K*NR is 2^64 (wraps to 0) and 2^63 + 1 (wraps negative): must not pass as small.
        (5, (6, 4), 2**32, 2**32, 2, 5, ValueError, "result has an incompatible shape"),
        (5, (6, 4), 3, 3074457345618258603, 2, 5, ValueError, "result has an incompatible shape"),
    ],
)
def test_range_subset_refusal_leaves_result_as_it_was(
    dtype, gates, result_shape, K, NR, fp, lp, error, message
):
    result = sentinel(result_shape, dtype)
    with pytest.raises(error) as info:
        _sollik._rangeSubsetIQ(coded_iq(gates, 8, dtype), result, K, 0, NR, 0, fp, lp)
    assert str(info.value) == message
    np.testing.assert_array_equal(result, SENTINEL)


# ---------------------------------------------------------------------------------------------
# _azSubsetIQ


def test_azimuth_subset_worked_example_is_gate_major(dtype):
    result = sentinel((5, 5), dtype)
    fps, lps = np.array([0, 10]), np.array([4, 14])
    _sollik._azSubsetIQ(coded_iq(6, 20, dtype), result, 2, 3, fps, lps)
    expected = coded_rows([(3, 0, 5), (3, 10, 5), (4, 0, 5), (4, 10, 5)], dtype)
    np.testing.assert_array_equal(result[:4], expected)
    np.testing.assert_array_equal(result[4], SENTINEL)


@pytest.mark.parametrize(
    "NR, startRange, fps, lps",
    [(2, 4, [0, 10], [4, 14]), (0, 6, [0], [4]), (3, 1, [], []), (0, 6, [], [])],
    ids=["last-gate-block", "no-gates", "no-windows", "nothing"],
)
def test_azimuth_subset_at_its_limits_succeeds(NR, startRange, fps, lps):
    result = sentinel((len(fps) * NR, 5), np.complex64)
    iq = coded_iq(6, 20, np.complex64)
    _sollik._azSubsetIQ(iq, result, NR, startRange, np.array(fps, np.int64), np.array(lps, np.int64))
    expected = [(startRange + i, s, 5) for i in range(NR) for s in fps]
    np.testing.assert_array_equal(result, coded_rows(expected, np.complex64, width=5))


@pytest.mark.parametrize(
    "NR, startRange, fps, lps, error, message",
    [
        (2, 3, [0, 10], [4], ValueError, "fps and lps must have the same length"),
        (-1, 3, [0, 10], [4, 14], ValueError, "result has an incompatible shape"),
        (3, 3, [0, 10], [4, 14], ValueError, "result has an incompatible shape"),
        # n*NR is 2^63: wraps negative when taken literally.
        (2**62, 3, [0, 10], [4, 14], ValueError, "result has an incompatible shape"),
        (2, -1, [0, 10], [4, 14], IndexError, "range indices are out of bounds"),
        (2, 5, [0, 10], [4, 14], IndexError, "range indices are out of bounds"),
        (1, I64_MAX, [0, 10], [4, 14], IndexError, "range indices are out of bounds"),
        (2, 3, [0, 10], [4, 13], ValueError, "pulse bounds are incompatible with result"),
        (2, 3, [-1, 10], [3, 14], ValueError, "pulse bounds are incompatible with result"),
        (2, 3, [0, 16], [4, 20], ValueError, "pulse bounds are incompatible with result"),
        (2, 3, [0, 1], [4, I64_MIN], ValueError, "pulse bounds are incompatible with result"),
        (2, 3, [0, I64_MAX], [4, 3], ValueError, "pulse bounds are incompatible with result"),
    ],
)
def test_azimuth_subset_refusal_leaves_result_as_it_was(
    dtype, NR, startRange, fps, lps, error, message
):
    result = sentinel((4, 5), dtype)
    with pytest.raises(error) as info:
        _sollik._azSubsetIQ(
            coded_iq(6, 20, dtype), result, NR, startRange, np.array(fps, np.int64), np.array(lps, np.int64)
        )
    assert str(info.value) == message
    np.testing.assert_array_equal(result, SENTINEL)


# ---------------------------------------------------------------------------------------------
# Strides: inputs read and results written through them

STRIDED = {
    # name: (iq of 5 gates x 16 pulses in some layout, result as a view of its parent, parent shape)
    "every-other-pulse": (lambda d: coded_iq(5, 32, d)[:, ::2], lambda p: p.T, (4, 6)),
    "column-major": (lambda d: np.asfortranarray(coded_iq(5, 16, d)), lambda p: p[::2, 1::2], (12, 9)),
    "reversed": (lambda d: coded_iq(5, 16, d)[::-1, ::-1], lambda p: p[::-2, ::-2], (12, 8)),
}

FPS, LPS = np.array([0, 8]), np.array([3, 11])
GATHERS = {
    # name: (call filling a 6 x 4 result, NumPy reference)
    "range": (
        lambda iq, out: _sollik._rangeSubsetIQ(iq, out, 3, 0, 2, 1, 2, 5),
        lambda iq: iq[[0, 1, 2, 1, 2, 3], 2:6],
    ),
    "azimuth": (
        lambda iq, out: _sollik._azSubsetIQ(iq, out, 3, 1, FPS, LPS),
        lambda iq: np.stack([iq[g, s : s + 4] for g in (1, 2, 3) for s in (0, 8)]),
    ),
}


@pytest.mark.parametrize("gather", list(GATHERS))
@pytest.mark.parametrize("layout", list(STRIDED))
def test_gathers_read_and_write_through_strides(dtype, layout, gather):
    make_iq, view_of, parent_shape = STRIDED[layout]
    iq = make_iq(dtype)
    call, reference = GATHERS[gather]
    parent = np.full(parent_shape, SENTINEL, dtype)
    call(iq, view_of(parent))
    expected = np.full(parent_shape, SENTINEL, dtype)
    view_of(expected)[...] = reference(iq)
    np.testing.assert_array_equal(parent, expected)  # elements outside the view untouched


def test_broadcast_iq_is_read_as_its_repeated_row(dtype):
    row = coded_iq(1, 12, dtype)
    iq = np.broadcast_to(row, (4, 12))
    assert iq.strides[0] == 0
    result = sentinel((6, 5), dtype)
    _sollik._azSubsetIQ(iq, result, 3, 1, np.array([0, 7]), np.array([4, 11]))
    np.testing.assert_array_equal(result, np.tile(np.stack([row[0, 0:5], row[0, 7:12]]), (3, 1)))
    swath, _, _ = _sollik.subsetIQnative(iq, 0, 1, True, np.array([[0, 11]]), np.array([0, 3]))
    np.testing.assert_array_equal(swath, np.repeat(row, 4, axis=0))


def test_strided_index_arrays_are_read_through_their_strides(dtype):
    iq = coded_iq(6, 20, dtype)
    fps = np.array([[0, 99], [10, 99]])[:, 0]
    lps = np.array([14, 0, 4])[::-2]
    result = sentinel((4, 5), dtype)
    _sollik._azSubsetIQ(iq, result, 2, 1, fps, lps)
    np.testing.assert_array_equal(result, coded_rows([(1, 0, 5), (1, 10, 5), (2, 0, 5), (2, 10, 5)], dtype))
    bounds = np.asfortranarray([[0, 3], [4, 9]])
    iranges = np.array([5, 0, 2])[::-2]  # [2, 5]
    swath, _, _ = _sollik.subsetIQnative(np.asfortranarray(iq), 1, 2, True, bounds, iranges)
    np.testing.assert_array_equal(swath, coded_rows([(g, 4, 6) for g in range(2, 6)], dtype))
