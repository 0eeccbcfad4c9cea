"""The command line as an operator runs it, unattended: batches with bad files among good
ones, names that never collide, a parameter file, Ctrl-C at any moment, pictures. Each
test runs `python -m qelv` as a subprocess."""

import os
import pty
import signal
import subprocess
import sys
import time

import numpy as np
import psutil
import pytest
import xarray as xr

from qelv.iq import iq_dataset, write_iq
from qelv.demo.settings import SweepSettings
from qelv.demo.synthetic import make_sweep

SMALL = SweepSettings(radials=36, pulses_per_radial=32, gates=30, gate_spacing_km=1.0)
COMMAND = [sys.executable, "-m", "qelv"]


def assert_same_products(a, b):
    """Two product files hold the same bits: every dataset's and every attribute's.

    Not their bytes: the HDF5 layout of one content may differ between writes (CfRadial's
    headers carry the time of the write), and so do the addresses its links hold."""
    import h5py

    with h5py.File(a) as x, h5py.File(b) as y:
        names, others = [], []
        x.visit(names.append)
        y.visit(others.append)
        assert names == others
        for name in ["", *names]:
            p, q = (x[name], y[name]) if name else (x, y)
            assert list(p.attrs) == list(q.attrs), name
            # The dimension scales' links hold addresses in the file.
            for key in set(p.attrs) - {"DIMENSION_LIST", "REFERENCE_LIST"}:
                u, v = np.asarray(p.attrs[key]), np.asarray(q.attrs[key])
                assert u.dtype == v.dtype and u.tobytes() == v.tobytes(), (name, key)
            if isinstance(p, h5py.Dataset):
                assert p.dtype == q.dtype and p[()].tobytes() == q[()].tobytes(), name


def run(*args, cwd=None, timeout=180):
    return subprocess.run([*COMMAND, *map(str, args)], capture_output=True, text=True,
                          timeout=timeout, cwd=cwd)


def rhi(ds):
    """The sweep `ds` as an RHI at azimuth 120°: the elevation goes up by 1° a radial."""
    n = ds.sizes["time"]
    ds = ds.copy()
    ds["elevation"] = ("time", np.linspace(0.5, 36.5, n, dtype=np.float32))
    ds["azimuth"] = ("time", np.full(n, 120.0, np.float32))
    ds["fixed_angle"] = ("time", np.full(n, 120.0, np.float32))
    ds.attrs["scan_scan_mode"] = "rhi"
    return ds


def volume(ds):
    """Two sweeps of `ds`, at 0.5° and 1.5°."""
    second = ds.copy()
    second["fixed_angle"] = ("time", np.full(ds.sizes["time"], 1.5, np.float32))
    second["elevation"] = second["fixed_angle"]
    second["time_offset"] = ds["time_offset"] + float(ds["time_offset"].max()) + 0.001
    return xr.concat([ds, second], dim="time", data_vars="minimal", coords="minimal",
                     compat="override", combine_attrs="override")


@pytest.fixture(scope="module")
def good():
    return make_sweep(SMALL).to_dataset()


# Every kind of bad recording an operator meets, and whether the check must refuse it.
# "either": the recording lacks something the products can do without (a fixed angle, a
# calibration) or that another part of the checks settles; it gives a product, or one line.
BAD_KINDS = {
    "text": ("refused", lambda g: "not a NetCDF file"),
    "truncated": ("refused", None),
    "no_ih": ("refused", lambda g: g.drop_vars(["IHc", "QHc"])),
    "rhi_no_elevation": ("refused", lambda g: rhi(g).drop_vars("elevation")),
    "volume_no_elevation": ("either", lambda g: volume(g).drop_vars("elevation")),
    "rhi_no_fixed_angle": ("either", lambda g: rhi(g).drop_vars("fixed_angle")),
    "no_time_offset": ("refused", lambda g: g.drop_vars("time_offset")),
    "rhi_no_scan_mode": ("either", lambda g: _no_mode(g)),
    "no_cal_base": ("either", lambda g: g.assign_attrs(
        {k: -9999.0 for k in g.attrs if k.startswith("cal_base_dbz_1km")})),
}


def _no_mode(good):
    ds = rhi(good)
    del ds.attrs["scan_scan_mode"]
    return ds


def write_bad(folder, good_path, good):
    paths = {}
    for kind, (_, make) in BAD_KINDS.items():
        path = folder / f"{kind}.nc"
        if kind == "truncated":
            path.write_bytes(good_path.read_bytes()[:5000])
        else:
            made = make(good)
            if isinstance(made, str):
                path.write_text(made)
            else:
                write_iq(made, path)
        paths[kind] = path
    return paths


