"""Noise measured from the data, and the settings that stand for a recording's calibration."""

import numpy as np
import pytest
import xarray as xr

import qelv
from qelv.chain.noise import radial_noise
from qelv.iq import iq_dataset
from qelv.model import MISSING
from qelv.products import process_iq
from qelv.demo.scene import ClutterField
from qelv.demo.settings import SweepSettings
from qelv.demo.synthetic import make_sweep

from test_products import CAL, SETTINGS, calibrated_attrs, dataset


def db(x):
    with np.errstate(divide="ignore", invalid="ignore"):
        return 10 * np.log10(x)


@pytest.mark.parametrize("echo_fraction", [0.0, 0.5, 0.8])
def test_radial_noise_is_the_mean_power_of_the_gates_without_echo(echo_fraction):
    rng = np.random.default_rng(4)
    radials, gates, pulses = 50, 400, 64
    truth = 10 ** rng.uniform(-1, 1, radials)  # noise of each radial, over 20 dB
    power = truth[:, None] * rng.gamma(pulses, 1 / pulses, (radials, gates))
    echo = rng.uniform(size=(radials, gates)) < echo_fraction
    # Echo from 3 to 40 dB above the noise, with the coherence of weather.
    snr = 10 ** rng.uniform(0.3, 4, (radials, gates))
    power = np.where(echo, power * (1 + snr), power)
    lag1 = np.where(echo, 0.9 * power * snr / (1 + snr), power * 0.05)
    got = radial_noise(power, lag1, np.full(radials, pulses))
    assert np.max(np.abs(db(got / truth))) < 0.3


def test_a_radial_without_noise_gates_takes_the_median_and_none_gives_nan():
    rng = np.random.default_rng(5)
    power = rng.gamma(64, 2 / 64, (3, 100))
    power[1] = rng.uniform(50, 5000, 100)  # echo everywhere: no white run of 20 gates
    lag1 = np.zeros_like(power)
    lag1[1] = 0.9 * power[1]
    got = radial_noise(power, lag1, np.full(3, 64))
    assert got[1] == np.median(got[[0, 2]]) and abs(db(got[0] / 2)) < 0.2
    assert np.isnan(radial_noise(power[1:2], lag1[1:2], [64])).all()


class NearRain:
    """Rain at 20 dB SNR (before the extra noise) over 80 % of the gates, nothing beyond."""

    def __init__(self, settings, zdr_db=1.0, rho=0.98):
        self.settings, self.zdr_db, self.rho = settings, zdr_db, rho
        self.edge_km = 0.8 * settings.ranges_km[-1] + 0.01

    def at(self, x, y):
        r = np.hypot(x, y)
        dbz = 20.0 + self.settings.min_dbz_at_50km + 20.0 * np.log10(r / 50.0)
        dbz = np.where(r < self.edge_km, dbz, np.nan)
        return (dbz, np.full_like(x, 2.0), np.full_like(x, self.zdr_db),
                np.full_like(x, self.rho))

    def radial_velocity(self, x, y):
        return np.full_like(x, 7.0)

    def kdp(self, dbz):
        return np.zeros_like(dbz)


@pytest.fixture(scope="module")
def drifting():
    """A sweep whose noise drifts by ±1 dB around the turn, without noise calibration."""
    s = SweepSettings(radials=90, pulses_per_radial=64, gates=200, gate_spacing_km=0.25,
                      clutter_range_km=0.0)
    sweep = make_sweep(s, weather=NearRain(s), clutter=ClutterField(s))
    noise = {"h": 2.0 * 10 ** (0.1 * np.sin(np.deg2rad(sweep.azimuth))),
             "v": 3.0 * 10 ** (0.1 * np.cos(np.deg2rad(sweep.azimuth)))}
    rng = np.random.default_rng(7)
    for channel, iq in (("h", sweep.iqh), ("v", sweep.iqv)):
        # The synthetic noise has unit power: the rest of each pulse's noise on top.
        extra = np.sqrt((noise[channel] - 1.0) / 2)[None, :]
        iq += (extra * rng.standard_normal(iq.shape) + 1j * extra
               * rng.standard_normal(iq.shape)).astype(np.complex64)
    ds = sweep.to_dataset()
    for channel in ("hc", "vc"):
        ds.attrs[f"cal_noise_dbm_{channel}"] = MISSING
        # Reflectivity of 0 dB SNR against the median noise of the turn.
        ds.attrs[f"cal_base_dbz_1km_{channel}"] += db(np.median(noise[channel[0]]))
    return s, sweep, noise, ds


