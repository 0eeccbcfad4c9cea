"""The command line: the demo, recordings in and products out, and one-line errors."""

import os
import re
import socket
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import xarray as xr

from qelv import batch, cli
from qelv.demo import run
from qelv.demo.settings import SweepSettings
from qelv.demo.synthetic import make_sweep
from qelv.iq import iq_dataset, write_iq
from qelv.threads import plan_threads

SMALL = ["--radials", "36", "--pulses", "32", "--gates", "30", "--gate-spacing", "1"]


@pytest.fixture(autouse=True)
def keep_thread_setting(monkeypatch):
    # The commands the tests run use one native thread each, unless the run says otherwise:
    # many of them run at once.
    monkeypatch.setenv("QELV_NUM_THREADS", os.environ.get("QELV_NUM_THREADS", "1"))


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    s = SweepSettings(radials=36, pulses_per_radial=32, gates=30, gate_spacing_km=1.0)
    sweep = make_sweep(s)
    path = tmp_path_factory.mktemp("in") / "sweep.iq.nc"
    write_iq(sweep.to_dataset(), path)
    return path


def test_demo_writes_iq_products_and_picture_and_prints_times_and_scores(tmp_path, capsys):
    out = tmp_path / "out"
    assert cli.main(["--synthetic", *SMALL, "-o", str(out), "--no-progress"]) == 0
    printed = capsys.readouterr().out
    for text in ("spectra (_quorvel)", "real-time factor", "clutter power removed"):
        assert text in printed
    for name in ("synthetic-seed0.iq.nc", "synthetic-seed0.nc", "synthetic-seed0.png"):
        assert f"{out / name}" in printed
        assert (out / name).stat().st_size > 0
    assert (out / "synthetic-seed0.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    products = xr.open_dataset(out / "synthetic-seed0.nc")
    assert products["VRADH"].shape == (36, 30)
    products.close()


@pytest.fixture
def busy_dashboard_port():
    # Dask's default web port: the run must not need it free.
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", 8787))
        except OSError:
            pass  # taken already, which is the case to test
        else:
            s.listen()
        yield


def test_recordings_give_one_product_file_each_on_dask(recording, tmp_path, capsys,
                                                       busy_dashboard_port):
    second = tmp_path / "second.nc"
    second.write_bytes(recording.read_bytes())
    out = tmp_path / "products"
    argv = [str(recording), str(second), "-o", str(out), "--format", "odim"]
    assert cli.main(argv + ["--dask-threads", "--workers", "2", "--no-progress"]) == 0
    assert sorted(p.name for p in out.iterdir()) == ["second.h5", "sweep.h5"]
    printed = capsys.readouterr()
    assert printed.out.count("real time") == 2 and "2 of 2 files processed" in printed.out
    assert printed.err == ""


def test_bad_files_are_reported_before_processing_and_the_good_ones_still_run(
        recording, tmp_path, capsys):
    files = bad_files(tmp_path, recording)
    good = tmp_path / "good.nc"
    good.write_bytes(recording.read_bytes())
    argv = [str(files["text"]), str(good), str(files["short"]), "-o", str(tmp_path / "out")]
    assert cli.main(argv + ["--dask-threads", "--no-progress"]) == 1
    printed = capsys.readouterr()
    errors = printed.err.splitlines()
    assert [line.split(": ")[1] for line in errors[:2]] == [str(files["text"]),
                                                            str(files["short"])]
    assert errors[-1] == "1 of 3 files processed, 2 failed" and len(errors) == 3
    assert "Traceback" not in printed.err
    assert [p.name for p in (tmp_path / "out").iterdir()] == ["good.nc"]


def test_a_refused_file_takes_no_share_of_the_threads(recording, tmp_path, monkeypatch):
    files = bad_files(tmp_path, recording)
    seen = []
    monkeypatch.setattr(batch, "process_file",
                        lambda *job: seen.append(job[3]) or batch.FileOutcome(job[0], job[1],
                                                                           error="stop"))
    cli.main([str(files["text"]), str(recording), "-o", str(tmp_path / "out")])
    one = plan_threads(1)
    assert [(s["block_threads"], s["native_threads"]) for s in seen] == [
        (one.block_threads, one.native_threads)]


def test_interrupt_is_one_line_and_exit_130(recording, tmp_path, capsys, monkeypatch):
    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr("qelv.products.process_pulses", interrupted)
    assert cli.main([str(recording), "-o", str(tmp_path / "out")]) == 130
    assert capsys.readouterr().err == "qelv-sweep: interrupted\n"
    assert not (tmp_path / "out").exists()  # the run made it and wrote nothing in it


def test_file_options_override_its_attributes(recording, tmp_path):
    for prf, name in ((None, "a"), (2000.0, "b")):
        out = tmp_path / name
        argv = [str(recording), "-o", str(out)] + ([] if prf is None else ["--prf", str(prf)])
        assert cli.main(argv) == 0
    with xr.open_dataset(tmp_path / "a" / "sweep.nc") as a, xr.open_dataset(
        tmp_path / "b" / "sweep.nc"
    ) as b:
        np.testing.assert_allclose(b["VRADH"], 2 * a["VRADH"], rtol=1e-5, atol=1e-5)


def test_one_file_warms_up_apart_and_needs_no_scratch_space(recording, tmp_path, capsys,
                                                             monkeypatch):
    # The warm-up writes to a scratch folder; a missing one must not fail the real file.
    import tempfile

    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path / "no-such-folder"))
    assert cli.main([str(recording), "-o", str(tmp_path / "out"), "--no-progress"]) == 0
    printed = capsys.readouterr().out
    assert "not counted: set-up" in printed and "with I/O" in printed
    assert (tmp_path / "out" / "sweep.nc").stat().st_size > 0


