import math

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from qelv import _zentor

f32 = np.float32


def snap(angle, d, e):
    """Radial centre of one pulse, in single precision. k*d + e = d*(2k+1)/2 is exact in
    double, so rounding it once to float32 is the fused multiply-add."""
    k = np.rint(f32(angle) / d)
    c = f32(float(k) * float(d) + float(e)) if np.isfinite(k) else f32(k * d + e)
    c = np.fmod(c, f32(360))
    return f32(c + f32(360)) if c < 0 else c


def reference_boundaries(angle, pixel, overlap):
    """The radial-by-radial state machine, written out literally."""
    angle = np.asarray(angle, dtype=np.float32)
    n = len(angle)
    # the widths arrive rounded to single precision; 2 * overlap + pixel is exact in double
    d = f32(2.0 * float(f32(overlap)) + float(f32(pixel))) * f32(0.5)
    e = d * f32(0.5)
    with np.errstate(all="ignore"):
        snapped = [snap(a, d, e) for a in angle]
        centers = [snapped[0]] + [c for p, c in zip(snapped, snapped[1:]) if not p == c]
        sectors = []
        for c in centers:
            lo, hi = np.fmod(c - d, f32(360)), np.fmod(c + d, f32(360))
            sectors.append((lo + 360 if lo < 0 else lo, hi + 360 if hi < 0 else hi))
        steps = np.sign(np.diff(angle))
    s = int(np.nansum(steps))
    forward = n > 1 and s / (n - 1) > 0

    def inside(v, lo, hi):
        v, lo, hi = float(v), float(lo), float(hi)
        return lo < v < hi if lo < hi else (v > lo or v < hi)

    bounds = np.zeros((len(centers), 2), dtype=np.int64)
    state = [0] * len(centers)
    order = range(n) if forward else range(n - 1, -1, -1)
    enter, leave = (0, 1) if forward else (1, 0)
    for i in order:
        for j, (lo, hi) in enumerate(sectors):
            if state[j] == 0 and inside(angle[i], lo, hi):
                bounds[j, enter], state[j] = i, 1
            elif state[j] == 1 and not inside(angle[i], lo, hi):
                bounds[j, leave], state[j] = (i - 1 if forward else i + 1), 2
    for j in range(len(centers)):
        if state[j] == 1:
            bounds[j, leave] = n - 1 if forward else 0
    return bounds, np.array(centers, dtype=np.float32)


def assert_matches_reference(angle, pixel, overlap):
    bounds, centers = _zentor.findPulseBoundaries(angle, pixel, overlap)
    expected_bounds, expected_centers = reference_boundaries(angle, pixel, overlap)
    np.testing.assert_array_equal(centers, expected_centers)
    np.testing.assert_array_equal(bounds, expected_bounds)
    return bounds, centers


# --- inDegreeRange -------------------------------------------------------------------


@pytest.mark.parametrize(
    "val, low, high, expected",
    [
        (10, 350, 20, True),  # sector wrapping through 0
        (355, 350, 20, True),
        (180, 350, 20, False),
        (20, 10, 20, False),  # bounds are exclusive
        (10, 10, 20, False),
        (15, 10, 20, True),
        (5, 7, 7, True),  # low == high: everything but the bound itself
        (7, 7, 7, False),
        (math.nan, 10, 20, False),
        (math.nan, 350, 20, False),
        (15, math.nan, 20, True),  # a NaN bound takes the wrapping form
        (25, math.nan, 20, False),
    ],
)
def test_in_degree_range(val, low, high, expected):
    assert _zentor.inDegreeRange(val, low, high) is expected


def test_in_degree_range_takes_keywords():
    assert _zentor.inDegreeRange(val=10.0, low=350.0, high=20.0) is True


# --- findPulseBoundaries ---------------------------------------------------------------


def test_worked_example():
    angle = np.array([0.0, 0.4, 0.8, 1.2, 1.6, 2.0], dtype=np.float32)
    bounds, centers = _zentor.findPulseBoundaries(angle, 1.0, 0.0)
    np.testing.assert_array_equal(centers, np.array([0.25, 0.75, 1.25, 1.75, 2.25], np.float32))
    np.testing.assert_array_equal(bounds, [[0, 1], [1, 3], [2, 4], [4, 5], [5, 5]])


