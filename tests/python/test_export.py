import os
import warnings

import numpy as np
import pytest
import xradar

from qelv import export
from qelv.model import FORMATS
from sweep_products import FIELDS, products


def read_with_pyart(path):
    os.environ.setdefault("PYART_QUIET", "1")
    with warnings.catch_warnings():
        # Their import and reader warn about their own deprecations.
        warnings.simplefilter("ignore", DeprecationWarning)
        warnings.filterwarnings("ignore", "Py-ART's CfRadial module is deprecated")
        import pyart

        return pyart.io.read_cfradial(str(path))


def test_pyart_reads_back_our_fields_and_coordinates(tmp_path):
    ours = products()
    radar = read_with_pyart(export.write_products(ours, tmp_path / "sweep.nc"))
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


@pytest.mark.parametrize(
    ("fmt", "opener"),
    [("cfradial1", xradar.io.open_cfradial1_datatree), ("odim", xradar.io.open_odim_datatree)],
)
def test_xradar_opens_both_formats(tmp_path, fmt, opener):
    ours = products()
    # Sweep metadata the products leave out is filled in.
    written = ours.drop_vars(["sweep_mode", "prt_mode", "follow_mode"])
    path = export.write_products(written, tmp_path / f"sweep{FORMATS[fmt]}", format=fmt)
    tree = opener(str(path))
    back = tree["sweep_0"].to_dataset(inherit="all_coords").sortby("azimuth")
    for name in FIELDS:
        np.testing.assert_array_equal(back[name].values, ours[name].values)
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
    if fmt == "cfradial1":
        for name, (units, long_name, standard_name) in FIELDS.items():
            attrs = back[name].attrs
            assert (attrs["units"], attrs["long_name"]) == (units, long_name)
            assert attrs.get("standard_name") == standard_name


def test_writing_needs_a_known_format_and_a_writable_folder(tmp_path):
    ours = products(rays=4, gates=3)
    with pytest.raises(ValueError, match="unknown product format 'grib'"):
        export.write_products(ours, tmp_path / "a.grb", format="grib")
    with pytest.raises(FileNotFoundError, match="folder .*missing does not exist"):
        export.write_products(ours, tmp_path / "missing" / "a.nc")
    (tmp_path / "plain").write_text("")
    with pytest.raises(NotADirectoryError, match="plain is not a folder"):
        export.check_destination(tmp_path / "plain" / "a.nc")
    with pytest.raises(IsADirectoryError, match="is a folder"):
        export.check_destination(tmp_path)


def test_write_is_atomic_and_never_over_an_input(tmp_path, monkeypatch):
    recording = tmp_path / "recording.nc"
    recording.write_bytes(b"I/Q")
    ours = products(rays=4, gates=3)
    with pytest.raises(ValueError, match="is an input file"):
        export.write_products(ours, recording, inputs=[recording])
    assert recording.read_bytes() == b"I/Q"

    def fail(*args, **kwargs):
        raise OSError("disk full")

    existing = export.write_products(ours, tmp_path / "sweep.nc")
    before = existing.read_bytes()
    monkeypatch.setattr(xradar.io, "to_cfradial1", fail)
    with pytest.raises(OSError, match="disk full"):
        export.write_products(products(seed=1), existing)
    assert existing.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["recording.nc", "sweep.nc"]


def test_products_without_the_sweep_shape_are_refused():
    ours = products(rays=4, gates=3)
    with pytest.raises(ValueError, match="no 'range' dimension"):
        export.products_tree(ours.rename(range="gate"))
    with pytest.raises(ValueError, match="no valid ray time"):
        export.products_tree(ours.assign_coords(time=("azimuth", np.full(4, np.datetime64("NaT"),
                                                                          "datetime64[ns]"))))