def test_without_noise_calibration_the_measured_noise_gives_the_true_products(drifting):
    s, sweep, noise, ds = drifting
    products, result = process_iq(ds)
    b = result.boundaries
    truth = sweep.truth(b[:, 0], b[:, 1])
    for channel in "hv":
        true_noise = np.array([noise[channel][first:last + 1].mean() for first, last in b])
        error = products[f"noise_{channel}"].values - db(true_noise)
        assert np.max(np.abs(error)) <= 0.5, channel
        assert products.attrs[f"noise_source_{channel}"] == "measured"
        assert f"calibrated_noise_{channel}" not in products
        assert f"r_calib_noise_{channel}c" not in products
    rain, empty = truth["weather_power"] > 0, truth["weather_power"] == 0
    # At least 20 % of every radial's gates hold no echo.
    assert empty.mean(axis=1).min() >= 0.2
    base = s.min_dbz_at_50km - 20 * np.log10(50.0)
    true_dbz = base + db(truth["weather_power"]) + 20 * np.log10(s.ranges_km)
    dbz_error = (products["DBZH"].values - true_dbz)[rain]
    assert np.isfinite(dbz_error).mean() >= 0.95
    # Within 1 dB; a gate's own error is the spread of a 64-pulse estimate (about 1 dB).
    assert abs(np.nanmedian(dbz_error)) <= 1.0 and np.nanmedian(np.abs(dbz_error)) <= 1.2
    zdr_error = (products["ZDR"].values - truth["zdr_db"])[rain]
    assert abs(np.nanmedian(zdr_error)) <= 0.3
    for name in ("DBZH", "ZDR", "VRADH", "RHOHV"):
        assert np.isnan(products[name].values[empty]).mean() >= 0.95, name


def test_a_calibration_off_by_more_than_1_db_is_reported_and_measured_on_request(drifting):
    s, sweep, noise, ds = drifting
    off = ds.copy()
    off.attrs = dict(ds.attrs)
    for channel in ("hc", "vc"):
        # 2 dB above the median noise: the noise in dBm is this minus the receiver gain.
        off.attrs[f"cal_noise_dbm_{channel}"] = (db(np.median(noise[channel[0]])) + 2.0
                                                 - off.attrs[f"cal_receiver_gain_db_{channel}"])
    with pytest.warns(UserWarning) as caught:
        calibrated = qelv.process(off)
    assert [str(w.message).count("\n") for w in caught] == [0]
    message = str(caught[0].message)
    assert "H noise measured from the data is -2." in message and "V noise" in message
    assert "use the calibration's" in message
    assert calibrated.attrs["noise_source_h"] == "calibration"
    for channel in ("hc", "vc"):
        assert float(calibrated[f"r_calib_noise_{channel}"]) == pytest.approx(
            off.attrs[f"cal_noise_dbm_{channel}"], abs=1e-9)
    np.testing.assert_allclose(calibrated["calibrated_noise_h"],
                               db(np.median(noise["h"])) + 2.0, atol=1e-4)
    with pytest.warns(UserWarning, match="use the measured one"):
        measured = qelv.process(off, noise_source="measured")
    free = qelv.process(ds)
    np.testing.assert_allclose(measured["SNRH"], free["SNRH"], rtol=1e-5, atol=1e-4)
    # The reflectivity of 0 dB SNR is against the file's noise, 2 dB above the true median;
    # without calibration, against the median of the measured noise.
    shift = {c: db(np.median(10 ** (free[f"noise_{c}"].values / 10)) / np.median(noise[c])) - 2
             for c in "hv"}
    # (The uncorrected fields: the clutter removal of the chain runs on the noise the chain
    # has, the calibration's in one run and the measured one in the other.)
    np.testing.assert_allclose(measured["DBTH"], free["DBTH"] + shift["h"], atol=1e-3)
    np.testing.assert_allclose(measured["UZDR"], free["UZDR"] + shift["h"] - shift["v"],
                               atol=1e-3)
    # The calibration's noise, 2 dB too high, takes about 2 dB off the SNR of 20 dB rain.
    assert np.nanmedian(free["SNRH"] - calibrated["SNRH"]) == pytest.approx(2.0, abs=0.2)


def test_the_noise_variables_reach_the_cfradial_file(drifting, tmp_path):
    products = qelv.process(drifting[3])
    path = qelv.write_products(products, tmp_path / "sweep.nc")
    with xr.open_dataset(path) as back:
        np.testing.assert_allclose(back["noise_h"], products["noise_h"])
        np.testing.assert_allclose(back["noise_v"], products["noise_v"])
        assert back["noise_h"].attrs["units"] == "dB"


