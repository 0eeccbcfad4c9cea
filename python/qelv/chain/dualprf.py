"""Dual PRF: radials at two PRTs, T1 < T2, unfolded together to λ / (4 (T2 − T1)).

1. Radials (`dual_prf_radials`): each block of pulses at one PRT within the first revolution
   is a radial (a block spanning several radial widths is cut into equal radials), so that
   no radial mixes the two PRTs; blocks cut short by the ends of the sweep are dropped.
2. Every radial is processed at its own PRT by the fixed-PRT chain (`qelv.chain`): its own
   Nyquist velocity, spectral window (as many pulses as the shortest radial of its PRT),
   taper and spectra. A block of the chain holds radials of both PRTs; it reads its pulses
   once and runs `qelv.chain.block.process_block` on the radials of each PRT with that PRT's
   settings (`process_block`).
3. Velocity (`unfold_dual_prf`): the lag-1 autocorrelation of a radial and that of its
   neighbours of the other PRT differ in phase by 4 π v (T2 − T1) / λ, which gives a velocity
   within the extended interval ±λ / (4 (T2 − T1)); each radial's own velocity is unfolded
   by the multiple of twice its Nyquist velocity that brings it nearest to that one. Then
   the usual dual-PRF error correction: a gate whose unfolded velocity is not the nearest,
   among its own folds, to the median of its neighbours (3 radials by 5 gates, the gates
   with signal) is moved to that fold. The spectral velocities take the folds that bring
   them nearest to the corrected velocity.
4. Width (`width`): the fixed-PRT estimator of each radial with its own Nyquist velocity,
   from the noise the products use (calibrated or measured after the chain).
"""

from __future__ import annotations

import functools
from dataclasses import replace

import numpy as np

from qelv import _zentor
from qelv.chain.block import process_block as fixed_block
from qelv.chain.pulses import PulseSource
from qelv.chain.radials import fill_angle_gaps, spectral_windows
from qelv.chain.run import SweepResult, process_pulses
from qelv.chain.settings import ChainSettings, taper
from qelv.chain.timer import StageTimer
from qelv.errors import InputError
from qelv.model import CENSOR_SNR_DB, CENSOR_SQI
from qelv.prt import PrtPattern, RadialPrt, fold

# The velocity estimates unfolded with the pulse-pair velocity.
_SPECTRAL_VELOCITIES = ("velocity_reference", "velocity_before", "corrected_velocity")
# Neighbourhood of the error correction: radials either side, gates either side.
_RADIALS_AROUND, _GATES_AROUND = 1, 2
# Fewest neighbours with signal for a reference velocity.
_FEWEST_NEIGHBOURS = 3


def dual_prf_radials(angle: np.ndarray, pattern: PrtPattern, radial_width_deg: float):
    """The radials of a dual-PRF sweep: its blocks of pulses at one PRT.

    Parameters
    ----------
    angle : ndarray (pulses,), float32
        Antenna angle of every pulse along the scan (degrees); NaN where unknown.
    pattern : PrtPattern
        The dual-PRF pattern of the same pulses.
    radial_width_deg : float
        A block spanning more than 1.5 radial widths is cut into equal radials of about
        this width.

    Returns
    -------
    turn : int
        Pulses of the first revolution.
    boundaries : ndarray (radials, 2), int64
        First and last (inclusive) pulse of each radial, in the order of `centers`.
    centers : ndarray (radials,), float32
        Circular mean angle of each radial's pulses (degrees, in [0, 360)), ascending.

    Raises
    ------
    InputError
        No pulse has a finite angle.
    """
    angle = fill_angle_gaps(angle)
    turn = int(_zentor.trimSurveillance(angle))
    is_long = pattern.is_long[:turn]
    change = np.flatnonzero(np.diff(is_long)) + 1
    starts = np.concatenate([[0], change])
    stops = np.concatenate([change, [turn]])
    step = np.abs(fold(np.diff(angle[:turn].astype(np.float64)), 180.0))
    spans = np.add.reduceat(np.append(step, 0.0), starts) if turn > 1 else np.zeros(1)
    firsts, lasts = [], []
    for a, b, span in zip(starts, stops, spans, strict=True):
        pieces = max(1, int(np.rint(span / radial_width_deg))) if span > 1.5 * radial_width_deg \
            else 1
        edges = a + (np.arange(pieces + 1) * (b - a)) // pieces
        firsts.extend(edges[:-1])
        lasts.extend(edges[1:] - 1)
    first, last = np.array(firsts, np.int64), np.array(lasts, np.int64)
    count = last - first + 1
    long_radial = is_long[first]
    keep = np.zeros(first.size, bool)
    for kind in (False, True):
        mine = long_radial == kind
        if mine.any():
            keep |= mine & (count >= 0.75 * np.median(count[mine]))
    first, last = first[keep], last[keep]
    turned = np.exp(1j * np.deg2rad(angle[:turn].astype(np.float64)))
    ends = np.concatenate([np.cumsum(turned), [0]])
    sums = ends[last] - np.where(first > 0, ends[first - 1], 0.0)
    centers = np.mod(np.rad2deg(np.angle(sums)), 360.0).astype(np.float32)
    order = np.argsort(centers, kind="stable")
    return turn, np.ascontiguousarray(np.stack([first, last], axis=1)[order]), centers[order]


