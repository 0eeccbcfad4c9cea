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
    np.testing.assert_array_equal(
        result[:-1], coded_rows([(g, 2, 4) for g in expected_gates], dtype)
    )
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
    _sollik._azSubsetIQ(
        iq, result, NR, startRange, np.array(fps, np.int64), np.array(lps, np.int64)
    )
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
            coded_iq(6, 20, dtype),
            result,
            NR,
            startRange,
            np.array(fps, np.int64),
            np.array(lps, np.int64),
        )
    assert str(info.value) == message
    np.testing.assert_array_equal(result, SENTINEL)


# ---------------------------------------------------------------------------------------------
# Strides: inputs read and results written through them

STRIDED = {
    # name: (iq of 5 gates x 16 pulses in some layout, result as a view of its parent, parent shape)
    "every-other-pulse": (lambda d: coded_iq(5, 32, d)[:, ::2], lambda p: p.T, (4, 6)),
    "column-major": (
        lambda d: np.asfortranarray(coded_iq(5, 16, d)),
        lambda p: p[::2, 1::2],
        (12, 9),
    ),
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


@pytest.mark.parametrize("NR, startRange", [(19, 2), (8, 0), (3, 5)])
def test_azimuth_subset_of_pulse_major_samples(dtype, NR, startRange):
    # Each pulse's gates contiguous, as a recording holds them: gathered a tile of gates at a
    # time, whole tiles and a partial one.
    iq = np.ascontiguousarray(coded_iq(21, 40, dtype).T).T
    fps, lps = np.array([0, 30, 7]), np.array([9, 39, 16])
    result = sentinel((NR * 3 + 2, 10), dtype)
    _sollik._azSubsetIQ(iq, result, NR, startRange, fps, lps)
    expected = sentinel((NR * 3 + 2, 10), dtype)
    expected[: NR * 3] = [iq[startRange + i, f : f + 10] for i in range(NR) for f in fps]
    np.testing.assert_array_equal(result, expected)


def test_azimuth_subset_into_its_own_pulse_major_samples_copies_gate_by_gate(dtype):
    # The result shares the samples' memory: each copy reads what the earlier ones wrote.
    storage = coded_iq(1, 400, dtype)[0]
    iq = storage[:240].reshape(24, 10).T  # 10 gates x 24 pulses, pulse-major
    result = storage[100:100 + 9 * 6].reshape(9, 6)
    fps, lps = np.array([0, 12, 18]), np.array([5, 17, 23])
    expected_storage = storage.copy()
    view = expected_storage[:240].reshape(24, 10).T
    out = expected_storage[100:100 + 54].reshape(9, 6)
    for i in range(3):
        for j, f in enumerate(fps):
            for m in range(6):
                out[i * 3 + j, m] = view[1 + i, f + m]
    _sollik._azSubsetIQ(iq, result, 3, 1, fps, lps)
    np.testing.assert_array_equal(storage, expected_storage)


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
    np.testing.assert_array_equal(
        result, coded_rows([(1, 0, 5), (1, 10, 5), (2, 0, 5), (2, 10, 5)], dtype)
    )
    bounds = np.asfortranarray([[0, 3], [4, 9]])
    iranges = np.array([5, 0, 2])[::-2]  # [2, 5]
    swath, _, _ = _sollik.subsetIQnative(np.asfortranarray(iq), 1, 2, True, bounds, iranges)
    np.testing.assert_array_equal(swath, coded_rows([(g, 4, 6) for g in range(2, 6)], dtype))


# ---------------------------------------------------------------------------------------------
# subsetIQnative

# Nine radials over a sweep of 100 pulses; counts 10, 12, 11, 17, 10, 10, 10, 10, 10.
SWEEP = np.array(
    [[0, 9], [10, 21], [22, 32], [33, 49], [50, 59], [60, 69], [70, 79], [80, 89], [90, 99]]
)
GATES = 6


def swath_rows(gates, windows):
    """Expected rows, gate-major: every gate of `gates` over every (start, count) window."""
    return [(g, s, m) for g in gates for s, m in windows]


SWATH_CASES = {
    # name: (arguments after iq, expected (gate, first pulse, count) rows)
    "own-window": (dict(iaz=0, iranges=[1, 2]), swath_rows([1, 2], [(0, 10)])),
    "width-4": (dict(iaz=0, iranges=[1, 2], swathPulses=4), swath_rows([1, 2], [(3, 4)])),
    "width-20-clipped-not-shifted": (
        dict(iaz=0, iranges=[1, 2], swathPulses=20),
        swath_rows([1, 2], [(0, 15)]),
    ),
    "width-1-is-default": (
        dict(iaz=0, iranges=[1, 2], swathPulses=1),
        swath_rows([1, 2], [(0, 10)]),
    ),
    "width-0-is-default": (
        dict(iaz=0, iranges=[1, 2], swathPulses=0),
        swath_rows([1, 2], [(0, 10)]),
    ),
    "odd-count": (dict(iaz=2, iranges=[0, 0]), swath_rows([0], [(22, 11)])),
    "wider-than-radial": (dict(iaz=2, iranges=[0, 0], swathPulses=15), swath_rows([0], [(20, 15)])),
    "last-radial-from-minus-1": (dict(iaz=-1, iranges=[5, 5]), swath_rows([5], [(90, 10)])),
    "clipped-at-last-pulse": (
        dict(iaz=-1, iranges=[5, 5], swathPulses=30),
        swath_rows([5], [(80, 20)]),
    ),
    "width-beyond-64-bits-takes-all-pulses": (
        dict(iaz=4, iranges=[0, 0], swathPulses=I64_MAX),
        swath_rows([0], [(0, 100)]),
    ),
    "single-ignores-avgStrat-and-naz": (
        dict(iaz=0, naz=0, iranges=[1, 2], avgStrat=0),
        swath_rows([1, 2], [(0, 10)]),
    ),
    "no-gates": (dict(iaz=0, iranges=[5, 4]), []),
    # range averaging
    "range-K2-low": (
        dict(iaz=0, iranges=[0, 1], K=2, avgStrat=0),
        [(g, 0, 10) for g in (0, 0, 0, 1)],
    ),
    "range-K2-high": (
        dict(iaz=0, iranges=[0, 1], K=2, KOffset=1, avgStrat=0),
        [(g, 0, 10) for g in (0, 1, 1, 2)],
    ),
    "range-K3-centred": (
        dict(iaz=4, iranges=[2, 3], K=3, avgStrat=0),
        [(g, 50, 10) for g in (1, 2, 3, 2, 3, 4)],
    ),
    "range-clamps-outside-gates": (
        dict(iaz=1, iranges=[-3, 200], K=4, avgStrat=0, swathPulses=3),
        [(min(max(-3 + i - 2 + j, 0), GATES - 1), 15, 3) for i in range(204) for j in range(4)],
    ),
    # azimuth averaging
    "azimuth-worked-example": (
        dict(iaz=1, naz=3, iranges=[2, 3], K=3),
        swath_rows([2, 3], [(0, 10), (11, 10), (22, 10)]),
    ),
    "azimuth-sweep-start-increasing": (
        dict(iaz=0, naz=9, iranges=[4, 4], K=3),
        swath_rows([4], [(0, 10), (0, 10), (11, 10)]),  # radials 0, 0, 1
    ),
    "azimuth-sweep-start-decreasing": (
        dict(iaz=0, naz=9, iranges=[4, 4], K=3, azIncreasing=False),
        swath_rows([4], [(11, 10), (0, 10), (0, 10)]),  # radials 1, 0, 0
    ),
    "azimuth-K2-low-increasing": (
        dict(iaz=5, naz=9, iranges=[0, 0], K=2),
        swath_rows([0], [(50, 10), (60, 10)]),
    ),
    "azimuth-K2-low-decreasing": (
        dict(iaz=5, naz=9, iranges=[0, 0], K=2, azIncreasing=False),
        swath_rows([0], [(70, 10), (60, 10)]),  # radials 6, 5
    ),
    "azimuth-K2-high-increasing": (
        dict(iaz=5, naz=9, iranges=[0, 0], K=2, KOffset=1),
        swath_rows([0], [(60, 10), (70, 10)]),
    ),
    "azimuth-K2-high-decreasing": (
        dict(iaz=5, naz=9, iranges=[0, 0], K=2, KOffset=1, azIncreasing=False),
        swath_rows([0], [(60, 10), (50, 10)]),  # radials 5, 4
    ),
    "azimuth-clipped-window-cuts-all": (
        # radials 7, 8, 8: windows 77..92 and 87..99 (clipped), all cut to 13 pulses
        dict(iaz=8, naz=9, iranges=[1, 1], K=3, swathPulses=16),
        swath_rows([1], [(77, 13), (87, 13), (87, 13)]),
    ),
    "azimuth-width-int64-max-is-automatic": (
        dict(iaz=1, naz=3, iranges=[2, 2], K=3, swathPulses=I64_MAX),
        swath_rows([2], [(0, 10), (11, 10), (22, 10)]),
    ),
    "azimuth-huge-width-takes-all-pulses": (
        dict(iaz=1, naz=3, iranges=[2, 2], K=3, swathPulses=I64_MAX - 1),
        swath_rows([2], [(0, 100)] * 3),
    ),
    "azimuth-naz-below-R-clamps": (
        dict(iaz=3, naz=3, iranges=[0, 0], K=3),
        swath_rows([0], [(22, 11)] * 3),
    ),
    "azimuth-naz-above-R-unreached": (  # radials 3, 4, 5; the centre of 33..49 is 41
        dict(iaz=4, naz=50, iranges=[0, 0], K=3),
        swath_rows([0], [(36, 10), (50, 10), (60, 10)]),
    ),
    "azimuth-huge-iaz-clamps": (
        dict(iaz=I64_MAX, naz=9, iranges=[0, 0], K=3),
        swath_rows([0], [(90, 10)] * 3),
    ),
    "azimuth-huge-negative-iaz-clamps": (
        dict(iaz=I64_MIN, naz=9, iranges=[0, 0], K=2),
        swath_rows([0], [(0, 10)] * 2),
    ),
}


def call_swath(iq, iaz, iranges, pulseBoundaries=SWEEP, naz=9, azIncreasing=True, **kwargs):
    return _sollik.subsetIQnative(
        iq,
        iaz,
        naz,
        azIncreasing,
        np.asarray(pulseBoundaries, np.int64),
        np.array(iranges, np.int64),
        **kwargs,
    )


@pytest.mark.parametrize("name", list(SWATH_CASES))
def test_swath_worked_examples(dtype, name):
    arguments, rows = SWATH_CASES[name]
    iq = coded_iq(GATES, 100, dtype)
    swath, ngates, npulses = call_swath(iq, **arguments)
    width = rows[0][2] if rows else 10
    assert (ngates, npulses) == (arguments["iranges"][1] - arguments["iranges"][0] + 1, width)
    assert swath.dtype == dtype and swath.flags.c_contiguous
    np.testing.assert_array_equal(swath, coded_rows(rows, dtype, width))
    assert not np.shares_memory(swath, iq)
    assert swath.size == 0 or not swath.flags.owndata  # the native matrix, moved, not copied

    shape_only, *dims = call_swath(iq, shapeOnly=True, **arguments)
    assert shape_only.shape == (0, 0) and shape_only.dtype == dtype and dims == [ngates, npulses]


def test_shape_only_skips_gate_checks_but_not_radial_checks():
    iq = coded_iq(GATES, 100, np.complex64)
    for K, avgStrat in [(1, 1), (2, 0), (3, 1)]:
        swath, ngates, npulses = call_swath(iq, 0, [50, 99], K=K, avgStrat=avgStrat, shapeOnly=True)
        assert swath.shape == (0, 0) and (ngates, npulses) == (50, 10)
    empty = np.zeros((0, 100), np.complex64)
    assert call_swath(empty, 0, [0, 3], K=2, avgStrat=0, shapeOnly=True)[1:] == (4, 10)
    with pytest.raises(IndexError, match="^iaz is out of bounds$"):
        call_swath(iq, 9, [0, 0], shapeOnly=True)


NEGATIVE_WIDTH = "pulseBoundaries has a radial whose last pulse precedes its first"


@pytest.mark.parametrize(
    "iq_shape, arguments, error, message",
    [
        ((6, 100), dict(iaz=0, iranges=[0, 1], K=0), ValueError, "K must be greater than 0."),
        (
            (6, 100),
            dict(iaz=0, iranges=[0, 1], KOffset=2),
            ValueError,
            "Valid values for KOffset: {0(low), 1(high)}",
        ),
        (
            (6, 100),
            dict(iaz=0, iranges=[0, 1], KOffset=-1),
            ValueError,
            "Valid values for KOffset: {0(low), 1(high)}",
        ),
        (
            (6, 100),
            dict(iaz=0, iranges=[0, 1], avgStrat=-1),
            ValueError,
            "Valid values for avgStrat: {0(range), 1(azimuth)}",
        ),
        (
            (6, 100),
            dict(iaz=0, iranges=[0, 1], pulseBoundaries=SWEEP[:, :1]),
            ValueError,
            "pulseBoundaries must have at least two columns",
        ),
        (
            (6, 100),
            dict(iaz=0, iranges=[0]),
            ValueError,
            "iranges must contain a start and end index",
        ),
        ((6, 100), dict(iaz=0, iranges=[5, 3]), ValueError, "negative dimensions are not allowed"),
        (
            (6, 100),
            dict(iaz=0, iranges=[I64_MAX, I64_MIN]),
            ValueError,
            "negative dimensions are not allowed",
        ),
        (
            (6, 100),
            dict(iaz=0, iranges=[I64_MIN, I64_MAX]),
            ValueError,
            "iranges spans more gates than a 64-bit count holds",
        ),
        ((6, 100), dict(iaz=9, iranges=[0, 1]), IndexError, "iaz is out of bounds"),
        (
            (6, 100),
            dict(iaz=-10, iranges=[0, 1], K=2, avgStrat=0),
            IndexError,
            "iaz is out of bounds",
        ),
        (
            (6, 100),
            dict(iaz=0, iranges=[0, 1], pulseBoundaries=[[150, 160]]),
            ValueError,
            "Center pulse out of bounds.",
        ),
        (
            (6, 100),
            dict(iaz=0, iranges=[0, 1], pulseBoundaries=[[-20, 0]]),
            ValueError,
            "Center pulse out of bounds.",
        ),
        (
            (6, 100),
            dict(iaz=0, iranges=[0, 1], pulseBoundaries=[[I64_MIN, I64_MAX]], swathPulses=4),
            ValueError,
            "Center pulse out of bounds.",
        ),
        ((6, 100), dict(iaz=0, iranges=[0, 6]), IndexError, "range indices are out of bounds"),
        ((6, 100), dict(iaz=0, iranges=[-1, 2]), IndexError, "range indices are out of bounds"),
        (
            (0, 100),
            dict(iaz=0, iranges=[0, 1], K=2, avgStrat=0),
            IndexError,
            "IQ subset indices are out of bounds",
        ),
        (
            (6, 100),
            dict(iaz=0, iranges=[0, 1], K=2, naz=0),
            ValueError,
            "naz must be greater than 0",
        ),
        (
            (6, 100),
            dict(iaz=8, iranges=[0, 1], K=3, naz=10),
            IndexError,
            "azimuth index is out of bounds",
        ),
        (
            (6, 100),
            dict(iaz=1, iranges=[0, 1], K=2, pulseBoundaries=[[0, 9], [150, 160]], naz=2),
            ValueError,
            "A center pulse is out of bounds.",
        ),
        ((6, 100), dict(iaz=4, iranges=[0, 6], K=3), IndexError, "range indices are out of bounds"),
        (
            (6, 100),
            dict(iaz=4, iranges=[I64_MAX - 1, I64_MAX], K=3),
            IndexError,
            "range indices are out of bounds",
        ),
        # Reversed boundaries: a window of negative width where the radial's count is used.
        (
            (6, 100),
            dict(iaz=0, iranges=[0, 1], pulseBoundaries=[[10, 6]]),
            ValueError,
            NEGATIVE_WIDTH,
        ),
        (
            (6, 100),
            dict(iaz=0, iranges=[0, 1], K=2, avgStrat=0, pulseBoundaries=[[10, 6]]),
            ValueError,
            NEGATIVE_WIDTH,
        ),
        (
            (6, 100),
            dict(iaz=1, iranges=[0, 1], K=2, naz=2, pulseBoundaries=[[0, 9], [30, 6]]),
            ValueError,
            NEGATIVE_WIDTH,
        ),
        # Sizes beyond 64 bits cannot be allocated.
        ((6, 100), dict(iaz=0, iranges=[0, 3], K=2**62, avgStrat=0), MemoryError, None),
        ((6, 100), dict(iaz=0, iranges=[-(2**61), 2**61], K=2, avgStrat=0), MemoryError, None),
    ],
)
def test_swath_refusals(iq_shape, arguments, error, message):
    with pytest.raises(error) as info:
        call_swath(np.zeros(iq_shape, np.complex64), **arguments)
    assert message is None or str(info.value) == message


@pytest.mark.parametrize("K", [2**40, I64_MAX])  # results beyond any address space
@pytest.mark.parametrize("avgStrat", [0, 1])
def test_huge_K_costs_neither_time_nor_memory_before_the_result(K, avgStrat):
    iq = coded_iq(GATES, 100, np.complex64)
    assert call_swath(iq, 4, [0, 1], K=K, avgStrat=avgStrat, shapeOnly=True)[1:] == (2, 10)
    empty, ngates, npulses = call_swath(iq, 4, [3, 2], K=K, avgStrat=avgStrat)
    assert empty.shape == (0, 10) and (ngates, npulses) == (0, 10)
    with pytest.raises(MemoryError):
        call_swath(iq, 4, [0, 1], K=K, avgStrat=avgStrat)


def test_reversed_boundaries_with_an_explicit_width_keep_their_centre():
    # count -3, centre 10 + floor(-3 / 2) = 8; four pulses around it are 6 ... 9
    swath, _, npulses = call_swath(
        coded_iq(2, 20, np.complex64), 0, [0, 1], pulseBoundaries=[[10, 6]], swathPulses=4
    )
    np.testing.assert_array_equal(swath, coded_rows([(0, 6, 4), (1, 6, 4)], np.complex64))


def test_empty_radial_gives_an_empty_window():
    swath, ngates, npulses = call_swath(
        coded_iq(2, 20, np.complex64), 0, [0, 1], pulseBoundaries=[[10, 9]]
    )
    assert swath.shape == (2, 0) and (ngates, npulses) == (2, 0)


# ---------------------------------------------------------------------------------------------
# Against a NumPy model of the swath rules, on random sweeps


def window(centre, width, pulses):
    first = centre - width // 2
    return max(0, first), min(first + width - 1, pulses - 1)


def model_swath(iq, iaz, naz, azIncreasing, bounds, iranges, swathPulses, K, KOffset, avgStrat):
    G, P = iq.shape
    counts = bounds[:, 1] - bounds[:, 0] + 1
    centres = bounds[:, 0] + counts // 2
    gates = np.arange(iranges[0], iranges[1] + 1)
    if K == 1 or avgStrat == 0:
        r = iaz % len(bounds)
        start, end = window(centres[r], swathPulses if swathPulses >= 2 else counts[r], P)
        if K == 1:
            return iq[gates, start : end + 1]
        rows = np.clip(gates[:, None] + KOffset - K // 2 + np.arange(K), 0, G - 1).ravel()
        return iq[rows, start : end + 1]
    offsets = KOffset - K // 2 + np.arange(K) if azIncreasing else K // 2 - KOffset - np.arange(K)
    radials = np.clip(iaz + offsets, 0, naz - 1)
    width = swathPulses if swathPulses >= 2 else counts[radials].min()
    starts, ends = np.array([window(centres[r], width, P) for r in radials]).T
    m = (ends - starts + 1).min()
    return iq[gates[:, None, None], starts[None, :, None] + np.arange(m)].reshape(len(gates) * K, m)


@st.composite
def sweeps(draw):
    counts = draw(st.lists(st.integers(1, 9), min_size=1, max_size=8))
    firsts = np.concatenate([[0], np.cumsum(counts)[:-1]])
    bounds = np.stack([firsts, firsts + np.array(counts) - 1], axis=1).astype(np.int64)
    gates = draw(st.integers(1, 6))
    g0 = draw(st.integers(0, gates - 1))
    R = len(counts)
    return dict(
        bounds=bounds,
        gates=gates,
        iranges=np.array([g0, draw(st.integers(g0 - 1, gates - 1))], np.int64),
        iaz=draw(st.integers(-R, R - 1)),
        naz=draw(st.integers(1, R)),
        azIncreasing=draw(st.booleans()),
        swathPulses=draw(st.integers(-1, 12)),
        K=draw(st.integers(1, 5)),
        KOffset=draw(st.integers(0, 1)),
        avgStrat=draw(st.integers(0, 1)),
    )


@settings(max_examples=300, deadline=None)
@given(sweeps(), st.sampled_from(COMPLEX))
def test_swath_matches_numpy_model(sweep, dtype):
    pulses = int(sweep["bounds"][-1, 1]) + 1
    iq = coded_iq(sweep.pop("gates"), pulses, dtype)
    args = [
        sweep[k]
        for k in (
            "iaz",
            "naz",
            "azIncreasing",
            "bounds",
            "iranges",
            "swathPulses",
            "K",
            "KOffset",
            "avgStrat",
        )
    ]
    swath, ngates, npulses = _sollik.subsetIQnative(iq, *args)
    expected = model_swath(iq, *args)
    assert (ngates, npulses) == (sweep["iranges"][1] - sweep["iranges"][0] + 1, expected.shape[1])
    np.testing.assert_array_equal(swath, expected)


# ---------------------------------------------------------------------------------------------
# Argument checks, in the order the wrappers make them

READ_ONLY = np.zeros((6, 4), np.complex64)
READ_ONLY.flags.writeable = False
C64, C128 = np.zeros((6, 4), np.complex64), np.zeros((6, 4), np.complex128)
F32 = np.zeros((6, 4), np.float32)
I64, I32 = np.array([0, 1]), np.array([0, 1], np.int32)


@pytest.mark.parametrize(
    "call, error, message",
    [
        # writability of result before anything else
        (
            lambda: _sollik._rangeSubsetIQ(F32, READ_ONLY, 1, 0, 1, 0, 0, 3),
            ValueError,
            "result must be writable",
        ),
        (
            lambda: _sollik._azSubsetIQ(F32, READ_ONLY, 1, 0, I32, I32),
            ValueError,
            "result must be writable",
        ),
        (
            lambda: _sollik._rangeSubsetIQ(F32, C64, 1, 0, 1, 0, 0, 3),
            TypeError,
            "iq must have dtype complex64 or complex128",
        ),
        (
            lambda: _sollik._rangeSubsetIQ(
                C64.byteswap().view(C64.dtype.newbyteorder()), C64, 1, 0, 1, 0, 0, 3
            ),
            TypeError,
            "iq must have dtype complex64 or complex128",
        ),
        (
            lambda: _sollik._rangeSubsetIQ(C64[None], C64, 1, 0, 1, 0, 0, 3),
            ValueError,
            "iq must have 2 dimensions",
        ),
        (
            lambda: _sollik._rangeSubsetIQ(C128, C64, 1, 0, 1, 0, 0, 3),
            TypeError,
            "result has an unsupported dtype",
        ),
        (
            lambda: _sollik._rangeSubsetIQ(C64, C64[0], 1, 0, 1, 0, 0, 3),
            ValueError,
            "result must have 2 dimensions",
        ),
        # the index arrays before iq
        (
            lambda: _sollik._azSubsetIQ(F32, C64, 1, 0, I32, I64),
            TypeError,
            "fps has an unsupported dtype",
        ),
        (
            lambda: _sollik._azSubsetIQ(F32, C64, 1, 0, I64, I64[None]),
            ValueError,
            "lps must have 1 dimensions",
        ),
        (
            lambda: _sollik._azSubsetIQ(F32, C64, 1, 0, I64, I64),
            TypeError,
            "iq must have dtype complex64 or complex128",
        ),
        (
            lambda: _sollik._azSubsetIQ(C64, C128, 1, 0, I64, I64),
            TypeError,
            "result has an unsupported dtype",
        ),
        (
            lambda: _sollik.subsetIQnative(F32, 0, 1, True, SWEEP.astype(np.int32), I32),
            TypeError,
            "pulseBoundaries has an unsupported dtype",
        ),
        (
            lambda: _sollik.subsetIQnative(F32, 0, 1, True, SWEEP[0], I32),
            ValueError,
            "pulseBoundaries must have 2 dimensions",
        ),
        (
            lambda: _sollik.subsetIQnative(F32, 0, 1, True, SWEEP, I32),
            TypeError,
            "iranges has an unsupported dtype",
        ),
        (
            lambda: _sollik.subsetIQnative(F32, 0, 1, True, SWEEP, SWEEP),
            ValueError,
            "iranges must have 1 dimensions",
        ),
        (
            lambda: _sollik.subsetIQnative(F32, 0, 1, True, SWEEP, I64),
            TypeError,
            "iq must have dtype complex64 or complex128",
        ),
        (
            lambda: _sollik.subsetIQnative(C64[0], 0, 1, True, SWEEP, I64),
            ValueError,
            "iq must have 2 dimensions",
        ),
    ],
)
def test_argument_checks_in_order(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize(
    "call",
    [
        lambda: _sollik._rangeSubsetIQ(C64.tolist(), C64, 1, 0, 1, 0, 0, 3),
        lambda: _sollik._azSubsetIQ(C64, C64, 1, 0, [0], I64),
        lambda: _sollik.subsetIQnative(C64, 0, 1, True, SWEEP.tolist(), I64),
        lambda: _sollik._rangeSubsetIQ(C64, C64, 1.0, 0, 1, 0, 0, 3),
        lambda: _sollik.subsetIQnative(C64, 0, 1, True, SWEEP, I64, K=2**63),
    ],
)
def test_non_arrays_and_non_int64_scalars_fail_argument_conversion(call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call()


def test_keyword_names_and_defaults():
    iq = coded_iq(GATES, 100, np.complex64)
    result = np.zeros((2, 10), np.complex64)
    _sollik._rangeSubsetIQ(iq=iq, result=result, K=1, Koffset=0, NR=2, startRange=1, fp=0, lp=9)
    _sollik._azSubsetIQ(
        iq=iq, result=result, NR=2, startRange=1, fps=np.array([0]), lps=np.array([9])
    )
    swath, ngates, npulses = _sollik.subsetIQnative(
        iq=iq, iaz=0, naz=9, azIncreasing=True, pulseBoundaries=SWEEP, iranges=np.array([1, 2])
    )
    np.testing.assert_array_equal(swath, result)
    assert _sollik.subsetIQnative(iq, 0, 9, True, SWEEP, np.array([1, 2]), -1, 1, 0, 1, False)[
        1:
    ] == (2, 10)
    assert _sollik.__doc__ == "Python bindings for the native Eigen IQ subsetting API."
    assert [n for n in vars(_sollik) if not n.startswith("__")] == [
        "_rangeSubsetIQ",
        "_azSubsetIQ",
        "subsetIQnative",
    ]
