"""Unfolding the differential phase along range."""

import numpy as np
import pytest

from qelv.phidp import texture, unfold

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
