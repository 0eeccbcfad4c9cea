"""One sweep from end to end: generate it, process it, score it against its truth, and keep
the spectra of the example gates for the picture. This is the unit of work of the command
line and of every Dask task; it returns only small arrays (maps and two spectra), never
the I/Q."""

from __future__ import annotations

import time
from dataclasses import dataclass, replace

import numpy as np

from qelv.scoring import Scores, example_gates, score
from qelv.sweep import (
    ChainSettings,
    RadialSpectra,
    StageTimer,
    SweepResult,
    process_radial,
    process_sweep,
)
from qelv.synthetic import SweepSettings, make_sweep


def chain_for(settings: SweepSettings, **options) -> ChainSettings:
    """Chain settings matching the geometry of a synthetic sweep."""
    return ChainSettings(
        prf_hz=settings.prf_hz,
        wavelength_m=settings.wavelength_m,
        radial_width_deg=settings.radial_width_deg,
        pulses_per_radial=settings.pulses_per_radial,
        **options,
    )


@dataclass
class Example:
    radial: int
    gate: int
    azimuth_deg: float
    range_km: float
    velocity_axis: np.ndarray
    before_db: np.ndarray
    after_db: np.ndarray
    true_velocity: float
    velocity_before: float
    velocity_after: float
    snr_db: float
    cnr_db: float


@dataclass
class SweepReport:
    settings: SweepSettings
    result: SweepResult
    truth: dict[str, np.ndarray]
    scores: Scores
    examples: dict[str, Example]
    generate_s: float
    score_s: float


def _example(sweep, result, truth, r, g, spectra: RadialSpectra) -> Example:
    va = result.chain.nyquist_ms
    with np.errstate(divide="ignore"):
        snr, cnr = (10.0 * np.log10(truth[k][r, g]) for k in ("weather_power", "clutter_power"))
    return Example(
        radial=r,
        gate=g,
        azimuth_deg=float(result.centers[r]),
        range_km=float(sweep.settings.ranges_km[g]),
        velocity_axis=spectra.velocity_axis(va),
        before_db=spectra.before_db[g],
        after_db=spectra.after_db[g],
        true_velocity=float(truth["velocity"][r, g]),
        velocity_before=float(spectra.velocity_before[g]),
        velocity_after=float(spectra.velocity_after[g]),
        snr_db=float(snr),
        cnr_db=float(cnr),
    )


def run_sweep(
    settings: SweepSettings,
    chain: ChainSettings | None = None,
    progress: bool = False,
    seed: int | None = None,
) -> SweepReport:
    if seed is not None:
        settings = replace(settings, seed=seed)
    chain = chain if chain is not None else chain_for(settings)
    start = time.perf_counter()
    sweep = make_sweep(settings)
    generated = time.perf_counter()
    result = process_sweep(sweep.azimuth, sweep.iqh, sweep.iqv, chain, progress=progress)
    scoring = time.perf_counter()
    truth = sweep.truth(result.boundaries[:, 0], result.boundaries[:, 1])
    scores = score(result.maps, truth, chain.nyquist_ms)
    examples = {}
    for name, (r, g) in example_gates(truth, chain.nyquist_ms).items():
        spectra = process_radial(sweep.iqh, sweep.iqv, result.boundaries, r, chain, StageTimer())
        examples[name] = _example(sweep, result, truth, r, g, spectra)
    done = time.perf_counter()
    return SweepReport(settings, result, truth, scores, examples, generated - start, done - scoring)
