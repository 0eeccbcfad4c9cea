"""The synthetic sweep has the statistics it was asked for (estimated here with NumPy)."""

import numpy as np
import pytest

from qelv.demo.scene import ClutterField, WeatherField

from qelv.demo.settings import SweepSettings

from qelv.demo.synthetic import make_sweep

SMALL = SweepSettings(radials=90, pulses_per_radial=64, gates=6, gate_spacing_km=8.0)


class UniformWeather:
    """The same echo everywhere: reflectivity, radial velocity, width, ZDR, rhoHV and KDP."""

    def __init__(self, dbz, velocity, width, zdr, rhohv, kdp=0.0):
        self.values = dbz, velocity, width, zdr, rhohv
        self.kdp_deg_km = kdp

    def kdp(self, dbz):
        return np.full_like(dbz, self.kdp_deg_km)

    def at(self, x, y):
        dbz, _, width, zdr, rhohv = self.values
        return tuple(np.full_like(x, v) for v in (dbz, width, zdr, rhohv))

    def radial_velocity(self, x, y):
        return np.full_like(x, self.values[1])


def no_clutter(settings):
    return ClutterField(SweepSettings(**{**settings.__dict__, "clutter_range_km": 0.0}))


def pulse_pair_estimates(h, v, noise=1.0):
    """Per gate: signal power (noise removed), lag-1 velocity, spectrum width, ZDR, rhoHV."""
    va = SMALL.nyquist_velocity
    ph = np.mean(np.abs(h) ** 2, axis=1) - noise
    pv = np.mean(np.abs(v) ** 2, axis=1) - noise
    r1 = np.mean(h[:, 1:] * np.conj(h[:, :-1]), axis=1)
    rx = np.mean(h * np.conj(v), axis=1)
    velocity = -va / np.pi * np.angle(r1)
    width = va * np.sqrt(2.0) / np.pi * np.sqrt(np.log(ph / np.abs(r1)))
    return ph, velocity, width, 10 * np.log10(ph / pv), np.abs(rx) / np.sqrt(ph * pv)


@pytest.mark.parametrize(
    "velocity, width, zdr, rhohv",
    [
        (5.0, 2.0, 1.0, 0.98),
        (-12.0, 1.0, -0.5, 0.995),
        (24.0, 3.0, 2.5, 0.95),  # spectrum straddling the Nyquist velocity
    ],
)
def test_weather_gate_has_requested_power_velocity_width_zdr_and_correlation(
    velocity, width, zdr, rhohv
):
    weather = UniformWeather(30.0, velocity, width, zdr, rhohv)
    sweep = make_sweep(SMALL, weather=weather, clutter=no_clutter(SMALL))
    h, v = sweep.iqh.astype(np.complex128), sweep.iqv.astype(np.complex128)
    power, vel, wid, zdr_est, rho_est = pulse_pair_estimates(h, v)

    # Tolerances are about four standard deviations of the estimates over the 5760 pulses
    # of one gate (fewer independent samples for narrower spectra).
    error_db = 10 * np.log10(power / sweep.weather_power[:, 0])
    assert np.all(np.abs(error_db) < 1.0) and abs(np.mean(error_db)) < 0.4
    va = SMALL.nyquist_velocity
    assert np.all(np.abs(np.mod(vel - velocity + va, 2 * va) - va) < 0.3)
    # The cross-fade of antenna motion adds va / L in quadrature to the width.
    motion = va / SMALL.segment_pulses
    assert np.all(np.abs(wid - np.hypot(width, motion)) < 0.1 * width)
    assert np.all(np.abs(zdr_est - zdr) < 0.25)
    assert np.all(np.abs(rho_est - rhohv) < 0.01)
    assert abs(np.mean(zdr_est) - zdr) < 0.1 and abs(np.mean(rho_est) - rhohv) < 0.004


