import os
import stat
import tracemalloc

import numpy as np
import pytest
import xarray as xr

from qelv import iq


def _samples(rng, gates, pulses):
    shape = (gates, pulses)
    return (rng.standard_normal(shape) + 1j * rng.standard_normal(shape)).astype(np.complex64)


def _dataset(gates=7, pulses=12, with_v=True, seed=0, **attrs):
    rng = np.random.default_rng(seed)
    iqh = _samples(rng, gates, pulses)
    iqv = _samples(rng, gates, pulses) if with_v else None
    azimuth = np.linspace(10.0, 13.0, pulses, dtype=np.float32)
    ds = iq.iq_dataset(
        azimuth, iqh, iqv, range_m=250.0 * np.arange(1, gates + 1), prf_hz=1200.0,
        wavelength_m=0.053, base_time=1.7e9, attrs=attrs,
    )
    return ds, iqh, iqv


@pytest.fixture
def written(tmp_path):
    ds, iqh, iqv = _dataset()
    path = iq.write_iq(ds, tmp_path / "sweep.nc")
    return path, iqh, iqv


@pytest.mark.parametrize("with_v", [True, False])
def test_round_trip_gives_back_the_samples(tmp_path, with_v):
    ds, iqh, iqv = _dataset(with_v=with_v)
    path = iq.write_iq(ds, tmp_path / "sweep.nc")
    with iq.open_iq(path) as back:
        h, v = iq.read_pulses(back, 0, iqh.shape[1])
        assert iq.has_v(back) is with_v
        np.testing.assert_array_equal(h, iqh)
        assert h.dtype == np.complex64 and h.flags.c_contiguous
        if with_v:
            np.testing.assert_array_equal(v, iqv)
            assert v.flags.c_contiguous
        else:
            assert v is None
        h, _ = iq.read_pulses(back, 3, 8)
        np.testing.assert_array_equal(h, iqh[:, 3:8])
        np.testing.assert_array_equal(back["azimuth"].values, ds["azimuth"].values)
        expected = np.datetime64(1_700_000_000, "s") + np.rint(
            np.arange(12) / 1200.0 * 1e9).astype("timedelta64[ns]")
        np.testing.assert_array_equal(iq.pulse_times(back), expected)
        for name in ("azimuth", "range", "IHc", "time_offset"):
            assert back[name].attrs["units"]


def test_parameters_and_calibration_come_from_the_attributes(tmp_path):
    ds, _, _ = _dataset(
        radar_latitude_deg=46.5, radar_longitude_deg=6.6, radar_altitude_m=-9999.0,
        cal_noise_dbm_hc=-110.0, cal_receiver_gain_db_hc=100.0, cal_base_dbz_1km_hc=-40.0,
        cal_noise_dbm_vc=-9999.0, cal_zdr_correction_db=0.25,
    )
    with iq.open_iq(iq.write_iq(ds, tmp_path / "sweep.nc")) as back:
        p = iq.radar_parameters(back)
        cal = iq.calibration(back)
    assert p["prf_hz"] == pytest.approx(1200.0, rel=1e-12)
    assert p["prt_uniform"] is True
    assert p["wavelength_m"] == pytest.approx(0.053)
    assert p["gate_spacing_m"] == 250.0
    assert (p["latitude_deg"], p["longitude_deg"], p["altitude_m"]) == (46.5, 6.6, None)
    assert p["fixed_angle_deg"] == pytest.approx(0.5)
    assert p["base_time"] == 1.7e9
    assert (p["pulses"], p["gates"], p["has_v"]) == (12, 7, True)
    assert cal["hc"] == {
        "noise_dbm": -110.0, "receiver_gain_db": 100.0, "base_dbz_1km": -40.0,
        "noise_power": pytest.approx(0.1),
    }
    assert cal["vc"] == dict.fromkeys(("noise_dbm", "receiver_gain_db", "base_dbz_1km",
                                       "noise_power"))
    assert cal["zdr_correction_db"] == 0.25 and cal["phidp_rot_deg"] is None