# A file run in a fresh interpreter, which prints the modules it imported.
FILE_RUN = """
import sys
from qelv import cli
status = cli.main(sys.argv[1:])
print(" ".join(sorted(sys.modules)))
sys.exit(status)
"""


@pytest.mark.parametrize("extra", [[], ["--dask-threads", "--workers", "2"]],
                         ids=["one file", "two files on Dask"])
def test_a_file_run_imports_no_module_of_the_demo(extra, recording, tmp_path):
    files = [str(recording)]
    if extra:
        second = tmp_path / "second.iq.nc"
        second.write_bytes(recording.read_bytes())
        files.append(str(second))
    argv = [*files, "-o", str(tmp_path / "out"), "--no-progress", "-q", *extra]
    done = subprocess.run([sys.executable, "-c", FILE_RUN, *argv], capture_output=True,
                          text=True, check=True)
    imported = done.stdout.split()
    assert "qelv.products" in imported  # the run did process
    demo = [m for m in imported if m.startswith(("qelv.demo", "scipy.ndimage"))]
    assert demo == []
    assert len(list((tmp_path / "out").iterdir())) == len(files)


def bad_files(tmp_path, recording):
    text = tmp_path / "notes.nc"
    text.write_text("not a NetCDF file")
    truncated = tmp_path / "cut.nc"
    truncated.write_bytes(recording.read_bytes()[:5000])
    no_ih = tmp_path / "no_ih.nc"
    xr.Dataset({"QHc": (("time", "gates"), np.zeros((4, 3), np.float32))}).to_netcdf(no_ih)
    short = tmp_path / "short.nc"
    iq = np.ones((3, 20), np.complex64)
    # 0.01 degree per pulse: 100 pulses to a radial of 1 degree.
    ds = iq_dataset(np.linspace(0, 0.19, 20, dtype=np.float32), iq, iq, range_m=np.arange(3.0),
                    prf_hz=1000.0, wavelength_m=0.1,
                    attrs={"cal_noise_dbm_hc": 0.0, "cal_receiver_gain_db_hc": 0.0})
    write_iq(ds, short)
    return {"text": text, "truncated": truncated, "no_ih": no_ih, "short": short}


@pytest.mark.parametrize(
    "case, message",
    [
        ("text", "NetCDF"),
        ("truncated", ""),
        ("no_ih", "IHc"),
        ("short", "fewer"),
        ("missing", "no such file"),
        ("folder", "not a file"),
    ],
)
def test_bad_input_is_one_line_naming_the_file(case, message, recording, tmp_path, capsys):
    files = bad_files(tmp_path, recording)
    (tmp_path / "folder").mkdir()
    path = files.get(case, tmp_path / ("folder" if case == "folder" else "missing.nc"))
    assert cli.main([str(path), "-o", str(tmp_path / "out")]) == 1
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "Traceback" not in err
    assert str(path) in err and message in err
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize(
    "argv, message",
    [
        (["--pulses", "1"], "at least 3"),
        (["--seed", "-1"], "at least 0"),
        (["--filter-strength", "-1"], "greater than 0"),
        (["--wavelength", "inf"], "finite"),
        (["--radials", "1"], "at least 8"),
        (["--prf", "nan"], "finite"),
        (["--gates", "2.5"], "not an integer"),
        (["--window", "triangle"], "invalid choice"),
        (["--bootstraps", "-1"], "at least 0"),
        (["--prf", "1000", "--prt", "0.001"], "give --prf or --prt, not both"),
        (["--prt", "0"], "greater than 0"),
        (["--noise-source", "guess"], "invalid choice"),
        (["--noise-h", "nan"], "finite"),
    ],
)
def test_meaningless_options_are_refused_in_one_line(argv, message, capsys):
    with pytest.raises(SystemExit) as exit_:
        cli.main(argv)
    assert exit_.value.code == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and message in err


