"""The processing chain of one sweep, through the seven native modules.

1. Radials (`_zentor`): the first full revolution of the pulse stream (`trimSurveillance`)
   is split into radials from the antenna angles (`findPulseBoundaries`). With a pixel
   width of one radial step and no beam overlap, the returned sectors sit on a grid of
   half a step, each one step wide; every other one is kept so that the radials tile the
   circle without sharing pulses; a centre repeated by azimuth jitter is kept once, and a
   radial cut short by the seam of the sweep is dropped.
2. The radials are processed in blocks of `block_radials`. A block reads only the pulses
   its radials and their spectral windows span, so memory is bounded by the block size
   whatever the length of the recording. Within a block each module is called once, on
   the block's radials stacked along the gate axis: the modules treat gates independently,
   so a stacked call gives what one call per radial would, and the per-call costs are paid
   once per block instead of once per radial. Blocks run concurrently on `block_threads`
   Python threads (every native call releases the interpreter lock, and so do NumPy's
   loops); `qelv.threads` decides how many by default. The last blocks are half as large, so
   that the threads finish together. Results do not depend on the block size or the thread
   counts.
   - Standard moments (`_standard`): per radial, over its own pulses, the H
     autocorrelation at lags 0, 1 and 2, the V power and the H-V cross-correlation.
   - Spectral window (`_sollik._azSubsetIQ`): exactly `pulses_per_radial` pulses centred
     on each radial (the later middle pulse of an even count; an even window has its
     extra pulse before the centre), moved inside the recording at its ends.
   - Lag-1 velocity of the window (`_kimbrel.computeRay_M`): the reference velocity
     `vACF` of the spectral moments.
   - Spectra, spectral ZDR and spectral rhoHV (`_quorvel.processRay_S`, exhaustive
     estimator by default, so results are deterministic).
   - Fuzzy-logic clutter filter (`_dremant.processRay_S`): attenuates the H spectrum where
     the spectral polarimetric fields and their textures do not look like weather.
   - Spectral mean velocity of the filtered and of the unfiltered spectrum
     (`_dremant.processRay_M`), and the power of both spectra.
3. Masks (`_pavrend`): the detection maps used for scoring are NaN below the detection
   threshold.

Doppler sign: a target moving away shifts the phase by -pi*v/va per pulse (see
`qelv.synthetic`), so v = -va/pi * arg(R1): positive away from the radar. The centred
spectrum (zero Doppler at bin NFT // 2) runs from +va down to -va, the direction of the
velocity axis of `processRay_M` with `flipVel` false. That axis has both ends included;
the FFT bins cover [-va, va) with spacing 2*va/NFT, so one missing (NaN) column is
appended to each spectrum before the call, which puts every bin at its exact velocity.

Powers are in sample units. The power of a spectrum is the mean of its linear bins,
10 ** (dB / 10); a bin that the filter leaves without a value (NaN) carries no power.
"""

from __future__ import annotations

import threading
import time
from collections import defaultdict
from collections.abc import Callable, Collection, Iterator
from concurrent.futures import ThreadPoolExecutor
from contextlib import contextmanager
from dataclasses import dataclass, field
from typing import Protocol

import numpy as np

from qelv import _dremant, _kimbrel, _pavrend, _quorvel, _sollik, _standard, _zentor
from qelv.model import DETECTION_SNR_DB
from qelv.threads import native_threads, plan_threads

WINDOWS = ("hann", "blackman", "rectangular")
LAGS = np.array([0, 1, 2], np.int32)


def nyquist_velocity(wavelength_m: float, prf_hz: float) -> float:
    """Largest unambiguous radial velocity (m/s): a quarter wavelength per pulse period."""
    return wavelength_m * prf_hz / 4.0


