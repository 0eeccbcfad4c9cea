"""The processing chain of one sweep, through the seven native modules.

1. Radials (`_zentor`): the first full revolution of the pulse stream (`trimSurveillance`)
   is split into radials from the antenna angles (`findPulseBoundaries`). With a pixel
   width of one radial step and no beam overlap, the returned sectors sit on a grid of
   half a step, each one step wide; every other one is kept so that the radials tile the
   circle without sharing pulses; a centre repeated by azimuth jitter is kept once, and a
   radial cut short by the seam of the sweep is dropped.
2. Standard moments (`_standard`), all radials in one call: H power (lag 0), the lag-1
   autocorrelation, V power and the H-V cross-correlation, from which the noise-corrected
   power, the lag-1 (pulse-pair) velocity, ZDR and rhoHV follow. The pulse-boundary matrix
   of step 1 ends each radial at its last pulse; `_processRays` reads one past it.
3. Per radial:
   - the H and V I/Q of the radial's gates are gathered with `_sollik.subsetIQnative`,
     a window of exactly `pulses_per_radial` pulses centred on the radial;
   - the lag-1 velocity of that window (`_kimbrel.computeRay_M`) is the reference
     velocity `vACF` of the spectral moments;
   - spectra, spectral ZDR and spectral rhoHV (`_quorvel.processRay_S`, exhaustive
     estimator by default, so results are deterministic);
   - the fuzzy-logic clutter filter (`_dremant.processRay_S`) attenuates the H spectrum
     where the spectral polarimetric fields and their textures do not look like weather;
   - spectral mean velocity of the filtered and of the unfiltered spectrum
     (`_dremant.processRay_M`).
4. Masks (`_pavrend`): moment maps are set to NaN where the echo is below the detection
   threshold.

Doppler sign: a target moving away shifts the phase by -pi*v/va per pulse (see
`qelv.synthetic`), so v = -va/pi * arg(R1), and the centred spectrum (zero Doppler at bin
NFT // 2) runs from +va down to -va, the direction of the velocity axis of
`processRay_M` with `flipVel` false. That axis has both ends included; the FFT bins cover
[-va, va) with spacing 2*va/NFT, so one missing (NaN) column is appended to each spectrum
before the call, which puts every bin at its exact velocity.

Powers are in dB above the noise power of a channel (`noise_power`, 1 for the synthetic
sweep). The power of a spectrum is the mean of its linear bins; a bin that the filter
leaves without a value (NaN) carries no power.
"""

from __future__ import annotations

import time
from collections import defaultdict
from contextlib import contextmanager
from dataclasses import dataclass, field

import numpy as np

from qelv import _dremant, _kimbrel, _pavrend, _quorvel, _sollik, _standard, _zentor

WINDOWS = ("hann", "blackman", "rectangular")


@dataclass(frozen=True)
class ChainSettings:
    prf_hz: float = 1000.0
    wavelength_m: float = 0.1
    radial_width_deg: float = 1.0
    pulses_per_radial: int = 64
    window: str = "hann"
    # 0: the deterministic exhaustive estimator; N >= 1: N random bootstrap replicas.
    bootstraps: float = 0.0
    texture_pts: int = 9
    filter_strength: float = 8.0
    noise_power: float = 1.0
    detection_snr_db: float = 3.0

    @property
    def nyquist_ms(self) -> float:
        return self.wavelength_m * self.prf_hz / 4.0


def taper(name: str, n: int) -> np.ndarray:
    if name == "hann":
        return np.hanning(n + 2)[1:-1]
    if name == "blackman":
        return np.blackman(n + 2)[1:-1]
    if name == "rectangular":
        return np.ones(n)
    raise ValueError(f"unknown window {name!r}; choose one of {', '.join(WINDOWS)}")


class StageTimer:
    """Wall-clock seconds per named stage, summed over repeated entries."""

    def __init__(self):
        self.seconds: dict[str, float] = defaultdict(float)

    @contextmanager
    def __call__(self, stage: str):
        start = time.perf_counter()
        try:
            yield
        finally:
            self.seconds[stage] += time.perf_counter() - start


def split_radials(azimuth: np.ndarray, chain: ChainSettings):
    """(pulses of the first revolution, boundaries (R, 2) with inclusive last pulses,
    centres (R,)) of the radials that tile the circle."""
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


def standard_moments(iqh, iqv, boundaries, chain: ChainSettings) -> dict[str, np.ndarray]:
    """Noise-corrected H power (dB), lag-1 velocity, ZDR (dB) and rhoHV, (radials, gates)."""
    stops = boundaries.copy()
    stops[:, 1] += 1
    RH, RV, RX = _standard._processRays(iqh, iqv, stops)
    n = chain.noise_power
    sh = RH[0].real - n
    sv = RV.real - n
    with np.errstate(invalid="ignore", divide="ignore"):
        return {
            "moment_power_db": 10.0 * np.log10(np.maximum(sh, 1e-3 * n)),
            "velocity_lag1": -chain.nyquist_ms / np.pi * np.angle(RH[1]),
            "zdr_db": 10.0 * np.log10(sh / sv),
            "rhohv": np.abs(RX) / np.sqrt(sh * sv),
        }


