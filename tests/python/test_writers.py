import os
import time
import warnings

import h5py
import netCDF4
import numpy as np
import pytest
import xarray as xr
import xradar

import qelv
import qelv.product_dataset
from qelv import model, writers
from qelv.model import FILL_VALUE, FORMATS, ODIM_UNDETECT, SPEED_OF_LIGHT
from sweep_products import (
    CALIBRATION,
    FIELDS,
    FREQUENCY,
    NYQUIST_VELOCITY,
    PROCESSING,
    PULSE_WIDTH_S,
    SCAN_RATE,
    START,
    VOLUME_NUMBER,
    products,
    volume,
)

OPENERS = {"cfradial1": xradar.io.open_cfradial1_datatree, "odim": xradar.io.open_odim_datatree}


def pyart_module():
    os.environ.setdefault("PYART_QUIET", "1")
    with warnings.catch_warnings():
        # Its import warns about its own deprecations.
        warnings.simplefilter("ignore", DeprecationWarning)
        import pyart
    return pyart


def read_with_pyart(path, **kwargs):
    pyart = pyart_module()
    with warnings.catch_warnings():
        # Both readers warn that they are deprecated in favour of xradar's.
        warnings.simplefilter("ignore", DeprecationWarning)
        warnings.filterwarnings("ignore", "Py-ART's .* module is deprecated")
        if str(path).endswith(".h5"):
            return pyart.aux_io.read_odim_h5(str(path), **kwargs)
        return pyart.io.read_cfradial(str(path), **kwargs)


def write(products, tmp_path, fmt, name="sweep"):
    return writers.write_products(products, tmp_path / f"{name}{FORMATS[fmt]}", format=fmt)


def pyart_sweeps(radar):
    """Each sweep of a Py-ART radar, rays sorted by azimuth then elevation (the order of
    ours after `by_angle`)."""
    for n in range(radar.nsweeps):
        rays = radar.get_slice(n)
        azimuth = radar.azimuth["data"][rays] % 360
        elevation = radar.elevation["data"][rays]
        order = np.lexsort((elevation, np.round(azimuth, 3)))
        yield {name: radar.fields[name]["data"][rays][order] for name in radar.fields}, \
            azimuth[order], elevation[order]


def by_angle(sweep):
    return sweep.sortby(["azimuth", "elevation"])


def no_echo(sweep):
    """The gates that fail the censoring of the test products (SNRH >= 3, SQIH >= 0.3)."""
    with np.errstate(invalid="ignore"):
        return ~(sweep["SNRH"].values >= 3.0) | ~(sweep["SQIH"].values >= 0.3)


def as_read(fmt, sweep, name):
    """A field of `sweep` as xradar reads it back: NaN where missing, but in ODIM, whose
    undetect value (a gate measured without echo) xradar keeps as a number."""
    values = sweep[name].values.copy()
    if fmt == "odim":
        values[np.isnan(values) & no_echo(sweep)] = ODIM_UNDETECT
    return values


def test_pyart_reads_back_our_fields_and_coordinates(tmp_path):
    ours = products()
    radar = read_with_pyart(writers.write_products(ours, tmp_path / "sweep.nc"))
    in_time_order = ours.sortby("time")  # CfRadial 1 stores rays in time order
    assert (radar.nrays, radar.ngates, radar.nsweeps) == (36, 20, 1)
    assert radar.scan_type == "ppi"
    assert set(radar.fields) == set(FIELDS)
    for name, (units, long_name, _) in FIELDS.items():
        field = radar.fields[name]
        expected = in_time_order[name].values
        np.testing.assert_array_equal(field["data"].mask, np.isnan(expected))
        np.testing.assert_array_equal(field["data"].filled(np.nan), expected)
        assert (field["units"], field["long_name"]) == (units, long_name)
    for name in ("azimuth", "elevation", "range"):
        np.testing.assert_array_equal(getattr(radar, name)["data"], in_time_order[name].values)
    seconds = (in_time_order["time"].values - np.datetime64("2026-01-01T00:00:00")) / np.timedelta64(
        1, "s"
    )
    assert radar.time["units"].startswith("seconds since 2026-01-01T00:00:00")
    np.testing.assert_allclose(radar.time["data"], seconds, rtol=0, atol=1e-6)
    for name in ("latitude", "longitude", "altitude"):
        assert getattr(radar, name)["data"][0] == ours[name].item()
    assert radar.fixed_angle["data"][0] == 0.5


def pyart_again(path, tmp_path, **kwargs):
    """Py-ART's radar of `path`, and the radar of the CfRadial file Py-ART writes of it."""
    pyart = pyart_module()
    first = read_with_pyart(path, **kwargs)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        pyart.io.write_cfradial(str(tmp_path / "again.nc"), first)
    return first, read_with_pyart(tmp_path / "again.nc")