@dataclass(frozen=True)
class ChainSettings:
    """What the chain needs to process one sweep, and how to run it.

    Attributes
    ----------
    prf_hz : float
        Pulse repetition frequency (Hz).
    wavelength_m : float
        Radar wavelength (m).
    radial_width_deg : float
        Azimuth width of a radial (degrees).
    pulses_per_radial : int
        Pulses of the spectral window of a radial (the FFT length).
    window : {"hann", "blackman", "rectangular"}
        Taper of the spectra.
    bootstraps : float
        0: the deterministic exhaustive spectral estimator; N >= 1: N random bootstrap
        replicas.
    texture_pts : int
        Texture window of the clutter filter, in Doppler bins.
    filter_strength : float
        Strength of the clutter filter (> 0).
    noise_power : float
        Receiver noise power of the H channel, in sample units.
    noise_power_v : float or None
        The same of the V channel; None: H's.
    detection_snr_db : float
        SNR (dB) below which the scored detection maps are NaN.
    block_radials : int
        Radials processed together; bounds the memory in use.
    block_threads, native_threads : int or None
        Python threads running blocks, and threads of each native call; None: as
        `qelv.threads.plan_threads` decides (the native count then comes from
        ``QELV_NUM_THREADS`` when set). Results do not depend on either.
    """

    prf_hz: float = 1000.0
    wavelength_m: float = 0.1
    radial_width_deg: float = 1.0
    pulses_per_radial: int = 64
    window: str = "hann"
    bootstraps: float = 0.0
    texture_pts: int = 9
    filter_strength: float = 8.0
    noise_power: float = 1.0
    noise_power_v: float | None = None
    detection_snr_db: float = DETECTION_SNR_DB
    block_radials: int = 24
    block_threads: int | None = None
    native_threads: int | None = None

    @property
    def nyquist_velocity(self) -> float:
        """Largest unambiguous radial velocity (m/s)."""
        return nyquist_velocity(self.wavelength_m, self.prf_hz)

    @property
    def noise_v(self) -> float:
        """Receiver noise power of the V channel (sample units)."""
        return self.noise_power if self.noise_power_v is None else self.noise_power_v


def taper(name: str, n: int) -> np.ndarray:
    """The `n` weights of the window `name` (see `WINDOWS`), without the zero ends."""
    if name == "hann":
        return np.hanning(n + 2)[1:-1]
    if name == "blackman":
        return np.blackman(n + 2)[1:-1]
    if name == "rectangular":
        return np.ones(n)
    raise ValueError(f"unknown window {name!r}; choose one of {', '.join(WINDOWS)}")


class StageTimer:
    """Seconds per named stage, summed over repeated entries and over threads."""

    def __init__(self):
        self.seconds: dict[str, float] = defaultdict(float)
        self._lock = threading.Lock()

    @contextmanager
    def __call__(self, stage: str):
        start = time.perf_counter()
        try:
            yield
        finally:
            elapsed = time.perf_counter() - start
            with self._lock:
                self.seconds[stage] += elapsed


class PulseSource(Protocol):
    """Pulses of a recording, read a run at a time."""

    pulses: int
    gates: int

    def read(self, start: int, stop: int) -> tuple[np.ndarray, np.ndarray | None, int]:
        """H and V I/Q (gates x pulses, complex64, C-contiguous; V None for
        single-polarization data) holding at least pulses start ... stop - 1, and the
        index of their first pulse."""


@dataclass
class ArrayPulses:
    """Pulses held in memory (gates x pulses).

    Attributes
    ----------
    iqh : ndarray (gates, pulses)
        H I/Q samples (complex, sample units), made C-contiguous (copied only when they are
        not).
    iqv : ndarray (gates, pulses) or None
        The same of the V channel; None for single-polarization data.
    """

    iqh: np.ndarray
    iqv: np.ndarray | None = None

    def __post_init__(self):
        # Blocks index into the whole arrays: no copies.
        self.iqh = np.ascontiguousarray(self.iqh)
        if self.iqv is not None:
            self.iqv = np.ascontiguousarray(self.iqv)

    @property
    def pulses(self) -> int:
        """Number of pulses of the recording."""
        return self.iqh.shape[1]

    @property
    def gates(self) -> int:
        """Number of range gates."""
        return self.iqh.shape[0]

    def read(self, start, stop):
        """The whole arrays, which hold every run of pulses.

        Parameters
        ----------
        start, stop : int
            First pulse and one past the last pulse wanted; unused, as all the pulses are
            in memory.

        Returns
        -------
        iqh : ndarray (gates, pulses)
            H I/Q of all the pulses.
        iqv : ndarray (gates, pulses) or None
            V I/Q of all the pulses, or None.
        first : int
            Index of the first pulse of the arrays: always 0.
        """
        return self.iqh, self.iqv, 0


def fill_angle_gaps(azimuth: np.ndarray) -> np.ndarray:
    """Azimuth with NaN angles (antenna-data dropouts) interpolated along the unwrapped
    turn of the antenna: the pulses themselves are valid, only their angle is missing."""
    missing = ~np.isfinite(azimuth)
    if not missing.any():
        return azimuth
    known = np.flatnonzero(~missing)
    if known.size == 0:
        raise ValueError("no pulse has a finite azimuth")
    turned = np.unwrap(azimuth[known].astype(np.float64), period=360.0)
    filled = np.interp(np.arange(azimuth.size), known, turned)
    return np.mod(filled, 360.0).astype(azimuth.dtype)


