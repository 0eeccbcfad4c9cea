"""Products of a sweep, gate by gate against NumPy over each radial's own pulses."""

import numpy as np
import pytest

import qelv
from qelv import _dremant, _kimbrel, _quorvel
from qelv.chain.phidp import texture
from qelv.chain.settings import taper
from qelv.iq import iq_dataset
from qelv.model import KDP_WINDOW_KM, UNCENSORED_FIELDS
from qelv.model import FIELDS
from qelv.products import process, process_iq
from qelv.demo.settings import SweepSettings
from qelv.demo.synthetic import make_sweep

SETTINGS = SweepSettings(radials=36, pulses_per_radial=32, gates=40, gate_spacing_km=0.5)
# The clutter-corrected fields (the uncorrected ones are D..., U...).
CORRECTED_FIELDS = ("DBZH", "VRADH", "WRADH", "ZDR", "RHOHV")
# Calibration unlike the synthetic model's, so that every term of every formula shows
# (its noise within 1 dB of the data's, whose noise has unit power: no warning).
CAL = {
    "noise_h": 1.1,
    "noise_v": 0.9,
    "gain_db": 60.0,
    "base_h": -30.0,
    "base_v": -31.5,
    "zdr_correction_db": 0.4,
    "phidp_rot_deg": 170.0,
}


def calibrated_attrs(**changes):
    c = CAL | changes
    attrs = {
        "radar_name": "TEST",
        "radar_latitude_deg": 46.0,
        "radar_longitude_deg": 8.0,
        "radar_altitude_m": 300.0,
        "radar_beamwidth_deg_h": SETTINGS.radial_width_deg,
        "cal_zdr_correction_db": c["zdr_correction_db"],
        "cal_phidp_rot_deg": c["phidp_rot_deg"],
    }
    for ch in ("hc", "vc"):
        noise = c[f"noise_{ch[0]}"]
        attrs[f"cal_noise_dbm_{ch}"] = 10 * np.log10(noise) - c["gain_db"]
        attrs[f"cal_receiver_gain_db_{ch}"] = c["gain_db"]
        attrs[f"cal_base_dbz_1km_{ch}"] = c[f"base_{ch[0]}"]
    return attrs


@pytest.fixture(scope="module")
def sweep():
    return make_sweep(SETTINGS)


def dataset(sweep, v=True, attrs=None):
    return iq_dataset(
        sweep.azimuth,
        sweep.iqh,
        sweep.iqv if v else None,
        range_m=SETTINGS.ranges_km * 1000.0,
        prf_hz=SETTINGS.prf_hz,
        wavelength_m=SETTINGS.wavelength_m,
        attrs=calibrated_attrs() if attrs is None else attrs,
    )


@pytest.fixture(scope="module")
def processed(sweep):
    # Uncensored, so that every formula shows at every gate; censoring is tested apart.
    return process_iq(dataset(sweep), block_radials=5, censor=False)


@pytest.fixture(scope="module")
def censored(sweep):
    return process(dataset(sweep), block_radials=5)


def positive(x):
    return np.where(x > 0, x, np.nan)


def db(x):
    with np.errstate(divide="ignore", invalid="ignore"):
        return 10 * np.log10(x)


def moments_reference(sweep, boundaries):
    """The standard fields from each radial's own pulses, (radials, gates)."""
    va = SETTINGS.nyquist_velocity
    km = SETTINGS.ranges_km
    out = {k: [] for k in ("SNRH", "DBTH", "UVRADH", "UWRADH", "UZDR", "URHOHV", "PHIDP")}
    for first, last in boundaries:
        h = sweep.iqh[:, first : last + 1].astype(np.complex128)
        v = sweep.iqv[:, first : last + 1].astype(np.complex128)
        sh = positive(np.mean(np.abs(h) ** 2, axis=1) - CAL["noise_h"])
        sv = positive(np.mean(np.abs(v) ** 2, axis=1) - CAL["noise_v"])
        r1 = np.mean(h[:, 1:] * np.conj(h[:, :-1]), axis=1)
        r2 = np.mean(h[:, 2:] * np.conj(h[:, :-2]), axis=1)
        rx = np.mean(h * np.conj(v), axis=1)
        snr = db(sh / CAL["noise_h"])
        out["SNRH"].append(snr)
        out["DBTH"].append(CAL["base_h"] + snr + 20 * np.log10(km))
        out["UVRADH"].append(np.where(np.isfinite(sh), -va / np.pi * np.angle(r1), np.nan))
        with np.errstate(divide="ignore", invalid="ignore"):
            q01 = 2 * np.log(sh / np.abs(r1))
            q12 = 2 / 3 * np.log(np.abs(r1) / np.abs(r2))
            out["UWRADH"].append(va / np.pi * np.sqrt(np.maximum((q01 + q12) / 2, 0)))
            dbz_v = CAL["base_v"] + db(sv / CAL["noise_v"])
            out["UZDR"].append(CAL["base_h"] + db(sh / CAL["noise_h"]) - dbz_v + 0.4)
            out["URHOHV"].append(np.abs(rx) / np.sqrt(sh * sv))
        phase = np.degrees(np.angle(rx)) - CAL["phidp_rot_deg"]
        phase = (phase + 180) % 360 - 180
        out["PHIDP"].append(np.where(np.isfinite(sh * sv), phase, np.nan))
    return {k: np.array(v) for k, v in out.items()}