@pytest.mark.parametrize("fmt", FORMATS)
def test_pyart_writes_back_what_it_read_and_reads_the_same_fields_again(tmp_path, fmt):
    path = write(volume(2), tmp_path, fmt)
    first, again = pyart_again(path, tmp_path, **({"file_field_names": True}
                                                  if fmt == "odim" else {}))
    assert set(again.fields) == set(first.fields) == {model.ODIM_QUANTITIES.get(name, name)
                                                      if fmt == "odim" else name
                                                      for name in FIELDS}
    for name, field in first.fields.items():
        np.testing.assert_array_equal(again.fields[name]["data"].mask, field["data"].mask)
        np.testing.assert_array_equal(again.fields[name]["data"].filled(np.nan),
                                      field["data"].filled(np.nan))


def test_pyart_keeps_the_calibration_and_instrument_parameters_of_cfradial(tmp_path):
    for radar in pyart_again(write(volume(2), tmp_path, "cfradial1"), tmp_path):
        calibration = {name[len("r_calib_"):]: float(value["data"][0])
                       for name, value in radar.radar_calibration.items()}
        assert calibration == CALIBRATION
        text = {name: netCDF4.chartostring(radar.instrument_parameters[name]["data"]).tolist()
                for name in ("polarization_mode", "prt_mode", "follow_mode")}
        assert text == {"polarization_mode": ["hv_sim"] * 2, "prt_mode": ["fixed"] * 2,
                        "follow_mode": ["none"] * 2}
        np.testing.assert_allclose(radar.instrument_parameters["pulse_width"]["data"],
                                   PULSE_WIDTH_S)
        np.testing.assert_array_equal(radar.instrument_parameters["n_samples"]["data"], 64)
        assert radar.metadata["volume_number"] == VOLUME_NUMBER


# What the CfRadial 1 file adds to a variable's attributes of the Dataset: its encoding and
# its CfRadial group.
_FILE_ONLY_ATTRS = {"_FillValue", "coordinates", "meta_group", "calendar", "units"}


@pytest.mark.parametrize("mode", ["fixed", "dual"])
def test_the_dataset_and_the_cfradial_file_say_the_same_of_every_variable(tmp_path, mode):
    from prt_recordings import make_recording

    beamwidths = {"radar_beamwidth_deg_h": 1.0, "radar_beamwidth_deg_v": 1.1}
    ours = qelv.process(make_recording(mode, radials=36, gates=4, attrs=beamwidths).dataset)
    renamed = {"sweep_fixed_angle": "fixed_angle"}
    with netCDF4.Dataset(write(ours, tmp_path, "cfradial1")) as nc:
        for name, variable in ours.variables.items():
            if name in ("sweep_mode", "prt_mode", "follow_mode", "polarization_mode"):
                continue  # text, which CfRadial 1 stores as chars without attributes
            in_file = nc[renamed.get(name, name)]
            written = {key: in_file.getncattr(key) for key in in_file.ncattrs()}
            for key, value in variable.attrs.items():
                assert str(written.get(key)) == str(value), (name, key)
            assert set(written) - set(variable.attrs) <= _FILE_ONLY_ATTRS, name
        assert nc.getncattr("Conventions").startswith(ours.attrs["Conventions"])
    assert ours["radar_beam_width_h"].attrs == model.RADAR_PARAMETERS["radar_beam_width_h"]
    if mode == "dual":
        assert "nyquist_velocity_extended" in ours and "prt_ratio" in ours


def test_cfradial_carries_its_conventions_and_the_processing_settings(tmp_path):
    path = write(volume(2), tmp_path, "cfradial1")
    with netCDF4.Dataset(path) as nc:
        attrs = {name: nc.getncattr(name) for name in nc.ncattrs()}
        assert nc["range"].meters_between_gates == 250.0
        assert nc["range"].meters_to_center_of_first_gate == 125.0
        assert int(nc["volume_number"][...]) == VOLUME_NUMBER
        assert nc["r_calib_noise_hc"].dimensions == ("r_calib",)
        np.testing.assert_allclose(nc["scan_rate"][...], SCAN_RATE)
    assert attrs["version"] == "1.4"
    assert attrs["Conventions"] == ("CF/Radial instrument_parameters radar_parameters "
                                    "radar_calibration")
    # No placeholder text.
    assert not [name for name, value in attrs.items() if str(value) in ("", "None")]
    assert {name: attrs[name] for name in PROCESSING} == PROCESSING
    assert attrs["field_names"] == ", ".join(FIELDS)
    assert attrs["history"].startswith("made") and attrs["censor"] == "true"