def test_transition_pulses_are_skipped(tmp_path):
    ds, iqh, _ = _dataset(pulses=12)
    flags = np.zeros(12, np.int8)
    flags[[0, 1, 11]] = 1  # at the ends: kept pulses are one run
    ds["antenna_transition"].values[:] = flags
    with iq.open_iq(iq.write_iq(ds, tmp_path / "ends.nc")) as back:
        kept = iq.usable_pulses(back)
        np.testing.assert_array_equal(iq.read_pulses(kept, 0, 9)[0], iqh[:, 2:11])
    flags[5] = 1  # in the middle too
    ds["antenna_transition"].values[:] = flags
    with iq.open_iq(iq.write_iq(ds, tmp_path / "middle.nc")) as back:
        kept = iq.usable_pulses(back)
        h, _ = iq.read_pulses(kept, 0, 8)
        np.testing.assert_array_equal(h, iqh[:, np.flatnonzero(flags == 0)])
        np.testing.assert_array_equal(
            kept["azimuth"].values, ds["azimuth"].values[flags == 0])
    ds["antenna_transition"].values[:] = 1
    with iq.open_iq(iq.write_iq(ds, tmp_path / "moving.nc")) as back:
        with pytest.raises(ValueError, match="moving.nc: all 12 pulses are flagged"):
            iq.usable_pulses(back)


def test_padding_missing_samples_and_nan_angles_become_nan(tmp_path):
    ds, iqh, iqv = _dataset(gates=6, pulses=5)
    counts = np.array([6, 4, 6, 0, 2], np.int32)
    ds["n_gates_ray"] = ("time", counts)
    for name in ("IHc", "QHc", "IVc", "QVc"):
        values = ds[name].values
        values[np.arange(6)[None, :] >= counts[:, None]] = -9999.0
    ds["QHc"].values[2, 1] = -9999.0  # one missing sample inside a full ray
    ds["azimuth"].values[[1, 3]] = np.nan
    ds["time_offset"].values[4] = np.nan
    with iq.open_iq(iq.write_iq(ds, tmp_path / "padded.nc")) as back:
        h, v = iq.read_pulses(back, 0, 5)
        h_f, v_f = iq.read_pulses(back, 0, 5, order="F")
        az = back["azimuth"].values
        assert np.isnat(iq.pulse_times(back)).tolist() == [False] * 4 + [True]
        with pytest.raises(ValueError, match="order must be"):
            iq.read_pulses(back, 0, 5, order="A")
    padded = np.arange(6)[:, None] >= counts[None, :]
    expected_h = np.where(padded, np.nan, iqh)
    expected_h[1, 2] = np.nan
    np.testing.assert_array_equal(h, expected_h)
    np.testing.assert_array_equal(v, np.where(padded, np.nan, iqv))
    # Pulse-major: the same samples, NaN included, without the transposing copy.
    assert h_f.flags.f_contiguous and v_f.flags.f_contiguous
    assert h_f.tobytes(order="C") == h.tobytes() and v_f.tobytes(order="C") == v.tobytes()
    assert np.isnan(az[[1, 3]]).all() and np.isfinite(az[[0, 2, 4]]).all()


def test_reading_a_block_reads_only_that_block(tmp_path):
    gates, pulses, block = 200, 16000, 64
    ds, iqh, _ = _dataset(gates=gates, pulses=pulses)
    path = iq.write_iq(ds, tmp_path / "large.nc")
    del ds
    file_iq_bytes = 4 * gates * pulses * 4
    block_bytes = gates * block * (2 * 8 + 4 * 4)  # two complex outputs, four float reads
    tracemalloc.start()
    try:
        back = iq.open_iq(path)
        kept = iq.usable_pulses(back)
        for start in range(0, pulses - block + 1, 1600):
            h, v = iq.read_pulses(kept, start, start + block)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    np.testing.assert_array_equal(h, iqh[:, start:start + block])
    back.close()
    assert peak < 3 * block_bytes + 200_000 < file_iq_bytes / 20


