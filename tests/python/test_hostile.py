"""Hostile and damaged recordings: nothing lost, nothing crashes.

Every case is a recording written here with one thing wrong. Through the command line each
gives one line on stderr, no traceback and no file left, and either a non-zero exit or, where
the recording can be used, a complete product; through the library an `InputError` (or
`OSError`), or the products with a `UserWarning` saying what was repaired.
"""

import errno
import os
import re
import struct
import subprocess
import sys
import warnings

import netCDF4
import numpy as np
import pytest

import qelv
from qelv import cli, files
from qelv.iq import iq_dataset
from qelv.products import prepare
from qelv.demo.settings import SweepSettings
from qelv.demo.synthetic import make_sweep

SETTINGS = SweepSettings(radials=360, pulses_per_radial=8, gates=8, gate_spacing_km=1.0)


@pytest.fixture(scope="module")
def base():
    return make_sweep(SETTINGS).to_dataset()


def _wild(fraction, value):
    def change(ds):
        az = ds["azimuth"].values
        picked = np.random.default_rng(3).uniform(size=az.size) < fraction
        az[picked] = value(az[picked]) if callable(value) else value

    return change


def _set(name, value):
    def change(ds):
        ds[name].values[:] = value

    return change


def _attrs(**attrs):
    def change(ds):
        for key, value in attrs.items():
            if value is None:
                ds.attrs.pop(key, None)
            else:
                ds.attrs[key] = value

    return change


def _drop(*names):
    return lambda ds: ds.drop_vars(list(names))


def _rhi(*more):
    def change(ds):
        n = ds.sizes["time"]
        ds["azimuth"].values[:] = 120.0
        ds["elevation"].values[:] = np.arange(n) * (90.0 / n)
        ds["fixed_angle"].values[:] = 120.0
        ds.attrs["scan_scan_mode"] = "rhi"
        for step in more:
            ds = step(ds) or ds
        return ds

    return change


def _text_azimuth(name):
    return lambda ds: ds.assign({name: ds[name].astype(str)})


def _non_finite(ds):
    ds["IHc"].values[100:110, 3] = np.inf
    ds["QVc"].values[200:205, 5] = np.nan


def _both(*steps):
    def change(ds):
        for step in steps:
            ds = step(ds) or ds
        return ds

    return change