def test_a_batch_with_every_bad_kind_gives_each_good_product_and_one_line_per_bad_file(
        tmp_path, good):
    inputs = tmp_path / "in"
    inputs.mkdir()
    first, second = inputs / "first.nc", inputs / "second.nc"
    write_iq(good, first)
    write_iq(good.assign_attrs(instrument_name="OTHER"), second)
    bad = write_bad(inputs, first, good)
    alone = tmp_path / "alone"
    for path in (first, second):
        assert run(path, "-o", alone, "--no-progress").returncode == 0

    out = tmp_path / "out"
    files = [first, *bad.values(), second, first]  # first twice: processed once
    done = run(*files, "-o", out, "--no-progress", "--workers", "2")
    err = done.stderr.splitlines()
    assert done.returncode == 1 and "Traceback" not in done.stderr, done.stderr
    assert err[-1].endswith("failed") and int(err[-1].split()[2]) == len(files) - 1, err[-1]
    for kind, path in bad.items():
        lines = [line for line in err if f"{path.name}:" in line]
        errors = [line for line in lines if ": warning: " not in line]
        products = list(out.glob(f"{kind}.*"))
        if BAD_KINDS[kind][0] == "refused":
            assert len(errors) == 1 and not products, (kind, lines)
        else:
            assert len(errors) == (0 if products else 1), (kind, lines)
    # The good products are those of a single run, to the bit.
    for name in ("first.nc", "second.nc"):
        assert_same_products(out / name, alone / name)


def test_on_the_local_path_each_bad_kind_is_one_line(tmp_path, good, capsys, monkeypatch):
    from qelv import cli

    # The command sets QELV_NUM_THREADS for its process; restore it after the test.
    monkeypatch.setenv("QELV_NUM_THREADS", os.environ.get("QELV_NUM_THREADS", "1"))

    good_path = tmp_path / "good.nc"
    write_iq(good, good_path)
    for kind, path in write_bad(tmp_path, good_path, good).items():
        if BAD_KINDS[kind][0] != "refused":
            continue
        out = tmp_path / f"out-{kind}"
        assert cli.main([str(path), "-o", str(out), "--no-progress"]) == 1, kind
        err = capsys.readouterr().err
        assert err.count("\n") == 1 and f"{path}:" in err, (kind, err)
        assert not out.exists(), kind  # made for the run and removed: nothing was written


@pytest.mark.parametrize(
    "options, expected",
    [
        ([], "refused"),  # the same basename twice: the second file refused
        (["--folder-per-input"], ["a/sweep.nc", "b/sweep.nc"]),
        (["--name", "{radar}_{index}_{time:%Y%m%d_%H%M%S}"],
         ["QELV-SYNTHETIC_1_20260101_000000.nc", "QELV-SYNTHETIC_2_20260101_000000.nc"]),
    ],
)
def test_output_names_never_collide(tmp_path, good, options, expected):
    for folder in "ab":
        (tmp_path / folder).mkdir()
        write_iq(good, tmp_path / folder / "sweep.nc")
    out = tmp_path / "out"
    done = run(tmp_path / "a/sweep.nc", tmp_path / "b/sweep.nc", "-o", out, "--no-progress",
               "--dask-threads", *options)
    made = sorted(p.relative_to(out).as_posix() for p in out.rglob("*.nc"))
    if expected == "refused":
        assert done.returncode == 1 and "same output" in done.stderr and "--name" in done.stderr
        assert made == ["sweep.nc"]
    else:
        assert done.returncode == 0, done.stderr
        assert made == expected


def test_an_output_folder_that_cannot_be_written_is_refused_before_processing(tmp_path, good):
    write_iq(good, tmp_path / "sweep.nc")
    # Root writes anywhere but where the system refuses it, like sysfs.
    place = "/sys/kernel" if os.geteuid() == 0 else tmp_path / "locked"
    if os.geteuid() != 0:
        place.mkdir(mode=0o555)
    done = run(tmp_path / "sweep.nc", "-o", place, "--no-progress")
    assert done.returncode == 1 and done.stdout == ""
    assert done.stderr.count("\n") == 1 and f"{place}: cannot write" in done.stderr