def test_settings_that_differ_between_sweeps_are_given_for_each(tmp_path):
    ours = volume(2)
    ours[1].attrs.update(pulses_per_radial=32, window="blackman")
    with netCDF4.Dataset(write(ours, tmp_path, "cfradial1")) as nc:
        assert nc.getncattr("pulses_per_radial").tolist() == [64, 32]
        assert nc.getncattr("window") == "hann, blackman"


@pytest.mark.parametrize("fmt", FORMATS)
def test_the_same_products_give_the_same_bytes(tmp_path, fmt):
    # Archives compare files by checksum: nothing in a file may depend on when it was made.
    ours = products()
    first = write(ours, tmp_path, fmt, "first").read_bytes()
    time.sleep(1.1)  # HDF5 time stamps count seconds
    assert write(ours, tmp_path, fmt, "second").read_bytes() == first


def test_odim_bytes_do_not_depend_on_when_python_frees_a_dataset(tmp_path, monkeypatch):
    # A dataset still referenced (a garbage collection not yet run, on a Dask worker) must
    # not move its chunks in the file.
    ours = volume(sweeps=2)
    freed_at_once = write(ours, tmp_path, "odim", "freed").read_bytes()
    kept, create = [], h5py.Group.create_dataset

    def create_and_keep(self, *args, **kwargs):
        kept.append(create(self, *args, **kwargs))
        return kept[-1]

    monkeypatch.setattr(h5py.Group, "create_dataset", create_and_keep)
    assert write(ours, tmp_path, "odim", "kept").read_bytes() == freed_at_once
    assert kept


@pytest.mark.parametrize("fmt", FORMATS)
def test_xradar_opens_both_formats(tmp_path, fmt):
    ours = products()
    # Sweep metadata the products leave out is filled in.
    written = ours.drop_vars(["sweep_mode", "prt_mode", "follow_mode"])
    tree = OPENERS[fmt](str(write(written, tmp_path, fmt)))
    back = tree["sweep_0"].to_dataset(inherit="all_coords").sortby("azimuth")
    for name in FIELDS:
        # ODIM has the uncorrected reflectivity as its total power TH, and xradar keeps the name.
        read = model.ODIM_QUANTITIES.get(name, name) if fmt == "odim" else name
        np.testing.assert_array_equal(back[read].values, as_read(fmt, ours, name))
    np.testing.assert_array_equal(back["azimuth"].values, ours["azimuth"].values)
    np.testing.assert_array_equal(back["range"].values, ours["range"].values)
    # ODIM keeps ray times to the millisecond and angles in double.
    np.testing.assert_allclose(back["elevation"].values, ours["elevation"].values, atol=1e-6)
    np.testing.assert_array_less(np.abs(back["time"].values - ours["time"].values),
                                 np.timedelta64(1, "ms"))
    assert float(back["sweep_fixed_angle"]) == 0.5
    assert str(back["sweep_mode"].values.astype(str)) == "azimuth_surveillance"
    for name in ("latitude", "longitude", "altitude"):
        assert float(back[name]) == ours[name].item()
    # xradar reads the Nyquist velocity of both formats.
    np.testing.assert_array_equal(back["nyquist_velocity"].values, NYQUIST_VELOCITY)
    if fmt == "cfradial1":
        # xradar's names of the calibration (its base_1km_hc is our base_dbz_1km_hc).
        calibration = xradar.io.open_cfradial1_datatree(
            str(tmp_path / "sweep.nc"), optional_groups=True)["radar_calibration"]
        assert {name: float(value) for name, value in calibration.data_vars.items()} == {
            name.replace("base_dbz_1km", "base_1km"): value
            for name, value in CALIBRATION.items()}
        for name, (units, long_name, standard_name) in FIELDS.items():
            attrs = back[name].attrs
            assert (attrs["units"], attrs["long_name"]) == (units, long_name)
            assert attrs.get("standard_name") == standard_name


