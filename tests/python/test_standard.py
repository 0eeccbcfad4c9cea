import numpy as np
import pytest
from correlation_reference import lagged_correlation, random_iq

from qelv import _standard


def scan(gates=5, pulses=40, seed=0):
    rng = np.random.default_rng(seed)
    return random_iq(rng, (gates, pulses)), random_iq(rng, (gates, pulses))


def test_worked_example_uses_pulses_up_to_one_before_column_one():
    iqh = np.array([[1, 1j, -1, -1j]], np.complex64)
    iqv = np.ones((1, 4), np.complex64)
    RH, RV, RX = _standard._processRays(iqh, iqv, np.array([[0, 3]]))
    assert RH.shape == (2, 1, 1) and RV.shape == (1, 1) and RX.shape == (1, 1)
    assert all(a.dtype == np.complex128 for a in (RH, RV, RX))
    assert RH[0, 0, 0] == 1 and RH[1, 0, 0] == 2j / 3
    assert RV[0, 0] == 1 and RX[0, 0] == 1j / 3


@pytest.mark.parametrize("lags", [None, np.array([0, 1, -2, 5, 39, 40, -(2**31)], np.int32)])
def test_every_radial_matches_the_lagged_correlation_of_its_pulses(lags):
    iqh, iqv = scan()
    bounds = np.array([[0, 10], [10, 25], [3, 4], [25, 40], [0, 40]], np.int64)
    RH, RV, RX = _standard._processRays(iqh, iqv, bounds, lags)
    used = [0, 1] if lags is None else lags
    assert RH.shape == (len(used), len(bounds), iqh.shape[0])
    for r, (first, stop) in enumerate(bounds):
        h, v = iqh[:, first:stop], iqv[:, first:stop]
        np.testing.assert_array_equal(RV[r], lagged_correlation(v, v, 0))
        np.testing.assert_array_equal(RX[r], lagged_correlation(h, v, 0))
        for k, lag in enumerate(used):
            np.testing.assert_array_equal(RH[k, r], lagged_correlation(h, h, int(lag)))
    assert np.all(RV.imag == 0)


@pytest.mark.parametrize(
    "lags",
    [
        [0, 1, 127, -129, 300, -599],
        # A long lag's windows of pulses then a short lag's, over the same input.
        [130, -2, 1],
    ],
)
def test_long_radials_match_the_lagged_correlation_of_their_pulses(lags):
    # Radials longer than the pulses summed per pass, and lags reaching across passes.
    rng = np.random.default_rng(5)
    iqh, iqv = random_iq(rng, (19, 600)), random_iq(rng, (19, 600))
    bounds = np.array([[0, 600], [50, 333], [1, 130]], np.int64)
    lags = np.array(lags, np.int32)
    RH, RV, RX = _standard._processRays(iqh, iqv, bounds, lags)
    for r, (first, stop) in enumerate(bounds):
        h, v = iqh[:, first:stop], iqv[:, first:stop]
        np.testing.assert_array_equal(RV[r], lagged_correlation(v, v, 0))
        np.testing.assert_array_equal(RX[r], lagged_correlation(h, v, 0))
        for k, lag in enumerate(lags):
            np.testing.assert_array_equal(RH[k, r], lagged_correlation(h, h, int(lag)))


def pulse_major(x):
    """The transposed view of a (pulses, gates) recording, as read from a file."""
    return np.ascontiguousarray(x.T).T


def reversed_view(x, axis):
    """The same values through a negative stride along `axis`."""
    return np.flip(np.flip(x, axis).copy(), axis)


def padded_slice(x):
    """Every other gate and every third pulse of a larger buffer: no unit stride at all."""
    storage = np.full((2 * x.shape[0], 3 * x.shape[1]), np.nan + 0j, np.complex64)
    storage[::2, ::3] = x
    return storage[::2, ::3]


def padded_pulse_major(x):
    """Pulse-major rows longer than the gates (a slice of a wider recording)."""
    storage = np.full((x.shape[1], x.shape[0] + 5), np.nan + 0j, np.complex64)
    storage[:, 2 : 2 + x.shape[0]] = x.T
    return storage[:, 2 : 2 + x.shape[0]].T


LAYOUTS = {
    "pulse-major view": pulse_major,
    "Fortran-ordered copy": np.asfortranarray,
    "gates reversed": lambda x: reversed_view(x, 0),
    "pulses reversed": lambda x: reversed_view(x, 1),
    "pulse-major, pulses reversed": lambda x: reversed_view(pulse_major(x), 1),
    "strided slice": padded_slice,
    "pulse-major slice": padded_pulse_major,
}


