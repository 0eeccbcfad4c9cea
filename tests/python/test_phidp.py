"""Unfolding the differential phase along range."""

import numpy as np
import pytest

from qelv.chain.phidp import kdp, texture, unfold

NAN = np.nan


@pytest.mark.parametrize(
    "folded, start, expected",
    [
        # Through +180 and on: the phase keeps growing.
        ([150.0, 175.0, -170.0, -150.0], None, [150.0, 175.0, 190.0, 210.0]),
        # Gaps are skipped, not bridged.
        ([170.0, NAN, -170.0, NAN], None, [170.0, NAN, 190.0, NAN]),
        # From the phase expected at the radar, the first gate takes its nearest turn.
        ([350.0, 355.0, 2.0], 0.0, [-10.0, -5.0, 2.0]),
        # One stray gate (clutter) lands near the rain, and the rain goes on unshifted.
        ([10.0, 12.0, 14.0, 16.0, 200.0, 20.0, 22.0, -336.0], 0.0,
         [10.0, 12.0, 14.0, 16.0, -160.0, 20.0, 22.0, 24.0]),
        ([NAN, NAN], 0.0, [NAN, NAN]),
    ],
)
def test_unfold(folded, start, expected):
    got = unfold(np.array([folded]), start)[0]
    np.testing.assert_allclose(got, expected, equal_nan=True)


def test_noisy_rain_with_a_fold_unfolds_to_its_trend():
    rng = np.random.default_rng(0)
    truth = np.linspace(0.0, 500.0, 400)
    noisy = truth[None, :] + rng.normal(0.0, 5.0, (50, 400))
    folded = np.mod(noisy + 180.0, 360.0) - 180.0
    np.testing.assert_allclose(unfold(folded, 0.0), noisy, atol=1e-9)


def test_texture_tells_smooth_phase_from_jumping_phase():
    rng = np.random.default_rng(1)
    smooth = np.cumsum(rng.normal(1.0, 2.0, (20, 60)), axis=1)
    jumping = rng.uniform(-180.0, 180.0, (20, 60))
    assert np.nanmax(texture(smooth, 5)) < 10.0
    assert np.mean(texture(jumping, 5) > 20.0) > 0.9
    folded = np.mod(smooth + 180.0, 360.0) - 180.0  # folding does not change the spread
    np.testing.assert_allclose(texture(folded, 5), texture(smooth, 5), atol=1e-9)


def _unfold_ray(folded, start):
    """The rule of `unfold` for one ray, gate by gate: the turn nearest to the lower median of
    the last five unfolded values, or to `start` (else the value itself) at first."""
    out, done = [], []
    for value in folded:
        if not np.isfinite(value):
            out.append(NAN)
            continue
        if done:
            last = sorted(done[-5:])
            reference = last[(len(last) - 1) // 2]
        else:
            reference = value if start is None else start
        done.append(value + 360.0 * round((reference - value) / 360.0))
        out.append(done[-1])
    return out


@pytest.mark.parametrize("start", [None, 0.0])
def test_rays_with_different_gaps_unfold_by_the_rule(start):
    rng = np.random.default_rng(2)
    # Steps large enough to fold often and to make the median of the last five matter.
    trend = np.cumsum(rng.normal(3.0, 40.0, (30, 80)), axis=1)
    folded = np.mod(trend + 180.0, 360.0) - 180.0
    folded[rng.random(folded.shape) < rng.random((30, 1))] = NAN  # each ray its own gaps
    folded[[4, 17]] = NAN
    expected = [_unfold_ray(ray, start) for ray in folded]
    np.testing.assert_array_equal(unfold(folded, start), expected)


@pytest.mark.parametrize("half", [1, 2, 40])  # 40: every window reaches past both ends
def test_texture_and_kdp_over_each_gates_window(half):
    rng = np.random.default_rng(3)
    r_km = 1.0 + 0.25 * np.arange(30)
    phase = np.cumsum(rng.normal(2.0, 8.0, (12, 30)), axis=1)
    phase[rng.random(phase.shape) < 0.4] = NAN
    phase[[2, 7]] = NAN  # rays without a value
    spread_expected = np.full(phase.shape, NAN)
    kdp_expected = np.full(phase.shape, NAN)
    for ray, gate in zip(*np.nonzero(np.isfinite(phase))):
        near = np.flatnonzero(np.isfinite(phase[ray]))
        near = near[np.abs(near - gate) <= half]
        if near.size >= 3:
            length = np.abs(np.mean(np.exp(1j * np.deg2rad(phase[ray, near]))))
            spread_expected[ray, gate] = np.rad2deg(np.sqrt(-2.0 * np.log(min(length, 1.0))))
        if near.size >= max(3, half + 1):
            kdp_expected[ray, gate] = np.polyfit(r_km[near], phase[ray, near], 1)[0] / 2.0
    spread = texture(phase, 2 * half + 1)
    slope = kdp(phase, r_km, 0.5 * half)  # half the window over the 0.25 km gates
    np.testing.assert_array_equal(np.isnan(spread), np.isnan(spread_expected))
    np.testing.assert_allclose(spread, spread_expected, rtol=1e-9, atol=1e-9)
    np.testing.assert_array_equal(np.isnan(slope), np.isnan(kdp_expected))
    np.testing.assert_allclose(slope, kdp_expected, rtol=1e-9, atol=1e-9)