@pytest.mark.parametrize("fmt", FORMATS)
def test_a_volume_is_one_file_that_both_readers_read_sweep_by_sweep(tmp_path, fmt):
    ours = volume(3)
    # A field one sweep lacks is missing there, and does not shift the others.
    ours[1] = ours[1].drop_vars("KDP")
    path = write(ours, tmp_path, fmt, "volume")
    # Py-ART's ODIM reader keeps only the quantities of its own table unless asked.
    radar = read_with_pyart(path, **({"file_field_names": True} if fmt == "odim" else {}))
    assert radar.nsweeps == 3
    np.testing.assert_array_equal(radar.fixed_angle["data"], [0.5, 1.5, 2.5])
    names = {model.ODIM_QUANTITIES.get(n, n) for n in FIELDS} if fmt == "odim" else set(FIELDS)
    assert set(radar.fields) == names
    tree = OPENERS[fmt](str(path))
    assert sorted(tree.match("sweep_*").children) == ["sweep_0", "sweep_1", "sweep_2"]
    for n, (fields, azimuth, elevation) in enumerate(pyart_sweeps(radar)):
        expected = by_angle(ours[n])
        back = tree[f"sweep_{n}"].to_dataset(inherit="all_coords").sortby("azimuth")
        assert float(back["sweep_fixed_angle"]) == 0.5 + n
        np.testing.assert_allclose(azimuth, expected["azimuth"].values, atol=1e-4)
        np.testing.assert_allclose(elevation, expected["elevation"].values, atol=1e-6)
        for name in FIELDS:
            values = expected[name].values if name in expected else np.full((36, 20), np.nan)
            read = model.ODIM_QUANTITIES.get(name, name) if fmt == "odim" else name
            np.testing.assert_array_equal(fields[read].filled(np.nan), values)
            np.testing.assert_array_equal(back[read].values,
                                          as_read(fmt, ours[n].sortby("azimuth"), name)
                                          if name in ours[n] else values)


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize(
    ("sweep_mode", "fixed_angle", "pyart_scan_type"),
    [("rhi", 123.0, {"cfradial1": "rhi", "odim": "rhi"}),
     # ODIM has no sector scan: Py-ART calls one a PPI, with its partial azimuths.
     ("sector", 0.5, {"cfradial1": "sector", "odim": "ppi"})],
)
def test_rhi_and_sector_keep_their_geometry(tmp_path, fmt, sweep_mode, fixed_angle,
                                            pyart_scan_type):
    ours = products(sweep_mode=sweep_mode, fixed_angle=fixed_angle)
    path = write(ours, tmp_path, fmt)
    radar = read_with_pyart(path)
    assert radar.scan_type == pyart_scan_type[fmt]
    assert radar.fixed_angle["data"][0] == fixed_angle  # an RHI's is its azimuth
    [(fields, azimuth, elevation)] = pyart_sweeps(radar)
    expected = by_angle(ours)
    np.testing.assert_allclose(azimuth, expected["azimuth"].values, atol=1e-4)
    np.testing.assert_allclose(elevation, expected["elevation"].values, atol=1e-5)
    np.testing.assert_array_equal(fields["reflectivity_horizontal" if fmt == "odim"
                                         else "DBZH"].filled(np.nan), expected["DBZH"].values)
    back = by_angle(OPENERS[fmt](str(path))["sweep_0"].to_dataset(inherit="all_coords"))
    assert float(back["sweep_fixed_angle"]) == fixed_angle
    # ODIM tells RHIs from azimuth sweeps only.
    mode = "azimuth_surveillance" if (fmt, sweep_mode) == ("odim", "sector") else sweep_mode
    assert str(back["sweep_mode"].values.astype(str)) == mode
    np.testing.assert_allclose(back["azimuth"].values, expected["azimuth"].values, atol=1e-4)
    np.testing.assert_allclose(back["elevation"].values, expected["elevation"].values,
                               atol=1e-5)
    np.testing.assert_array_equal(back["KDP"].values, as_read(fmt, expected, "KDP"))


def folded_wind(sweep, speed=24.0):
    """`sweep` whose VRADH is a uniform wind of `speed` m/s, folded into the Nyquist
    interval."""
    true = speed * np.cos(np.deg2rad(sweep["azimuth"])) + 0 * sweep["range"]
    folded = (true + NYQUIST_VELOCITY) % (2 * NYQUIST_VELOCITY) - NYQUIST_VELOCITY
    return sweep.assign(VRADH=folded.astype(np.float32).assign_attrs(sweep["VRADH"].attrs))


def test_pyart_gets_the_instrument_parameters_and_unfolds_our_velocities(tmp_path):
    ours = [folded_wind(sweep) for sweep in volume(2)]
    radar = read_with_pyart(write(ours, tmp_path, "cfradial1"))
    parameters = radar.instrument_parameters
    expected = {"nyquist_velocity": NYQUIST_VELOCITY, "prt": 1e-3,
                "unambiguous_range": SPEED_OF_LIGHT * 1e-3 / 2, "radar_beam_width_h": 1.0,
                "frequency": FREQUENCY}
    for name, value in expected.items():
        np.testing.assert_allclose(parameters[name]["data"], value, rtol=1e-6)
    assert parameters["nyquist_velocity"]["data"].shape == (72,)
    assert parameters["nyquist_velocity"]["units"] == "m/s"
    # An unknown beam width is left out, not written as a number.
    assert "radar_beam_width_v" not in parameters
    pyart = pyart_module()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        dealiased = pyart.correct.dealias_region_based(radar, vel_field="VRADH")
    true = 24.0 * np.cos(np.deg2rad(radar.azimuth["data"]))[:, None]
    np.testing.assert_allclose(dealiased["data"], np.broadcast_to(true, (72, 20)), atol=1e-4)


