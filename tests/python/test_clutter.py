"""The clutter decision and removal, scored against recordings with planted truth."""

import numpy as np
import pytest

import qelv
from qelv.chain import clutter
from qelv.products import process_iq
from qelv.demo.scoring import folded_error
from qelv.demo.scene import ClutterField, UniformWeather
from qelv.demo.settings import SweepSettings
from qelv.demo.synthetic import make_sweep

SETTINGS = SweepSettings(radials=40, pulses_per_radial=64, gates=30, gate_spacing_km=1.0, seed=3)
VA = SETTINGS.nyquist_velocity
NO_CLUTTER = {"cnr_db": None}
GROUND_CLUTTER = {"cnr_db": 45.0, "width_ms": 0.25, "rhohv": 0.5}
# The pairs of fields that are the same but for the clutter correction.
PAIRS = {"DBZH": "DBTH", "VRADH": "UVRADH", "WRADH": "UWRADH", "ZDR": "UZDR",
         "RHOHV": "URHOHV"}


def recording(tmp_path, weather, clutter_, h_only=False):
    """Write the recording to a file, read it back and process it: products and truth."""
    sweep = make_sweep(SETTINGS, weather=UniformWeather(SETTINGS, **weather),
                       clutter=ClutterField.uniform(SETTINGS, **clutter_))
    path = tmp_path / "planted.iq.nc"
    ds = sweep.to_dataset()
    qelv.write_iq(ds.drop_vars(["IVc", "QVc"]) if h_only else ds, path)
    iq = qelv.open_iq(path)
    try:
        products, result = process_iq(iq)
    finally:
        qelv.iq.close_iq(iq)
    truth = sweep.truth(result.boundaries[:, 0], result.boundaries[:, 1])
    return products, truth


def true_dbz(truth):
    base = SETTINGS.min_dbz_at_50km - 20.0 * np.log10(50.0)
    return base + 10.0 * np.log10(truth["weather_power"]) + 20.0 * np.log10(SETTINGS.ranges_km)


def median_velocity_error(products, name, truth):
    error = folded_error(products[name].values, truth["velocity"], VA)
    return float(np.nanmedian(np.abs(error)))


def no_clutter_goal(products, truth):
    # Filtered within 0.5 dB of unfiltered, velocity within 0.5 m/s and no worse than the
    # pulse-pair velocity.
    change = products["DBZH"].values - products["DBTH"].values
    assert abs(np.nanmedian(change)) <= 0.5
    corrected = median_velocity_error(products, "VRADH", truth)
    assert corrected <= 0.5
    assert corrected <= median_velocity_error(products, "UVRADH", truth)


def zero_velocity_goal(products, truth):
    # Within 1 dB of unfiltered, at most 20 % of the gates censored.
    change = products["DBZH"].values - products["DBTH"].values
    assert abs(np.nanmedian(change)) <= 1.0
    assert np.isnan(products["DBZH"].values).mean() <= 0.2


def clutter_alone_goal(products, truth):
    # At least 95 % of the gates censored or 30 dB down.
    dbz, total = products["DBZH"].values, products["DBTH"].values
    with np.errstate(invalid="ignore"):
        gone = np.isnan(dbz) | (total - dbz >= 30.0)
    assert gone.mean() >= 0.95
    assert np.nanmedian(products["CCORH"].values) >= 30.0


def under_clutter_goal(products, truth):
    # Reflectivity within 2 dB of the truth, velocity within 1 m/s, at most 20 % censored.
    dbz = products["DBZH"].values
    assert abs(np.nanmedian(dbz - true_dbz(truth))) <= 2.0
    assert median_velocity_error(products, "VRADH", truth) <= 1.0
    assert np.isnan(dbz).mean() <= 0.2
    # Without the removal, the clutter holds the velocity at zero.
    assert median_velocity_error(products, "UVRADH", truth) > 5.0


CASES = {
    "rain alone at 10 m/s": ({"velocity_ms": 10.0}, NO_CLUTTER, no_clutter_goal),
    "rain alone at 0 m/s": ({"velocity_ms": 0.0}, NO_CLUTTER, zero_velocity_goal),
    "rain alone at 0.5 m/s": ({"velocity_ms": 0.5}, NO_CLUTTER, zero_velocity_goal),
    "narrow rain alone at 0 m/s": ({"velocity_ms": 0.0, "width_ms": 1.0}, NO_CLUTTER,
                                   zero_velocity_goal),
    "clutter alone, CNR 45 dB": ({"snr_db": -200.0}, GROUND_CLUTTER, clutter_alone_goal),
    "rain at 10 m/s under clutter, CSR 25 dB": ({"velocity_ms": 10.0}, GROUND_CLUTTER,
                                                under_clutter_goal),
}


@pytest.fixture(scope="module", params=list(CASES))
def case(request, tmp_path_factory):
    weather, clutter_, goal = CASES[request.param]
    products, truth = recording(tmp_path_factory.mktemp("clutter"), weather, clutter_)
    return request.param, products, truth, goal


