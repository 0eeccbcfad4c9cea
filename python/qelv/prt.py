"""The pulsing scheme of a recording: fixed PRT, staggered PRT or dual PRF.

A recording's ``prt`` holds, per pulse, the interval from that pulse to the next one. Its
pattern is parsed once (`prt_pattern`):

- **fixed**: one PRT;
- **staggered** (2/3, 3/4 or 4/5): two PRTs T1 < T2 in that ratio, alternating pulse by
  pulse; velocities extend to λ / (4 (T2 − T1));
- **dual** (dual PRF): two PRTs, each held for a block of pulses (usually one radial)
  before the other takes over; velocities extend likewise, with T1 and T2 the two PRTs.

The global ``proc_prf_mode`` (``FIXED``, ``STAGGERED_2_3``, ``STAGGERED_3_4``,
``STAGGERED_4_5``, ``DUAL_PRF``) is a check: a recording whose attribute names another
pattern than its ``prt`` holds is refused, and so is any other pattern (more than two PRTs,
a ratio not handled, blocks and alternation mixed in one sweep), whatever the attribute
says: such a recording is never processed as if its PRT were fixed. The pulse spacing of
``time_offset`` is a second check where it is regular enough to tell a pattern, and it gives
the pattern of a recording without ``prt``.
"""

from __future__ import annotations

from dataclasses import dataclass
from fractions import Fraction

import numpy as np
import xarray as xr

from qelv.errors import InputError
from qelv.model import (
    DUAL_PRF_MAX_BLOCK_RATIO,
    DUAL_PRF_MIN_BLOCK,
    INSTRUMENT_PARAMETERS,
    MISSING,
    PRT_RANGE_S,
    PRT_TOLERANCE,
    SPEED_OF_LIGHT,
    STAGGER_RATIO_TOLERANCE,
    STAGGER_RATIOS,
)

# The names ``proc_prf_mode`` gives each pattern (upper case), and the stagger ratios.
_ATTRIBUTE_MODES = {
    "FIXED": ("fixed", None),
    "DUAL_PRF": ("dual", None),
    **{f"STAGGERED_{m}_{n}": ("staggered", (m, n)) for m, n in STAGGER_RATIOS},
}
# The spacing of pulse times is coarser than the per-pulse PRT (clock resolution): two
# spacings this close are one.
_SPACING_TOLERANCE = 0.01


def _describe(mode: str, ratio) -> str:
    if mode == "staggered":
        return f"staggered {ratio[0]}/{ratio[1]}"
    return {"fixed": "fixed", "dual": "dual PRF"}[mode]


class _Unhandled(Exception):
    """Intervals that are none of the handled patterns; the message says why."""


@dataclass(frozen=True)
class PrtPattern:
    """The pulsing scheme of a recording.

    Attributes
    ----------
    mode : {"fixed", "staggered", "dual"}
        As `qelv.model.PRT_MODES` names them.
    prt_s : ndarray (pulses,), float64
        Interval from each pulse to the next (seconds): the short or the long PRT exactly.
    short_s, long_s : float
        The short and the long PRT (seconds); equal for a fixed PRT.
    ratio : (int, int) or None
        The stagger ``(m, n)``, T1 / T2 = m / n; None unless staggered.
    """

    mode: str
    prt_s: np.ndarray
    short_s: float
    long_s: float
    ratio: tuple[int, int] | None = None

    @property
    def is_long(self) -> np.ndarray:
        """Whether each pulse's interval to the next one is the long PRT (bool, (pulses,))."""
        if self.mode == "fixed":
            return np.zeros(self.prt_s.size, bool)
        return self.prt_s == self.long_s

    @property
    def prt_ratio(self) -> float:
        """T1 / T2, the short over the long PRT (1 for a fixed PRT)."""
        return self.short_s / self.long_s

    @property
    def mean_prf_hz(self) -> float:
        """Pulses per second over the recording."""
        return 1.0 / float(np.mean(self.prt_s))

    def extended_nyquist(self, wavelength_m: float) -> float:
        """The largest radial velocity the scheme resolves (m/s).

        Parameters
        ----------
        wavelength_m : float

        Returns
        -------
        float
            λ / (4 (T2 − T1)) for two PRTs, λ / (4 T) for a fixed one.
        """
        if self.mode == "fixed":
            return wavelength_m / (4.0 * self.short_s)
        return wavelength_m / (4.0 * (self.long_s - self.short_s))

    def describe(self) -> str:
        """The pattern in words, e.g. "staggered 2/3 (1000 and 1500 µs)"."""
        what = _describe(self.mode, self.ratio)
        if self.mode == "fixed":
            return f"{what} ({self.short_s * 1e6:g} µs)"
        return f"{what} ({self.short_s * 1e6:g} and {self.long_s * 1e6:g} µs)"