def odim_attrs(group):
    return {k: v.decode() if isinstance(v, bytes) else v for k, v in group.attrs.items()}


def test_odim_file_carries_the_metadata_of_the_conventions(tmp_path):
    start = np.datetime64("2026-03-04T12:34:56", "ns")
    ours = volume(2)
    ours = [sweep.assign_coords(time=sweep["time"] + (start - START)) for sweep in ours]
    with h5py.File(write(ours, tmp_path, "odim"), "r") as h5:
        assert odim_attrs(h5)["Conventions"] == "ODIM_H5/V2_3"
        what = odim_attrs(h5["what"])
        assert what == {"object": "PVOL", "version": "H5rad 2.3", "date": "20260304",
                        "time": "123456", "source": "NOD:test1"}
        how = odim_attrs(h5["how"])
        # The wavelength the products were made with (0.1 m), not one from the frequency.
        assert how == {"software": "qelv", "sw_version": qelv.__version__,
                       "wavelength": 10.0, "beamwH": 1.0, "S2N": 3.0, "SQI": 0.3,
                       "pulsewidth": PULSE_WIDTH_S * 1e6, "rpm": SCAN_RATE / 6,
                       "Vsamples": 64, "radconstH": CALIBRATION["radar_constant_h"],
                       "radconstV": CALIBRATION["radar_constant_v"],
                       "NEZH": CALIBRATION["base_dbz_1km_hc"],
                       "NEZV": CALIBRATION["base_dbz_1km_vc"],
                       "polmode": "simultaneous-dual"}  # no beamwV: it is unknown
        for n in (1, 2):
            dataset, sweep = h5[f"dataset{n}"], ours[n - 1].sortby("azimuth")
            how = odim_attrs(dataset["how"])
            assert (how["NI"], how["scan_index"], how["scan_count"]) == (NYQUIST_VELOCITY, n, 2)
            np.testing.assert_allclose(how["elangles"], sweep["elevation"].values)
            # Each ray spans its radial width (10 degrees here), within [0, 360).
            for key in ("startazA", "stopazA"):
                assert np.all((how[key] >= 0) & (how[key] < 360)), key
            np.testing.assert_allclose(how["startazA"], (sweep["azimuth"] - 5) % 360, atol=1e-4)
            np.testing.assert_allclose(how["stopazA"], (sweep["azimuth"] + 5) % 360, atol=1e-4)
            seconds = (sweep["time"].values - np.datetime64("1970-01-01", "ns")) / np.timedelta64(
                1, "s")
            np.testing.assert_allclose(how["startazT"], seconds - 0.032, rtol=0, atol=1e-6)
            np.testing.assert_allclose(how["stopazT"], seconds + 0.032, rtol=0, atol=1e-6)
            where = odim_attrs(dataset["where"])
            assert (where["nrays"], where["nbins"], where["rscale"], where["rstart"],
                    where["a1gate"], where["elangle"]) == (36, 20, 250.0, 0.0,
                                                            np.argmin(seconds), 0.5 + n - 1)
            quantities = {}
            for key in (k for k in dataset if k.startswith("data")):
                what = odim_attrs(dataset[key]["what"])
                quantities[what["quantity"]] = odim_attrs(dataset[key]["how"])
                assert (what["nodata"], what["undetect"]) == (FILL_VALUE, ODIM_UNDETECT)
                data = dataset[key]["data"]
                assert (data.dtype, data.compression, data.compression_opts) == (
                    np.float32, "gzip", 1)
            # Every field keeps its units and names, ODIM's standard quantities included.
            assert {name: (how["units"], how["long_name"]) for name, how in quantities.items()
                    } == {model.ODIM_QUANTITIES.get(name, name): (units, long_name)
                          for name, (units, long_name, _) in FIELDS.items()}


@pytest.mark.parametrize(("attrs", "wavelength"), [
    ({"wavelength_m": 0.055}, 5.5),
    # Without the setting, from the frequency, to the precision of a float32.
    ({}, float(f"{100 * SPEED_OF_LIGHT / FREQUENCY:.7g}"))])
def test_odim_wavelength_is_what_the_recording_says(tmp_path, attrs, wavelength):
    ours = products(rays=4, gates=3)
    del ours.attrs["wavelength_m"]
    with h5py.File(write(ours.assign_attrs(attrs), tmp_path, "odim"), "r") as h5:
        assert h5["how"].attrs["wavelength"] == wavelength