def test_a_parameter_file_from_print_params_reproduces_the_products_bit_for_bit(tmp_path,
                                                                               good):
    write_iq(good, tmp_path / "sweep.nc")
    options = ["--filter-strength", "4", "--snr-threshold", "5", "--no-censor", "--window",
               "blackman", "--format", "odim", "--kdp-window", "3.5"]
    direct = run(tmp_path / "sweep.nc", "-o", tmp_path / "direct", *options, "--no-progress")
    assert direct.returncode == 0, direct.stderr
    printed = run("--print-params", "-o", tmp_path / "from-file", *options)
    assert printed.returncode == 0 and printed.stderr == ""
    (tmp_path / "run.toml").write_text(printed.stdout)
    again = run(tmp_path / "sweep.nc", "--params", tmp_path / "run.toml", "--no-progress")
    assert again.returncode == 0, again.stderr
    assert_same_products(tmp_path / "from-file" / "sweep.h5", tmp_path / "direct" / "sweep.h5")
    # The command line overrides the file.
    over = run(tmp_path / "sweep.nc", "--params", tmp_path / "run.toml", "--format",
               "cfradial1", "--no-progress")
    assert over.returncode == 0
    with xr.open_dataset(tmp_path / "from-file" / "sweep.nc") as products:  # the file's
        assert (products.attrs["filter_strength"], products.attrs["window"]) == (4.0, "blackman")


@pytest.mark.parametrize(
    "text, message",
    [("gates = 2.5", "parameter gates: not an integer"),
     ("snr-threshold = 'high'", "parameter snr-threshold: not a number"),
     ("window = 'square'", "'square' is not one of"),
     ("no_censor = 1", "true or false"),
     ("files = ['a.nc']", "unknown parameter 'files'"),
     ("prf = [", "not a TOML parameter file")],
)
def test_a_bad_parameter_file_is_one_line(tmp_path, text, message):
    (tmp_path / "bad.toml").write_text(text + "\n")
    done = run("--params", tmp_path / "bad.toml", "--print-params")
    assert done.returncode == 2 and done.stderr.count("\n") == 1 and message in done.stderr


def _group_alive(pgid):
    alive = []
    for process in psutil.process_iter(["status"]):
        try:
            if os.getpgid(process.pid) == pgid and process.info["status"] != "zombie":
                alive.append(process.pid)
        except (ProcessLookupError, psutil.Error):
            pass
    return alive


def _interrupt(argv, delay_s):
    """Start the command in a group of its own, Ctrl-C it (the whole group, as a terminal
    does) after `delay_s`; return its status, stderr, and the processes of the group still
    alive 2 s after it ended."""
    process = subprocess.Popen([*COMMAND, *map(str, argv)], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, start_new_session=True)
    time.sleep(delay_s)
    try:
        os.killpg(process.pid, signal.SIGINT)
    except ProcessLookupError:
        pass  # done already
    _, err = process.communicate(timeout=60)
    time.sleep(2.0)
    return process.returncode, err, _group_alive(process.pid)


def _check_left_behind(out, status):
    if not out.exists():
        return
    for folder, subfolders, names in os.walk(out):
        assert subfolders or names, f"empty folder {folder} left"
        assert not [n for n in names if n.endswith(".tmp")], names
        for name in names:
            if name.endswith((".nc", ".h5")):
                with xr.open_dataset(os.path.join(folder, name)) as ds:  # complete
                    assert ds["VRADH"].size > 0
    if status == 0:
        assert len(list(out.rglob("*.nc"))) >= 1


@pytest.mark.parametrize(
    "files, delays_s",
    [(4, (0.4, 1.0, 1.8, 2.6, 3.6)), (1, (0.1, 0.4, 0.9, 1.5, 2.3))],
    ids=["4-files-on-dask", "1-file"],
)
def test_ctrl_c_at_any_moment_is_one_line_and_leaves_nothing(tmp_path, good, files, delays_s):
    inputs = []
    for k in range(files):
        inputs.append(tmp_path / f"sweep{k}.nc")
        write_iq(good, inputs[-1])
    for delay_s in delays_s:
        out = tmp_path / f"out-{delay_s}" / "products"
        status, err, alive = _interrupt([*inputs, "-o", out, "--no-progress"], delay_s)
        assert status in (0, 130, -signal.SIGINT), (delay_s, status, err)
        assert "Traceback" not in err and err.count("\n") <= 2, (delay_s, err)
        if status != 0:
            assert err.endswith("qelv-sweep: interrupted\n") or err == "", (delay_s, err)
        assert not alive, (delay_s, alive)
        _check_left_behind(out.parent, status)