# (name, change of the recording, extra options, expected: None for a product without
# any line, ("note", text) for a product and one warning line, ("refused", text)).
CASES = [
    # Angles in any convention: every case gives all 360 radials.
    ("azimuth -180..180", _wild(1.0, lambda a: np.where(a >= 180, a - 360, a)), [], None),
    ("azimuth +360", _wild(1.0, lambda a: a + 360), [], None),
    ("2 % azimuth 1e6", _wild(0.02, 1e6), [], ("note", "pulses have no usable azimuth")),
    ("2 % azimuth 3e38", _wild(0.02, 3e38), [], ("note", "pulses have no usable azimuth")),
    ("0.2 % azimuth +720", _wild(0.002, lambda a: a + 720), [],
     ("note", "pulses have no usable azimuth")),
    ("0.2 % azimuth at 720", _wild(0.002, 720.0), [], ("note", "pulses have no usable azimuth")),
    ("azimuth NaN", _wild(0.02, np.nan), [], ("note", "pulses have no usable azimuth")),
    ("0.2 % azimuth at 0", _wild(0.002, 0.0), [], ("note", "pulses have no usable azimuth")),
    ("azimuth as text", _text_azimuth("azimuth"), [], ("refused", "azimuth is stored as text")),
    ("fixed_angle as text", _text_azimuth("fixed_angle"), [],
     ("refused", "fixed_angle is stored as text")),
    ("antenna_transition as text", _text_azimuth("antenna_transition"), [],
     ("refused", "antenna_transition is stored as text")),
    # Radar parameters: plausible, or refused before any processing.
    ("prt 0, proc_prt_usec 1000", _set("prt", 0.0), [], None),
    ("prt 1e30, proc_prt_usec 1000", _set("prt", 1e30), [], None),
    ("prt 1e-30", _both(_set("prt", 1e-30), _attrs(proc_prt_usec=None)), [],
     ("refused", "prf_hz 1e+30 Hz (from prt or proc_prt_usec) is outside")),
    ("prt 1e30", _both(_set("prt", 1e30), _attrs(proc_prt_usec=None)), [],
     ("refused", "prf_hz 1e-30 Hz (from prt or proc_prt_usec) is outside")),
    ("wavelength 1e30 cm", _attrs(radar_wavelength_cm=1e30, cal_wavelength_cm=1e30), [],
     ("refused", "wavelength_m 1e+28 m (from radar_wavelength_cm) is outside")),
    ("range all equal", _set("range", 1000.0), [], ("refused", "range does not increase")),
    ("range NaN", _set("range", np.nan), [], ("refused", "range has 8 values that are not")),
    ("range inf", _set("range", np.inf), [], ("refused", "range has 8 values that are not")),
    ("beam width -1", _attrs(radar_beamwidth_deg_h=-1.0), [],
     ("refused", "radar_beamwidth_deg_h -1 is outside")),
    ("beam width 1e-9", _attrs(radar_beamwidth_deg_h=1e-9), [],
     ("refused", "radar_beamwidth_deg_h 1e-09 is outside")),
    ("beam width -1, --radials", _attrs(radar_beamwidth_deg_h=-1.0), ["--radials", "360"], None),
    ("scan_sweep_num 2**62", _attrs(scan_sweep_num=2**62), [],
     ("refused", "scan_sweep_num 4611686018427387904 is outside")),
    # Missing variables.
    ("no time_offset", _drop("time_offset"), [], ("refused", "no time_offset variable")),
    ("volume without elevation", _drop("elevation"), [],
     ("note", "elevation taken from fixed_angle")),
    ("no cal_base_dbz_1km", _attrs(cal_base_dbz_1km_hc=None, cal_base_dbz_1km_vc=None), [],
     ("note", "so DBZH is left out")),
    ("RHI without elevation", _rhi(_drop("elevation")), [],
     ("refused", "no elevation variable, which the radials of an RHI follow")),
    ("RHI without fixed_angle", _rhi(_drop("fixed_angle")), [], None),
    ("RHI without scan_scan_mode", _rhi(_attrs(scan_scan_mode=None)), [],
     ("note", "no scan_scan_mode: processed as an RHI")),
    ("RHI without scan_scan_mode, --scan-mode", _rhi(_attrs(scan_scan_mode=None)),
     ["--scan-mode", "rhi"], None),
    # Samples.
    ("I/Q inf and NaN", _non_finite, [], ("note", "15 I/Q samples are NaN or infinite")),
]


def _write(base, tmp_path, change):
    ds = base.copy(deep=True)
    ds = change(ds) or ds
    path = tmp_path / "case.iq.nc"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # xarray on text written as NetCDF strings
        qelv.write_iq(ds, path)
    return path


def _leftovers(folder):
    return sorted(p.name for p in folder.glob(".*.tmp")) if folder.exists() else []


@pytest.mark.parametrize("fmt", ["cfradial1", "odim"])
@pytest.mark.parametrize("name, change, options, expected", CASES, ids=[c[0] for c in CASES])
def test_command_line_gives_one_line_and_a_product_or_a_refusal(base, tmp_path, capsys, name,
                                                                change, options, expected, fmt):
    path = _write(base, tmp_path, change)
    out = tmp_path / "out"
    status = cli.main([str(path), "-o", str(out), "--no-progress", "--format", fmt, *options])
    printed = capsys.readouterr()
    lines = printed.err.splitlines()
    assert "Traceback" not in printed.err
    assert _leftovers(out) == []
    if expected is not None and expected[0] == "refused":
        assert status == 1 and len(lines) == 1 and expected[1] in lines[0], lines
        assert not out.exists()
        return
    assert status == 0, lines
    if expected is None:
        assert lines == []
    else:
        assert len(lines) == 1 and "warning: " in lines[0] and expected[1] in lines[0], lines
    products = qelv.process(qelv.open_iq(path), **_library_options(options)) \
        if expected is None else None
    written = out / ("case.nc" if fmt == "cfradial1" else "case.h5")
    assert written.is_file()
    radials = int(printed.out.split(" radials")[0].rsplit(" ", 1)[1])
    assert radials >= 89 if "RHI" in name else radials == 360
    if products is not None:
        assert products.sizes[next(iter(products.dims))] == radials