def with_nyquist_column(spectrum_db: np.ndarray) -> np.ndarray:
    return np.concatenate([spectrum_db, np.full((spectrum_db.shape[0], 1), np.nan)], axis=1)


@dataclass
class RadialSpectra:
    """Spectra of one radial (gates x NFT, dB) and its per-gate velocities."""

    before_db: np.ndarray
    after_db: np.ndarray
    zdr_db: np.ndarray
    rhohv: np.ndarray
    weather_score: np.ndarray
    velocity_before: np.ndarray
    velocity_after: np.ndarray
    velocity_lag1: np.ndarray

    def velocity_axis(self, va: float) -> np.ndarray:
        n = self.before_db.shape[1]
        return va - 2.0 * va * np.arange(n) / n


def process_radial(
    iqh,
    iqv,
    boundaries,
    r: int,
    chain: ChainSettings,
    timer: StageTimer,
    window: np.ndarray | None = None,
) -> RadialSpectra:
    """Steps 3 of the chain for radial `r`."""
    M = chain.pulses_per_radial
    window = taper(chain.window, M) if window is None else window
    gates = np.array([0, iqh.shape[0] - 1], np.int64)
    R = boundaries.shape[0]
    with timer("gather (_sollik)"):
        h, _, _ = _sollik.subsetIQnative(iqh, r, R, True, boundaries, gates, swathPulses=M)
        v, _, _ = _sollik.subsetIQnative(iqv, r, R, True, boundaries, gates, swathPulses=M)
    with timer("lag-1 velocity (_kimbrel)"):
        vacf = -chain.nyquist_ms / np.pi * np.angle(_kimbrel.computeRay_M(h, h, 1))
    with timer("spectra (_quorvel)"):
        s_hh, _, s_zdr, s_rho = _quorvel.processRay_S(h, v, window, chain.bootstraps)
    with timer("clutter filter (_dremant)"):
        _, _, score, _, filtered = _dremant.processRay_S(
            s_hh, s_zdr, s_rho, chain.texture_pts, chain.filter_strength
        )
    with timer("spectral velocity (_dremant)"):
        unfiltered = with_nyquist_column(s_hh)
        va = chain.nyquist_ms
        vel_after, _ = _dremant.processRay_M(
            with_nyquist_column(filtered), unfiltered, vacf, va, False
        )
        vel_before, _ = _dremant.processRay_M(unfiltered, unfiltered, vacf, va, False)
    return RadialSpectra(s_hh, filtered, s_zdr, s_rho, score, vel_before, vel_after, vacf)


def spectrum_power(spectrum_db: np.ndarray) -> np.ndarray:
    """Mean linear power of each row; NaN bins carry none."""
    return np.nansum(_dremant.db_to_linear_2d(spectrum_db), axis=1) / spectrum_db.shape[1]


@dataclass
class SweepResult:
    chain: ChainSettings
    pulses: int  # of the processed revolution
    boundaries: np.ndarray  # (radials, 2), last pulse inclusive
    centers: np.ndarray  # (radials,) degrees
    maps: dict[str, np.ndarray]  # each (radials, gates)
    timings: dict[str, float] = field(default_factory=dict)

    @property
    def duration_s(self) -> float:
        return self.pulses / self.chain.prf_hz

    @property
    def processing_s(self) -> float:
        return sum(self.timings.values())

    @property
    def real_time_factor(self) -> float:
        return self.duration_s / self.processing_s


def process_sweep(
    azimuth, iqh, iqv, chain: ChainSettings = ChainSettings(), progress: bool = False
) -> SweepResult:
    """Run the whole chain on one sweep (azimuth per pulse, H and V I/Q, gates x pulses)."""
    timer = StageTimer()
    with timer("radials (_zentor)"):
        turn, boundaries, centers = split_radials(azimuth, chain)
    with timer("moments (_standard)"):
        maps = standard_moments(iqh, iqv, boundaries, chain)

    R, G = boundaries.shape[0], iqh.shape[0]
    for name in ("power_before_db", "power_after_db", "velocity_before", "velocity_after"):
        maps[name] = np.empty((R, G))
    window = taper(chain.window, chain.pulses_per_radial)
    radials = range(R)
    if progress:
        from tqdm import tqdm

        radials = tqdm(radials, desc="radials", unit="radial", leave=False)
    for r in radials:
        out = process_radial(iqh, iqv, boundaries, r, chain, timer, window)
        with timer("powers"):
            maps["power_before_db"][r] = 10.0 * np.log10(spectrum_power(out.before_db))
            with np.errstate(divide="ignore"):
                maps["power_after_db"][r] = 10.0 * np.log10(spectrum_power(out.after_db))
        maps["velocity_before"][r] = out.velocity_before
        maps["velocity_after"][r] = out.velocity_after

    with timer("masks (_pavrend)"):
        undetected = maps["moment_power_db"] < chain.detection_snr_db
        for name in ("velocity_lag1", "zdr_db", "rhohv"):
            _pavrend.set_masked_float2d_scalar(maps[name], undetected, np.nan)
    return SweepResult(chain, turn, boundaries, centers, maps, dict(timer.seconds))
