"""The reader seam: a format is one reader plus one registry line, chosen by the file's
content; its recording goes through the processing to a product file like a NetCDF one's."""

from types import SimpleNamespace

import numpy as np
import pytest
import xarray as xr

import qelv
from qelv import io
from qelv.batch import check_file, process_file
from qelv.io import (Calibration, ChannelCalibration, Geometry, Pulses, Radar, Recording, Scan,
                     Sweep)
from qelv.io.netcdf import write_iq
from qelv.demo.settings import SweepSettings
from qelv.demo.synthetic import make_sweep

SMALL = SweepSettings(radials=36, pulses_per_radial=32, gates=30, gate_spacing_km=1.0)
SIGNATURE = b"QMEM\n"
BASE_TIME = np.datetime64("2026-01-01T00:00:00", "ns")


class MemoryPulses:
    """One sweep's samples, from arrays in memory."""

    def __init__(self, iqh, iqv):
        self.iqh, self.iqv = iqh, iqv
        self.gates, self.pulses = iqh.shape
        self.non_finite = 0

    def read(self, start, stop):
        return self.iqh[:, start:stop], self.iqv[:, start:stop], start


class MemorySamples:
    def __init__(self, iqh, iqv):
        self.iqh, self.iqv = iqh, iqv
        self.closed = False

    def sweep(self, span):
        return MemoryPulses(self.iqh[:, span], self.iqv[:, span])

    def close(self):
        self.closed = True


def memory_recording(sweep, source) -> Recording:
    """The synthetic sweep as a reader of another format would give it: from its arrays,
    with the model's calibration, without any NetCDF."""
    s = sweep.settings
    pulses = sweep.azimuth.size
    offsets = np.rint(np.arange(pulses) / s.prf_hz * 1e9).astype("timedelta64[ns]")
    range_m = (s.ranges_km * 1000.0).astype(np.float32).astype(np.float64)
    base = s.min_dbz_at_50km - 20.0 * np.log10(50.0)
    channel = ChannelCalibration(-110.0, 110.0, base)
    return Recording(
        source,
        Geometry(range_m, float(range_m[0]), float(np.median(np.diff(range_m)))),
        Radar("MEMORY", None, 45.0, 7.0, 500.0, s.wavelength_m, s.radial_width_deg),
        Calibration(channel, channel, 0.0, 0.0),
        Scan("surveillance", 0, (Sweep(0, Pulses(sweep.azimuth,
                                                 np.full(pulses, 0.5, np.float32), None,
                                                 BASE_TIME + offsets),
                                       slice(0, pulses), s.prf_hz, None, 0.5, None),)),
        True, MemorySamples(sweep.iqh, sweep.iqv))


@pytest.fixture(scope="module")
def sweep():
    return make_sweep(SMALL)


@pytest.fixture
def memory_reader(monkeypatch, sweep):
    """A reader of files that start with `SIGNATURE`, registered for the test alone."""
    read = []

    def reader_read(path):
        read.append(path)
        return memory_recording(sweep, str(path))

    reader = SimpleNamespace(NAME="test memory format",
                             recognises=lambda head: head.startswith(SIGNATURE),
                             read=reader_read)
    monkeypatch.setattr(io, "READERS", [*io.READERS, reader])
    return read


def test_the_reader_is_chosen_by_content_not_by_suffix(tmp_path, memory_reader, sweep):
    looks_netcdf = tmp_path / "memory.nc"
    looks_netcdf.write_bytes(SIGNATURE)
    looks_memory = write_iq(sweep.to_dataset(), tmp_path / "recording.mem")
    assert open_recording_of(looks_netcdf).radar.name == "MEMORY"
    assert open_recording_of(looks_memory).radar.name == "QELV-SYNTHETIC"
    assert memory_reader == [looks_netcdf]
    unknown = tmp_path / "unknown.nc"
    unknown.write_bytes(b"GIF89a")
    with pytest.raises(qelv.InputError, match="test memory format") as info:
        io.open_recording(unknown)
    assert info.value.path == str(unknown) and "NetCDF I/Q time series" in str(info.value)


def open_recording_of(path):
    recording = io.open_recording(path)
    recording.samples.close()
    return recording


def test_a_recording_of_another_format_gives_the_products_of_the_same_netcdf_one(
        tmp_path, memory_reader, sweep):
    memory = tmp_path / "sweep.mem"
    memory.write_bytes(SIGNATURE)
    netcdf = write_iq(sweep.to_dataset(), tmp_path / "sweep.iq.nc")
    settings = {"block_threads": 1, "native_threads": 1}
    products = {}
    for path in (memory, netcdf):
        checked = check_file(str(path), settings)
        output = tmp_path / f"{path.stem}.products.nc"
        outcome = process_file(checked.recording, str(output), "cfradial1", settings)
        assert outcome.error is None, outcome.error
        products[path] = xr.open_dataset(output)
    ours, theirs = products[memory], products[netcdf]
    fields = [name for name in theirs.data_vars if theirs[name].dims == ("time", "range")]
    assert {"DBZH", "VRADH", "ZDR", "RHOHV"} <= set(fields)
    for name in fields:
        np.testing.assert_array_equal(ours[name].values, theirs[name].values, err_msg=name)
    np.testing.assert_array_equal(ours["azimuth"].values, theirs["azimuth"].values)
    np.testing.assert_array_equal(ours["time"].values, theirs["time"].values)
    for ds in products.values():
        ds.close()