def fold(velocity, va):
    """Velocities folded into the Nyquist interval [-va, va).

    Parameters
    ----------
    velocity : array_like
        Radial velocities (m/s).
    va : float or array_like
        Nyquist velocity (m/s), broadcast against `velocity`.

    Returns
    -------
    ndarray

    Examples
    --------
    >>> fold([24.0, 26.0, -25.0], 25.0)
    array([ 24., -24., -25.])
    """
    return np.mod(np.asarray(velocity) + va, 2.0 * va) - va


def _known(values: np.ndarray) -> np.ndarray:
    # A PRT no radar uses (0, 1e-30, 1e30) is no PRT: as good as missing.
    low, high = PRT_RANGE_S
    return np.isfinite(values) & (values >= low) & (values <= high)


def _classify(intervals: np.ndarray, tolerance: float):
    """(mode, short, long, ratio, is_long) of pulse intervals, all known; raises _Unhandled."""
    short, long = float(intervals.min()), float(intervals.max())
    if long - short <= tolerance * short:
        return "fixed", short, short, None, np.zeros(intervals.size, bool)
    is_long = intervals - short > (long - short) / 2.0
    others = np.abs(np.where(is_long, intervals - long, intervals - short))
    if np.any(others > tolerance * short):
        odd = np.unique(np.round(intervals[others > tolerance * short] * 1e6, 1))
        shown = ", ".join(f"{v:g}" for v in odd[:3])
        raise _Unhandled(f"more than two PRTs ({short * 1e6:g}, {long * 1e6:g} and {shown} µs)")
    change = np.flatnonzero(np.diff(is_long)) + 1
    runs = np.diff(np.concatenate([[0], change, [intervals.size]]))
    if np.all(runs == 1):
        ratio = Fraction(short / long).limit_denominator(8)
        m, n = ratio.numerator, ratio.denominator
        if (m, n) not in STAGGER_RATIOS or abs(short / long - m / n) > STAGGER_RATIO_TOLERANCE:
            handled = ", ".join(f"{a}/{b}" for a, b in STAGGER_RATIOS)
            raise _Unhandled(f"a stagger of {short * 1e6:g} and {long * 1e6:g} µs, ratio "
                             f"{short / long:.3f}, not {handled}")
        return "staggered", short, long, (m, n), is_long
    inner = runs[1:-1]
    if inner.size and inner.min() < DUAL_PRF_MIN_BLOCK:
        raise _Unhandled(f"mixed modes in one sweep: {short * 1e6:g} and {long * 1e6:g} µs "
                         f"alternate pulse by pulse in places and in blocks elsewhere")
    # A block much longer than the others of its PRT is a stretch of fixed PRT, whose
    # velocities no neighbour of the other PRT unfolds.
    long_run = is_long[np.concatenate([[0], change])]
    for kind in (False, True):
        lengths = runs[long_run == kind]
        if lengths.size > 1 and lengths.max() > DUAL_PRF_MAX_BLOCK_RATIO * np.median(lengths):
            prt = (long if kind else short) * 1e6
            raise _Unhandled(f"mixed modes in one sweep: a block of {lengths.max()} pulses at "
                             f"{prt:g} µs among dual-PRF blocks of {np.median(lengths):g}")
    return "dual", short, long, None, is_long