class _HeldPulses:
    """The pulses one block has read, served to the runs of both PRTs."""

    def __init__(self, h, v, first, pulses, gates):
        self._arrays = (h, v, first)
        self.pulses, self.gates = pulses, gates

    def read(self, start, stop):
        return self._arrays


def width(estimates: dict, prt_s: np.ndarray, wavelength_m: float, noise) -> np.ndarray:
    """The fixed-PRT spectrum width of `qelv.chain.fields`, each radial at its own Nyquist velocity.

    Parameters
    ----------
    estimates : dict of str to ndarray (radials, gates)
        "power_h", "lag1" and "lag2" of each radial at its own PRT.
    prt_s : ndarray (radials,)
        The PRT of each radial (seconds).
    wavelength_m : float
    noise : float or ndarray broadcast to (radials, gates)
        The H noise power the products use (sample units).

    Returns
    -------
    ndarray (radials, gates), float64
        The width (m/s); NaN where the noise-corrected power or a lag is not positive.
    """
    va = (wavelength_m / (4.0 * prt_s))[:, None]
    with np.errstate(divide="ignore", invalid="ignore"):
        signal = estimates["power_h"] - noise
        signal = np.where(signal > 0, signal, np.nan)
        r1, r2 = np.abs(estimates["lag1"]), np.abs(estimates["lag2"])
        q = np.log(signal / r1) + np.log(r1 / r2) / 3.0
        return va / np.pi * np.sqrt(np.maximum(q, 0.0))


def process_block(
    source: PulseSource,
    boundaries: np.ndarray,
    starts: np.ndarray,
    chain: ChainSettings,
    window: np.ndarray,
    timer: StageTimer,
    keep=None,
    *,
    pattern: PrtPattern,
    pulses_per_radial: dict[bool, int],
):
    """Estimates of one block of dual-PRF radials, each at its own PRT (the form of
    `qelv.chain.block.process_block`).

    Parameters
    ----------
    source : PulseSource
        The pulses of the recording.
    boundaries : ndarray (n, 2), int64
        First and last (inclusive) pulse of each radial of the block.
    starts : ndarray (n,)
        Unused: each PRT has spectral windows of its own length.
    chain : ChainSettings
        The settings of the chain, but the PRF and the spectral window's length.
    window : ndarray
        Unused: each PRT has a taper of its own length.
    timer : StageTimer
        Receives the time of each stage.
    keep : dict of int to list of int, optional
        Gates whose spectra to keep, by radial index within the block.
    pattern : PrtPattern
        The dual-PRF pattern of the recording.
    pulses_per_radial : dict of bool to int
        Pulses of the spectral window of the short (False) and the long (True) PRT.

    Returns
    -------
    estimates : dict of str to ndarray (n, gates)
        Those of `qelv.chain.block.process_block`, each radial's at its own PRT.
    spectra : list of GateSpectrum
        The spectra of the gates of `keep`, with `radial` relative to the block.
    """
    long = pattern.is_long[boundaries[:, 0]]
    groups = []
    start, stop = int(boundaries[:, 0].min()), int(boundaries[:, 1].max()) + 1
    for kind in (False, True):
        mine = np.flatnonzero(long == kind)
        if mine.size:
            M = pulses_per_radial[kind]
            windows = spectral_windows(boundaries[mine], M, source.pulses)
            start, stop = min(start, int(windows.min())), max(stop, int(windows.max()) + M)
            groups.append((kind, mine, windows, M))
    with timer("read"):
        h, v, first = source.read(start, stop)
    held = _HeldPulses(h, v, first, source.pulses, source.gates)
    n, out, kept = boundaries.shape[0], {}, []
    for kind, mine, windows, M in groups:
        prt = pattern.long_s if kind else pattern.short_s
        own = replace(chain, prf_hz=1.0 / prt, pulses_per_radial=M)
        members = set(mine.tolist())
        local = {int(np.searchsorted(mine, j)): gates for j, gates in (keep or {}).items()
                 if j in members}
        part, spectra = fixed_block(held, boundaries[mine], windows, own, taper(chain.window, M),
                                    timer, local)
        for name, values in part.items():
            out.setdefault(name, np.empty((n,) + values.shape[1:], values.dtype))[mine] = values
        for s in spectra:
            s.radial = int(mine[s.radial])
            kept.append(s)
    return out, kept