def _library_options(options):
    return {"--radials": {"radial_width_deg": 1.0}, "--scan-mode": {"scan_mode": "rhi"}}.get(
        options[0], {}) if options else {}


@pytest.mark.parametrize("name, change, options, expected", CASES, ids=[c[0] for c in CASES])
def test_library_raises_or_warns_in_one_line(base, tmp_path, name, change, options, expected):
    path = _write(base, tmp_path, change)
    settings = _library_options(options)
    if expected is not None and expected[0] == "refused":
        with pytest.raises((qelv.InputError, OSError), match=re.escape(expected[1])):
            qelv.process_volume(qelv.open_iq(path), **settings)
        return
    if expected is None:
        volume = qelv.process_volume(qelv.open_iq(path), **settings)
    else:
        with pytest.warns(UserWarning, match=expected[1]) as caught:
            volume = qelv.process_volume(qelv.open_iq(path), **settings)
        assert len(caught) == 1 and "\n" not in str(caught[0].message)
    (products,) = volume
    ray = next(iter(products.dims))
    assert products.sizes[ray] >= 89 if "RHI" in name else products.sizes[ray] == 360
    for field in products.data_vars.values():
        if field.dtype.kind == "f":
            assert not np.isinf(field.values).any(), field.name
    assert np.isfinite(products["elevation"].values).all()
    assert np.isfinite(products["azimuth"].values).all()
    assert ((products["azimuth"] >= 0) & (products["azimuth"] < 360)).all()
    if "RHI" in name:
        assert products.sweep_mode == "rhi"
        assert float(products.sweep_fixed_angle) == pytest.approx(120.0)


def test_angles_in_another_convention_give_the_products_of_the_usual_one(base, tmp_path):
    usual = qelv.process(qelv.open_iq(_write(base, tmp_path, lambda ds: None)))
    shifted = qelv.process(qelv.open_iq(_write(base, tmp_path, _wild(1.0, lambda a: a - 360))))
    for name in ("DBZH", "VRADH", "azimuth"):
        np.testing.assert_array_equal(shifted[name].values, usual[name].values)


def test_non_finite_samples_mask_only_their_radials_gates(base, tmp_path):
    usual = qelv.process(qelv.open_iq(_write(base, tmp_path, lambda ds: None)), censor=False)
    path = _write(base, tmp_path, _non_finite)
    with pytest.warns(UserWarning, match="15 I/Q samples"):
        damaged = qelv.process(qelv.open_iq(path), censor=False)
    hit = np.isnan(damaged["ZDR"].values) & ~np.isnan(usual["ZDR"].values)
    # Pulses 100-109 and 200-204 lie in radials 12-13 and 25 (8 pulses each).
    assert set(np.flatnonzero(hit.any(axis=1))) <= {12, 13, 25}
    assert set(np.flatnonzero(hit.any(axis=0))) == {3, 5}


# Headers that claim more than the file holds: refused before anything is allocated.
def _iq_header(path, pulses, unlimited=False):
    with netCDF4.Dataset(path, "w", format="NETCDF4") as nc:
        nc.createDimension("time", None if unlimited else pulses)
        nc.createDimension("gates", 4)
        for name in ("IHc", "QHc"):
            nc.createVariable(name, "f4", ("time", "gates"), chunksizes=(1024, 4))
        for name in ("azimuth", "elevation", "time_offset", "prt"):
            nc.createVariable(name, "f4", ("time",), chunksizes=(4096,))
        nc.createVariable("range", "f4", ("gates",))[:] = [250, 500, 750, 1000]
        if unlimited:
            nc["azimuth"][pulses - 1] = 1.0


def _cdf2_header(path, records):
    with netCDF4.Dataset(path, "w", format="NETCDF3_64BIT_OFFSET") as nc:
        nc.createDimension("time", None)
        nc.createDimension("gates", 4)
        for name in ("IHc", "QHc"):
            nc.createVariable(name, "f4", ("time", "gates"))[:] = np.zeros((3, 4))
        for name in ("azimuth", "elevation", "time_offset"):
            nc.createVariable(name, "f4", ("time",))[:] = np.zeros(3)
        nc.createVariable("range", "f4", ("gates",))[:] = [250, 500, 750, 1000]
    with open(path, "r+b") as f:
        f.seek(4)  # the record count follows the magic number
        f.write(struct.pack(">i", records))


