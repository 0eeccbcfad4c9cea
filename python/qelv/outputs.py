"""Where the products of a batch go: their names, from a template, and their folders.

A product's name comes from a `str.format` template whose fields describe the recording
(`NAME_FIELDS`); a folder per input mirrors the inputs' own folders. Output folders are made
when first needed and written to once, so that a place that cannot be written is refused
before any processing, and removed at the end of a run that left them empty.
"""

from __future__ import annotations

import errno
import logging
import os
import tempfile
import time
from datetime import datetime, timezone
from pathlib import Path

import numpy as np

from qelv.errors import InputError

log = logging.getLogger(__name__)

# Fields of the output name template (``--name``), with an example of each.
NAME_FIELDS = {
    "stem": "sweep",  # the input's name without ``.iq`` and its suffix
    "radar": "RADAR",  # the instrument name (``instrument_name``), "radar" when unknown
    "time": datetime(2026, 1, 1, tzinfo=timezone.utc),  # the first pulse processed (UTC)
    "mode": "ppi",  # the first sweep's scan: ppi, sector or rhi
    "angle": 0.5,  # the first sweep's fixed angle (degrees)
    "sweeps": 1,  # sweeps in the product file
    "index": 1,  # the input's position on the command line (from 1)
}
DEFAULT_NAME = "{stem}"
_MODES = {"azimuth_surveillance": "ppi", "sector": "sector", "rhi": "rhi"}


def check_name_template(template: str) -> str:
    """`template` if it names a file from `NAME_FIELDS` alone.

    Parameters
    ----------
    template : str
        A `str.format` template, ``{time:%Y%m%d_%H%M%S}`` style.

    Returns
    -------
    str

    Raises
    ------
    InputError
        An unknown field, a format that does not apply, or a name that is empty.

    Examples
    --------
    >>> check_name_template("{radar}_{time:%Y%m%d}")
    '{radar}_{time:%Y%m%d}'
    """
    try:
        name = template.format(**NAME_FIELDS)
    except KeyError as e:
        raise InputError(None, f"unknown field {{{e.args[0]}}}; the fields are "
                         f"{', '.join(NAME_FIELDS)}") from None
    except (ValueError, IndexError, AttributeError) as e:
        raise InputError(None, f"{template!r}: {e}") from None
    if not name.strip() or name.endswith(("/", os.sep)):
        raise InputError(None, f"{template!r} gives no file name")
    return template


def name_fields(source: Path, ready, index: int) -> dict:
    """The template's fields (`NAME_FIELDS`) of one recording, from its prepared sweeps.

    Parameters
    ----------
    source : pathlib.Path
        The recording.
    ready : list of qelv.preparation.PreparedSweep
        Its sweeps, as `qelv.preparation.prepare` gives them.
    index : int
        Its position on the command line, from 1.

    Returns
    -------
    dict
    """
    recording, first = ready[0].recording, ready[0].sweep
    known = first.pulses.times[~np.isnat(first.pulses.times)]
    when = (datetime.fromtimestamp(int(known[0].astype("datetime64[s]").astype(int)),
                                   timezone.utc) if known.size
            else datetime(1970, 1, 1, tzinfo=timezone.utc))
    stem = source.stem[: -len(".iq")] if source.stem.endswith(".iq") else source.stem
    angle = first.fixed_angle_deg
    values = {
        "stem": stem,
        "radar": str(recording.radar.name or "radar"),
        "time": when,
        "mode": _MODES.get(first.sweep_mode, first.sweep_mode),
        "angle": float("nan") if angle is None else float(angle),
        "sweeps": len(ready),
        "index": index,
    }
    # A field's text never makes folders of its own.
    return {k: v.replace("/", "_").replace(os.sep, "_") if isinstance(v, str) else v
            for k, v in values.items()}


def output_path(template: str, values: dict, folder: Path, suffix: str) -> Path:
    """The product file of one recording: `template` filled, the format's suffix added
    unless the name ends with it, in `folder`.

    Parameters
    ----------
    template : str
    values : dict
        The `NAME_FIELDS` of the recording.
    folder : pathlib.Path
    suffix : str
        The format's suffix (``.nc``, ``.h5``).

    Returns
    -------
    pathlib.Path

    Examples
    --------
    >>> output_path("{stem}_{angle:.1f}", {"stem": "a", "angle": 2.0}, Path("out"), ".nc")
    PosixPath('out/a_2.0.nc')
    """
    name = template.format(**values)
    if not name.endswith(suffix):
        name += suffix
    return folder / name


def unique_inputs(paths) -> list[Path]:
    """`paths` without the repeats of a file, in their first order.

    Parameters
    ----------
    paths : iterable of str

    Returns
    -------
    list of pathlib.Path
    """
    seen, unique = set(), []
    for path in map(Path, paths):
        try:
            st = path.stat()
            key = (st.st_dev, st.st_ino)
        except OSError:
            key = os.path.abspath(path)
        if key in seen:
            log.info("%s: given more than once; processed once", path)
            continue
        seen.add(key)
        unique.append(path)
    return unique


def common_folder(sources: list[Path]) -> Path:
    """The folder that holds all of `sources`, below which a folder per input mirrors theirs.

    Parameters
    ----------
    sources : list of pathlib.Path

    Returns
    -------
    pathlib.Path
    """
    folders = [str(p.resolve().parent) for p in sources]
    return Path(os.path.commonpath(folders)) if folders else Path("/")


class OutputFolders:
    """The output folders of a run: made when first needed and written to once, so that a
    place that cannot be written is refused before any processing; removed at the end when
    the run left them empty."""

    def __init__(self):
        self.created: list[Path] = []
        self.checked: set[Path] = set()
        self.started = time.time()

    def make(self, folder: Path) -> Path:
        """Create `folder` (and its parents) and write a file in it.

        Parameters
        ----------
        folder : pathlib.Path

        Returns
        -------
        pathlib.Path

        Raises
        ------
        OSError
            Naming the output folder.
        """
        folder = Path(os.path.abspath(folder))
        if folder in self.checked:
            return folder
        if folder.exists() and not folder.is_dir():
            raise OSError(errno.ENOTDIR, os.strerror(errno.ENOTDIR), str(folder))
        missing = [p for p in [folder, *folder.parents] if not p.exists()]
        for parent in reversed(missing):
            try:
                parent.mkdir()
            except FileExistsError:
                continue
            self.created.append(parent)
        try:
            fd, probe = tempfile.mkstemp(prefix=".qelv-probe.", dir=folder)
        except OSError as e:
            # The system's error, naming the folder rather than the probe's made-up name.
            raise OSError(e.errno, e.strerror, str(folder)) from e
        try:
            os.close(fd)
        finally:
            os.unlink(probe)
        self.checked.add(folder)
        return folder

    def tidy(self, outputs) -> None:
        """Remove the temporary files this run left beside `outputs` (a worker stopped in
        the middle of a write), then the folders it created that are empty.

        Parameters
        ----------
        outputs : iterable of paths
        """
        for output in map(Path, outputs):
            for name in (output.name, output.with_suffix(".png").name):
                for tmp in output.parent.glob(f".{name}.*.tmp"):
                    try:
                        if tmp.stat().st_mtime >= self.started - 1.0:
                            tmp.unlink()
                    except OSError:
                        pass
        for folder in sorted(self.created, key=lambda p: len(p.parts), reverse=True):
            try:
                folder.rmdir()  # only when empty
            except OSError:
                pass