def test_results_are_int64_and_float32_ready_for_the_moment_code():
    bounds, centers = _zentor.findPulseBoundaries(np.arange(10, dtype=np.float32), 1.0, 0.5)
    assert bounds.dtype.num == np.dtype(np.int64).num  # NumPy's long, not longlong
    assert bounds.flags.c_contiguous and bounds.shape == (len(centers), 2)
    assert centers.dtype == np.float32


def test_single_pulse_gives_one_radial_at_pulse_zero():
    bounds, centers = _zentor.findPulseBoundaries(np.array([42.3], np.float32), 1.0, 0.0)
    np.testing.assert_array_equal(bounds, [[0, 0]])
    np.testing.assert_array_equal(centers, [f32(42.75)])  # 84.6 rounds to 85


def test_steady_tenth_degree_steps_give_overlapping_radials():
    angle = (np.arange(100) * 0.1).astype(np.float32)
    bounds, centers = assert_matches_reference(angle, 1.0, 0.0)
    np.testing.assert_array_equal(centers[:4], np.array([0.25, 0.75, 1.25, 1.75], np.float32))
    # a 1-degree sector every half degree: neighbouring radials share pulses
    assert np.all(bounds[1:-1, 0] <= bounds[:-2, 1])
    assert np.all(bounds[:, 0] <= bounds[:, 1])


def test_decreasing_angles_use_the_backward_scan():
    angle = (10.0 - np.arange(60) * 0.15).astype(np.float32)
    bounds, _ = assert_matches_reference(angle, 1.0, 0.25)
    assert np.all(bounds[:, 0] <= bounds[:, 1])


def test_backward_scan_keeps_the_latest_run_of_a_revisited_radial():
    # 3 up, then back down through the same sectors: falling steps win
    angle = np.array([0.1, 0.3, 2.0, 1.0, 0.3, 0.2, 0.1], np.float32)
    bounds, _ = assert_matches_reference(angle, 1.0, 0.0)
    np.testing.assert_array_equal(bounds[0], [4, 6])  # not the early run [0, 1]


def test_second_revolution_gives_new_rows_holding_the_first_run():
    angle = (np.arange(0, 720, 10.0) % 360).astype(np.float32)
    bounds, centers = assert_matches_reference(angle, 10.0, 0.0)
    half = len(centers) // 2
    np.testing.assert_array_equal(centers[:half], centers[half:])
    np.testing.assert_array_equal(bounds[:half], bounds[half:])


def test_crossing_north_gives_a_wrapping_sector():
    angle = np.array([358.6, 359.2, 359.8, 0.4, 1.0, 1.6], np.float32)
    bounds, centers = assert_matches_reference(angle, 1.0, 0.0)
    np.testing.assert_array_equal(centers, np.array([358.75, 359.25, 0.25, 0.75, 1.25, 1.75], f32))
    np.testing.assert_array_equal(bounds[2], [2, 3])  # sector (359.75, 0.75)


@pytest.mark.parametrize("outside", [-0.3, -359.9, 360.0, 360.2, 725.0])
def test_unreduced_angles_enter_only_wrapping_sectors(outside):
    angle = np.array([0.1, outside, 0.6, 1.4], np.float32)
    bounds, centers = assert_matches_reference(angle, 1.0, 0.0)
    assert np.all((centers >= 0) & (centers < 360))


def test_nan_angle_forms_a_radial_no_pulse_enters():
    angle = np.array([1.0, 1.1, np.nan, 1.2, 1.3], np.float32)
    bounds, centers = assert_matches_reference(angle, 1.0, 0.0)
    assert np.isnan(centers[1])
    np.testing.assert_array_equal(bounds[1], [0, 0])


def test_zero_sector_width_gives_nan_centres_and_empty_rows():
    bounds, centers = _zentor.findPulseBoundaries(np.array([1, 2, 3], np.float32), 0.0, 0.0)
    assert np.isnan(centers).all() and len(centers) == 3
    np.testing.assert_array_equal(bounds, np.zeros((3, 2)))