def _neighbourhood(values: np.ndarray, circle: bool) -> np.ndarray:
    """The values of each gate's neighbours (radials either side, gates either side, the gate
    itself left out), stacked on a first axis; NaN beyond the sweep's edges."""
    R, G = values.shape
    a, b = _RADIALS_AROUND, _GATES_AROUND
    padded = np.full((R + 2 * a, G + 2 * b), np.nan)
    padded[a:a + R, b:b + G] = values
    if circle and R > 2 * a:
        padded[:a, b:b + G] = values[R - a:]
        padded[a + R:, b:b + G] = values[:a]
    return np.stack([padded[a + i:a + i + R, b + j:b + j + G]
                     for i in range(-a, a + 1) for j in range(-b, b + 1) if (i, j) != (0, 0)])


def _median(stack: np.ndarray, fewest: int) -> np.ndarray:
    """Median over the first axis of the finite values; NaN with fewer than `fewest`."""
    ordered = np.sort(stack, axis=0)  # NaN last
    count = np.sum(np.isfinite(ordered), axis=0)
    low = np.take_along_axis(ordered, np.maximum(count - 1, 0)[None] // 2, axis=0)[0]
    high = np.take_along_axis(ordered, (count // 2)[None], axis=0)[0]
    return np.where(count >= fewest, 0.5 * (low + high), np.nan)


def _nearest_fold(velocity, target, va, va_ext):
    """`velocity` moved by the multiple of 2 `va` that brings it nearest `target`, within
    [-va_ext, va_ext); `velocity` itself where `target` is NaN."""
    with np.errstate(invalid="ignore"):
        turns = np.rint((target - velocity) / (2.0 * va))
    moved = fold(velocity + 2.0 * va * np.nan_to_num(turns), va_ext)
    return np.where(np.isfinite(target), moved, velocity)


def unfold_dual_prf(estimates: dict, prt_s: np.ndarray, pattern: PrtPattern,
                    chain: ChainSettings, circle: bool) -> None:
    """Unfold the velocities of a dual-PRF sweep in place (see the module docstring).

    Parameters
    ----------
    estimates : dict of str to ndarray (radials, gates)
        The chain's estimates, radials in angle order; "velocity_pulse_pair" and the
        spectral velocities are replaced.
    prt_s : ndarray (radials,)
        The PRT of each radial (seconds).
    pattern : PrtPattern
        The dual-PRF pattern.
    chain : ChainSettings
        Gives the wavelength and the noise power (NaN: the gates with signal are told by
        their lag-1 coherence alone).
    circle : bool
        Whether the radials close a circle (the first one is the last one's neighbour).
    """
    lam = chain.wavelength_m
    va = (lam / (4.0 * prt_s))[:, None]
    va_ext = pattern.extended_nyquist(lam)
    long = prt_s == pattern.long_s
    r1 = np.nan_to_num(estimates["lag1"])
    velocity = estimates["velocity_pulse_pair"]
    R = long.size
    others = np.zeros(r1.shape, complex)
    for shift in (1, -1):
        neighbour = np.arange(R) - shift
        inside = (neighbour >= 0) & (neighbour < R)
        if circle:
            neighbour, inside = neighbour % R, np.ones(R, bool)
        use = inside & (long[neighbour % R] != long)
        others[use] += r1[neighbour[use] % R]
    # arg(R1 at T2 · conj(R1 at T1)) = -4 π v (T2 - T1) / λ.
    pair = np.where(long[:, None], r1 * np.conj(others), others * np.conj(r1))
    extended = -lam / (4.0 * np.pi * (pattern.long_s - pattern.short_s)) * np.angle(pair)
    extended = np.where(np.abs(others) > 0, extended, np.nan)
    unfolded = _nearest_fold(velocity, extended, va, va_ext)
    with np.errstate(divide="ignore", invalid="ignore"):
        power = estimates["power_h"]
        signal = np.abs(estimates["lag1"]) / power >= CENSOR_SQI
        if np.isfinite(chain.noise_power):  # else measured from the data after the chain
            snr = (power - chain.noise_power) / chain.noise_power
            signal &= snr >= 10.0 ** (CENSOR_SNR_DB / 10)
    around = _neighbourhood(np.where(signal, unfolded, np.nan), circle)
    reference = unfolded + _median(fold(around - unfolded, va_ext), _FEWEST_NEIGHBOURS)
    corrected = _nearest_fold(velocity, reference, va, va_ext)
    estimates["velocity_pulse_pair"] = corrected
    for name in _SPECTRAL_VELOCITIES:
        if name in estimates:
            estimates[name] = _nearest_fold(estimates[name], corrected, va, va_ext)


def process_dual_prf(
    angle: np.ndarray,
    source: PulseSource,
    chain: ChainSettings,
    pattern: PrtPattern,
    progress=None,
    spectra_of=(),
) -> SweepResult:
    """Run the dual-PRF chain on one sweep (see the module docstring).

    Parameters
    ----------
    angle : ndarray (pulses,), float32
        Antenna angle of every pulse along the scan (degrees); NaN where unknown.
    source : PulseSource
        The I/Q of the same pulses.
    chain : ChainSettings
        The settings of the chain; its `prf_hz` is the mean PRF of the pulses, and each
        radial gets its own PRF and spectral window.
    pattern : PrtPattern
        The dual-PRF pattern of the same pulses.
    progress : callable(int) or None
        Called with the number of radials of each block done.
    spectra_of : collection of (radial, gate)
        Gates whose spectra are kept.

    Returns
    -------
    SweepResult
        With `radial_prt`: each radial's PRT and Nyquist velocity, and the extended one.

    Raises
    ------
    InputError
        No complete radial, or as `qelv.chain.run.process_pulses` raises.
    """
    radials = dual_prf_radials(angle, pattern, chain.radial_width_deg)
    turn, boundaries, centers = radials
    if boundaries.shape[0] == 0:
        raise InputError(None, "no complete radial of either PRT in the first revolution")
    long = pattern.is_long[boundaries[:, 0]]
    count = boundaries[:, 1] - boundaries[:, 0] + 1
    lengths = {kind: int(count[long == kind].min()) for kind in (False, True)
               if np.any(long == kind)}
    block = functools.partial(process_block, pattern=pattern, pulses_per_radial=lengths)
    result = process_pulses(angle, source, chain, progress, spectra_of, block=block,
                            radials=lambda *_: radials)
    prt_s = np.where(long, pattern.long_s, pattern.short_s)
    step = np.median(np.diff(centers)) if centers.size > 1 else 360.0
    circle = centers.size > 2 and (centers[0] + 360.0 - centers[-1]) <= 1.5 * step
    with np.errstate(invalid="ignore"):
        unfold_dual_prf(result.estimates, prt_s, pattern, chain, bool(circle))
    # Where no clutter was decided the corrected velocity is the uncorrected one, to the bit.
    e = result.estimates
    e["corrected_velocity"] = np.where(e["clutter"] > 0, e["corrected_velocity"],
                                       e["velocity_pulse_pair"])
    velocity = result.estimates["velocity_pulse_pair"].copy()
    velocity[result.maps["moment_power_db"] < chain.detection_snr_db] = np.nan
    result.maps["velocity_pulse_pair"] = velocity
    result.maps["velocity_before"] = result.estimates["velocity_before"]
    after = result.estimates["corrected_velocity"].copy()
    after[result.maps["power_after_db"] < chain.detection_snr_db] = np.nan
    result.maps["velocity_after"] = after
    lam = chain.wavelength_m
    result.radial_prt = RadialPrt("dual", prt_s, lam / (4.0 * prt_s),
                                  pattern.extended_nyquist(lam), pattern.prt_ratio)
    return result
