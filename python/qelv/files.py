"""How this package touches files: one lock, atomic writes, never over an input, and output
folders checked before any work.

The NetCDF and HDF5 libraries are not thread-safe, and xarray serializes only its reads of
variable data, not the opening or the writing of a file: every file operation of this
package runs inside `file_access()`, which holds `FILE_LOCK`, so recordings can be processed
on several threads at once.

A file is written to a temporary name beside its destination and renamed into place, so a
failed or interrupted write leaves no partial file and an existing file untouched. Product
files are built in memory first and written with one plain write: a full disk, a quota or
an I/O error is then an `OSError` saying so, never a library's crash or its "HDF error".

Temporary files are named ``.<name>.qelv-<pid>.<random>.tmp``. One that a killed process
left behind (``kill -9``, a lost Dask worker) is removed by `prepare_directory` in a later
run into the same folder: those older than that run whose process is gone, and any older
than a day (its process may have run on another machine).
"""

from __future__ import annotations

import errno
import os
import signal
import tempfile
import threading
import time
from collections.abc import Callable, Iterable
from contextlib import contextmanager
from pathlib import Path

from qelv.errors import InputError

FILE_LOCK = threading.RLock()


def same_file(a, b) -> bool:
    """Whether two paths name one existing file.

    Parameters
    ----------
    a, b : str or os.PathLike

    Returns
    -------
    bool
        False when either is missing.
    """
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def check_destination(path, inputs: Iterable = ()) -> Path:
    """Check, before any work, that a new file can be written at `path`.

    Parameters
    ----------
    path : str or os.PathLike
        The file to be written; its folder must exist.
    inputs : iterable of paths
        Files never to overwrite (the recordings a product comes from).

    Returns
    -------
    pathlib.Path

    Raises
    ------
    InputError
        `path` is one of `inputs`.
    OSError
        `path` is a folder, or its folder is missing, not a folder or not writable.
    """
    path = Path(path)
    if path.is_dir():
        raise _os_error(errno.EISDIR, path)
    folder = path.parent
    if not folder.is_dir():
        if folder.exists():
            raise _os_error(errno.ENOTDIR, folder)
        raise _os_error(errno.ENOENT, folder)
    if not os.access(folder, os.W_OK | os.X_OK):
        raise _os_error(errno.EACCES, folder)
    if path.exists() and any(same_file(source, path) for source in inputs):
        raise InputError(path, "is an input file; not overwriting it")
    return path


def prepare_directory(path) -> Path:
    """Create the folder `path` (and its parents) and check that files can be written in it.

    Parameters
    ----------
    path : str or os.PathLike

    Returns
    -------
    pathlib.Path

    Raises
    ------
    OSError
        `path` is a file, cannot be created or is not writable.
    """
    path = Path(path)
    if path.exists() and not path.is_dir():
        raise _os_error(errno.ENOTDIR, path)
    path.mkdir(parents=True, exist_ok=True)
    if not os.access(path, os.W_OK | os.X_OK):
        raise _os_error(errno.EACCES, path)
    remove_stale_temporaries(path)
    return path


# When this process started to use the package: temporaries older than this are no one's
# in this run.
_STARTED = time.time()
_STALE_ANYWAY_S = 86400.0


def _writer_gone(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    except OSError:  # alive, but another user's
        return False
    return False


def remove_stale_temporaries(folder, before: float | None = None) -> list[Path]:
    """Remove the temporary files of writes that never finished in `folder`.

    Parameters
    ----------
    folder : str or os.PathLike
    before : float, optional
        Seconds since 1970: only temporaries last changed before this are candidates;
        default: when this process started.

    Returns
    -------
    list of pathlib.Path
        The files removed: those whose writing process is gone, and any older than a day.
    """
    before = _STARTED if before is None else before
    removed = []
    for tmp in Path(folder).glob(".*.qelv-*.tmp"):
        try:
            changed = tmp.stat().st_mtime
            pid = int(tmp.name.rsplit(".qelv-", 1)[1].split(".", 1)[0])
        except (OSError, ValueError, IndexError):
            continue
        if changed >= before:
            continue
        # Our own pid on a file older than this process: an earlier process of that pid.
        if pid == os.getpid() or _writer_gone(pid) or changed < before - _STALE_ANYWAY_S:
            try:
                tmp.unlink()
            except OSError:
                continue
            removed.append(tmp)
    return removed


def _umask() -> int:
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except OSError:
        pass
    mask = os.umask(0o022)  # no other way to read it; set back at once
    os.umask(mask)
    return mask


@contextmanager
def _interrupts_deferred():
    """Ctrl-C waits until the block is done, then interrupts as usual.

    The HDF5 writer behind xarray holds locks of its own: a KeyboardInterrupt raised inside
    it can leave one held, and closing the file then waits on it forever. Signals reach
    only the main thread, so other threads need no deferral."""
    # A process that ignores Ctrl-C (started in the background, under nohup) keeps ignoring it.
    if (threading.current_thread() is not threading.main_thread()
            or signal.getsignal(signal.SIGINT) == signal.SIG_IGN):
        yield
        return
    caught = []
    try:
        previous = signal.signal(signal.SIGINT, lambda signum, frame: caught.append(signum))
    except ValueError:  # not the main interpreter
        yield
        return
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)
        # Also when the block failed: the user's Ctrl-C outranks the failure (chained to it),
        # or a batch would go on to its next file.
        if caught:
            if callable(previous):  # Python's own handler raises KeyboardInterrupt
                previous(signal.SIGINT, None)
            else:  # the system's default, set outside Python: as if the signal came now
                signal.raise_signal(signal.SIGINT)


@contextmanager
def file_access():
    """Hold `FILE_LOCK`, with Ctrl-C deferred to the end: the way to any file operation."""
    with _interrupts_deferred(), FILE_LOCK:
        yield


