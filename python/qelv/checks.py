"""What a sweep of a recording must hold before it is processed, checked cheaply and at once.

The reader has refused what its format cannot hold (`qelv.io`); here the sweep's angles and
scan mode are checked for what processing needs, from its metadata only. A sweep that
cannot be used is refused with one `InputError`; one that can, after a repair, is repaired
and the repair said in one note (a line of text): angles in another convention or with
dropouts, elevation taken from the fixed angle, a scan mode inferred from the angles.
"""

from __future__ import annotations

from dataclasses import replace

import numpy as np

from qelv.angles import normalize
from qelv.errors import InputError
from qelv.io import Recording, Sweep
from qelv.model import MISSING, SWEEP_MODES

# Scan modes a user may name (`scan_mode=`, `--scan-mode`), as `scan_scan_mode` spells them.
SCAN_MODES = ("surveillance", "sector", "rhi")

# An RHI's azimuth stays within this (degrees) while its elevation moves at least as far.
_RHI_AZIMUTH_SPAN_DEG = 2.0


def _span(angles: np.ndarray, period: float | None) -> float:
    angles = angles[np.isfinite(angles)]
    if angles.size < 2:
        return 0.0
    if period is not None:
        angles = np.unwrap(angles, period=period)
    return float(angles.max() - angles.min())


def infer_scan_mode(azimuth, elevation) -> str:
    """The scan of a sweep from its angles: an RHI where only the elevation moves.

    Parameters
    ----------
    azimuth, elevation : array (pulses,) or None
        Degrees, normalized (see `qelv.angles.normalize`); None where the recording has none.

    Returns
    -------
    {"surveillance", "sector", "rhi"}
        A sector when the azimuth turns less than a whole revolution.

    Examples
    --------
    >>> import numpy as np
    >>> infer_scan_mode(np.full(90, 120.0), np.linspace(0.0, 45.0, 90))
    'rhi'
    """
    az = _span(np.asarray(azimuth, np.float64), 360.0)
    el = 0.0 if elevation is None else _span(np.asarray(elevation, np.float64), None)
    if az <= _RHI_AZIMUTH_SPAN_DEG and el > az:
        return "rhi"
    return "surveillance" if az >= 359.0 else "sector"


def scan_mode_of(recording: Recording, sweep: Sweep,
                 scan_mode: str | None) -> tuple[str, str | None]:
    """The scan mode to process a sweep as, and a note when it was inferred.

    Parameters
    ----------
    recording : Recording
    sweep : Sweep
        One of its sweeps.
    scan_mode : {"surveillance", "sector", "rhi"} or None
        Given by the user; None: the recording's own, else the angles'.

    Returns
    -------
    mode : str
        As the recording spells it.
    note : str or None

    Raises
    ------
    InputError
        An unknown `scan_mode`.
    """
    if scan_mode is not None:
        if scan_mode not in SCAN_MODES:
            raise InputError(recording.source, f"scan_mode must be one of "
                             f"{', '.join(SCAN_MODES)}, not {scan_mode!r}")
        return scan_mode, None
    if recording.scan.mode:
        return recording.scan.mode, None
    elevation = sweep.pulses.elevation
    azimuth, _ = normalize(sweep.pulses.azimuth, "azimuth")
    if elevation is not None:
        elevation, _ = normalize(elevation, "elevation")
    mode = infer_scan_mode(azimuth, elevation)
    note = None
    if mode != "surveillance":
        note = (f"no scan_scan_mode: processed as {'an RHI' if mode == 'rhi' else 'a sector'}, "
                "from the antenna angles (scan_mode= or --scan-mode to choose)")
    return mode, note


def check_sweep(recording: Recording, sweep: Sweep,
                scan_mode: str | None = None) -> tuple[Sweep, list[str]]:
    """A sweep checked, with its angles normalized and its scan mode settled.

    Parameters
    ----------
    recording : Recording
    sweep : Sweep
        One of its sweeps.
    scan_mode : {"surveillance", "sector", "rhi"} or None
        Overrides the recording's scan mode; None: the recording's, or the one its angles
        show when it has none.

    Returns
    -------
    sweep : Sweep
        A new one: azimuth in [0, 360) and elevation in [-90, 180], their gaps filled (see
        `qelv.angles`); its ``sweep_mode`` set, and its fixed angle where the recording
        gives none (the angle the antenna holds: an RHI's azimuth, else the elevation).
    notes : list of str
        What was repaired, one line each.

    Raises
    ------
    InputError
        Naming the file: angles that are not numbers or have no usable value, an RHI
        without elevation, a sweep without elevation or fixed angle, a scan mode whose
        radials are not along azimuth or elevation (vertical pointing, idle, ...).
    """
    try:
        mode, note = scan_mode_of(recording, sweep, scan_mode)
        notes = [note] if note else []
        rhi = SWEEP_MODES["rhi"] in mode.lower()
        elevation = _elevation(sweep, rhi, notes)
        angles = {name: _normalized(values, name, notes)
                  for name, values in (("azimuth", sweep.pulses.azimuth),
                                       ("elevation", elevation))}
    except InputError as e:
        raise InputError(recording.source, e.problem) from None
    fixed = sweep.fixed_angle_deg
    if fixed is None:
        fixed = _median(angles["azimuth" if rhi else "elevation"])
    pulses = replace(sweep.pulses, **angles)
    return replace(sweep, pulses=pulses, fixed_angle_deg=fixed,
                   sweep_mode=_sweep_mode(recording, mode)), notes


def _elevation(sweep: Sweep, rhi: bool, notes: list[str]) -> np.ndarray:
    """The sweep's per-pulse elevation: its own, else its fixed angle's (said in a note)."""
    if sweep.pulses.elevation is not None:
        return sweep.pulses.elevation
    if rhi:
        raise InputError(None, "no elevation variable, which the radials of an RHI follow")
    if sweep.pulses.fixed_angle is None:
        raise InputError(None, "no elevation or fixed_angle variable: the radials' "
                         "elevation is unknown")
    notes.append("no elevation variable: each pulse's elevation taken from fixed_angle")
    return sweep.pulses.fixed_angle


def _normalized(values: np.ndarray, name: str, notes: list[str]) -> np.ndarray:
    angles, gaps = normalize(values, name)
    if gaps:
        notes.append(f"{gaps} of {angles.size} pulses have no usable {name} (not "
                     "finite, -9999, out of range or a lone jump): interpolated from their "
                     "neighbours")
    return angles


def _median(values: np.ndarray) -> float | None:
    values = np.asarray(values, dtype=float).ravel()
    values = values[np.isfinite(values) & (values != MISSING)]
    return float(np.median(values)) if values.size else None


def _sweep_mode(recording: Recording, mode: str) -> str:
    """The products' ``sweep_mode`` of a scan mode."""
    mode = mode.strip().lower()
    if "rhi" in mode:
        return SWEEP_MODES["rhi"]
    if mode.startswith("sec"):
        return SWEEP_MODES["sec"]
    if mode in ("", "sur", "surveillance", "ppi") or mode.endswith("ppi"):
        return SWEEP_MODES["sur"]
    raise InputError(recording.source, f"scan mode {mode!r} is not supported; only "
                     "surveillance and sector PPI scans, and RHI scans, are split into radials")
