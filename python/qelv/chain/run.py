"""The run of the chain over one sweep: its blocks on the chain's threads, the detection
maps, and the result."""

from __future__ import annotations

import time
from collections import defaultdict
from collections.abc import Callable, Collection
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field, replace

import numpy as np

from qelv import _pavrend
from qelv.chain.block import blocks, process_block
from qelv.chain.estimates import CORRECTED, standard_moments, with_corrected
from qelv.chain.pulses import ArrayPulses, PulseSource
from qelv.chain.radials import spectral_windows, split_radials
from qelv.chain.settings import ChainSettings, taper
from qelv.chain.spectra import GateSpectrum
from qelv.chain.timer import StageTimer
from qelv.errors import InputError
from qelv.threads import plan_threads


def run_chain(
    boundaries: np.ndarray,
    source: PulseSource,
    chain: ChainSettings,
    timer: StageTimer,
    progress: Callable[[int], None] | None = None,
    spectra_of: Collection[tuple[int, int]] = (),
    block: Callable | None = None,
) -> tuple[dict[str, np.ndarray], dict[tuple[int, int], GateSpectrum]]:
    """Estimates of every radial, block by block on `chain.block_threads` threads.

    The number of threads is `qelv.threads.plan_threads`'s when `chain.block_threads` is None;
    with one thread or one block, the blocks run on the calling thread. Results do not depend
    on the block size or the thread count.

    Parameters
    ----------
    boundaries : ndarray (radials, 2), int64
        First and last (inclusive) pulse of each radial (see `split_radials`).
    source : PulseSource
        The pulses of the recording.
    chain : ChainSettings
        The settings of the chain.
    timer : StageTimer
        Receives the time of each stage, summed over the threads.
    progress : callable(int) or None
        Called on the calling thread with the number of radials of each block done, in block
        order.
    spectra_of : collection of (radial, gate)
        Gates whose spectra to keep.
    block : callable or None
        What processes one block, called as `process_block` is (the default); a PRT mode
        of its own gives its own (see `qelv.chain.staggered`).

    Returns
    -------
    estimates : dict of str to ndarray (radials, gates)
        The estimates named in `REAL_ESTIMATES` (float64) and `COMPLEX_ESTIMATES`
        (complex128), see `process_block`.
    spectra : dict of (radial, gate) to GateSpectrum
        The spectra of the gates of `spectra_of`.

    Raises
    ------
    InputError
        The recording has fewer pulses than one spectral window. An error in a block is
        raised here too, and the blocks not yet started are cancelled.
    """
    R, G = boundaries.shape[0], source.gates
    starts = spectral_windows(boundaries, chain.pulses_per_radial, source.pulses)
    window = taper(chain.window, chain.pulses_per_radial)
    estimates: dict[str, np.ndarray] = {}
    spectra: dict[tuple[int, int], GateSpectrum] = {}

    def run(part: slice) -> int:
        """Process one block, store its estimates and spectra in the sweep's, and give the
        number of its radials."""
        out, kept = (block or process_block)(
            source, boundaries[part], starts[part], chain, window, timer,
            _gates_of(spectra_of, part),
        )
        for name, values in out.items():
            # Blocks differ only in their radials, so the first one to finish allocates.
            estimates.setdefault(name, np.empty((R, G), values.dtype))[part] = values
        for s in kept:
            s.radial += part.start
            spectra[(s.radial, s.gate)] = s
        return part.stop - part.start

    # One plan for the whole sweep: every block and every native call follows it (`run`
    # reads this `chain`).
    plan = plan_threads(block_threads=chain.block_threads, native_threads=chain.native_threads)
    chain = replace(chain, block_threads=plan.block_threads, native_threads=plan.native_threads)
    parts = list(blocks(R, max(1, chain.block_radials), plan.block_threads))
    _run_blocks(run, parts, plan.block_threads, progress)
    return estimates, spectra