def _broken(tmp_path, change):
    ds, _, _ = _dataset()
    ds = change(ds)
    path = tmp_path / "broken.nc"
    ds.to_netcdf(path, engine="netcdf4")
    return path


@pytest.mark.parametrize(
    ("change", "message"),
    [
        (lambda ds: ds.drop_vars("QHc"), "no QHc variable"),
        (lambda ds: ds.drop_vars(["IHc", "QHc"]), "no IHc and QHc"),
        (lambda ds: ds.drop_vars("QVc"), "IVc without its partner"),
        (lambda ds: ds.isel(time=slice(0, 0)), "no pulses"),
        (lambda ds: ds.assign(azimuth=("pulse", np.zeros(5, np.float32))),
         "but azimuth and range give ('pulse', 'gates')"),
        (lambda ds: ds.assign(range=("bins", np.zeros(9, np.float32))),
         "but azimuth and range give ('time', 'bins')"),
        (lambda ds: ds.assign(azimuth_hc=ds["azimuth"]),
         "alternating H/V recording without azimuth_vc"),
        (lambda ds: ds.assign_attrs(proc_xmit_rcv_mode="dp_alt_hv_co_only"),
         "is alternating H/V transmission, but the file has none of the per-channel"),
    ],
)
def test_files_that_are_not_our_layout_are_refused_by_name(tmp_path, change, message):
    path = _broken(tmp_path, change)
    with pytest.raises(ValueError, match="broken.nc: ") as info:
        iq.open_iq(path)
    assert message in str(info.value)


def test_unreadable_files_are_refused_by_name(tmp_path, written):
    path, _, _ = written
    text = tmp_path / "notes.nc"
    text.write_text("not a radar file\n")
    with pytest.raises(ValueError, match="notes.nc: not a readable NetCDF file"):
        iq.open_iq(text)
    cut = tmp_path / "cut.nc"
    cut.write_bytes(path.read_bytes()[: path.stat().st_size // 2])
    with pytest.raises((ValueError, OSError), match="cut.nc: "):
        iq.open_iq(cut)
    with pytest.raises(FileNotFoundError, match="absent.nc: no such file"):
        iq.open_iq(tmp_path / "absent.nc")
    with pytest.raises(IsADirectoryError, match="not a file"):
        iq.open_iq(tmp_path)


def test_read_pulses_refuses_an_empty_or_outside_range(written):
    path, _, _ = written
    with iq.open_iq(path) as back:
        for start, stop in ((3, 3), (-1, 2), (0, 13)):
            with pytest.raises(IndexError, match="sweep.nc: pulses"):
                iq.read_pulses(back, start, stop)


def test_write_is_atomic_and_never_over_its_input(tmp_path, written, monkeypatch):
    path, iqh, _ = written
    before = path.read_bytes()
    with iq.open_iq(path) as back:
        with pytest.raises(ValueError, match="is the file this dataset was read from"):
            iq.write_iq(back, path)
        copy = iq.write_iq(back, tmp_path / "copy.nc")
    with iq.open_iq(copy) as again:
        np.testing.assert_array_equal(iq.read_pulses(again, 0, 12)[0], iqh)

    def fail(self, *args, **kwargs):
        raise OSError("disk full")

    monkeypatch.setattr(xr.Dataset, "to_netcdf", fail)
    ds, _, _ = _dataset(seed=1)
    with pytest.raises(OSError, match="disk full"):
        iq.write_iq(ds, path)
    assert path.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["copy.nc", "sweep.nc"]
    with pytest.raises(FileNotFoundError) as raised:
        iq.write_iq(ds, tmp_path / "missing" / "x.nc")
    assert raised.value.filename == str(tmp_path / "missing")


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        ({"azimuth": np.zeros(3)}, "azimuth has shape"),
        ({"range_m": np.zeros(2)}, "range_m has shape"),
        ({"iqv": np.zeros((2, 2), np.complex64)}, "iqv has shape"),
        ({"prf_hz": 0.0}, "prf_hz must be positive"),
        ({"wavelength_m": np.nan}, "wavelength_m must be positive"),
    ],
)
def test_iq_dataset_refuses_mismatched_arrays(kwargs, message):
    args = {
        "azimuth": np.zeros(4), "iqh": np.zeros((3, 4), np.complex64), "iqv": None,
        "range_m": np.arange(3.0), "prf_hz": 1000.0, "wavelength_m": 0.1,
    }
    args.update(kwargs)
    azimuth, iqh, iqv = args.pop("azimuth"), args.pop("iqh"), args.pop("iqv")
    with pytest.raises(ValueError, match=message):
        iq.iq_dataset(azimuth, iqh, iqv, **args)