def prt_pattern(ds: xr.Dataset) -> PrtPattern | None:
    """The pulsing scheme of a recording (see the module docstring).

    Parameters
    ----------
    ds : xarray.Dataset
        A recording as `qelv.open_iq` returns it (or one sweep of it).

    Returns
    -------
    PrtPattern or None
        None when the recording gives no PRT at all (no ``prt``, no regular
        ``time_offset``, no ``proc_prt_usec``).

    Raises
    ------
    InputError
        A pattern that is not handled, one that ``proc_prf_mode`` or the spacing of
        ``time_offset`` contradicts, or a ``prt`` missing at some pulses of a recording whose
        PRT is not fixed.

    Examples
    --------
    >>> import numpy as np, xarray as xr
    >>> prt = np.tile([1e-3, 1.5e-3], 4).astype(np.float32)
    >>> pattern = prt_pattern(xr.Dataset({"prt": ("time", prt)}))
    >>> pattern.describe(), pattern.extended_nyquist(0.1)
    ('staggered 2/3 (1000 and 1500 µs)', 50.0)
    """
    source = ds.encoding.get("source")
    attribute = str(ds.attrs.get("proc_prf_mode", "")).strip().upper()
    pulses = ds.sizes[ds["azimuth"].dims[0]] if "azimuth" in ds.variables else None
    prt = (np.asarray(ds["prt"].values, np.float64).ravel() if "prt" in ds.variables
           else None)
    if pulses is None and prt is not None:
        pulses = prt.size
    spacing = _spacing(ds)
    try:
        found = _from_intervals(prt, spacing, ds, source)
    except _Unhandled as e:
        named = f"proc_prf_mode {attribute!r}: " if attribute else ""
        raise InputError(source, f"{named}prt shows {e}; only fixed PRT, staggered PRT "
                         "2/3, 3/4 or 4/5 and dual PRF are handled") from None
    pattern, origin = found
    if origin == "proc_prt_usec" and _ATTRIBUTE_MODES.get(attribute, ("fixed",))[0] != "fixed":
        raise InputError(source, f"proc_prf_mode {attribute!r} but no per-pulse prt or "
                         "regular time_offset to tell the PRTs apart")
    if pattern is None:
        return None
    expected = _ATTRIBUTE_MODES.get(attribute)
    if expected is not None and expected != (pattern.mode, pattern.ratio):
        raise InputError(source, f"proc_prf_mode {attribute!r} but prt is "
                         f"{pattern.describe()}")
    return pattern


def _spacing(ds: xr.Dataset) -> np.ndarray | None:
    """Intervals between consecutive pulse times, when every time is known and increasing."""
    if "time_offset" not in ds.variables:
        return None
    offsets = np.asarray(ds["time_offset"].values, np.float64).ravel()
    if offsets.size < 3 or not np.all(np.isfinite(offsets) & (offsets != MISSING)):
        return None
    spacing = np.diff(offsets)
    return spacing if np.all(spacing > 0) else None


def _from_intervals(prt, spacing, ds, source) -> tuple[PrtPattern | None, str]:
    """The pattern, and what gave it: "prt", "time_offset" or "proc_prt_usec"."""
    origin = "prt"
    if prt is not None and _known(prt).any():
        known = _known(prt)
        if not known.all() and spacing is not None:
            # The pulse times tell the intervals that prt leaves out.
            prt = np.where(known, prt, np.append(spacing, np.nan))
            known = _known(prt)
        values = prt[known]
        if not known.all() and values.max() - values.min() > PRT_TOLERANCE * values.min():
            raise InputError(source, f"prt is missing at {np.count_nonzero(~known)} of "
                             f"{known.size} pulses, and is not fixed at the others")
        mode, short, long, ratio, _ = _classify(values, PRT_TOLERANCE)
        if spacing is not None:
            _check_spacing(prt, spacing, (mode, short, long, ratio), source)
    elif spacing is not None:
        origin = "time_offset"
        told = _spacing_pattern(spacing)
        if told is not None:
            mode, short, long, ratio, _ = told
            # The last pulse's interval is not in the times: the pattern continues.
            following = spacing[-2] if mode == "staggered" else spacing[-1]
            prt = np.append(spacing, following)
            known = np.ones(prt.size, bool)
    if prt is None or not _known(prt).any():
        usec = ds.attrs.get("proc_prt_usec")
        try:
            usec = float(np.asarray(usec).ravel()[0])
        except (TypeError, ValueError, IndexError):
            return None, "proc_prt_usec"
        if not (np.isfinite(usec) and usec > 0 and usec != MISSING):
            return None, "proc_prt_usec"
        return PrtPattern("fixed", np.full(_pulses(ds), usec * 1e-6), usec * 1e-6,
                          usec * 1e-6), "proc_prt_usec"
    if mode == "fixed":
        value = float(np.median(prt[known]))
        return PrtPattern("fixed", np.full(prt.size, value), value, value), origin
    # Each pulse's interval is exactly the short or the long PRT from here on, to the
    # nanosecond: the float32 values of the file are within a tenth of one.
    short, long = round(short, 9), round(long, 9)
    values = np.where(prt - short > (long - short) / 2.0, long, short)
    return PrtPattern(mode, values, short, long, ratio), origin