def _gates_of(spectra_of: Collection[tuple[int, int]], part: slice) -> dict[int, list[int]]:
    """The gates of `spectra_of` in the radials of `part`, by radial index within it."""
    keep: dict[int, list[int]] = defaultdict(list)
    for r, g in spectra_of:
        if part.start <= r < part.stop:
            keep[r - part.start].append(g)
    return keep


def _run_blocks(run: Callable[[slice], int], parts: list[slice], workers: int,
                progress: Callable[[int], None] | None) -> None:
    """`run` on every part, on `workers` threads (on the calling thread with one thread or one
    part), telling `progress` of each as it is done, in order; an error cancels the parts
    not yet started."""
    if workers == 1 or len(parts) == 1:
        pool = None
        done = map(run, parts)
    else:
        pool = ThreadPoolExecutor(workers, thread_name_prefix="qelv-block")
        done = pool.map(run, parts)
    try:
        for count in done:
            if progress is not None:
                progress(count)
    finally:
        if pool is not None:
            pool.shutdown(cancel_futures=True)


@dataclass
class SweepResult:
    """What the chain gives for one sweep: per-gate estimates, detection maps, the spectra
    asked for, and where the time went.

    Attributes
    ----------
    chain : ChainSettings
        The settings the sweep was processed with.
    pulses : int
        Pulses of the processed revolution.
    boundaries : ndarray (radials, 2)
        First and last (inclusive) pulse of each radial.
    centers : ndarray (radials,)
        Azimuth of each radial's centre (degrees).
    estimates : dict of str to ndarray (radials, gates)
        The chain's estimates, named in `REAL_ESTIMATES` and `COMPLEX_ESTIMATES`.
    maps : dict of str to ndarray (radials, gates)
        The detection maps that are scored: NaN below ``chain.detection_snr_db``.
    spectra : dict of (radial, gate) to GateSpectrum
        The spectra of the gates asked for.
    timings : dict of str to float
        Seconds per stage, summed over the threads that ran blocks.
    processing_s : float
        Wall-clock seconds of the whole chain.
    non_finite_samples : int
        I/Q samples that were NaN or infinite where they were read (they are NaN, and so
        are the gates of the radials that hold them).
    radial_prt : qelv.prt.RadialPrt or None
        The PRT and Nyquist velocity of each radial of a staggered or dual-PRF sweep; None
        for a fixed PRT (the chain's).
    noise_note : str or None
        Where the noise measured from the data disagrees with the calibration's, one line
        saying so (`qelv.chain.noise`).
    """

    chain: ChainSettings
    pulses: int  # of the processed revolution
    boundaries: np.ndarray  # (radials, 2), last pulse inclusive
    centers: np.ndarray  # (radials,) degrees
    estimates: dict[str, np.ndarray]  # each (radials, gates), see REAL/COMPLEX_ESTIMATES
    maps: dict[str, np.ndarray]  # each (radials, gates): the detection maps that are scored
    spectra: dict[tuple[int, int], GateSpectrum]  # of the gates asked for
    # Seconds per stage, summed over the threads that ran blocks.
    timings: dict[str, float] = field(default_factory=dict)
    processing_s: float = 0.0  # wall clock
    non_finite_samples: int = 0
    # The PRT of each radial of a staggered or dual-PRF sweep (`qelv.prt.RadialPrt`); None
    # for a fixed PRT, the chain's.
    radial_prt: object | None = None
    noise_note: str | None = None

    @property
    def duration_s(self) -> float:
        """Radar time of the processed pulses (seconds)."""
        return self.pulses / self.chain.prf_hz

    @property
    def real_time_factor(self) -> float:
        """Radar time over processing time."""
        return self.duration_s / self.processing_s