@pytest.mark.parametrize(
    "extreme", [np.inf, -np.inf, np.nan, 3.4e38, -3.4e38, 1e30, 2.0**31, -(2.0**63), 16777217.0]
)
def test_extreme_angles_are_snapped_without_integer_conversion(extreme):
    angle = np.array([0.2, extreme, 0.7, 1.3], np.float32)
    assert_matches_reference(angle, 1.0, 0.0)


def test_negative_pixel_width_is_computed_without_fault():
    assert_matches_reference(np.linspace(0, 5, 20, dtype=np.float32), -1.0, 0.0)


def test_ties_snap_to_even_multiples():
    # 0.75 / 0.5 = 1.5 rounds to 2 and 1.25 / 0.5 = 2.5 rounds to 2: one centre, 1.25
    bounds, centers = _zentor.findPulseBoundaries(np.array([0.75, 1.25], np.float32), 1.0, 0.0)
    np.testing.assert_array_equal(centers, [f32(1.25)])


def test_widths_are_rounded_to_single_precision():
    angle = (np.arange(200) * 0.37).astype(np.float32)
    for a, b in zip(
        _zentor.findPulseBoundaries(angle, 0.1, 0.3),
        _zentor.findPulseBoundaries(angle, float(f32(0.1)), float(f32(0.3))),
    ):
        np.testing.assert_array_equal(a, b)


def test_strided_and_reversed_views_are_read_in_place():
    base = (np.arange(400) * 0.05).astype(np.float32)
    for view in (base[::3], base[::-2]):
        assert not view.flags.c_contiguous
        for got, expected in zip(
            _zentor.findPulseBoundaries(view, 1.0, 0.5), reference_boundaries(view, 1.0, 0.5)
        ):
            np.testing.assert_array_equal(got, expected)


def test_long_scan_matches_the_state_machine():
    rng = np.random.default_rng(5)
    angle = np.cumsum(rng.normal(0.35, 0.2, 1500)).astype(np.float32) % np.float32(360)
    assert_matches_reference(angle, 1.0, 0.5)


@pytest.mark.parametrize("direction", [1, -1])
def test_back_and_forth_scan_with_gaps_matches_the_state_machine(direction):
    # sector scans reversing direction, with runs of missing angles and stray values
    rng = np.random.default_rng(6)
    sweep = np.concatenate([np.linspace(350, 370, 150), np.linspace(370, 355, 100)])
    angle = (direction * (sweep + rng.normal(0, 0.05, len(sweep)))).astype(np.float32)
    if direction > 0:
        angle %= np.float32(360)
    angle[40:110] = np.nan
    angle[[5, 170, 171]] = [np.inf, -720.5, 1e9]
    assert_matches_reference(angle, 2.0, 0.25)


def numpy_boundaries(angle, pixel, overlap):
    """Every radial's first run in scan order from a whole (radials x pulses) sector test."""
    angle = np.asarray(angle, dtype=np.float32)
    n = len(angle)
    d = f32(2.0 * float(f32(overlap)) + float(f32(pixel))) * f32(0.5)
    e = d * f32(0.5)
    with np.errstate(all="ignore"):
        snapped = np.array([snap(a, d, e) for a in angle], dtype=np.float32)
        starts = np.flatnonzero(np.concatenate([[True], ~(snapped[1:] == snapped[:-1])]))
        centers = snapped[starts]
        lo, hi = np.fmod(centers - d, f32(360)), np.fmod(centers + d, f32(360))
        lo, hi = np.where(lo < 0, lo + f32(360), lo), np.where(hi < 0, hi + f32(360), hi)
        forward = n > 1 and np.nansum(np.sign(np.diff(angle))) > 0
    scan = angle if forward else angle[::-1]
    lo, hi, v = lo[:, None], hi[:, None], scan[None, :]
    inside = np.where(lo < hi, (lo < v) & (v < hi), (v > lo) | (v < hi))
    entered = inside.any(axis=1)
    first = np.argmax(inside, axis=1)
    after = ~inside & (np.arange(n) > first[:, None])
    end = np.where(after.any(axis=1), np.argmax(after, axis=1), n)
    if forward:
        bounds = np.stack([first, end - 1], axis=1)
    else:
        bounds = np.stack([n - end, n - 1 - first], axis=1)
    return np.where(entered[:, None], bounds, 0).astype(np.int64), centers