def test_the_noise_variables_reach_the_odim_file(drifting, tmp_path):
    import h5py

    products = qelv.process(drifting[3])
    path = qelv.write_products(products, tmp_path / "sweep.h5", format="odim")
    with h5py.File(path) as f:
        how = f["dataset1/how"].attrs
        # In ODIM's order of the rays, by angle.
        for name in ("noise_h", "noise_v"):
            np.testing.assert_allclose(how[name], products.sortby("azimuth")[name].values,
                                       err_msg=name)


# Each setting, and what it changes in the products against the file's calibration.
OVERRIDES = [
    ({"dbz0_h": CAL["base_h"] + 2.5}, {"DBZH": 2.5, "ZDR": 2.5}),
    ({"dbz0_v": CAL["base_v"] - 1.0}, {"ZDR": 1.0, "DBZH": 0.0}),
    ({"zdr_offset": CAL["zdr_correction_db"] - 0.7}, {"ZDR": -0.7, "DBZH": 0.0}),
    ({"phidp_offset": CAL["phidp_rot_deg"] + 30.0}, {"PHIDP": -30.0}),
]


@pytest.mark.parametrize("settings, shifts", OVERRIDES)
def test_calibration_settings_replace_the_files_values(sweep, processed, settings, shifts):
    products = qelv.process(dataset(sweep), block_radials=5, censor=False, **settings)
    reference = processed[0]
    for name, shift in shifts.items():
        change = (products[name] - reference[name]).values
        if name == "PHIDP":  # unfolded along range: compared modulo whole turns
            change = np.mod(change - shift + 180.0, 360.0) - 180.0 + shift
        change = change[np.isfinite(change)]
        assert change.size > 100
        np.testing.assert_allclose(change, shift, atol=2e-3, err_msg=name)


@pytest.fixture(scope="module")
def sweep():
    return make_sweep(SETTINGS)


@pytest.fixture(scope="module")
def processed(sweep):
    return process_iq(dataset(sweep), block_radials=5, censor=False)


def test_noise_in_dbm_and_prt_stand_for_the_files(sweep, processed):
    attrs = {k: v for k, v in calibrated_attrs().items() if not k.startswith("cal_noise")}
    dbm = {f"noise_{c}": 10 * np.log10(CAL[f"noise_{c}"]) - CAL["gain_db"] for c in "hv"}
    ds = dataset(sweep, attrs=attrs)
    ds["prt"][:] = 0.1  # wrong in the file
    products = qelv.process(ds, block_radials=5, censor=False, prt=1 / SETTINGS.prf_hz,
                            noise_source="calibration", **dbm)
    for name in ("SNRH", "DBZH", "ZDR", "RHOHV", "VRADH", "WRADH"):
        np.testing.assert_allclose(products[name], processed[0][name], rtol=1e-5, atol=1e-5,
                                   err_msg=name)
    np.testing.assert_allclose(products["nyquist_velocity"], SETTINGS.nyquist_velocity)


@pytest.mark.parametrize(
    "settings, attrs, message",
    [
        ({"prt": 0.001, "prf_hz": 1000.0}, None, "prt or the prf_hz setting, not both"),
        ({"prt": -1.0}, None, "prt must be positive"),
        ({"noise_h": -110.0, "noise_power_h": 1.0}, None, "not both"),
        ({"noise_h": -110.0}, "no gain", "no receiver gain"),
        ({"zdr_offset": np.inf}, None, "zdr_offset must be finite"),
        ({"noise_source": "guess"}, None, "noise_source must be one of"),
    ],
)
def test_meaningless_overrides_are_refused(sweep, settings, attrs, message):
    if attrs == "no gain":
        attrs = {k: v for k, v in calibrated_attrs().items() if "gain" not in k}
    with pytest.raises(qelv.InputError, match=message):
        qelv.process(dataset(sweep, attrs=attrs), **settings)


def test_h_only_recording_measures_its_noise(sweep):
    attrs = {k: v for k, v in calibrated_attrs().items() if not k.startswith("cal_noise")}
    ds = iq_dataset(sweep.azimuth, sweep.iqh, range_m=SETTINGS.ranges_km * 1000.0,
                    prf_hz=SETTINGS.prf_hz, wavelength_m=SETTINGS.wavelength_m, attrs=attrs)
    products = qelv.process(ds, block_radials=5)
    assert "noise_v" not in products and "noise_source_v" not in products.attrs
    # The synthetic noise has unit power.
    assert abs(np.median(products["noise_h"].values)) < 0.3
