"""Recordings of several sweeps, RHIs and sectors: split, processed and refused as they should."""

import numpy as np
import pytest

import qelv
import xradar
from qelv.iq import iq_dataset, sweeps
from qelv.model import FORMATS
from qelv.demo.settings import SweepSettings
from qelv.demo.synthetic import make_sweep

SMALL = SweepSettings(radials=36, pulses_per_radial=32, gates=30, gate_spacing_km=1.0)
CALIBRATION = {"cal_noise_dbm_hc": -110.0, "cal_receiver_gain_db_hc": 110.0,
               "cal_noise_dbm_vc": -110.0, "cal_receiver_gain_db_vc": 110.0,
               "cal_base_dbz_1km_hc": -30.0, "cal_base_dbz_1km_vc": -30.0,
               "radar_beamwidth_deg_h": SMALL.radial_width_deg}


def recording(parts, attrs=None):
    """One recording of consecutive runs of pulses: (sweep, fixed angle, elevation,
    in transition) each, with the azimuth of the sweep's own pulses."""
    azimuth = np.concatenate([s.azimuth for s, *_ in parts])
    iqh = np.concatenate([s.iqh for s, *_ in parts], axis=1)
    iqv = np.concatenate([s.iqv for s, *_ in parts], axis=1)
    elevation = np.concatenate([np.full(s.azimuth.size, e) for s, _, e, _ in parts])
    ds = iq_dataset(azimuth, iqh, iqv, range_m=SMALL.ranges_km * 1000.0, prf_hz=SMALL.prf_hz,
                    wavelength_m=SMALL.wavelength_m, elevation_deg=elevation,
                    attrs={**CALIBRATION, **(attrs or {})})
    ds["fixed_angle"].values[:] = np.concatenate(
        [np.full(s.azimuth.size, f) for s, f, _, _ in parts])
    ds["antenna_transition"].values[:] = np.concatenate(
        [np.full(s.azimuth.size, int(t)) for s, _, _, t in parts])
    return ds


@pytest.fixture(scope="module")
def two_sweeps():
    low, high = make_sweep(SMALL), make_sweep(SweepSettings(**{**SMALL.__dict__, "seed": 1}))
    moving = make_sweep(SweepSettings(**{**SMALL.__dict__, "radials": 8, "seed": 2}))
    parts = [(low, 0.5, 0.5, False), (moving, 1.5, 1.0, True), (high, 1.5, 1.5, False)]
    return recording(parts, {"scan_sweep_num": 3}), low, high


def test_a_volume_is_split_where_the_fixed_angle_changes(two_sweeps):
    volume, low, high = two_sweeps
    found = sweeps(volume)
    assert [s.sizes["time"] for s in found] == [low.azimuth.size, high.azimuth.size]
    assert [s.attrs["scan_sweep_num"] for s in found] == [3, 4]
    assert not any(s["antenna_transition"].values.any() for s in found)


def test_a_run_of_missing_fixed_angles_mid_sweep_stays_one_sweep(two_sweeps):
    _, low, _ = two_sweeps
    ds = recording([(low, 0.5, 0.5, False)])
    ds["fixed_angle"].values[100:110] = -9999.0
    (one,) = sweeps(ds)
    assert one.sizes["time"] == ds.sizes["time"]


def test_each_sweep_of_a_volume_gives_the_products_of_that_sweep_alone(two_sweeps):
    volume, low, high = two_sweeps
    products = qelv.process_volume(volume, block_radials=7)
    assert [int(p["sweep_number"]) for p in products] == [3, 4]
    assert [float(p["sweep_fixed_angle"]) for p in products] == [0.5, 1.5]
    for product, sweep, fixed in zip(products, (low, high), (0.5, 1.5), strict=True):
        alone = qelv.process(recording([(sweep, fixed, fixed, False)]), block_radials=7)
        for name in ("SNRH", "VRADH", "KDP", "ZDR", "CMD"):
            np.testing.assert_array_equal(product[name], alone[name], err_msg=name)
    with pytest.raises(qelv.InputError, match="holds 2 sweeps; process them with"):
        qelv.process(volume)


