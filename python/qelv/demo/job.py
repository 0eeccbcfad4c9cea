"""One synthetic sweep from end to end, and many of them on Dask.

Generate the sweep, process it, score it against its truth, and keep the spectra of the
example gates for the picture. This is the unit of work of the Dask tasks; it returns only
small arrays (maps and two spectra), never the I/Q."""

from __future__ import annotations

import time
from collections.abc import Sequence
from dataclasses import dataclass, replace

import numpy as np

from qelv.chain.fields import product_fields
from qelv.chain.radials import split_radials
from qelv.chain.run import SweepResult, process_arrays
from qelv.chain.settings import ChainSettings
from qelv.chain.spectra import GateSpectrum
from qelv.demo.scoring import Scores, example_gates, score
from qelv.demo.settings import SweepSettings
from qelv.demo.synthetic import make_sweep


def chain_for(settings: SweepSettings, **options) -> ChainSettings:
    """Chain settings matching the geometry of a synthetic sweep.

    Parameters
    ----------
    settings : SweepSettings
        The sweep whose PRF, wavelength, radial width and pulses per radial the chain takes.
    **options
        Further `ChainSettings` fields (window, filter strength, block size, threads, ...).

    Returns
    -------
    ChainSettings
    """
    return ChainSettings(
        prf_hz=settings.prf_hz,
        wavelength_m=settings.wavelength_m,
        radial_width_deg=settings.radial_width_deg,
        pulses_per_radial=settings.pulses_per_radial,
        **options,
    )


@dataclass
class Example:
    """One example gate: its H spectrum before and after the filter, with its truth.

    Attributes
    ----------
    radial : int
        Index of the gate's radial in the processed sweep.
    gate : int
        Index of the range gate.
    azimuth_deg : float
        Azimuth of the radial's centre (degrees).
    range_km : float
        Range to the gate centre (km).
    velocity_axis : ndarray (NFT,)
        Velocity of each spectrum bin (m/s), from +va down to -va + 2 va / NFT.
    before_db, after_db : ndarray (NFT,)
        H periodogram before and after the clutter removal (dB, sample units per bin; the
        same where no clutter was decided).
    true_velocity : float
        True weather velocity of the gate (m/s): the power-weighted circular mean over the
        radial; NaN where there is no weather.
    velocity_before, velocity_after : float
        Spectral mean velocity of the uncorrected spectrum, and the clutter-corrected
        velocity (m/s).
    snr_db : float
        True weather signal-to-noise ratio (dB); -inf where there is no weather.
    cnr_db : float
        True clutter-to-noise ratio (dB); -inf where there is no clutter.
    """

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
    """Everything kept of one synthetic sweep: its processing, truth, scores and examples.

    Attributes
    ----------
    settings : SweepSettings
        Settings the sweep was generated with (with the seed actually used).
    result : SweepResult
        What the chain gave, with the spectra of the example gates.
    truth : dict of str to ndarray (radials, gates)
        The truth of the processed radials (see `qelv.demo.synthetic.Sweep.truth`).
    scores : Scores
        The scores of the detection maps against `truth`.
    examples : dict of str to Example
        The example gates by name, ``"clutter"`` and ``"weather"`` (see
        `qelv.demo.scoring.example_gates`); a name is missing where the sweep has no such gate.
    generate_s : float
        Seconds spent generating the sweep.
    score_s : float
        Seconds spent outside generation and processing: computing the truth, choosing the
        example gates, scoring and collecting the examples.
    """

    settings: SweepSettings
    result: SweepResult
    truth: dict[str, np.ndarray]
    scores: Scores
    examples: dict[str, Example]
    generate_s: float
    score_s: float


def examples_of(result: SweepResult, truth, gates: dict[str, tuple[int, int]], ranges_km):
    """Collect the spectra and the truth of named gates of a processed sweep.

    Parameters
    ----------
    result : SweepResult
        The processed sweep; it must hold the spectra of all `gates` (``spectra_of``).
    truth : dict of str to ndarray (radials, gates)
        Truth of the processed radials (`qelv.demo.synthetic.Sweep.truth`): the weather and
        clutter powers (linear SNR and CNR) and the velocity (m/s) are used.
    gates : dict of str to (int, int)
        (radial, gate) of each example by name, as `qelv.demo.scoring.example_gates` gives them.
    ranges_km : ndarray (gates,)
        Range to each gate centre (km).

    Returns
    -------
    dict of str to Example
        One example per name of `gates`.
    """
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
    """Generate, process and score one synthetic sweep.

    The truth of the radials picks the example gates (`qelv.demo.scoring.example_gates`), whose
    spectra the chain keeps; the detection maps are scored against the same truth.

    Parameters
    ----------
    settings : SweepSettings
        The sweep to generate.
    chain : ChainSettings, optional
        How to process it; None: `chain_for` the settings, with the chain's defaults.
    seed : int, optional
        Seed replacing the one of `settings`; None: keep it.

    Returns
    -------
    SweepReport
        The result, truth, scores and examples of the sweep, and where the time went.
    """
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
    result = process_arrays(sweep.azimuth, sweep.iqh, sweep.iqv, chain, spectra_of=gates.values())
    scoring = time.perf_counter()
    # The synthetic receiver noise has unit power in both channels.
    fields = product_fields(result, settings.ranges_km * 1000.0, 1.0, 1.0)
    scores = score(result.maps, truth, chain.nyquist_velocity, products=fields)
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


def run_sweeps(
    settings: SweepSettings,
    chain: ChainSettings,
    seeds: Sequence[int],
    scheduler: str | None = None,
    workers: int | None = None,
    processes: bool = True,
    progress: bool = True,
) -> list[SweepReport]:
    """Reports of the synthetic sweeps with the given seeds, in the order of `seeds`.

    Parameters
    ----------
    settings : SweepSettings
        The sweeps' geometry (their seeds are replaced).
    chain : ChainSettings
    seeds : sequence of int
    scheduler, workers, processes, progress
        As for `qelv.distributed.map_tasks`.

    Returns
    -------
    list of SweepReport
    """
    from qelv.distributed import map_tasks

    return map_tasks(
        run_sweep,
        [(settings, chain, seed) for seed in seeds],
        scheduler=scheduler,
        workers=workers,
        processes=processes,
        progress=progress,
    )