def _temporary(path: Path, directory: Path) -> tuple[int, str]:
    return tempfile.mkstemp(prefix=f".{path.name}.qelv-{os.getpid()}.", suffix=".tmp",
                            dir=directory)


def _os_error(code: int, path) -> OSError:
    """The OSError Python itself raises for `code` at `path` (its subclass, errno, text and
    file name), for a check made before the system call would fail."""
    return OSError(code, os.strerror(code), os.fspath(path))


def _cannot_write(path: Path, e: OSError) -> OSError:
    """The error of a write to `path`: a write to a file descriptor names no file."""
    code = e.errno or errno.EIO
    return OSError(code, e.strerror or os.strerror(code), os.fspath(path))


def atomic_write_image(path, build: Callable[[], object]) -> Path:
    """Write the file that ``build()`` makes in memory to `path`, atomically.

    ``build()`` runs inside `file_access()` and returns the whole file (bytes or a buffer);
    it is then written to a temporary file beside `path` with plain writes, flushed to disk
    and renamed into place. A failure of the disk (full, over quota, an I/O error) is an
    `OSError` saying so, and leaves no file behind.

    Parameters
    ----------
    path : str or os.PathLike
        The destination; its folder must exist.
    build : callable
        Makes the file's bytes.

    Returns
    -------
    pathlib.Path
        `path`.

    Raises
    ------
    OSError
        The system's error of the write (no space left on device and the like), naming
        `path`.
    """
    path = Path(path)
    directory = path.parent if str(path.parent) else Path(".")
    if not directory.is_dir():
        raise _os_error(errno.ENOENT, directory)
    with file_access():
        image = memoryview(build()).cast("B")
    try:
        fd, tmp = _temporary(path, directory)
    except OSError as e:
        raise _cannot_write(path, e) from e
    try:
        try:
            with os.fdopen(fd, "wb", closefd=True) as out:
                _write_all(out.fileno(), image)
                os.fsync(out.fileno())
            os.chmod(tmp, 0o666 & ~_umask())
            os.replace(tmp, path)
        except OSError as e:
            raise _cannot_write(path, e) from e
    except BaseException:
        Path(tmp).unlink(missing_ok=True)
        raise
    return path


def _write_all(fd: int, data: memoryview) -> None:
    done = 0
    while done < len(data):
        done += os.write(fd, data[done:done + (1 << 24)])


def atomic_write(path, write: Callable[[str], object]) -> Path:
    """Run ``write(temporary_path)`` beside `path`, then rename the result into place.

    The write runs inside `file_access()`. Whatever stops the write, the
    temporary file is removed and `path` is left as it was.

    Parameters
    ----------
    path : str or os.PathLike
        The destination; its folder must exist.
    write : callable
        Called with the temporary path (a str) to write the file there.

    Returns
    -------
    pathlib.Path
        `path`.
    """
    path = Path(path)
    directory = path.parent if str(path.parent) else Path(".")
    if not directory.is_dir():
        raise _os_error(errno.ENOENT, directory)
    fd, tmp = _temporary(path, directory)
    os.close(fd)
    try:
        with file_access():
            write(tmp)
        # mkstemp makes the file private; the result gets the mode any new file would get.
        os.chmod(tmp, 0o666 & ~_umask())
        os.replace(tmp, path)
    except Exception as e:
        Path(tmp).unlink(missing_ok=True)
        # The HDF5 writers say "HDF error" of a full disk: a plain write tells what it was.
        problem = None if isinstance(e, OSError) else _disk_problem(directory)
        if problem is not None:
            raise _cannot_write(path, problem) from e
        raise
    except BaseException:
        Path(tmp).unlink(missing_ok=True)
        raise
    return path


def _disk_problem(directory: Path) -> OSError | None:
    """What a plain write of a megabyte into `directory` meets (full, over quota, failing),
    or None when it succeeds."""
    try:
        fd, probe = _temporary(Path("probe"), directory)
    except OSError as e:
        return e
    try:
        with os.fdopen(fd, "wb") as out:
            _write_all(out.fileno(), memoryview(bytes(1 << 20)))
            os.fsync(out.fileno())
    except OSError as e:
        return e
    finally:
        Path(probe).unlink(missing_ok=True)
    return None


# A memory-backed file system where there is one: a file built there meets no full disk.
_MEMORY_FOLDER = Path("/dev/shm")


def scratch_image(write: Callable[[str], object], suffix: str = "") -> bytes:
    """The bytes of the file that ``write(path)`` makes at a scratch path, then removed.

    For writers that only take a path and write a different file in memory: netCDF's files
    made in memory carry the time they were made, so two runs would differ. The scratch
    folder is memory-backed where the system has one (``/dev/shm``), else the system's
    temporary folder.

    Parameters
    ----------
    write : callable
        Called with the scratch path (a str).
    suffix : str
        Of the scratch file's name.

    Returns
    -------
    bytes

    Raises
    ------
    OSError
        The scratch file cannot be made or written (the writer's own error chained).
    """
    folder = _MEMORY_FOLDER if os.access(_MEMORY_FOLDER, os.W_OK | os.X_OK) else None
    fd, scratch = tempfile.mkstemp(prefix=".qelv-scratch-", suffix=suffix, dir=folder)
    os.close(fd)
    try:
        try:
            write(scratch)
        except OSError:
            raise
        except Exception as e:  # the HDF5 writers fail with errors of their own
            where = Path(scratch).parent
            problem = _disk_problem(where)
            if problem is not None:
                raise _cannot_write(where, problem) from e
            raise
        with open(scratch, "rb") as image:
            return image.read()
    finally:
        Path(scratch).unlink(missing_ok=True)