HEADERS = [
    ("HDF5 fixed 10**12 pulses", lambda p: _iq_header(p, 10**12)),
    ("HDF5 unlimited 10**12 pulses", lambda p: _iq_header(p, 10**12, unlimited=True)),
    ("CDF-2 2**31 - 1 records", lambda p: _cdf2_header(p, 2**31 - 1)),
]


@pytest.mark.parametrize("name, make", HEADERS, ids=[h[0] for h in HEADERS])
def test_a_header_claiming_more_than_the_file_holds_is_refused_before_reading(
        tmp_path, capsys, name, make):
    path = tmp_path / "big.iq.nc"
    make(path)
    with pytest.raises(qelv.InputError, match="more than a file of .* bytes can hold"):
        qelv.open_iq(path)
    assert cli.main([str(path), "-o", str(tmp_path / "out")]) == 1
    err = capsys.readouterr().err
    assert len(err.splitlines()) == 1 and "the header claims" in err
    assert not (tmp_path / "out").exists()


# Writes that fail: one line, no file left, the other files of a batch written.
@pytest.mark.parametrize("fmt", ["cfradial1", "odim"])
@pytest.mark.parametrize("code", [errno.ENOSPC, errno.EDQUOT, errno.EIO])
def test_a_failing_disk_gives_one_oserror_and_leaves_nothing(base, tmp_path, monkeypatch, fmt,
                                                              code):
    products = qelv.process(qelv.open_iq(_write(base, tmp_path, lambda ds: None)))
    real = os.write

    def failing(fd, data):
        if len(data) > 1000:  # the product, not a pipe of the test runner
            raise OSError(code, os.strerror(code))
        return real(fd, data)

    monkeypatch.setattr(os, "write", failing)
    target = tmp_path / "out" / "sweep.h5"
    target.parent.mkdir()
    with pytest.raises(OSError) as raised:
        qelv.write_products(products, target, format=fmt)
    assert raised.value.errno == code
    assert (raised.value.strerror, raised.value.filename) == (os.strerror(code), str(target))
    assert list(target.parent.iterdir()) == []


def _mount_small_disk(folder, size):
    folder.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs",
                              str(folder)], capture_output=True)
    if mounted.returncode != 0:
        pytest.skip("cannot mount a small file system here (needs root)")


@pytest.fixture
def small_disk(tmp_path):
    folder = tmp_path / "small"
    _mount_small_disk(folder, "300k")
    yield folder
    subprocess.run(["umount", "-l", str(folder)], check=False)


@pytest.mark.parametrize("fmt", ["cfradial1", "odim"])
def test_a_full_disk_fails_one_file_of_a_batch_in_one_line(base, tmp_path, small_disk, fmt):
    # The first product fits in 300 kB, the second does not: a subprocess, since a crash
    # of the HDF5 writer would take the test runner with it.
    first = _write(base, tmp_path, lambda ds: None)
    second = tmp_path / "second.iq.nc"
    first.rename(tmp_path / "first.iq.nc")
    _write(base, tmp_path, lambda ds: None).rename(second)
    run = subprocess.run(
        [sys.executable, "-m", "qelv", str(tmp_path / "first.iq.nc"), str(second), "-o",
         str(small_disk), "--format", fmt, "--dask-threads", "--workers", "1",
         "--no-progress"], capture_output=True, text=True, timeout=300)
    assert run.returncode == 1, run.stderr
    assert "Traceback" not in run.stderr
    lines = run.stderr.splitlines()
    assert sum("No space left on device" in line for line in lines) == 1, lines
    assert lines[-1] == "1 of 2 files processed, 1 failed"
    assert len(list(small_disk.iterdir())) == 1  # one complete product, no temporary file


def test_temporaries_of_a_dead_run_are_removed_by_the_next_one(tmp_path):
    dead = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"],
                          capture_output=True, text=True).stdout.strip()
    stale = tmp_path / f".sweep.nc.qelv-{dead}.abc123.tmp"
    stale.write_bytes(b"partial")
    old = files._STARTED - 10
    os.utime(stale, (old, old))
    fresh = tmp_path / f".other.nc.qelv-{dead}.def456.tmp"  # written during this run
    fresh.write_bytes(b"partial")
    alive = tmp_path / f".live.nc.qelv-{os.getppid()}.ghi789.tmp"  # a process still running
    alive.write_bytes(b"partial")
    os.utime(alive, (old, old))
    files.prepare_directory(tmp_path)
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted([fresh.name, alive.name])