def test_truth_of_a_uniform_field_is_the_requested_field():
    sweep = make_sweep(
        SMALL, weather=UniformWeather(30.0, 24.5, 2.0, 1.0, 0.98), clutter=no_clutter(SMALL)
    )
    first = np.arange(0, 5760, 64)
    truth = sweep.truth(first, first + 63)
    np.testing.assert_allclose(truth["velocity"], 24.5, atol=1e-9)
    np.testing.assert_allclose(truth["zdr_db"], 1.0, atol=1e-12)
    np.testing.assert_allclose(truth["rhohv"], 0.98, atol=1e-12)
    np.testing.assert_allclose(
        truth["weather_power"],
        np.broadcast_to(sweep.weather_power[:, 0], truth["weather_power"].shape),
    )
    assert np.all(truth["clutter_power"] == 0)


def test_clutter_is_narrow_at_zero_velocity_with_low_correlation_and_erratic_zdr():
    settings = SweepSettings(radials=90, gates=40, gate_spacing_km=0.25)
    clutter = ClutterField(settings)
    clutter.cnr_db[:] = 30.0
    sweep = make_sweep(
        settings, weather=UniformWeather(np.nan, 0.0, 1.0, 0.0, 1.0), clutter=clutter
    )
    h, v = sweep.iqh.astype(np.complex128), sweep.iqv.astype(np.complex128)
    _, velocity, width, _, _ = pulse_pair_estimates(h, v)
    assert np.all(np.abs(velocity) < 0.1)
    assert np.all(width < 0.4)
    # Radial by radial (64 pulses), ZDR jumps by several dB and rhoHV stays low.
    n = h.shape[1] // 64 * 64
    H = h[:, :n].reshape(h.shape[0], -1, 64)
    V = v[:, :n].reshape(h.shape[0], -1, 64)
    ph = np.mean(np.abs(H) ** 2, axis=-1) - 1.0
    pv = np.mean(np.abs(V) ** 2, axis=-1) - 1.0
    rho = np.abs(np.mean(H * np.conj(V), axis=-1)) / np.sqrt(ph * pv)
    assert np.std(10 * np.log10(ph / pv)) > 3.0
    assert np.median(rho) < 0.85


def test_receiver_noise_is_unit_power_and_uncorrelated_between_channels():
    sweep = make_sweep(SMALL, weather=UniformWeather(np.nan, 0, 1, 0, 1), clutter=no_clutter(SMALL))
    h, v = sweep.iqh.astype(np.complex128), sweep.iqv.astype(np.complex128)
    np.testing.assert_allclose(np.mean(np.abs(h) ** 2, axis=1), 1.0, atol=0.05)
    np.testing.assert_allclose(np.mean(np.abs(v) ** 2, axis=1), 1.0, atol=0.05)
    assert np.all(np.abs(np.mean(h * np.conj(v), axis=1)) < 0.05)
    assert np.all(np.abs(np.mean(h[:, 1:] * np.conj(h[:, :-1]), axis=1)) < 0.05)


def test_antenna_turns_steadily_through_more_than_one_revolution():
    sweep = make_sweep(SMALL, weather=UniformWeather(np.nan, 0, 1, 0, 1), clutter=no_clutter(SMALL))
    step = np.mod(np.diff(sweep.azimuth.astype(np.float64)) + 180.0, 360.0) - 180.0
    assert abs(np.median(step) - SMALL.deg_per_pulse) < 1e-3
    assert step.sum() > 360.0
    assert sweep.azimuth.dtype == np.float32 and sweep.iqh.dtype == np.complex64


def test_same_seed_gives_the_same_sweep():
    a = make_sweep(SweepSettings(radials=36, pulses_per_radial=32, gates=40, seed=3))
    b = make_sweep(SweepSettings(radials=36, pulses_per_radial=32, gates=40, seed=3))
    np.testing.assert_array_equal(a.iqh, b.iqh)
    np.testing.assert_array_equal(a.iqv, b.iqv)
    np.testing.assert_array_equal(a.azimuth, b.azimuth)


def test_default_weather_aliases_beside_the_vortex():
    weather = WeatherField()
    x, y = np.meshgrid(np.linspace(10, 40, 61), np.linspace(10, 40, 61))
    dbz = weather.at(x, y)[0]
    velocity = weather.radial_velocity(x, y)
    assert np.nanmax(np.where(np.isfinite(dbz), velocity, np.nan)) > SweepSettings().nyquist_velocity