def _pulses(ds: xr.Dataset) -> int:
    return ds.sizes[ds["azimuth"].dims[0]] if "azimuth" in ds.variables else 0


def _spacing_pattern(spacing: np.ndarray):
    """`_classify` of the pulse spacing; None where it tells no pattern: too irregular, or two
    blocks only (a gap in the pulse times does that to a fixed PRT)."""
    try:
        found = _classify(spacing, _SPACING_TOLERANCE)
    except _Unhandled:
        return None
    if found[0] == "dual" and np.count_nonzero(np.diff(found[4])) < 2:
        return None
    return found


def _check_spacing(prt, spacing, found, source) -> None:
    """Refuse a recording whose pulse times follow another pattern than its ``prt``; times too
    irregular to tell one say nothing."""
    told = _spacing_pattern(spacing)
    if told is None:
        return
    mode, short, long, ratio, _ = told
    close = (abs(short - found[1]) <= _SPACING_TOLERANCE * found[1]
             and abs(long - found[2]) <= _SPACING_TOLERANCE * found[2])
    if (mode, ratio) != (found[0], found[3]) or not close:
        said = PrtPattern(found[0], prt, found[1], found[2], found[3]).describe()
        shown = PrtPattern(mode, spacing, short, long, ratio).describe()
        raise InputError(source, f"prt is {said} but the time_offset spacing of the pulses is "
                         f"{shown}")


@dataclass(frozen=True)
class RadialPrt:
    """The PRT of each radial of a processed sweep, for the products.

    Attributes
    ----------
    mode : {"staggered", "dual"}
    prt_s : ndarray (radials,)
        The radial's PRT (seconds): the short one of a stagger, the radial's own in dual PRF.
    nyquist_velocity : ndarray (radials,)
        The Nyquist velocity of the radial (m/s): the extended one of a stagger, the radial's
        own PRT's in dual PRF.
    extended_nyquist : float
        λ / (4 (T2 − T1)) (m/s): the interval the velocities are unfolded to.
    prt_ratio : float
        T1 / T2, the short over the long PRT.
    """

    mode: str
    prt_s: np.ndarray
    nyquist_velocity: np.ndarray
    extended_nyquist: float
    prt_ratio: float


def instrument_variables(ray_dim: str, radial: RadialPrt) -> dict:
    """The per-ray PRT variables of the products of a staggered or dual-PRF sweep.

    They replace the fixed-PRT ones: ``prt``, ``nyquist_velocity`` and
    ``unambiguous_range`` per ray, ``prt_mode``; and add ``prt_ratio`` (CfRadial: prt / prt2,
    the short over the long PRT) and, for dual PRF, ``nyquist_velocity_extended``.

    Parameters
    ----------
    ray_dim : str
        The products' dimension of radials.
    radial : RadialPrt

    Returns
    -------
    dict
        Variables for `xarray.Dataset.assign`.
    """
    rays = (ray_dim,)

    def per_ray(name, values):
        values = np.broadcast_to(np.asarray(values, np.float32), radial.prt_s.shape).copy()
        return rays, values, dict(INSTRUMENT_PARAMETERS[name])

    out = {
        "prt_mode": ((), radial.mode),
        "prt": per_ray("prt", radial.prt_s),
        "prt_ratio": per_ray("prt_ratio", radial.prt_ratio),
        "nyquist_velocity": per_ray("nyquist_velocity", radial.nyquist_velocity),
        "unambiguous_range": per_ray("unambiguous_range", SPEED_OF_LIGHT * radial.prt_s / 2.0),
    }
    if radial.mode == "dual":
        out["nyquist_velocity_extended"] = per_ray("nyquist_velocity_extended",
                                                   radial.extended_nyquist)
    return out