def hostile_angles(n, rng):
    """Radials with sectors in (0, 360) that no pulse enters, each blocked by pulses far out."""
    far = (400.0 + (np.arange(n) % 720) * 0.5).astype(np.float32)
    return np.where(np.arange(n) % 2 == 0, np.float32(180.0), far)


def with_dropouts(angle, rng, fraction=0.05):
    angle = angle.copy()
    angle[rng.random(len(angle)) < fraction] = np.nan
    return angle


def scan_angles(n, rng, turns=1.0, noise=0.1):
    step = 360.0 * turns / n
    return ((np.arange(n) * step + rng.normal(0, noise * step, n)) % 360).astype(np.float32)


# Normal scans and the inputs that made the radial-by-radial scan quadratic: antenna dropouts
# (each NaN angle starts two radials), a huge angle whose centre is NaN at every pulse, and
# angles that defeat any pruning by range.
BOUNDARY_TABLE = {
    "one turn": lambda rng: scan_angles(4000, rng),
    "one turn backwards": lambda rng: scan_angles(4000, rng)[::-1].copy(),
    "two turns with dropouts": lambda rng: with_dropouts(scan_angles(4000, rng, turns=2), rng),
    "backwards with dropouts": lambda rng: with_dropouts(scan_angles(3000, rng)[::-1], rng, 0.2),
    "one huge angle": lambda rng: np.full(3000, 3e38, np.float32),
    "far angles between centred ones": lambda rng: hostile_angles(3000, rng),
    "far angles, backwards": lambda rng: hostile_angles(3000, rng)[::-1].copy(),
    "flicker across north": lambda rng: np.where(
        rng.random(3000) < 0.5, np.float32(0.1), np.float32(359.9)
    ),
    "anything": lambda rng: np.where(
        rng.random(3000) < 0.1,
        rng.choice(np.array([np.nan, np.inf, -np.inf, -0.0], np.float32), 3000),
        rng.uniform(-400, 800, 3000).astype(np.float32),
    ),
}


@pytest.mark.parametrize("pixel, overlap", [(1.0, 0.0), (2.0, 0.5)])
@pytest.mark.parametrize("name", BOUNDARY_TABLE)
def test_boundaries_match_a_whole_matrix_sector_test(name, pixel, overlap):
    angle = BOUNDARY_TABLE[name](np.random.default_rng(11)).astype(np.float32)
    bounds, centers = _zentor.findPulseBoundaries(angle, pixel, overlap)
    expected_bounds, expected_centers = numpy_boundaries(angle, pixel, overlap)
    np.testing.assert_array_equal(centers, expected_centers)
    np.testing.assert_array_equal(bounds, expected_bounds)


@settings(max_examples=60, deadline=None)
@given(
    angle=st.lists(
        st.floats(-400, 800, width=32) | st.sampled_from([np.nan, np.inf, -np.inf]),
        min_size=1,
        max_size=100,
    ),
    pixel=st.sampled_from([0.5, 1.0, 2.0, 7.5]),
    overlap=st.sampled_from([0.0, 0.25, 1.0]),
)
def test_any_angles_match_the_state_machine(angle, pixel, overlap):
    assert_matches_reference(np.array(angle, np.float32), pixel, overlap)


def test_no_pulse_is_refused():
    with pytest.raises(ValueError, match="^angle must contain at least one pulse$"):
        _zentor.findPulseBoundaries(np.zeros(0, np.float32), 1.0, 0.0)


BAD_DTYPES = [
    np.zeros(4, np.float64),
    np.zeros(4, np.float16),
    np.zeros(4, np.int64),
    np.zeros(4, np.dtype(np.float32).newbyteorder()),
    np.zeros(0, np.float64),
]