@pytest.mark.parametrize(
    "argv, message",
    [
        (["--texture-pts", "100", *SMALL], "exceeds the 32 Doppler bins"),
        (["--gates", "100000000"], "GiB of memory"),
        (["--picture", "sweep.xyz", *SMALL], "unknown picture format"),
        (["--picture", "{file}/sweep.png", *SMALL], "Not a directory"),
        (["-o", "{file}", *SMALL], "Not a directory"),
        (["-o", "{file}/out", *SMALL], "Not a directory: "),
    ],
)
def test_mistakes_are_found_before_processing(argv, message, tmp_path, capsys):
    blocker = tmp_path / "a-file"
    blocker.write_text("")
    argv = [a.replace("{file}", str(blocker)) for a in argv]
    if "-o" not in argv:
        argv += ["-o", str(tmp_path / "out")]
    assert cli.main(["--synthetic", "--no-progress", *argv]) == 1
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and message in err and "Traceback" not in err
    assert not list(tmp_path.glob("**/*.nc"))


@pytest.mark.parametrize(
    "option, expected",
    [
        (None, "out/synthetic-seed0.png"),
        ("pics", "pics/synthetic-seed0.png"),  # an existing directory
        ("pics/sweep", "pics/sweep.png"),
        ("pics/sweep.svg", "pics/sweep.svg"),
    ],
)
def test_picture_path_is_the_file_written(option, expected, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "pics").mkdir()
    path = run.picture_path(option, Path("out"), "synthetic-seed0")
    assert path.as_posix() == expected


def test_help_states_the_valid_ranges(capsys):
    with pytest.raises(SystemExit):
        cli.main(["--help"])
    text = capsys.readouterr().out
    for phrase in ("--native-threads", "--block-threads", "--dask-threads", "at least 1", "> 0",
                   "QELV_NUM_THREADS"):
        assert phrase in text


@pytest.mark.parametrize("delay_s", [0.0, 0.03, 0.1])
def test_ctrl_c_while_the_products_are_written_leaves_nothing_partial(recording, tmp_path,
                                                                    delay_s):
    import signal
    import subprocess
    import sys
    import time

    out = tmp_path / "out"
    command = [sys.executable, "-m", "qelv", str(recording), "-o", str(out), "--no-progress"]
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True)
    deadline = time.monotonic() + 60
    while process.poll() is None and time.monotonic() < deadline:
        if out.is_dir() and any(p.suffix == ".tmp" for p in out.iterdir()):
            time.sleep(delay_s)
            process.send_signal(signal.SIGINT)
            break
        time.sleep(0.002)
    _, err = process.communicate(timeout=60)  # never a hang
    assert process.returncode in (0, 130), err
    if process.returncode == 130:
        assert err == "qelv-sweep: interrupted\n"
    left = list(out.iterdir()) if out.exists() else []  # no folder where nothing was written
    assert left or process.returncode == 130
    assert not [p for p in left if p.suffix == ".tmp"]
    for product in left:
        with xr.open_dataset(product) as ds:  # complete, or not there at all
            assert ds["VRADH"].shape == (36, 30)


@pytest.mark.parametrize(
    "options, attrs",
    [([], {"snr_threshold_db": 3.0, "sqi_threshold": 0.3}),
     (["--snr-threshold", "10", "--sqi-threshold", "0.5"],
      {"snr_threshold_db": 10.0, "sqi_threshold": 0.5}),
     (["--no-censor"], {})],
)
def test_censoring_options_reach_the_products_and_their_metadata(recording, tmp_path, options,
                                                                 attrs):
    out = tmp_path / "out"
    assert cli.main([str(recording), "-o", str(out), *options]) == 0
    with xr.open_dataset(out / "sweep.nc") as ds:
        assert {k: ds.attrs[k] for k in attrs} == attrs
        assert ("snr_threshold_db" in ds.attrs) == bool(attrs)
        quiet = ds["SNRH"].values < attrs.get("snr_threshold_db", 3.0)
        assert np.isnan(ds["VRADH"].values[quiet]).all() == bool(attrs)


