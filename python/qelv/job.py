"""One synthetic sweep from end to end: generate it, process it, score it against its
truth, and keep the spectra of the example gates for the picture. This is the unit of work
of the Dask tasks; it returns only small arrays (maps and two spectra), never the I/Q."""

from __future__ import annotations

import time
from dataclasses import dataclass, replace

import numpy as np

from qelv.scoring import Scores, example_gates, score
from qelv.sweep import ChainSettings, GateSpectrum, SweepResult, process_sweep, split_radials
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


def examples_of(result: SweepResult, truth, gates: dict[str, tuple[int, int]], ranges_km):
    out = {}
    for name, (r, g) in gates.items():
        with np.errstate(divide="ignore"):
            snr, cnr = (10.0 * np.log10(truth[k][r, g]) for k in ("weather_power", "clutter_power"))
        spectrum: GateSpectrum = result.spectra[(r, g)]
        out[name] = Example(
            radial=r,
            gate=g,
            azimuth_deg=float(result.centers[r]),
            range_km=float(ranges_km[g]),
            velocity_axis=spectrum.velocity_axis,
            before_db=spectrum.before_db,
            after_db=spectrum.after_db,
            true_velocity=float(truth["velocity"][r, g]),
            velocity_before=spectrum.velocity_before,
            velocity_after=spectrum.velocity_after,
            snr_db=float(snr),
            cnr_db=float(cnr),
        )
    return out


def run_sweep(
    settings: SweepSettings,
    chain: ChainSettings | None = None,
    seed: int | None = None,
) -> SweepReport:
    if seed is not None:
        settings = replace(settings, seed=seed)
    chain = chain if chain is not None else chain_for(settings)
    start = time.perf_counter()
    sweep = make_sweep(settings)
    generated = time.perf_counter()
    # The truth of the radials picks the example gates whose spectra the chain keeps.
    _, boundaries, _ = split_radials(sweep.azimuth, chain)
    truth = sweep.truth(boundaries[:, 0], boundaries[:, 1])
    gates = example_gates(truth, chain.nyquist_velocity)
    chosen = time.perf_counter()
    result = process_sweep(sweep.azimuth, sweep.iqh, sweep.iqv, chain, spectra_of=gates.values())
    scoring = time.perf_counter()
    scores = score(result.maps, truth, chain.nyquist_velocity)
    examples = examples_of(result, truth, gates, settings.ranges_km)
    done = time.perf_counter()
    return SweepReport(
        settings,
        result,
        truth,
        scores,
        examples,
        generated - start,
        (chosen - generated) + (done - scoring),
    )