@pytest.mark.parametrize("function", ["findPulseBoundaries", "trimSurveillance"])
@pytest.mark.parametrize("angle", BAD_DTYPES, ids=lambda a: str(a.dtype))
def test_angle_of_another_dtype_is_refused(function, angle):
    args = (angle, 1.0, 0.0) if function == "findPulseBoundaries" else (angle,)
    with pytest.raises(TypeError, match="^angle must have dtype float32$"):
        getattr(_zentor, function)(*args)


@pytest.mark.parametrize("function", ["findPulseBoundaries", "trimSurveillance"])
@pytest.mark.parametrize("angle", [np.zeros((2, 3), np.float32), np.zeros((), np.float32)])
def test_angle_must_be_one_dimensional(function, angle):
    args = (angle, 1.0, 0.0) if function == "findPulseBoundaries" else (angle,)
    with pytest.raises(ValueError, match="^angle must have 1 dimensions$"):
        getattr(_zentor, function)(*args)


def test_non_array_arguments_fail_argument_matching():
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _zentor.findPulseBoundaries([0.0, 1.0], 1.0, 0.0)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _zentor.trimSurveillance(None)


# --- trimSurveillance ------------------------------------------------------------------


@pytest.mark.parametrize(
    "angle, expected",
    [
        ([0, 90, 180, 270, 0, 90], 4),
        ([90, 0, 270, 180, 90, 0], 4),  # turning the other way
        ([0, 100, 200, 300], 4),  # never a full turn
        ([12, 12, 12], 3),  # not moving
        ([], 0),
        ([5], 1),
        ([np.nan], 1),  # a single pulse is not checked
        ([0, 90, 270, 360], 3),  # +180 counts as +180 ...
        ([0, -90, -270, -360], 3),  # ... -180 as -180 ...
        ([0, -90, 450, 360], 3),  # ... and +540 as -180
        ([0, 120, 240, 359, 10, 20], 4),
    ],
)
def test_trim_surveillance(angle, expected):
    result = _zentor.trimSurveillance(np.array(angle, np.float32))
    assert type(result) is int and result == expected


def test_trim_surveillance_of_a_long_scan_stops_after_one_turn():
    angle = (np.arange(23040) * np.float32(360 / 11520)).astype(np.float32) % np.float32(360)
    steps = np.remainder(np.diff(angle) + 180, 360) - 180  # no 180-degree steps here
    expected = int(np.argmax(np.cumsum(steps.astype(np.float64)) >= 360)) + 1
    assert _zentor.trimSurveillance(angle) == expected
    assert _zentor.trimSurveillance(angle[::-1]) == expected


@pytest.mark.parametrize("angle", [[1.0, np.nan], [np.inf, 1.0], [0, 90, -np.inf, 180]])
def test_trim_surveillance_refuses_non_finite_angles(angle):
    with pytest.raises(ValueError, match="^angle must contain only finite values$"):
        _zentor.trimSurveillance(np.array(angle, np.float32))


# --- calling conventions ----------------------------------------------------------------


def test_arguments_take_their_names():
    angle = np.array([0.0, 0.4, 0.8], np.float32)
    by_position = _zentor.findPulseBoundaries(angle, 1.0, 0.0)
    by_name = _zentor.findPulseBoundaries(angle=angle, pixelWidthDeg=1.0, beamOverlapDeg=0.0)
    for a, b in zip(by_position, by_name):
        np.testing.assert_array_equal(a, b)
    assert _zentor.trimSurveillance(angle=angle) == 3


def test_calls_from_several_threads_agree():
    from concurrent.futures import ThreadPoolExecutor

    rng = np.random.default_rng(8)
    scans = [np.cumsum(rng.uniform(0.01, 0.03, 20000)).astype(np.float32) for _ in range(8)]
    expected = [_zentor.findPulseBoundaries(a, 1.0, 0.5) for a in scans]
    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda a: _zentor.findPulseBoundaries(a, 1.0, 0.5), scans))
    for (b, c), (eb, ec) in zip(results, expected):
        np.testing.assert_array_equal(b, eb)
        np.testing.assert_array_equal(c, ec)
