"""Recordings in: one reader per input format, chosen by what a file holds.

A reader is a module (or any object) with a ``NAME`` (the format, in words), a
``recognises(head)`` that tells from a file's first bytes whether the file may be its
format, and a ``read(path)`` that parses the file into a `Recording`, raising `InputError`
where it finds the file is not what it reads after all. `open_recording` asks the readers
of `READERS` in turn; adding a format is one module and one line there.
"""

from __future__ import annotations

from pathlib import Path

from qelv.errors import InputError
from qelv.io import netcdf
from qelv.io.recording import (Calibration, ChannelCalibration, Geometry, Pulses, PulseSource,
                               Radar, Recording, Scan, Sweep)

__all__ = ["READERS", "Calibration", "ChannelCalibration", "Geometry", "PulseSource", "Pulses",
           "Radar", "Recording", "Scan", "Sweep", "open_recording"]

READERS: list = [netcdf]

# Enough of a file's start for every reader's signature.
_HEAD_BYTES = 512


def open_recording(path) -> Recording:
    """Parse a recording, in whichever format a reader of `READERS` recognises.

    Parameters
    ----------
    path : str or os.PathLike
        The file; its name and suffix play no part in choosing the reader.

    Returns
    -------
    Recording
        Its metadata parsed; its samples read only when processed.

    Raises
    ------
    OSError
        The file is missing, a folder, or cannot be read.
    InputError
        No reader recognises the file, or the one that does finds it unusable.

    Examples
    --------
    >>> from qelv.io import open_recording
    >>> recording = open_recording("sweep.iq.nc")  # doctest: +SKIP
    >>> recording.geometry.gates  # doctest: +SKIP
    500
    """
    path = Path(path)
    with open(path, "rb") as file:  # a folder, a missing file, no permission: its OSError
        head = file.read(_HEAD_BYTES)
    for reader in READERS:
        if reader.recognises(head):
            return reader.read(path)
    names = ", ".join(reader.NAME for reader in READERS)
    raise InputError(path, f"not a recording in a format qelv reads ({names}): no reader "
                     "recognises its content")