def new_names_sweep():
    """A sweep with the field names of the clutter-corrected products: DBTH uncorrected,
    DBZH corrected, UVRADH and VRADH, the clutter decision CMD, and one of our own."""
    base = products(rays=8, gates=6)
    names = ["DBTH", "DBZH", "UVRADH", "CMD", "VRADH", "SNRH", "OWN", "SQIH"]
    rng = np.random.default_rng(3)
    fields = {name: rng.normal(10, 5, (8, 6)).astype(np.float32) for name in names}
    sweep = qelv.product_dataset.products_dataset(
        fields, base["range"].values, base["azimuth"].values, base["elevation"].values,
        base["time"].values, (45.5, 7.25, 512.0), 0.5,
        attrs={"instrument_name": "X", "snr_threshold_db": 3.0, "sqi_threshold": 0.3})
    for name in names:
        sweep[name].attrs = {"units": "dB", "long_name": f"field {name}"}
    return sweep


def test_odim_writes_the_standard_quantities_first_under_their_odim_names(tmp_path):
    path = write(new_names_sweep(), tmp_path, "odim")
    with h5py.File(path, "r") as h5:
        dataset = h5["dataset1"]
        quantities = [odim_attrs(dataset[f"data{k}"]["what"])["quantity"] for k in range(1, 9)]
        assert odim_attrs(dataset["data7"]["how"])["long_name"] == "field CMD"
    assert quantities == ["TH", "DBZH", "UVRADH", "VRADH", "SNRH", "SQIH", "CMD", "OWN"]
    radar = read_with_pyart(path, file_field_names=True)
    assert set(radar.fields) == set(quantities)
    back = xradar.io.open_odim_datatree(str(path))["sweep_0"].to_dataset()
    assert set(quantities) <= set(back.data_vars)


def raw_odim(path, quantity, dataset=1):
    """The stored codes of a quantity and its what attributes."""
    with h5py.File(path, "r") as h5:
        group = h5[f"dataset{dataset}"]
        for key in (k for k in group if k.startswith("data")):
            what = odim_attrs(group[key]["what"])
            if what["quantity"] == quantity:
                return group[key]["data"][...], what
    raise KeyError(quantity)


@pytest.mark.parametrize("dtype", ["float32", "uint16", "uint8"])
def test_odim_tells_gates_without_echo_from_gates_not_measured(tmp_path, dtype):
    ours = volume(2)
    ours[1] = ours[1].drop_vars("KDP")  # not measured in the second sweep
    path = writers.write_products(ours, tmp_path / "v.h5", format="odim", odim_dtype=dtype)
    radar = read_with_pyart(path, file_field_names=True)
    for n, sweep in enumerate(ours):
        sweep = sweep.sortby("azimuth")
        silent = no_echo(sweep)
        for name in ("DBZH", "VRADH", "KDP", "SNRH"):
            codes, what = raw_odim(path, model.ODIM_QUANTITIES.get(name, name), n + 1)
            assert codes.dtype == np.dtype(dtype)
            assert what["nodata"] != what["undetect"]
            if name not in sweep:
                assert np.all(codes == what["nodata"])
                continue
            values = sweep[name].values
            missing = np.isnan(values)
            # Both kinds occur (a gate without SNRH has no echo: SNRH is never 'not
            # measured' where the sweep has it).
            assert (missing & silent).any() and (missing & ~silent).any() != (name == "SNRH")
            np.testing.assert_array_equal(codes == what["undetect"], missing & silent)
            np.testing.assert_array_equal(codes == what["nodata"], missing & ~silent)
            # Within half a quantization step of the products (exact in float32).
            decoded = what["offset"] + what["gain"] * codes.astype(np.float64)
            step = 0.0 if dtype == "float32" else what["gain"]
            assert np.all(np.abs(decoded[~missing] - values[~missing]) <= step / 2 * (1 + 1e-9)
                          + 1e-6 * np.abs(values[~missing]) * (dtype == "float32"))
            # Py-ART masks both, and decodes the rest the same way.
            rays = radar.get_slice(n)
            order = np.argsort(radar.azimuth["data"][rays] % 360)
            read = radar.fields[model.ODIM_QUANTITIES.get(name, name)]["data"][rays][order]
            np.testing.assert_array_equal(np.ma.getmaskarray(read), missing)
            np.testing.assert_allclose(read.compressed(), decoded[~missing], rtol=1e-6)
            # xradar decodes them alike, and keeps undetect as the value it stands for.
            back = xradar.io.open_odim_datatree(str(path))[f"sweep_{n}"].to_dataset()
            back = back.sortby("azimuth")[model.ODIM_QUANTITIES.get(name, name)].values
            np.testing.assert_allclose(back[~missing], decoded[~missing], rtol=1e-6)
            assert np.isnan(back[missing & ~silent]).all()