def test_moments_equal_numpy_over_each_radials_own_pulses(sweep, processed):
    products, result = processed
    expected = moments_reference(sweep, result.boundaries)
    # The sweep has gates both with and without echo, so both branches are checked.
    assert 0.1 < np.isnan(expected["SNRH"]).mean() < 0.9
    for name, values in expected.items():
        got = products[name].values
        assert got.dtype == np.float32
        if name == "PHIDP":  # followed through weather only: compared where it is, and
            # where it is the phase of the uncorrected H x conj(V) (no clutter decided)
            assert np.isfinite(got).mean() > 0.1
            values = np.where(np.isfinite(got), values, np.nan)
            got = np.where(products["CMD"].values == 1, np.nan, got)
            values = np.where(products["CMD"].values == 1, np.nan, values)
        np.testing.assert_array_equal(np.isnan(got), np.isnan(values), err_msg=name)
        if name == "PHIDP":  # unfolded along range: the same phase, whole turns apart
            got = np.mod(got - values + 180.0, 360.0) - 180.0 + values
        atol = {"URHOHV": 2e-5, "UWRADH": 2e-4}.get(name, 2e-3)
        np.testing.assert_allclose(got, values, rtol=2e-5, atol=atol, equal_nan=True, err_msg=name)


def spectral_reference(sweep, boundaries):
    """The spectral fields, one radial at a time on its own window of pulses."""
    M, va = SETTINGS.pulses_per_radial, SETTINGS.nyquist_velocity
    window = taper("hann", M)
    # M pulses around the later middle pulse of each radial, the extra one of an even M
    # before it, kept inside the recording.
    centre = boundaries[:, 0] + (boundaries[:, 1] - boundaries[:, 0] + 1) // 2
    starts = np.clip(centre - M // 2, 0, sweep.iqh.shape[1] - M)
    zdr_offset = (
        CAL["base_h"] - CAL["base_v"] - db(CAL["noise_h"] / CAL["noise_v"]) + 0.4
    )
    out = {k: [] for k in ("VRADH_SPEC", "WSCORE", "ZDR_SPEC", "RHOHV_SPEC")}
    sv = []
    for first, last in boundaries:
        v = sweep.iqv[:, first : last + 1].astype(np.complex128)
        sv.append(np.mean(np.abs(v) ** 2, axis=1) > CAL["noise_v"])
    for w, v_signal in zip(starts, sv, strict=True):
        # The window as a fresh copy of the pulses, not through the chain's gather.
        h = sweep.iqh[:, w : w + M].copy()
        v = sweep.iqv[:, w : w + M].copy()
        vacf = -va / np.pi * np.angle(_kimbrel.computeRay_M(h, h, 1))
        s_hh, _, s_zdr, s_rho = _quorvel.processRay_S(h, v, window, 0)
        _, _, score, _, _ = _dremant.processRay_S(s_hh, s_zdr, s_rho, 9, 8.0)
        # processRay_M's axis runs from +va to -va, both ends included: the FFT has no -va
        # bin, so a column without a value stands for it.
        full = np.concatenate([s_hh, np.full((s_hh.shape[0], 1), np.nan)], axis=1)
        before_v, _ = _dremant.processRay_M(full, full, vacf, va, False)
        weights = 10 ** (s_hh / 10)
        p_before = weights.mean(axis=1)
        spec = p_before > CAL["noise_h"]
        spec_v = spec & v_signal
        out["VRADH_SPEC"].append(np.where(spec, before_v, np.nan))

        # Bins without a spectral ZDR (and so without a score) carry no weight.
        w = np.where(np.isnan(s_zdr) | np.isnan(score), 0, weights)

        def mean(x):
            with np.errstate(invalid="ignore"):
                return np.sum(np.nan_to_num(x) * w, axis=1) / np.sum(w, axis=1)

        out["WSCORE"].append(np.where(spec, mean(score), np.nan))
        out["ZDR_SPEC"].append(np.where(spec_v, mean(s_zdr) + zdr_offset, np.nan))
        out["RHOHV_SPEC"].append(np.where(spec_v, mean(s_rho), np.nan))
    return {k: np.array(v) for k, v in out.items()}


def test_spectral_products_equal_the_modules_run_one_radial_at_a_time(sweep, processed):
    products, result = processed
    expected = spectral_reference(sweep, result.boundaries)
    for name, values in expected.items():
        got = products[name].values
        np.testing.assert_allclose(got, values, rtol=1e-5, atol=1e-4, equal_nan=True, err_msg=name)
    assert np.nanmin(products["WSCORE"]) >= 0 and np.nanmax(products["WSCORE"]) <= 1


def test_sweep_layout_coordinates_and_metadata(processed):
    products, result = processed
    R, G = result.boundaries.shape[0], SETTINGS.gates
    assert dict(products.sizes) == {"azimuth": R, "range": G}
    maps = {n for n in products.data_vars if products[n].dims == ("azimuth", "range")}
    assert maps == set(FIELDS)
    va = SETTINGS.wavelength_m * SETTINGS.prf_hz / 4
    np.testing.assert_allclose(products["nyquist_velocity"], va)
    np.testing.assert_allclose(products["unambiguous_range"], 299_792_458 / 2 / SETTINGS.prf_hz)
    assert float(products["frequency"]) == pytest.approx(299_792_458 / SETTINGS.wavelength_m)
    assert float(products["radar_beam_width_h"]) == SETTINGS.radial_width_deg
    for name in FIELDS:
        attrs = products[name].attrs
        assert attrs["units"] and attrs["long_name"], name
    np.testing.assert_array_equal(products["azimuth"], result.centers.astype(np.float32))
    np.testing.assert_allclose(products["range"], SETTINGS.ranges_km * 1000.0)
    assert products["time"].dtype == np.dtype("datetime64[ns]")
    assert np.all(np.diff(products["time"].values).astype(np.int64) > 0)
    assert float(products["latitude"]) == 46.0 and float(products["altitude"]) == 300.0
    assert str(products["sweep_mode"].values) == "azimuth_surveillance"
    assert products.attrs["Conventions"] == "CF/Radial"


def test_h_only_input_gives_the_h_fields_of_the_dual_channel_run(sweep, processed):
    both, _ = processed
    h_only = process(dataset(sweep, v=False), block_radials=5, censor=False)
    # The polarimetric and spectral-polarimetric fields need V.
    assert set(h_only.data_vars) & set(FIELDS) == {
        "DBZH", "DBTH", "SNRH", "SQIH", "VRADH", "UVRADH", "WRADH", "UWRADH", "VRADH_SPEC",
        "CMD", "CCORH"}
    for name in ("DBTH", "SNRH", "UVRADH", "UWRADH"):
        np.testing.assert_array_equal(h_only[name], both[name], err_msg=name)


def test_settings_override_the_files_attributes(sweep, processed):
    products, _ = processed
    doubled = process(dataset(sweep), prf_hz=2 * SETTINGS.prf_hz, block_radials=5,
                      censor=False)
    np.testing.assert_allclose(doubled["VRADH"], 2 * products["VRADH"], rtol=1e-6)
    # Half the data's noise: the noise measured from the data says so.
    with pytest.warns(UserWarning, match=r"H noise measured from the data is \+2\.\d dB"):
        quieter = process(dataset(sweep), noise_power_h=CAL["noise_h"] / 2, block_radials=5,
                          censor=False)
    assert np.isfinite(quieter["SNRH"]).sum() > np.isfinite(products["SNRH"]).sum()


def test_without_calibration_only_relative_powers(sweep):
    attrs = calibrated_attrs()
    for ch in ("hc", "vc"):
        del attrs[f"cal_base_dbz_1km_{ch}"]
    with pytest.warns(UserWarning, match="not calibrated for reflectivity, so DBZH is left out"):
        products = process(dataset(sweep, attrs=attrs), block_radials=5)
    assert "DBZH" not in products and "DBTH" not in products
    assert "SNRH" in products and "ZDR" in products


@pytest.mark.parametrize(
    "settings, message",
    [({"noise_source": "calibration"}, "no H noise calibration"),
     ({"pulses_per_radial": 10_000}, "fewer than one radial")],
)
def test_missing_noise_and_too_few_pulses_are_refused(sweep, settings, message):
    attrs = {k: v for k, v in calibrated_attrs().items() if "noise" not in k}
    missing = "noise_source" in settings
    with pytest.raises(qelv.InputError, match=message):
        process(dataset(sweep, attrs=attrs if missing else None), **settings)


def test_unknown_setting_is_refused(sweep):
    with pytest.raises(TypeError, match="velocity_sign"):
        process(dataset(sweep), velocity_sign=-1)


def test_file_round_trip_gives_the_products_of_the_dataset(sweep, processed, tmp_path):
    path = qelv.write_iq(dataset(sweep), tmp_path / "sweep.nc")
    from_file = qelv.process(qelv.open_iq(path), block_radials=7, censor=False)
    for name in FIELDS:
        np.testing.assert_array_equal(from_file[name], processed[0][name], err_msg=name)


def test_recording_with_other_dimension_names_gives_the_same_products(sweep, processed,
                                                                      tmp_path):
    renamed = dataset(sweep).rename_dims(time="pulse", gates="gate")
    path = qelv.write_iq(renamed, tmp_path / "renamed.nc")
    with qelv.open_iq(path) as iq:
        assert iq["IHc"].dims == ("pulse", "gate")
        products = qelv.process(iq, block_radials=5, censor=False)
    for name in FIELDS:
        np.testing.assert_array_equal(products[name], processed[0][name], err_msg=name)
    np.testing.assert_array_equal(products["time"], processed[0]["time"])


def test_version_comes_from_the_package_metadata():
    from importlib.metadata import version

    assert qelv.__version__ == version("qelv")


def test_angle_dropouts_and_missing_gates_are_masked_not_errors(sweep, processed):
    azimuth = sweep.azimuth.copy()
    azimuth[np.random.default_rng(1).uniform(size=azimuth.size) < 0.05] = np.nan
    iqh, iqv = sweep.iqh.copy(), sweep.iqv.copy()
    iqh[5] = iqv[5] = np.nan
    ds = iq_dataset(
        azimuth,
        iqh,
        iqv,
        range_m=SETTINGS.ranges_km * 1000.0,
        prf_hz=SETTINGS.prf_hz,
        wavelength_m=SETTINGS.wavelength_m,
        attrs=calibrated_attrs(),
    )
    with pytest.warns(UserWarning) as caught:
        products = process(ds, block_radials=5)
    lines = [str(w.message) for w in caught]
    assert any(f"{np.isnan(azimuth).sum()} of {azimuth.size} pulses have no usable azimuth"
               in line for line in lines), lines
    assert any("I/Q samples are NaN or infinite" in line for line in lines), lines
    clean = processed[0]
    assert products.sizes == clean.sizes
    for name in FIELDS:
        assert np.isnan(products[name][:, 5]).all(), name
    others = np.delete(np.arange(SETTINGS.gates), 5)
    np.testing.assert_array_equal(
        np.isfinite(products["SNRH"][:, others]), np.isfinite(clean["SNRH"][:, others])
    )


def test_censoring_keeps_the_gates_that_pass_both_tests(sweep, processed, censored):
    raw, result = processed
    sqi, snr = [], []
    for first, last in result.boundaries:
        h = sweep.iqh[:, first : last + 1].astype(np.complex128)
        r0 = np.mean(np.abs(h) ** 2, axis=1)
        sqi.append(np.abs(np.mean(h[:, 1:] * np.conj(h[:, :-1]), axis=1)) / r0)
        snr.append(db(positive(r0 - CAL["noise_h"]) / CAL["noise_h"]))
    sqi, snr = np.array(sqi), np.array(snr)
    np.testing.assert_allclose(censored["SQIH"], sqi, rtol=1e-5)
    with np.errstate(invalid="ignore"):
        kept = (snr >= 3.0) & (sqi >= 0.3)
    # A gate within float rounding of a threshold could go either way: leave those out.
    clear = (np.abs(np.nan_to_num(snr, nan=-99) - 3.0) > 1e-3) & (np.abs(sqi - 0.3) > 1e-5)
    assert 0.2 < kept.mean() < 0.9
    for name in FIELDS:
        if name not in censored:
            continue
        values = censored[name].values
        if name in UNCENSORED_FIELDS:
            np.testing.assert_array_equal(values, raw[name].values, err_msg=name)
            continue
        # Where clutter was decided, the corrected fields pass or fail the test of their own
        # (corrected) power.
        test = clear & (raw["CMD"].values == 0) if name in CORRECTED_FIELDS else clear
        assert np.isnan(values[test & ~kept]).all(), name
        if name not in ("PHIDP", "KDP"):  # unfolded over the kept gates only
            np.testing.assert_array_equal(values[test & kept], raw[name].values[test & kept],
                                          err_msg=name)
    assert censored.attrs["snr_threshold_db"] == 3.0 and censored.attrs["sqi_threshold"] == 0.3
    assert "snr_threshold_db" not in raw.attrs


def test_a_non_default_sqi_threshold_is_honoured_at_every_kept_gate(sweep, censored):
    strict = process(dataset(sweep), block_radials=5, sqi_threshold=0.95)
    assert strict.attrs["sqi_threshold"] == 0.95
    sqi = strict["SQIH"].values
    for name in FIELDS:
        if name in strict and name not in ("SNRH", "SQIH"):
            kept = np.isfinite(strict[name].values)
            assert (sqi[kept] >= 0.95).all(), name
    # Gates the default threshold keeps below 0.95 are censored now.
    loose = np.isfinite(censored["VRADH"].values) & (sqi < 0.95)
    assert loose.sum() > 10
    assert np.isnan(strict["VRADH"].values[loose]).all()


def test_phidp_is_unfolded_and_kdp_is_half_its_least_squares_slope(censored):
    phase = censored["PHIDP"].values.astype(np.float64)
    with np.errstate(invalid="ignore"):
        assert np.isnan(phase[~(censored["RHOHV"].values >= 0.9)]).all()  # weather only
        smooth = texture(np.where(np.isfinite(phase), phase, np.nan), 5)
    assert np.nanmax(smooth) < 20.0 + 1e-3
    r_km = SETTINGS.ranges_km
    half = int(round(KDP_WINDOW_KM / SETTINGS.gate_spacing_km / 2))
    expected = np.full(phase.shape, np.nan)
    for ray in range(phase.shape[0]):
        valid = np.flatnonzero(np.isfinite(phase[ray]))
        for gate in valid:
            window = valid[np.abs(valid - gate) <= half]
            if window.size >= max(3, half + 1):
                slope = np.polyfit(r_km[window], phase[ray, window], 1)[0]
                expected[ray, gate] = slope / 2
    got = censored["KDP"].values
    np.testing.assert_array_equal(np.isnan(got), np.isnan(expected))
    np.testing.assert_allclose(got, expected, rtol=1e-4, atol=1e-3)
    assert censored["KDP"].attrs["units"] == "degrees/km"


@pytest.mark.parametrize(
    "settings, message",
    [({"sqi_threshold": 1.5}, "sqi_threshold"), ({"kdp_window_km": 0.0}, "kdp_window_km"),
     ({"snr_threshold": np.nan}, "snr_threshold")],
)
def test_meaningless_product_settings_are_refused(sweep, settings, message):
    with pytest.raises(qelv.InputError, match=message):
        process(dataset(sweep), **settings)


class HalfRain:
    """Rain at 20 dB SNR at every range over the eastern half of the turn, with a constant
    KDP; nothing but receiver noise over the western half."""

    def __init__(self, settings, kdp):
        self.settings, self.kdp_deg_km = settings, kdp

    def at(self, x, y):
        r = np.hypot(x, y)
        dbz = 20.0 + self.settings.min_dbz_at_50km + 20.0 * np.log10(r / 50.0)
        dbz = np.where(x > 0, dbz, np.nan)
        return dbz, np.full_like(x, 2.0), np.full_like(x, 1.0), np.full_like(x, 0.98)

    def radial_velocity(self, x, y):
        return np.full_like(x, 5.0)

    def kdp(self, dbz):
        return np.full_like(dbz, self.kdp_deg_km)


def test_noise_is_censored_rain_is_kept_and_kdp_follows_the_truth():
    from qelv.demo.scene import ClutterField

    settings = SweepSettings(radials=72, pulses_per_radial=64, gates=120, gate_spacing_km=0.25,
                             clutter_range_km=0.0)
    sweep = make_sweep(settings, weather=HalfRain(settings, 1.5),
                       clutter=ClutterField(settings))
    products, result = process_iq(sweep.to_dataset(), block_radials=12)
    centre = result.centers
    rain, noise = (centre > 10) & (centre < 170), (centre > 190) & (centre < 350)
    for name in set(FIELDS) & set(products.data_vars) - {"SNRH", "SQIH"}:
        values = products[name].values
        assert np.isnan(values[noise]).mean() >= 0.95, name
    kept = np.isfinite(products["VRADH"].values[rain]).mean()
    assert kept >= 0.95
    half_window = int(KDP_WINDOW_KM / settings.gate_spacing_km)
    inside = products["KDP"].values[rain][:, half_window:]
    assert np.nanmedian(np.abs(inside - 1.5)) <= 0.3
    phase = products["PHIDP"].values[rain]
    # ΦDP grows twice as fast as KDP: 3 degrees per km, from about 0 at the radar.
    growth = np.nanmedian(np.diff(phase, axis=1)) / settings.gate_spacing_km
    assert growth == pytest.approx(3.0, abs=0.3)


def test_products_carry_the_calibration_and_the_settings_they_were_made_with(sweep, processed):
    products, result = processed
    expected = {"noise_hc": 10 * np.log10(CAL["noise_h"]) - CAL["gain_db"],
                "noise_vc": 10 * np.log10(CAL["noise_v"]) - CAL["gain_db"],
                "receiver_gain_hc": CAL["gain_db"], "receiver_gain_vc": CAL["gain_db"],
                "base_dbz_1km_hc": CAL["base_h"], "base_dbz_1km_vc": CAL["base_v"],
                "zdr_correction": CAL["zdr_correction_db"],
                "system_phidp": CAL["phidp_rot_deg"]}
    expected["radar_constant_h"] = CAL["base_h"] - expected["noise_hc"]
    expected["radar_constant_v"] = CAL["base_v"] - expected["noise_vc"]
    found = {name[len("r_calib_"):]: float(products[name]) for name in products.data_vars
             if name.startswith("r_calib_")}
    assert found == pytest.approx(expected, rel=1e-12)
    attrs = products.attrs
    assert {k: attrs[k] for k in ("pulses_per_radial", "window", "bootstraps", "texture_pts",
                                  "filter_strength", "radial_width_deg", "radial_offset_deg",
                                  "censor", "kdp_window_km", "software_version")} == {
        "pulses_per_radial": SETTINGS.pulses_per_radial, "window": "hann", "bootstraps": 0.0,
        "texture_pts": 9, "filter_strength": 8.0, "radial_width_deg": SETTINGS.radial_width_deg,
        "radial_offset_deg": 0.0, "censor": "false", "kdp_window_km": KDP_WINDOW_KM,
        "software_version": qelv.__version__}
    # How the work ran does not change the products, and is left out.
    assert not {"block_radials", "block_threads", "native_threads"} & set(attrs)
    np.testing.assert_array_equal(products["n_samples"],
                                  result.boundaries[:, 1] - result.boundaries[:, 0] + 1)
    rate = SETTINGS.deg_per_pulse * SETTINGS.prf_hz
    np.testing.assert_allclose(products["scan_rate"], rate, rtol=0.02)
    assert str(products["polarization_mode"].values) == "hv_sim"


def test_h_only_recording_gives_its_polarization_volume_and_pulse_width(sweep):
    iq = dataset(sweep, v=False, attrs=calibrated_attrs() | {"scan_volume_num": 12})
    iq["pulse_width"] = ("time", np.full(iq.sizes["time"], 0.8, np.float32))
    products = process(iq, block_radials=5)
    assert str(products["polarization_mode"].values) == "horizontal"
    assert int(products["volume_number"]) == 12
    np.testing.assert_allclose(products["pulse_width"], 0.8e-6)
    assert not any(name.endswith("_vc") or name.endswith("_v") for name in products.data_vars
                   if name.startswith("r_calib_"))


def test_radials_are_centred_where_the_recording_has_them_in_both_files(censored, tmp_path):
    import xradar

    # The synthetic antenna starts on the edge of a radial: radial k spans [k w, (k + 1) w).
    centres = SETTINGS.radial_width_deg * (np.arange(SETTINGS.radials) + 0.5)
    np.testing.assert_allclose(censored["azimuth"], centres, atol=1e-4)
    for fmt, opener in (("cfradial1", xradar.io.open_cfradial1_datatree),
                        ("odim", xradar.io.open_odim_datatree)):
        path = qelv.write_products(censored, tmp_path / f"p{fmt}", format=fmt)
        back = opener(str(path))["sweep_0"].to_dataset().sortby("azimuth")
        np.testing.assert_allclose(back["azimuth"], centres, atol=1e-4, err_msg=fmt)