def test_a_volume_becomes_one_file_and_a_skipped_sweep_one_warning(tmp_path, capsys):
    from test_volumes import SMALL, recording as volume_recording

    low = make_sweep(SMALL)
    short = make_sweep(SweepSettings(**{**SMALL.__dict__, "radials": 8, "pulses_per_radial": 3}))
    path = tmp_path / "volume.iq.nc"
    write_iq(volume_recording([(low, 0.5, 0.5, False), (low, 1.5, 1.5, False),
                               (short, 2.5, 2.5, False)]), path)
    assert cli.main([str(path), "-o", str(tmp_path / "out"), "--pulses", "32"]) == 0
    printed = capsys.readouterr()
    assert printed.err.count("\n") == 1 and "warning: " in printed.err
    assert "sweep 2:" in printed.err and "sweep skipped" in printed.err
    assert "2 sweeps, 72 radials" in printed.out
    with xr.open_dataset(tmp_path / "out" / "volume.nc") as ds:
        assert ds.sizes["sweep"] == 2


@pytest.mark.parametrize(
    "argv, message",
    [
        (["{file}", "--gates", "3"], "--gates applies to the demo"),
        (["{file}", "--sweeps", "2"], "--sweeps applies to the demo"),
        (["{file}", "--seed", "1"], "--seed applies to the demo"),
        (["--synthetic", "--name", "{stem}_x"], "--name applies to FILE only"),
        (["--synthetic", "--folder-per-input"], "--folder-per-input applies to FILE only"),
        (["--picture", "quick.png", "{file}"], "takes no PATH"),
        (["{file}", "--name", "{station}"], "unknown field {station}"),
        (["{file}", "--name", "{time:%Y"], "--name"),
    ],
)
def test_options_that_do_not_apply_to_the_inputs_are_refused(argv, message, recording,
                                                              tmp_path, capsys):
    argv = [a.replace("{file}", str(recording)) for a in argv]
    with pytest.raises(SystemExit) as exit_:
        cli.main([*argv, "-o", str(tmp_path / "out")])
    assert exit_.value.code == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and message in err
    assert not (tmp_path / "out").exists()


def test_a_parameter_file_may_hold_the_options_of_the_other_kind_of_run(recording, tmp_path,
                                                                        capsys):
    # --print-params writes every option: its file serves files and the demo alike.
    assert cli.main(["--print-params", "--gates", "40"]) == 0
    params = tmp_path / "run.toml"
    params.write_text(capsys.readouterr().out)
    out = tmp_path / "out"
    assert cli.main([str(recording), "--params", str(params), "-o", str(out),
                     "--no-progress"]) == 0
    assert (out / "sweep.nc").exists()


def test_file_options_reach_the_odim_file_and_the_radial_grid(recording, tmp_path):
    import h5py

    out = tmp_path / "out"
    argv = [str(recording), "-o", str(out), "--format", "odim", "--odim-source", "WMO:06610",
            "--odim-dtype", "uint8", "--radial-offset", "2.5"]
    assert cli.main(argv) == 0
    with h5py.File(out / "sweep.h5", "r") as h5:
        assert h5["what"].attrs["source"] == b"WMO:06610"
        assert h5["dataset1/data1/data"].dtype == np.uint8
        start, stop = h5["dataset1/how"].attrs["startazA"], h5["dataset1/how"].attrs["stopazA"]
    # 10-degree radials on a grid that starts at 2.5 degrees.
    np.testing.assert_allclose(np.sort(start), 2.5 + 10.0 * np.arange(36), atol=1e-4)
    np.testing.assert_allclose(np.sort(stop) % 360, np.sort((12.5 + 10.0 * np.arange(36)) % 360),
                               atol=1e-4)


def test_calibration_options_reach_the_products_and_a_noise_mismatch_is_one_line(
        recording, tmp_path, capsys):
    options = {"--prt": 0.0005, "--noise-h": -107.0, "--noise-v": -110.0, "--dbz0-h": -40.0,
               "--dbz0-v": -41.0, "--zdr-offset": 0.5, "--phidp-offset": 10.0}
    args = cli.parser().parse_args([str(recording), *(f"{k}={v}" for k, v in options.items())])
    settings = cli._file_overrides(args)
    for option, value in options.items():
        assert settings[option[2:].replace("-", "_")] == value
    assert settings["noise_source"] == "auto"
    # The recording's noise is 0 dB in sample units (-110 dBm behind its 110 dB gain).
    out = tmp_path / "out"
    assert cli.main([str(recording), "-o", str(out), "--noise-h", "-107"]) == 0
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and err.startswith(f"qelv-sweep: warning: {recording}: ")
    # 3 dB, within what a measurement on 30 gates of 32 pulses allows.
    assert re.search(r"H noise measured from the data is -(2\.[6-9]|3\.[0-4]) dB from the "
                     r"calibration's; the products use the calibration's\n$", err)
    with xr.open_dataset(out / "sweep.nc") as products:
        np.testing.assert_allclose(products["calibrated_noise_h"], 3.0, atol=1e-5)
        assert abs(float(products["noise_h"].median())) < 0.4
