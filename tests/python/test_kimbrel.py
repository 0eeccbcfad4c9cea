import numpy as np
import pytest
from correlation_reference import lagged_correlation, random_iq

from qelv import _kimbrel

PHASOR = np.array([[1, 1j, -1]], np.complex64)  # turns +90 degrees per pulse


@pytest.mark.parametrize(
    "lag, expected",
    [(0, 1), (1, 2j / 3), (-1, -2j / 3), (2, -1 / 3), (3, 0), (-3, 0)],
)
def test_phasor_worked_example(lag, expected):
    result = _kimbrel.computeRay_M(PHASOR, PHASOR, lag)
    assert result.dtype == np.complex128 and result.shape == (1,)
    assert result[0] == expected


@pytest.mark.parametrize("lag", [0, 1, 7, -1, -9, 49, -49, 50, -50, 2**31 - 1, -(2**31)])
def test_matches_sequential_double_sum(lag):
    rng = np.random.default_rng(lag % 1000)
    x1, x2 = random_iq(rng, (37, 50)), random_iq(rng, (37, 50))
    np.testing.assert_array_equal(_kimbrel.computeRay_M(x1, x2, lag), lagged_correlation(x1, x2, lag))


@pytest.mark.parametrize("lag", [0, 1, -1, 129, -200, 300, 699])
@pytest.mark.parametrize("same_input", [True, False])
def test_long_rays_match_sequential_double_sum(lag, same_input):
    # Rows longer than the pulses summed per pass, and lags reaching across passes, on
    # one array given twice as well as on two.
    rng = np.random.default_rng(abs(lag))
    x1 = random_iq(rng, (21, 700))
    x2 = x1 if same_input else random_iq(rng, (21, 700))
    np.testing.assert_array_equal(_kimbrel.computeRay_M(x1, x2, lag), lagged_correlation(x1, x2, lag))


def test_negative_lag_is_conjugate_of_swapped_positive_lag():
    rng = np.random.default_rng(1)
    x1, x2 = random_iq(rng, (5, 16)), random_iq(rng, (5, 16))
    np.testing.assert_array_equal(
        _kimbrel.computeRay_M(x1, x2, -3), np.conj(_kimbrel.computeRay_M(x2, x1, 3))
    )


def test_lag_zero_autocorrelation_is_real_mean_power():
    rng = np.random.default_rng(2)
    x = random_iq(rng, (9, 64))
    power = _kimbrel.computeRay_M(x, x)
    assert np.all(power.imag == 0) and np.all(power.real >= 0)
    np.testing.assert_allclose(power.real, np.mean(np.abs(x.astype(np.complex128)) ** 2, axis=1))


def test_nan_sample_poisons_only_its_gate():
    rng = np.random.default_rng(3)
    x = random_iq(rng, (4, 8))
    x[2, 5] = np.nan
    result = _kimbrel.computeRay_M(x, x, 1)
    assert np.isnan(result[2])
    np.testing.assert_array_equal(result[[0, 1, 3]], lagged_correlation(x, x, 1)[[0, 1, 3]])


def test_infinite_products_follow_complex_multiplication_rules():
    # (inf + inf j) * conj(1) is inf + inf j under the complex product's infinity rules,
    # where the plain formula would give nan + nan j.
    x1 = np.array([[complex(np.inf, np.inf)]], np.complex64)
    x2 = np.array([[1 + 0j]], np.complex64)
    result = _kimbrel.computeRay_M(x1, x2)
    assert result[0] == complex(np.inf, np.inf)


def test_no_gates_gives_empty_result():
    x = np.zeros((0, 4), np.complex64)
    result = _kimbrel.computeRay_M(x, x, 1)
    assert result.shape == (0,) and result.dtype == np.complex128


def test_inputs_are_left_untouched():
    rng = np.random.default_rng(4)
    x1, x2 = random_iq(rng, (6, 10)), random_iq(rng, (6, 10))
    before = x1.copy(), x2.copy()
    _kimbrel.computeRay_M(x1, x2, 2)
    np.testing.assert_array_equal(x1, before[0])
    np.testing.assert_array_equal(x2, before[1])


GOOD = np.ones((3, 4), np.complex64)


@pytest.mark.parametrize(
    "x1, x2, error, message",
    [
        (GOOD.astype(np.complex128), GOOD, TypeError, "X1 must have dtype complex64"),
        (GOOD[0], GOOD, ValueError, "X1 must have 2 dimensions"),
        (GOOD[0].astype(np.complex128), GOOD, TypeError, "X1 must have dtype complex64"),
        (np.asfortranarray(np.ones((3, 4), np.complex64)), GOOD, ValueError, "X1 must be C-contiguous"),
        (np.ones((3, 8), np.complex64)[:, ::2], GOOD, ValueError, "X1 must be C-contiguous"),
        (GOOD.astype(">c8"), GOOD, TypeError, "X1 must have dtype complex64"),
        (GOOD, GOOD.astype(np.complex128), TypeError, "X2 must have dtype complex64"),
        (GOOD, np.ones((3, 4, 1), np.complex64), ValueError, "X2 must have 2 dimensions"),
        (GOOD, np.ones((3, 5), np.complex64), ValueError, "Two array shapes not equal."),
        (np.ones((3, 0), np.complex64), np.ones((3, 0), np.complex64), ValueError,
         "IQ matrices must contain at least one time sample"),
    ],
)
def test_bad_arguments_raise_documented_errors(x1, x2, error, message):
    with pytest.raises(error) as info:
        _kimbrel.computeRay_M(x1, x2)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "args", [([[1j]], GOOD), (GOOD, GOOD, 2**31), (GOOD, GOOD, 1.5), (GOOD, GOOD, "1")]
)
def test_non_arrays_and_bad_lags_fail_argument_matching(args):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _kimbrel.computeRay_M(*args)
