"""File handling: atomic writes that Ctrl-C cannot cut short, and the one input error."""

import errno
import os
import pickle
import signal

import pytest

from qelv import files
from qelv.errors import InputError


@pytest.mark.parametrize("fails", [False, True])
def test_interrupt_during_a_write_waits_for_it_then_leaves_no_file(tmp_path, fails):
    path = tmp_path / "out.nc"
    path.write_text("old")

    def write(tmp):
        os.kill(os.getpid(), signal.SIGINT)  # arrives while the writer holds its locks
        with open(tmp, "w") as f:
            f.write("new")
        if fails:  # the interrupt is not lost with the failure
            raise OSError(errno.EIO, "I/O error")

    with pytest.raises(KeyboardInterrupt):
        files.atomic_write(path, write)
    assert path.read_text() == "old"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.nc"]
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler


@pytest.mark.parametrize("handler", ["ignored", "own"])
def test_interrupt_during_a_write_keeps_the_process_s_own_handling(tmp_path, handler):
    calls = []
    before = signal.SIG_IGN if handler == "ignored" else (lambda *args: calls.append(args[0]))
    previous = signal.signal(signal.SIGINT, before)
    try:
        files.atomic_write(tmp_path / "out.nc",
                           lambda tmp: (os.kill(os.getpid(), signal.SIGINT),
                                        open(tmp, "w").close()))
        assert signal.getsignal(signal.SIGINT) is before
    finally:
        signal.signal(signal.SIGINT, previous)
    assert (tmp_path / "out.nc").exists()
    assert calls == ([] if handler == "ignored" else [signal.SIGINT])


def test_failed_write_leaves_the_destination_and_no_temporary_file(tmp_path):
    path = tmp_path / "out.nc"

    def write(tmp):
        raise OSError("disk full")

    with pytest.raises(OSError, match="disk full"):
        files.atomic_write(path, write)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    "make, error, message",
    [
        (lambda d: d / "input.nc", InputError, "is an input file"),
        (lambda d: d, IsADirectoryError, "Is a directory"),
        (lambda d: d / "missing" / "a.nc", FileNotFoundError, "No such file or directory"),
        (lambda d: d / "input.nc" / "a.nc", NotADirectoryError, "Not a directory"),
    ],
)
def test_destinations_that_cannot_take_a_new_file_are_refused(tmp_path, make, error, message):
    source = tmp_path / "input.nc"
    source.write_text("recording")
    with pytest.raises(error, match=message):
        files.check_destination(make(tmp_path), inputs=[source])


def test_input_error_names_the_file_and_survives_pickling():
    error = InputError("a/b.nc", "no IHc variable")
    assert isinstance(error, ValueError) and str(error) == "a/b.nc: no IHc variable"
    back = pickle.loads(pickle.dumps(error))  # Dask moves it between processes
    assert (back.path, back.problem, str(back)) == (error.path, error.problem, str(error))
    assert str(InputError(None, "bad setting")) == "bad setting"