def split_radials(azimuth: np.ndarray, chain: ChainSettings):
    """(pulses of the first revolution, boundaries (R, 2) with inclusive last pulses,
    centres (R,)) of the radials that tile the circle."""
    azimuth = fill_angle_gaps(azimuth)
    turn = _zentor.trimSurveillance(azimuth)
    boundaries, centers = _zentor.findPulseBoundaries(azimuth[:turn], chain.radial_width_deg, 0.0)
    # Jitter can bring the antenna back across a sector edge, which repeats a centre (with
    # the same boundaries): keep each centre once, in azimuth order.
    centers, first = np.unique(centers, return_index=True)
    boundaries = boundaries[first]
    # Sector centres lie on a half-step grid: keep the parity with more complete radials.
    step = chain.radial_width_deg / 2.0
    index = np.rint((centers - step / 2.0) / step).astype(np.int64)
    complete = boundaries[:, 1] - boundaries[:, 0] + 1 >= 0.75 * chain.pulses_per_radial
    parity = int(np.sum(complete & (index % 2 == 1)) > np.sum(complete & (index % 2 == 0)))
    keep = complete & (index % 2 == parity)
    return turn, np.ascontiguousarray(boundaries[keep]), centers[keep]


def spectral_windows(boundaries: np.ndarray, pulses_per_radial: int, pulses: int) -> np.ndarray:
    """First pulse of each radial's spectral window: `pulses_per_radial` pulses around the
    radial's centre pulse, moved inside pulses 0 ... pulses - 1 where it would cross an end."""
    M = pulses_per_radial
    if pulses < M:
        raise ValueError(f"{pulses} pulses are fewer than one radial ({M} pulses)")
    count = boundaries[:, 1] - boundaries[:, 0] + 1
    centre = boundaries[:, 0] + count // 2
    return np.clip(centre - M // 2, 0, pulses - M)


def with_nyquist_column(spectrum_db: np.ndarray) -> np.ndarray:
    """The spectra with one NaN column appended: the bin at -va that the FFT does not have,
    so that the both-ends-included velocity axis of `processRay_M` puts every bin at its
    exact velocity."""
    return np.concatenate([spectrum_db, np.full((spectrum_db.shape[0], 1), np.nan)], axis=1)


def power_row_sums(linear: np.ndarray) -> np.ndarray:
    """Sum of each row of linear powers (>= 0 or NaN) with NaN counted as zero, as NumPy's
    nansum gives it; `linear` is a scratch array the caller gives up. fmax(x, 0) turns only
    the NaN into +0, in one vector pass instead of a masked copy."""
    np.fmax(linear, 0.0, out=linear)
    return np.sum(linear, axis=1)


def linear_power(spectrum_db: np.ndarray) -> np.ndarray:
    """10 ** (dB / 10) of each bin, in double; a bin without a value (NaN) carries no power
    (+0), as -inf dB does. NumPy's power is within 0.7 ulp here, closer than glibc's exp10
    (up to 2 ulp), and twice as fast."""
    tenth = np.divide(spectrum_db, 10.0, dtype=np.float64)
    powered = tenth > -np.inf  # False for NaN and -inf
    with np.errstate(over="ignore"):  # beyond 3080 dB: +inf, as exp10 gives
        if powered.all():
            return np.power(10.0, tenth, out=tenth)
        # The vector power takes a slow path for NaN and infinite exponents, a third of the
        # bins of a filtered spectrum: those get 10 ** 0, then a factor of zero.
        np.power(10.0, np.where(powered, tenth, 0.0), out=tenth)
    return np.multiply(tenth, powered, out=tenth)


def spectrum_power(spectrum_db: np.ndarray) -> np.ndarray:
    """Mean linear power of each row; NaN bins carry none."""
    return power_row_sums(linear_power(spectrum_db)) / spectrum_db.shape[1]


def weighted_means(fields: list[np.ndarray], weights: np.ndarray) -> list[np.ndarray]:
    """Mean of each row of each field weighted by `weights` (>= 0, no NaN); a bin where
    any of the fields is NaN carries no weight in any of them (the filter's fields share
    their gaps). The fields and the weights are scratch arrays the caller gives up.

    Exactly the sums of the fields and weights with every missing bin set to zero, in
    fewer passes: with a zero weight a finite value adds a signed zero, which leaves
    every sum as it was, so only the values that are not finite need zeroing."""
    missing = np.isnan(fields[0])
    scratch = np.empty_like(missing)
    for values in fields[1:]:
        np.logical_or(missing, np.isnan(values, out=scratch), out=missing)
    if missing.any():
        if np.isfinite(weights).all():
            # Multiplying by 1 or 0 gives the weights or +0: no masked copy.
            np.multiply(weights, np.logical_not(missing, out=scratch), out=weights)
        else:
            np.copyto(weights, 0.0, where=missing)
        for values in fields:
            if not np.isfinite(values, out=scratch).all():
                np.putmask(values, missing, 0.0)
    total = np.sum(weights, axis=1)
    with np.errstate(invalid="ignore", divide="ignore"):
        return [np.einsum("ij,ij->i", values, weights) / total for values in fields]


@dataclass
class Spectra:
    """Spectra of a stack of gates (rows x NFT, dB) and their per-gate velocities."""

    before_db: np.ndarray
    after_db: np.ndarray
    zdr_db: np.ndarray
    rhohv: np.ndarray
    weather_score: np.ndarray
    velocity_before: np.ndarray
    velocity_after: np.ndarray
    velocity_reference: np.ndarray  # lag-1 velocity of the spectral window


def velocity_axis(nft: int, va: float) -> np.ndarray:
    """Velocity of each bin of a centred spectrum: +va down to -va + 2 va / nft."""
    return va - 2.0 * va * np.arange(nft) / nft


@dataclass
class GateSpectrum:
    """The H spectrum of one gate before and after the filter (dB, sample units per bin)
    and its spectral velocities."""

    radial: int
    gate: int
    velocity_axis: np.ndarray
    before_db: np.ndarray
    after_db: np.ndarray
    velocity_before: float
    velocity_after: float


def spectral_moments(h, v, chain: ChainSettings, window: np.ndarray, timer: StageTimer):
    """Spectra, clutter filter and spectral velocities of the windows `h`, `v` (rows x
    pulses_per_radial; `v` may be `h` for single-polarization data)."""
    va = chain.nyquist_velocity
    with timer("lag-1 velocity (_kimbrel)"):
        vacf = -va / np.pi * np.angle(_kimbrel.computeRay_M(h, h, 1))
    with timer("spectra (_quorvel)"):
        s_hh, _, s_zdr, s_rho = _quorvel.processRay_S(h, v, window, chain.bootstraps)
    with timer("clutter filter (_dremant)"):
        _, _, score, _, filtered = _dremant.processRay_S(
            s_hh, s_zdr, s_rho, chain.texture_pts, chain.filter_strength
        )
    with timer("spectral velocity (_dremant)"):
        # The velocity depends on the first spectrum only; the second decides the offset
        # from vACF, which is not used. One array passed twice is converted to linear once.
        unfiltered = with_nyquist_column(s_hh)
        filtered_col = with_nyquist_column(filtered)
        vel_after, _ = _dremant.processRay_M(filtered_col, filtered_col, vacf, va, False)
        vel_before, _ = _dremant.processRay_M(unfiltered, unfiltered, vacf, va, False)
    return Spectra(s_hh, filtered, s_zdr, s_rho, score, vel_before, vel_after, vacf)


# Per-gate estimates of the chain, each (radials, gates).
COMPLEX_ESTIMATES = ("lag1", "lag2", "cross")  # lag-1 and lag-2 H, H x conj(V)
REAL_ESTIMATES = (
    "power_h",  # lag-0 H power over the radial's pulses
    "power_v",
    "velocity_pulse_pair",  # from the lag-1 correlation over the radial's pulses
    "velocity_reference",  # lag-1 velocity of the spectral window
    "velocity_before",
    "velocity_after",
    "spectrum_power_before",  # mean linear bin of the H spectrum, before and after the filter
    "spectrum_power_after",
    "weather_score",  # spectrum-weighted mean of the filter's per-bin weather score
    "spectral_zdr_db",  # spectrum-weighted means of the per-bin values
    "spectral_rhohv",
)


def process_block(
    source: PulseSource,
    boundaries: np.ndarray,
    starts: np.ndarray,
    chain: ChainSettings,
    window: np.ndarray,
    timer: StageTimer,
    keep: dict[int, list[int]] | None = None,
) -> tuple[dict[str, np.ndarray], list[GateSpectrum]]:
    """Estimates of the radials `boundaries` (n, 2) whose spectral windows begin at
    `starts`, each (n, gates), and the spectra of the gates `keep[j]` of radial j."""
    M = chain.pulses_per_radial
    n = boundaries.shape[0]
    start = int(min(boundaries[0, 0], starts.min()))
    stop = int(max(boundaries[-1, 1] + 1, starts.max() + M))
    with timer("read"):
        h, v, first = source.read(start, stop)
    polar = v is not None
    v_or_h = v if polar else h
    G = h.shape[0]
    with timer("moments (_standard)"):
        own = np.ascontiguousarray(boundaries - first)
        own[:, 1] += 1
        RH, RV, RX = _standard._processRays(h, v_or_h, own, LAGS)
    with timer("gather (_sollik)"):
        fps = np.ascontiguousarray(starts - first, dtype=np.int64)
        lps = fps + (M - 1)
        # Rows are gate-major: row g * n + j holds gate g of radial j.
        hs = np.empty((G * n, M), h.dtype)
        _sollik._azSubsetIQ(h, hs, G, 0, fps, lps)
        if polar:
            vs = np.empty_like(hs)
            _sollik._azSubsetIQ(v, vs, G, 0, fps, lps)
        else:
            vs = hs
    spectra = spectral_moments(hs, vs, chain, window, timer)
    with timer("spectral powers and means"):
        linear = linear_power(spectra.before_db)
        out = {
            # A NaN bin then weighs nothing in the means below either.
            "spectrum_power_before": power_row_sums(linear) / M,
            "spectrum_power_after": spectrum_power(spectra.after_db),
        }
        if polar:
            (
                out["weather_score"],
                out["spectral_zdr_db"],
                out["spectral_rhohv"],
            ) = weighted_means([spectra.weather_score, spectra.zdr_db, spectra.rhohv], linear)
        else:
            (out["weather_score"],) = weighted_means([spectra.weather_score], linear)
    for name in ("velocity_reference", "velocity_before", "velocity_after"):
        out[name] = getattr(spectra, name)
    axis = velocity_axis(M, chain.nyquist_velocity)
    kept = [
        GateSpectrum(
            j,
            g,
            axis,
            spectra.before_db[g * n + j].copy(),
            spectra.after_db[g * n + j].copy(),
            float(spectra.velocity_before[g * n + j]),
            float(spectra.velocity_after[g * n + j]),
        )
        for j, gates in (keep or {}).items()
        for g in gates
    ]
    # Gate-major rows back to (radials, gates).
    out = {k: x.reshape(G, n).T for k, x in out.items()}
    # _processRays divides every lag by the radial's pulse count; a lag-k correlation is
    # the mean over its own N - k products.
    count = (own[:, 1] - own[:, 0])[:, None].astype(np.float64)
    with np.errstate(divide="ignore", invalid="ignore"):
        lag1 = np.where(count > 1, RH[1] * (count / (count - 1)), np.nan)
        lag2 = np.where(count > 2, RH[2] * (count / (count - 2)), np.nan)
    out.update(
        power_h=RH[0].real,
        lag1=lag1,
        lag2=lag2,
        velocity_pulse_pair=-chain.nyquist_velocity / np.pi * np.angle(RH[1]),
    )
    if polar:
        out.update(power_v=RV.real, cross=RX)
    return out, kept


def blocks(radials: int, size: int, threads: int = 1) -> Iterator[slice]:
    """Consecutive runs of `size` radials, in order. With several threads, the radials of
    the last `threads` runs are cut into twice as many runs instead: threads take blocks as
    they free up, and the smaller last ones let them finish together rather than leave one
    thread on the last block alone while the other core waits."""
    tail = min(radials, size * threads) if threads > 1 else 0
    bulk = radials - tail
    for r0 in range(0, bulk, size):
        yield slice(r0, min(r0 + size, bulk))
    pieces = min(2 * threads, tail)
    for k in range(pieces):
        yield slice(bulk + k * tail // pieces, bulk + (k + 1) * tail // pieces)


def run_chain(
    boundaries: np.ndarray,
    source: PulseSource,
    chain: ChainSettings,
    timer: StageTimer,
    progress: Callable[[int], None] | None = None,
    spectra_of: Collection[tuple[int, int]] = (),
) -> tuple[dict[str, np.ndarray], dict[tuple[int, int], GateSpectrum]]:
    """Estimates of every radial (see `REAL_ESTIMATES`, `COMPLEX_ESTIMATES`), block by
    block on `chain.block_threads` threads, and the spectra of the gates (radial, gate)
    `spectra_of`."""
    R, G = boundaries.shape[0], source.gates
    starts = spectral_windows(boundaries, chain.pulses_per_radial, source.pulses)
    window = taper(chain.window, chain.pulses_per_radial)
    estimates: dict[str, np.ndarray] = {}
    spectra: dict[tuple[int, int], GateSpectrum] = {}

    def run(part: slice) -> int:
        keep: dict[int, list[int]] = defaultdict(list)
        for r, g in spectra_of:
            if part.start <= r < part.stop:
                keep[r - part.start].append(g)
        out, kept = process_block(
            source, boundaries[part], starts[part], chain, window, timer, keep
        )
        for name, values in out.items():
            # Blocks differ only in their radials, so the first one to finish allocates.
            estimates.setdefault(name, np.empty((R, G), values.dtype))[part] = values
        for s in kept:
            s.radial += part.start
            spectra[(s.radial, s.gate)] = s
        return part.stop - part.start

    workers = plan_threads(
        block_threads=chain.block_threads, native_threads=chain.native_threads
    ).block_threads
    parts = list(blocks(R, max(1, chain.block_radials), workers))
    if workers == 1 or len(parts) == 1:
        done = map(run, parts)
    else:
        pool = ThreadPoolExecutor(workers, thread_name_prefix="qelv-block")
        done = pool.map(run, parts)
    try:
        for count in done:
            if progress is not None:
                progress(count)
    finally:
        if not (workers == 1 or len(parts) == 1):
            pool.shutdown(cancel_futures=True)
    return estimates, spectra


def standard_moments(
    estimates: dict[str, np.ndarray], chain: ChainSettings
) -> dict[str, np.ndarray]:
    """Noise-corrected H power (dB), lag-1 velocity, ZDR (dB) and rhoHV, (radials, gates);
    ZDR and rhoHV are NaN where either noise-corrected power is not positive."""
    sh = estimates["power_h"] - chain.noise_power
    maps = {
        "moment_power_db": 10.0 * np.log10(np.maximum(sh, 1e-3 * chain.noise_power)),
        "velocity_pulse_pair": estimates["velocity_pulse_pair"].copy(),
    }
    if "power_v" in estimates:
        sv = estimates["power_v"] - chain.noise_v
        both = (sh > 0) & (sv > 0)
        with np.errstate(invalid="ignore", divide="ignore"):
            maps["zdr_db"] = np.where(both, 10.0 * np.log10(sh / sv), np.nan)
            maps["rhohv"] = np.where(both, np.abs(estimates["cross"]) / np.sqrt(sh * sv), np.nan)
    return maps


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
) -> SweepResult:
    """Run the whole chain on one sweep: the azimuth of every pulse and its I/Q, read block
    by block from `source`. `progress` is called with the number of radials of each block
    done; the spectra of the gates (radial, gate) `spectra_of` are kept."""
    timer = StageTimer()
    start = time.perf_counter()
    with timer("radials (_zentor)"):
        turn, boundaries, centers = split_radials(np.asarray(azimuth), chain)
    if boundaries.shape[0] == 0:
        raise ValueError("no complete radial in the first revolution of the antenna")
    with native_threads(chain.native_threads):
        estimates, spectra = run_chain(boundaries, source, chain, timer, progress, spectra_of)
    maps = standard_moments(estimates, chain)
    with np.errstate(divide="ignore"):
        maps["power_before_db"] = 10.0 * np.log10(estimates["spectrum_power_before"])
        maps["power_after_db"] = 10.0 * np.log10(estimates["spectrum_power_after"])
    maps["velocity_before"] = estimates["velocity_before"]
    maps["velocity_after"] = estimates["velocity_after"]
    with timer("masks (_pavrend)"):
        undetected = maps["moment_power_db"] < chain.detection_snr_db
        for name in ("velocity_pulse_pair", "zdr_db", "rhohv"):
            if name in maps:
                _pavrend.set_masked_float2d_scalar(maps[name], undetected, np.nan)
    elapsed = time.perf_counter() - start
    return SweepResult(
        chain, turn, boundaries, centers, estimates, maps, spectra, dict(timer.seconds), elapsed
    )


def process_sweep(
    azimuth, iqh, iqv=None, chain: ChainSettings = ChainSettings(), progress=None, spectra_of=()
) -> SweepResult:
    """Run the whole chain on one sweep held in memory (I/Q gates x pulses)."""
    return process_pulses(azimuth, ArrayPulses(iqh, iqv), chain, progress, spectra_of)