def test_synthetic_sweep_file_is_calibrated_like_the_model(tmp_path):
    from qelv.demo.scene import WeatherField
    from qelv.demo.settings import SweepSettings
    from qelv.demo.synthetic import make_sweep

    settings = SweepSettings(radials=90, pulses_per_radial=16, gates=40, gate_spacing_km=2.0)
    sweep = make_sweep(settings)
    with iq.open_iq(iq.write_iq(sweep.to_dataset(), tmp_path / "synthetic.nc")) as ds:
        h, v = iq.read_pulses(ds, 0, sweep.azimuth.size)
        np.testing.assert_array_equal(h, sweep.iqh)
        np.testing.assert_array_equal(v, sweep.iqv)
        cal = iq.calibration(ds)
        p = iq.radar_parameters(ds)
    assert cal["hc"]["noise_power"] == cal["vc"]["noise_power"] == 1.0
    assert p["prf_hz"] == settings.prf_hz and p["wavelength_m"] == settings.wavelength_m
    # The model's reflectivity from the file's calibration and the model's SNR.
    range_km = p["range_m"][:, None] / 1000.0
    az = np.deg2rad(sweep.segment_azimuth)[None, :]
    dbz, _, _, _ = WeatherField(seed=settings.seed).at(range_km * np.sin(az),
                                                       range_km * np.cos(az))
    echo = sweep.weather_power > 0
    assert echo.sum() > 100
    with np.errstate(divide="ignore"):
        calibrated = (cal["hc"]["base_dbz_1km"] + 10.0 * np.log10(sweep.weather_power)
                      + 20.0 * np.log10(range_km))
    np.testing.assert_allclose(calibrated[echo], dbz[echo], atol=1e-9)


def test_files_are_opened_read_and_written_safely_from_many_threads(tmp_path):
    # The NetCDF library is not thread-safe: unguarded, concurrent opens crash the process.
    from concurrent.futures import ThreadPoolExecutor

    source = tmp_path / "source.nc"
    iq.write_iq(_dataset(gates=50, pulses=40)[0], source)
    with iq.open_iq(source) as ds:
        expected = iq.read_pulses(ds, 0, 40)

    def round_trip(k):
        ds = iq.open_iq(source)
        try:
            got = iq.read_pulses(ds, 0, 40)
            iq.write_iq(_dataset(gates=50, pulses=40)[0], tmp_path / f"copy{k}.nc")
        finally:
            iq.close_iq(ds)
        return got

    with ThreadPoolExecutor(4) as threads:
        for h, v in threads.map(round_trip, range(24)):
            np.testing.assert_array_equal(h, expected[0])
            np.testing.assert_array_equal(v, expected[1])


def test_written_files_get_the_mode_of_any_new_file(tmp_path):
    mask = os.umask(0o027)
    try:
        path = iq.write_iq(_dataset()[0], tmp_path / "sweep.nc")
    finally:
        os.umask(mask)
    assert stat.S_IMODE(path.stat().st_mode) == 0o640