@pytest.mark.parametrize("censored", [True, False])
@pytest.mark.parametrize("fmt", FORMATS)
def test_censoring_thresholds_are_in_the_file(tmp_path, fmt, censored):
    path = write(products(rays=4, gates=3, censored=censored), tmp_path, fmt)
    if fmt == "odim":
        with h5py.File(path, "r") as h5:
            how = odim_attrs(h5["how"])
            found = {name: how[key] for name, key in (("snr_threshold_db", "S2N"),
                                                      ("sqi_threshold", "SQI")) if key in how}
    else:
        radar = read_with_pyart(path)
        found = {name: radar.metadata[name] for name in ("snr_threshold_db", "sqi_threshold")
                 if name in radar.metadata}
    assert found == ({"snr_threshold_db": 3.0, "sqi_threshold": 0.3} if censored else {})


def test_writing_needs_a_known_format_and_a_writable_folder(tmp_path):
    ours = products(rays=4, gates=3)
    with pytest.raises(ValueError, match="unknown product format 'grib'"):
        writers.write_products(ours, tmp_path / "a.grb", format="grib")
    with pytest.raises(FileNotFoundError, match="No such file or directory: .*missing'"):
        writers.write_products(ours, tmp_path / "missing" / "a.nc")
    (tmp_path / "plain").write_text("")
    with pytest.raises(NotADirectoryError, match="Not a directory: .*plain'"):
        writers.check_destination(tmp_path / "plain" / "a.nc")
    with pytest.raises(IsADirectoryError, match="Is a directory"):
        writers.check_destination(tmp_path)


def fail(*args, **kwargs):
    raise OSError("disk full")


# The ODIM file fails in its completion after xradar wrote it: still nothing is left.
@pytest.mark.parametrize(("fmt", "owner", "step"), [("cfradial1", xradar.io, "to_cfradial1"),
                                                    ("odim", writers.odim, "_odim_sweep")])
def test_write_is_atomic_and_never_over_an_input(tmp_path, monkeypatch, fmt, owner, step):
    recording = tmp_path / "recording.nc"
    recording.write_bytes(b"I/Q")
    ours = products(rays=4, gates=3)
    with pytest.raises(ValueError, match="is an input file"):
        writers.write_products(ours, recording, format=fmt, inputs=[recording])
    sourced = [products(rays=4, gates=3, sweep_number=n, start=START + np.timedelta64(n, "s"))
               for n in range(2)]
    sourced[1].encoding["source"] = str(recording)
    with pytest.raises(ValueError, match="is an input file"):
        writers.write_products(sourced, recording, format=fmt)
    assert recording.read_bytes() == b"I/Q"

    existing = write(ours, tmp_path, fmt)
    before = existing.read_bytes()
    monkeypatch.setattr(owner, step, fail)
    with pytest.raises(OSError, match="disk full"):
        writers.write_products(products(seed=1), existing, format=fmt)
    assert existing.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["recording.nc", existing.name]


def mixed_volume():
    """Two sweeps: the first with DBZH in double, the second without KDP."""
    ours = volume(2)
    ours[0]["DBZH"] = ours[0]["DBZH"].astype(np.float64)
    ours[1] = ours[1].drop_vars("KDP")
    return ours


def test_cfradial1_stores_fields_as_float32_with_a_fill_value_and_text_as_chars(tmp_path):
    ours = mixed_volume()
    with netCDF4.Dataset(write(ours, tmp_path, "cfradial1", "volume")) as nc:
        nc.set_auto_maskandscale(False)
        in_time_order = [sweep.sortby("time") for sweep in ours]
        for name in FIELDS:
            variable = nc[name]
            assert (variable.dtype, variable.dimensions) == (np.float32, ("time", "range"))
            filters = variable.filters()
            assert (filters["zlib"], filters["shuffle"], filters["complevel"]) == (
                True, True, model.DEFLATE_LEVEL)
            assert variable.getncattr("_FillValue") == FILL_VALUE
            expected = np.concatenate([
                sweep[name].values.astype(np.float32) if name in sweep
                else np.full((sweep.sizes["azimuth"], sweep.sizes["range"]), np.nan)
                for sweep in in_time_order]).astype(np.float32)
            np.testing.assert_array_equal(variable[...], np.where(np.isnan(expected),
                                                                  FILL_VALUE, expected))
        for name in ("sweep_mode", "prt_mode", "follow_mode"):
            variable = nc[name]
            assert variable.dtype == np.dtype("S1") and "_Encoding" not in variable.ncattrs()
        # Ray times count from the start of the volume.
        assert nc["time"].units.startswith("seconds since 2026-01-01T00:00:00")
        seconds = np.concatenate([(sweep["time"].values - START) / np.timedelta64(1, "s")
                                  for sweep in in_time_order])
        assert nc["time"].dtype == np.float64
        np.testing.assert_allclose(nc["time"][...], seconds, rtol=0, atol=1e-6)