def process_pulses(
    azimuth: np.ndarray,
    source: PulseSource,
    chain: ChainSettings = ChainSettings(),
    progress: Callable[[int], None] | None = None,
    spectra_of: Collection[tuple[int, int]] = (),
    block: Callable | None = None,
    radials: Callable | None = None,
) -> SweepResult:
    """Run the whole chain on one sweep, reading the pulses block by block from `source`.

    The blocks and native calls run on the threads that `qelv.threads.plan_threads` gives
    for `chain.block_threads` and `chain.native_threads`, once for the sweep. The detection maps
    "velocity_pulse_pair", "zdr_db" and "rhohv" are NaN where "moment_power_db" is below
    `chain.detection_snr_db`.

    Parameters
    ----------
    azimuth : ndarray (pulses,), float32
        Antenna azimuth of every pulse of the recording (degrees); NaN where unknown.
    source : PulseSource
        The I/Q of the same pulses.
    chain : ChainSettings, optional
        The settings of the chain.
    progress : callable(int) or None
        Called with the number of radials of each block done.
    spectra_of : collection of (radial, gate)
        Gates whose spectra are kept, radials indexed as in the result's `boundaries`.
    block : callable or None
        What processes one block of radials (see `run_chain`); None: `process_block`.
    radials : callable or None
        What splits the pulses into radials, called as `split_radials` is (the default).

    Returns
    -------
    SweepResult
        Its maps are those of `standard_moments`; "power_before_db" and "power_after_db",
        its "moment_power_db" before and after the clutter removal; "velocity_before", the
        spectral velocity (m/s); "velocity_after", the clutter-corrected velocity (the
        pulse-pair velocity where no clutter is decided), NaN where the corrected power is
        below `chain.detection_snr_db`; and "clutter", the clutter decision (bool).

    Raises
    ------
    InputError
        No pulse has a finite azimuth, the first revolution has no complete radial, or the
        recording has fewer pulses than one spectral window.
    TypeError
        `azimuth` is not float32.
    """
    timer = StageTimer()
    start = time.perf_counter()
    with timer("radials (_zentor)"):
        turn, boundaries, centers = (radials or split_radials)(np.asarray(azimuth), chain)
    if boundaries.shape[0] == 0:
        raise InputError(None, "no complete radial in the first revolution of the antenna")
    estimates, spectra = run_chain(boundaries, source, chain, timer, progress, spectra_of,
                                   block)
    with_corrected(estimates)
    maps = standard_moments(estimates, chain)
    corrected = standard_moments({k: estimates[v] for k, v in CORRECTED.items()
                                  if v in estimates}, chain)
    maps["power_before_db"] = maps["moment_power_db"]
    maps["power_after_db"] = corrected["moment_power_db"]
    maps["velocity_before"] = estimates["velocity_before"]
    maps["velocity_after"] = corrected["velocity_pulse_pair"]
    maps["clutter"] = estimates["clutter"] > 0
    with timer("masks (_pavrend)"):
        undetected = maps["moment_power_db"] < chain.detection_snr_db
        for name in ("velocity_pulse_pair", "zdr_db", "rhohv"):
            if name in maps:
                _pavrend.set_masked_float2d_scalar(maps[name], undetected, np.nan)
        removed = corrected["moment_power_db"] < chain.detection_snr_db
        _pavrend.set_masked_float2d_scalar(maps["velocity_after"], removed, np.nan)
    elapsed = time.perf_counter() - start
    return SweepResult(
        chain, turn, boundaries, centers, estimates, maps, spectra, dict(timer.seconds), elapsed
    )


def process_arrays(
    azimuth, iqh, iqv=None, chain: ChainSettings = ChainSettings(), progress=None, spectra_of=()
) -> SweepResult:
    """Run the whole chain on one sweep held in memory.

    Parameters
    ----------
    azimuth : ndarray (pulses,), float32
        Antenna azimuth of every pulse (degrees); NaN where unknown.
    iqh : ndarray (gates, pulses), complex64
        H I/Q samples (sample units).
    iqv : ndarray (gates, pulses), complex64, or None
        V I/Q samples; None for single-polarization data.
    chain : ChainSettings, optional
        The settings of the chain.
    progress : callable(int) or None
        Called with the number of radials of each block done.
    spectra_of : collection of (radial, gate)
        Gates whose spectra are kept.

    Returns
    -------
    SweepResult

    Raises
    ------
    InputError, TypeError
        As `process_pulses` raises them.
    """
    return process_pulses(azimuth, ArrayPulses(iqh, iqv), chain, progress, spectra_of)