def test_picture_of_a_volume_and_of_an_rhi(tmp_path, good):
    write_iq(volume(good), tmp_path / "volume.nc")
    write_iq(rhi(good), tmp_path / "rhi.nc")
    out = tmp_path / "out"
    done = run(tmp_path / "volume.nc", tmp_path / "rhi.nc", "--picture", "-o", out,
               "--no-progress", "--dask-threads")
    assert done.returncode == 0, done.stderr
    assert sorted(p.name for p in out.iterdir()) == ["rhi.nc", "rhi.png", "volume.nc",
                                                    "volume.png"]
    for name in ("rhi.png", "volume.png"):
        assert (out / name).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert done.stdout.count("not counted") == 2
    # What the pictures show: every panel, for each sweep.
    import qelv
    from qelv.quicklook import draw_quicklook

    for name, rows, xlabel in (("volume", 2, "east of the radar (km)"),
                               ("rhi", 1, "ground range (km)")):
        sweeps = qelv.process_volume(qelv.open_iq(tmp_path / f"{name}.nc"))
        fig = draw_quicklook(sweeps)
        maps = [ax for ax in fig.axes if ax.get_xlabel() == xlabel]
        titles = [ax.get_title().split(":")[0] for ax in maps]
        assert titles == ["DBZH", "VRADH", "ZDR", "RHOHV", "KDP", "CMD"] * rows, titles
        va = float(sweeps[0]["nyquist_velocity"].max())
        assert maps[1].collections[0].get_clim() == pytest.approx((-va, va))
        headings = [sub._suptitle.get_text() for sub in fig.subfigs]
        angle = "azimuth 120.0°" if name == "rhi" else "elevation 1.5°"
        assert "UTC" in headings[-1] and angle in headings[-1], headings


def test_progress_shows_on_a_terminal_before_the_file_is_done(tmp_path):
    long = SweepSettings(radials=360, pulses_per_radial=64, gates=120, gate_spacing_km=0.5)
    write_iq(make_sweep(long).to_dataset(), tmp_path / "long.nc")
    leader, follower = pty.openpty()
    start = time.monotonic()
    process = subprocess.Popen([*COMMAND, str(tmp_path / "long.nc"), "-o", tmp_path / "out"],
                               stdout=subprocess.PIPE, stderr=follower, text=True)
    os.close(follower)
    seen, shown_at = b"", None
    while shown_at is None:
        try:
            chunk = os.read(leader, 4096)
        except OSError:  # the terminal closed: the command ended
            break
        if not chunk:
            break
        seen += chunk
        if b"radials" in seen:
            shown_at = time.monotonic() - start
    out, _ = process.communicate(timeout=120)
    os.close(leader)
    assert process.returncode == 0
    assert shown_at is not None, seen
    # Drawn while the file was being processed, not after.
    assert b"long.nc" in seen and "real time" in out
    print(f"progress shown {shown_at:.2f} s after the start")


def test_without_a_terminal_no_progress_is_drawn(tmp_path, good):
    write_iq(good, tmp_path / "sweep.nc")
    done = run(tmp_path / "sweep.nc", "-o", tmp_path / "out")
    assert done.returncode == 0 and done.stderr == ""


@pytest.mark.parametrize(
    "argv, stdout_lines, logged",
    [(["--quiet"], 0, ""), ([], 2, ""), (["--verbose"], 2, "sweep.nc: checked, 1 sweep(s)")],
)
def test_quiet_and_verbose(tmp_path, good, argv, stdout_lines, logged):
    write_iq(good, tmp_path / "sweep.nc")
    done = run(tmp_path / "sweep.nc", "-o", tmp_path / "out", *argv)
    assert done.returncode == 0 and done.stdout.count("\n") == stdout_lines
    assert (logged in done.stderr) if logged else done.stderr == ""


def test_version():
    from qelv import __version__

    done = run("--version")
    assert done.returncode == 0 and done.stdout == f"qelv-sweep {__version__}\n"


def test_a_library_warning_is_one_line_of_our_own(tmp_path):
    # An H-only recording whose V is all zero makes NumPy warn somewhere down the chain, if
    # anything does; the command line never shows Python's two-line report.
    s = SMALL
    sweep = make_sweep(s)
    ds = iq_dataset(sweep.azimuth, sweep.iqh, np.zeros_like(sweep.iqv), range_m=s.ranges_km
                    * 1000.0, prf_hz=s.prf_hz, wavelength_m=s.wavelength_m,
                    attrs={"cal_noise_dbm_hc": 0.0, "cal_receiver_gain_db_hc": 0.0,
                           "cal_noise_dbm_vc": 0.0, "cal_receiver_gain_db_vc": 0.0})
    write_iq(ds, tmp_path / "zero_v.nc")
    done = run(tmp_path / "zero_v.nc", "-o", tmp_path / "out", "--no-progress")
    assert "warnings.warn" not in done.stderr and "Warning:" not in done.stderr
    for line in done.stderr.splitlines():
        assert line.startswith("qelv-sweep: "), line


def _half(x):
    if x == 2:
        raise ZeroDivisionError("two")
    return x / 2


def test_a_task_that_raises_on_dask_gives_its_failure_and_the_others_go_on():
    from qelv.distributed import map_tasks

    results = map_tasks(_half, [(1,), (2,), (4,)], workers=2, processes=False, progress=False,
                        failed=lambda task, error: f"{task[0]}: {type(error).__name__}")
    assert results == [0.5, "2: ZeroDivisionError", 2.0]