# Level 1 deflates through ISA-L where it is installed, the others through zlib.
@pytest.mark.parametrize("level", [1, 4])
def test_cfradial1_fields_over_several_chunks_read_back_exactly(tmp_path, monkeypatch, level):
    monkeypatch.setattr(writers.cfradial1, "DEFLATE_LEVEL", level)
    # 3000 gates: chunks of 10 rays, the last of the 2 x 36 rays holding 2 of them.
    ours = volume(2, gates=3000)
    with netCDF4.Dataset(write(ours, tmp_path, "cfradial1")) as nc:
        assert nc["DBZH"].chunking() == [10, 3000]
        assert nc["DBZH"].filters()["complevel"] == level
        in_time_order = [sweep.sortby("time") for sweep in ours]
        for name in ("DBZH", "KDP"):
            expected = np.concatenate([sweep[name].values for sweep in in_time_order])
            np.testing.assert_array_equal(nc[name][...].filled(np.nan), expected)


@pytest.mark.parametrize("fmt", FORMATS)
def test_writing_leaves_the_products_untouched(tmp_path, fmt):
    ours = mixed_volume()
    before = [sweep.copy(deep=True) for sweep in ours]
    write(ours, tmp_path, fmt, "volume")
    for sweep, kept in zip(ours, before):
        xr.testing.assert_identical(sweep, kept)
        assert sweep.encoding == kept.encoding
        for name, variable in sweep.variables.items():
            assert variable.encoding == kept[name].encoding, name


def later(sweep, seconds):
    return sweep.assign_coords(time=sweep["time"] + np.timedelta64(seconds, "s"))


SMALL = products(rays=4, gates=3)
REFUSED = {
    "no range": (SMALL.rename(range="gate"), "no 'range' dimension"),
    "RHI along azimuth": (SMALL.assign(sweep_mode="rhi"), "no 'elevation' dimension"),
    "no valid time": (SMALL.assign_coords(time=("azimuth", np.full(4, np.datetime64("NaT"),
                                                                   "datetime64[ns]"))),
                      "no valid ray time"),
    "no sweep": ([], "non-empty list"),
    "not a sweep": (["sweep.nc"], "non-empty list"),
    "out of order": ([later(SMALL, 10), SMALL], "sweep 1 starts before sweep 0 ends"),
    "thresholds differ": ([SMALL, later(SMALL.assign_attrs(snr_threshold_db=5.0), 10)],
                          "differ in snr_threshold_db"),
    "frequencies differ": ([SMALL, later(SMALL.assign(frequency=9.4e9), 10)],
                           "differ in frequency"),
}


@pytest.mark.parametrize("via", ["products_tree", "write_products"])
@pytest.mark.parametrize(("products_", "message"), REFUSED.values(), ids=REFUSED)
def test_products_that_are_not_sweeps_in_scan_order_are_refused(tmp_path, products_, message,
                                                               via):
    with pytest.raises(ValueError, match=message):
        if via == "products_tree":
            writers.products_tree(products_)
        else:
            write(products_, tmp_path, "cfradial1")
    assert list(tmp_path.iterdir()) == []


def without_time(sweep, ray):
    time = sweep["time"].values.copy()
    time[ray] = np.datetime64("NaT")
    return sweep.assign_coords(time=(sweep["time"].dims, time))


MIXED = [products(rays=4, gates=3),
         products(rays=4, gates=3, sweep_mode="rhi", sweep_number=1, fixed_angle=90.0,
                  start=START + np.timedelta64(10, "s"))]


@pytest.mark.parametrize(
    ("sweeps", "message"),
    [(MIXED, "either RHIs or azimuth sweeps"),
     ([without_time(SMALL, 2)], "1 rays have no time")],
    ids=["RHI and PPI", "ray without time"],
)
def test_cfradial_holds_what_odim_refuses(tmp_path, sweeps, message):
    with pytest.raises(ValueError, match=message):
        write(sweeps, tmp_path, "odim")
    assert list(tmp_path.iterdir()) == []
    radar = read_with_pyart(write(sweeps, tmp_path, "cfradial1"))
    assert radar.nsweeps == len(sweeps)
    assert radar.fixed_angle["data"].tolist() == [float(s["sweep_fixed_angle"]) for s in sweeps]
    modes = netCDF4.chartostring(radar.sweep_mode["data"]).tolist()
    assert modes == [str(s["sweep_mode"].values) for s in sweeps]