@pytest.mark.parametrize("layout", LAYOUTS.values(), ids=LAYOUTS.keys())
def test_any_layout_gives_the_bits_of_the_c_contiguous_call(layout):
    # Gates beyond whole vectors and chunks, radials longer than a window of pulses, lags
    # near and far, and non-finite samples that send gates to the exact reference path.
    rng = np.random.default_rng(11)
    iqh, iqv = random_iq(rng, (75, 70)), random_iq(rng, (75, 70))
    iqh[3, 20] = np.inf
    iqv[40, 0] = complex(1, np.nan)
    iqh[74, 69] = complex(-np.inf, np.inf)
    bounds = np.array([[0, 70], [5, 38], [60, 61], [2, 9]], np.int64)
    lags = np.array([0, 1, -1, 3, -4, 17, 69, 70], np.int32)
    h, v = layout(iqh), layout(iqv)
    assert not h.flags.c_contiguous
    expected = _standard._processRays(iqh, iqv, bounds, lags)
    for got, want in zip(_standard._processRays(h, v, bounds, lags), expected):
        assert got.tobytes() == want.tobytes()
    RH, RV, RX = expected
    for r, (first, stop) in enumerate(bounds):
        hr, vr = iqh[:, first:stop], iqv[:, first:stop]
        finite = np.isfinite(hr).all(axis=1) & np.isfinite(vr).all(axis=1)
        hf, vf = hr[finite], vr[finite]
        np.testing.assert_array_equal(RV[r][finite], lagged_correlation(vf, vf, 0))
        np.testing.assert_array_equal(RX[r][finite], lagged_correlation(hf, vf, 0))
        for k, lag in enumerate(lags):
            np.testing.assert_array_equal(RH[k, r][finite], lagged_correlation(hf, hf, int(lag)))


def test_broadcast_pulses_read_as_repeated_samples():
    # A zero stride is a layout like any other: every pulse of a gate is the same sample.
    column = random_iq(np.random.default_rng(2), (20, 1))
    iq = np.broadcast_to(column, (20, 9))
    got = _standard._processRays(iq, iq, np.array([[0, 9]]))
    want = _standard._processRays(iq.copy(), iq.copy(), np.array([[0, 9]]))
    for a, b in zip(got, want):
        assert a.tobytes() == b.tobytes()


def test_third_boundary_column_is_ignored():
    iqh, iqv = scan()
    two = _standard._processRays(iqh, iqv, np.array([[2, 9]]))
    three = _standard._processRays(iqh, iqv, np.array([[2, 9, -77]]))
    for a, b in zip(two, three):
        np.testing.assert_array_equal(a, b)


def test_empty_lags_still_give_power_and_cross_correlation():
    iqh, iqv = scan()
    RH, RV, RX = _standard._processRays(iqh, iqv, np.array([[0, 5]]), np.array([], np.int32))
    assert RH.shape == (0, 1, 5)
    np.testing.assert_array_equal(RV[0], lagged_correlation(iqv[:, :5], iqv[:, :5], 0))


def test_no_radials_gives_empty_outputs():
    iqh, iqv = scan()
    RH, RV, RX = _standard._processRays(iqh, iqv, np.zeros((0, 2), np.int64))
    assert RH.shape == (2, 0, 5) and RV.shape == (0, 5) and RX.shape == (0, 5)


IQ = np.ones((2, 6), np.complex64)
BOUNDS = np.array([[0, 6]])


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((IQ.astype(np.complex128), IQ.astype(np.complex128), BOUNDS), TypeError,
         "iqh must have dtype complex64"),
        ((IQ, IQ, BOUNDS.astype(np.int32)), TypeError, "pulseBoundaries must have dtype int64"),
        ((IQ, IQ, BOUNDS[0]), ValueError, "pulseBoundaries must have 2 dimensions"),
        ((IQ, IQ, BOUNDS, [0, 1]), TypeError, "lags must have dtype int32"),
        ((IQ, IQ, BOUNDS, np.array([[0, 1]], np.int32)), ValueError, "lags must have 1 dimensions"),
        ((IQ, IQ, BOUNDS, np.arange(4, dtype=np.int32)[::2]), ValueError,
         "lags must be C-contiguous"),
        ((IQ, np.ones((2, 5), np.complex64), BOUNDS), ValueError, "Two array shapes not equal."),
        ((IQ, IQ, np.array([[0], [1]])), ValueError,
         "pulseBoundaries must have at least two columns"),
        ((IQ, IQ, np.array([[0, 7]])), IndexError, "pulse boundary is outside the IQ matrix"),
        ((IQ, IQ, np.array([[-1, 3]])), IndexError, "pulse boundary is outside the IQ matrix"),
        ((IQ, IQ, np.array([[5, 4]])), IndexError, "pulse boundary is outside the IQ matrix"),
        ((IQ, IQ, np.array([[0, 6], [2**63 - 1, 2**63 - 1]])), IndexError,
         "pulse boundary is outside the IQ matrix"),
        ((IQ, IQ, np.array([[0, 6], [3, 3]])), ValueError,
         "IQ matrices must contain at least one time sample"),
    ],
)
def test_bad_arguments_raise_documented_errors(args, error, message):
    with pytest.raises(error) as info:
        _standard._processRays(*args)
    assert str(info.value) == message


def test_lags_that_numpy_cannot_convert_raise_numpy_error():
    with pytest.raises(ValueError):
        _standard._processRays(IQ, IQ, BOUNDS, [[0], [1, 2]])


def test_lags_given_as_int32_sequence_array_subclass_accepted():
    class Tagged(np.ndarray):
        pass

    lags = np.array([0, 2], np.int32).view(Tagged)
    RH, _, _ = _standard._processRays(IQ, IQ, BOUNDS, lags)
    assert RH.shape == (2, 1, 2)