def test_each_case_meets_its_goal(case):
    _, products, truth, goal = case
    goal(products, truth)


def test_where_no_clutter_is_decided_the_corrected_fields_are_the_uncorrected_ones(case):
    _, products, _, _ = case
    none = products["CMD"].values == 0
    assert none.any() or np.nanmean(products["CMD"].values) == 1.0
    for corrected, uncorrected in PAIRS.items():
        np.testing.assert_array_equal(products[corrected].values[none],
                                      products[uncorrected].values[none], err_msg=corrected)
    np.testing.assert_array_equal(products["CCORH"].values[none], 0.0)


def test_clutter_is_decided_where_it_is_and_nowhere_else(case):
    name, products, _, _ = case
    decided = np.nanmean(products["CMD"].values)
    if "clutter" in name:
        assert decided >= 0.95
    else:
        assert decided <= 0.05


@pytest.mark.parametrize(
    "weather, clutter_, goal",
    [({"snr_db": -200.0}, GROUND_CLUTTER, clutter_alone_goal),
     ({"velocity_ms": 0.0}, NO_CLUTTER, zero_velocity_goal),
     ({"velocity_ms": 10.0}, NO_CLUTTER, no_clutter_goal)],
    ids=["clutter alone", "rain at 0 m/s", "rain at 10 m/s"],
)
def test_without_v_the_narrowness_alone_decides(tmp_path, weather, clutter_, goal):
    products, truth = recording(tmp_path, weather, clutter_, h_only=True)
    assert "ZDR" not in products
    decided = np.nanmean(products["CMD"].values)
    assert decided >= 0.95 if clutter_ is GROUND_CLUTTER else decided <= 0.05
    goal(products, truth)


@pytest.mark.parametrize("pulses", [3, 8, 15])
def test_short_spectral_windows_decide_no_clutter(pulses):
    spectra = np.zeros((4, pulses))
    spectra[:, pulses // 2] = 60.0
    assert not clutter.decide(spectra, 1.0).any()


def test_refill_rebuilds_weather_across_the_notch_and_leaves_noise_elsewhere():
    # A Gaussian weather spectrum over zero velocity, 1.5 bins wide, on unit noise: the notch
    # of five bins is refilled close to what the weather had there, and the bins outside it
    # are kept as they are.
    M = 64
    k = np.arange(M) - M // 2
    weather = 1000.0 * np.exp(-((k - 1.0) ** 2) / (2 * 1.5**2))
    power = (1.0 + weather)[None, :]
    notch = (np.abs(k) <= 2)[None, :]
    clutter_power = power + 1e5 * notch
    rebuilt, _ = clutter.refill(clutter_power, notch, 1.0)
    np.testing.assert_array_equal(rebuilt[~notch], power[~notch])
    np.testing.assert_allclose(rebuilt.sum(), power.sum(), rtol=0.05)


def test_without_a_noise_calibration_the_noise_of_the_gates_without_echo_serves(tmp_path):
    # Clutter over the near half of the gates, receiver noise alone beyond; the recording
    # has no noise calibration, so the chain measures it from the data.
    settings = SweepSettings(**{**SETTINGS.__dict__, "gates": 60})
    field = ClutterField.uniform(settings, **GROUND_CLUTTER)
    near = settings.gates // 3
    field.cnr_db[:, near:] = np.nan
    sweep = make_sweep(settings, weather=UniformWeather(settings, snr_db=-200.0), clutter=field)
    ds = sweep.to_dataset()
    for channel in ("hc", "vc"):
        del ds.attrs[f"cal_noise_dbm_{channel}"]
    path = tmp_path / "uncalibrated.iq.nc"
    qelv.write_iq(ds, path)
    iq = qelv.open_iq(path)
    try:
        products = qelv.process(iq)
    finally:
        qelv.iq.close_iq(iq)
    assert products.attrs["noise_source_h"] == "measured"
    assert np.nanmean(products["CMD"].values[:, :near]) >= 0.95
    assert np.isnan(products["DBZH"].values[:, :near]).mean() >= 0.95


def test_without_clutter_removal_no_clutter_is_decided_and_nothing_is_corrected(tmp_path):
    sweep = make_sweep(SETTINGS, weather=UniformWeather(SETTINGS, velocity_ms=10.0),
                       clutter=ClutterField.uniform(SETTINGS, **GROUND_CLUTTER))
    products = qelv.process(sweep.to_dataset(), clutter_removal=False)
    np.testing.assert_array_equal(products["CMD"].values[np.isfinite(products["CMD"].values)],
                                  0.0)
    for corrected, uncorrected in PAIRS.items():
        np.testing.assert_array_equal(products[corrected].values, products[uncorrected].values)
    assert products.attrs["clutter_removal"] == "false"