def test_a_sweep_too_short_for_one_radial_is_skipped_with_a_warning(two_sweeps):
    volume, low, _ = two_sweeps
    short = make_sweep(SweepSettings(**{**SMALL.__dict__, "radials": 8, "pulses_per_radial": 3}))
    with_short = recording([(low, 0.5, 0.5, False), (short, 2.5, 2.5, False)])
    with pytest.warns(UserWarning, match=r"sweep 1: \d+ usable pulses are fewer than one radial"):
        products = qelv.process_volume(with_short, pulses_per_radial=32)
    assert len(products) == 1 and float(products[0]["sweep_fixed_angle"]) == 0.5


def test_without_fixed_angles_the_recording_is_one_sweep(two_sweeps):
    volume, low, _ = two_sweeps
    single = recording([(low, 0.5, 0.5, False)]).drop_vars("fixed_angle")
    assert len(sweeps(single)) == 1
    assert qelv.process(single)["sweep_fixed_angle"] == pytest.approx(0.5)


@pytest.fixture(scope="module")
def rhi():
    # A turn of the synthetic antenna becomes a climb from 0 to 90 degrees at azimuth 45.
    sweep = make_sweep(SMALL)
    ds = recording([(sweep, 45.0, 0.0, False)],
                   {"scan_scan_mode": "rhi", "radar_beamwidth_deg_h": 2.5})
    ds["elevation"].values[:] = sweep.azimuth / 4.0
    ds["azimuth"].values[:] = 45.0
    return ds


def test_an_rhi_gives_radials_along_elevation_at_its_fixed_azimuth(rhi):
    products = qelv.process(rhi)
    assert str(products["sweep_mode"].values) == "rhi"
    assert products["SNRH"].dims == ("elevation", "range")
    elevation = products["elevation"].values
    assert np.all(np.diff(elevation) > 0) and elevation[0] < 2.5 and elevation[-1] > 87.5
    np.testing.assert_array_equal(products["azimuth"], 45.0)
    assert float(products["sweep_fixed_angle"]) == 45.0


def test_a_sector_keeps_its_partial_azimuth_range():
    sweep = make_sweep(SMALL)
    quarter = sweep.azimuth < 90.0
    part = type(sweep)(**{**sweep.__dict__, "azimuth": sweep.azimuth[quarter],
                          "iqh": sweep.iqh[:, quarter], "iqv": sweep.iqv[:, quarter]})
    products = qelv.process(recording([(part, 0.5, 0.5, False)], {"scan_scan_mode": "sector"}))
    assert str(products["sweep_mode"].values) == "sector"
    azimuth = products["azimuth"].values
    assert azimuth.min() < 10.0 and 80.0 < azimuth.max() < 90.0


@pytest.mark.parametrize("mode", ["vertical_pointing", "idle"])
def test_scans_without_radials_are_refused(mode):
    sweep = make_sweep(SMALL)
    ds = recording([(sweep, 90.0, 90.0, False)], {"scan_scan_mode": mode})
    with pytest.raises(qelv.InputError, match=f"scan mode '{mode}' is not supported"):
        qelv.process(ds)


@pytest.mark.parametrize("fmt", ["cfradial1", "odim"])
def test_readers_take_every_sweep_of_a_processed_volume_and_rhi(two_sweeps, rhi, tmp_path, fmt):
    from test_writers import read_with_pyart

    suffix = FORMATS[fmt]
    volume = qelv.write_products(qelv.process_volume(two_sweeps[0]), tmp_path / f"v{suffix}",
                                 format=fmt)
    kwargs = {"file_field_names": True} if fmt == "odim" else {}
    radar = read_with_pyart(volume, **kwargs)
    assert radar.nsweeps == 2
    np.testing.assert_allclose(radar.fixed_angle["data"], [0.5, 1.5])
    assert {"VRADH", "KDP", "SQIH"} <= set(radar.fields)
    opener = xradar.io.open_cfradial1_datatree if fmt == "cfradial1" else \
        xradar.io.open_odim_datatree
    tree = opener(str(volume))
    assert sorted(k for k in tree.children if k.startswith("sweep_")) == ["sweep_0", "sweep_1"]
    path = qelv.write_products(qelv.process(rhi), tmp_path / f"rhi{suffix}", format=fmt)
    back = read_with_pyart(path, **kwargs)
    assert back.scan_type == "rhi" and back.fixed_angle["data"][0] == pytest.approx(45.0)