def _turn(pulses_per_radial, gates=2):
    """One revolution whose antenna turns one degree per `pulses_per_radial` pulses."""
    n = 360 * pulses_per_radial
    iq = np.ones((gates, n), np.complex64)
    return iq_dataset((np.arange(n) * (360.0 / n)).astype(np.float32), iq, iq,
                              range_m=250.0 * (1 + np.arange(gates)), prf_hz=1000.0,
                              wavelength_m=0.1, attrs={**base_calibration(),
                                                       "radar_beamwidth_deg_h": 1.0})


def base_calibration():
    return {f"cal_{key}_{ch}": value for ch in ("hc", "vc")
            for key, value in (("noise_dbm", 0.0), ("receiver_gain_db", 0.0),
                               ("base_dbz_1km", -30.0))}


def _largest_prime(n):
    p, largest = 2, 1
    while p * p <= n:
        while n % p == 0:
            n, largest = n // p, p
        p += 1
    return max(n, largest)


@pytest.mark.parametrize("pulses, settings, bootstraps, note", [
    (512, {}, 0.0, None),
    (600, {}, 100.0, "past 512, the spectra come from 100 random bootstrap replicas"),
    (600, {"bootstraps": 0}, 0.0, None),
    (600, {"bootstraps": 30}, 30.0, None),
    (2330, {}, 100.0, "past 512"),
    (2330, {"pulses_per_radial": 2330}, 100.0, "has the prime factor 233"),
])
def test_long_dwells_take_the_bootstrap_and_an_fft_length_without_large_primes(
        pulses, settings, bootstraps, note):
    (prepared,), _ = prepare(_turn(pulses), **settings)
    chain = prepared.chain
    assert chain.bootstraps == bootstraps
    if "pulses_per_radial" in settings:
        assert chain.pulses_per_radial == settings["pulses_per_radial"]
    else:  # derived from the antenna rate: the nearest length without a prime above 11
        assert _largest_prime(chain.pulses_per_radial) <= 11
        assert abs(chain.pulses_per_radial - pulses) <= 0.02 * pulses
    if note is None:
        assert prepared.notes == []
    else:
        assert any(note in line for line in prepared.notes), prepared.notes


def test_an_iq_file_that_does_not_fit_says_so_in_one_oserror(base, small_disk):
    # The I/Q file is written by netCDF on disk (it may be larger than memory): its "HDF
    # error" on a full disk is told apart by a plain write.
    target = small_disk / "big.iq.nc"
    with pytest.raises(OSError) as raised:
        qelv.write_iq(base, target)
    assert raised.value.errno == errno.ENOSPC
    assert raised.value.filename == str(target)
    assert list(small_disk.iterdir()) == []


@pytest.mark.parametrize("fmt", ["cfradial1", "odim"])
@pytest.mark.parametrize("name, change", [
    ("volume without elevation", _drop("elevation")),
    ("azimuth -180..180", _wild(1.0, lambda a: np.where(a >= 180, a - 360, a))),
    ("RHI without fixed_angle", _rhi(_drop("fixed_angle"))),
])
def test_pyart_places_every_gate_of_a_repaired_recording(base, tmp_path, fmt, name, change):
    from test_writers import read_with_pyart

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # the notes of the repairs
        volume = qelv.process_volume(qelv.open_iq(_write(base, tmp_path, change)))
    path = qelv.write_products(volume, tmp_path / f"case{qelv.model.FORMATS[fmt]}", format=fmt)
    radar = read_with_pyart(path)
    assert np.isfinite(radar.gate_x["data"]).all() and np.isfinite(radar.gate_z["data"]).all()
    # Every radial at an angle of its own (Py-ART's ODIM reader gives some as negative).
    azimuth = np.round(np.mod(radar.azimuth["data"], 360.0), 3)
    angle = radar.elevation["data"] if "RHI" in name else azimuth
    assert np.unique(np.round(angle, 3)).size == radar.nrays
    if "RHI" in name:
        assert radar.fixed_angle["data"][0] == pytest.approx(120.0)
