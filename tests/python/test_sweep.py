"""The processing chain on a small synthetic sweep: science against the known truth."""

import numpy as np
import pytest

from qelv import cli
from qelv.job import chain_for, run_sweep
from qelv.scoring import folded_error, gate_classes
from qelv.sweep import process_sweep, split_radials
from qelv.synthetic import SweepSettings, make_sweep

SMALL = SweepSettings(radials=120, pulses_per_radial=64, gates=80, gate_spacing_km=0.5)
TINY = SweepSettings(radials=36, pulses_per_radial=32, gates=30, gate_spacing_km=1.0)


@pytest.fixture(scope="module")
def report():
    return run_sweep(SMALL)


def test_radials_tile_the_circle_without_sharing_pulses():
    sweep = make_sweep(SMALL)
    turn, boundaries, centers = split_radials(sweep.azimuth, chain_for(SMALL))
    assert boundaries.shape == (SMALL.radials, 2)
    np.testing.assert_allclose(np.diff(centers), SMALL.radial_width_deg)
    assert np.all(boundaries[1:, 0] == boundaries[:-1, 1] + 1)
    pulses = boundaries[:, 1] - boundaries[:, 0] + 1
    assert np.all(np.abs(pulses - SMALL.pulses_per_radial) <= 2)
    assert turn <= sweep.azimuth.size and boundaries[-1, 1] < turn


def test_filter_removes_15_db_more_power_at_clutter_gates_than_at_weather_gates(report):
    s = report.scores
    assert s.gates["clutter_only"] >= 100 and s.gates["weather_only"] >= 100
    assert s.clutter_removed_db - (-s.weather_kept_db) >= 15.0


def test_filtering_brings_spectral_velocity_closer_to_truth_where_clutter_and_weather_share_a_gate(
    report,
):
    errors = report.scores.velocity_error
    assert report.scores.gates["mixed"] >= 100
    before, after = errors[("mixed", "velocity_before")][0], errors[("mixed", "velocity_after")][0]
    assert after < before


def test_moments_and_unfiltered_spectra_recover_the_weather_alone(report):
    maps, truth = report.result.maps, report.truth
    weather = gate_classes(truth)["weather_only"]
    va = SMALL.nyquist_ms
    for key in ("velocity_lag1", "velocity_before"):
        error = folded_error(maps[key][weather], truth["velocity"][weather], va)
        assert np.median(np.abs(error)) < 0.5
    power_error = maps["moment_power_db"][weather] - 10 * np.log10(truth["weather_power"][weather])
    assert abs(np.median(power_error)) < 0.5
    assert abs(np.nanmedian(maps["zdr_db"][weather] - truth["zdr_db"][weather])) < 0.2
    assert abs(np.nanmedian(maps["rhohv"][weather] - truth["rhohv"][weather])) < 0.01


def test_example_gates_show_clutter_and_weather_spectra(report):
    clutter, weather = report.examples["clutter"], report.examples["weather"]
    nft = SMALL.pulses_per_radial
    assert clutter.before_db.shape == clutter.after_db.shape == (nft,)
    # The clutter peak sits at zero velocity and loses most of its power.
    peak = np.argmax(clutter.before_db)
    assert abs(clutter.velocity_axis[peak]) < 1.0
    assert np.nan_to_num(clutter.after_db[peak], nan=-np.inf) < clutter.before_db[peak] - 20.0
    assert np.isfinite(weather.true_velocity)


def test_dask_sweeps_equal_sweeps_processed_one_by_one():
    distributed = pytest.importorskip("qelv.distributed")
    chain = chain_for(TINY)
    seeds = [5, 6]
    parallel = distributed.run_sweeps(
        TINY, chain, seeds, processes=False, workers=2, progress=False
    )
    for seed, rep in zip(seeds, parallel, strict=True):
        alone = run_sweep(TINY, chain, seed=seed)
        assert rep.settings.seed == seed
        np.testing.assert_array_equal(rep.result.boundaries, alone.result.boundaries)
        for key, values in alone.result.maps.items():
            np.testing.assert_array_equal(rep.result.maps[key], values, err_msg=key)


def test_bootstrap_estimator_runs_and_differs_from_exhaustive():
    sweep = make_sweep(TINY)
    exhaustive = process_sweep(sweep.azimuth, sweep.iqh, sweep.iqv, chain_for(TINY))
    bootstrap = process_sweep(sweep.azimuth, sweep.iqh, sweep.iqv, chain_for(TINY, bootstraps=20))
    assert not np.array_equal(exhaustive.maps["power_after_db"], bootstrap.maps["power_after_db"])
    np.testing.assert_array_equal(exhaustive.maps["velocity_lag1"], bootstrap.maps["velocity_lag1"])


def test_command_line_prints_timings_scores_and_writes_the_picture(tmp_path, capsys):
    picture = tmp_path / "pictures" / "sweep.png"
    argv = [
        "--radials",
        "36",
        "--pulses",
        "32",
        "--gates",
        "30",
        "--gate-spacing",
        "1",
        "--no-progress",
        "--output",
        str(picture),
    ]
    assert cli.main(argv) == 0
    out = capsys.readouterr().out
    for text in (
        "spectra (_quorvel)",
        "real-time factor",
        "clutter power removed",
        f"picture: {picture}",
    ):
        assert text in out
    assert picture.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize(
    "argv",
    [
        ["--window", "triangle"],
        ["--gates", "0"],
        ["--bootstraps", "2.5"],
        ["--bootstraps", "-1"],
        ["--prf", "-1000"],
    ],
)
def test_bad_options_are_refused(argv):
    with pytest.raises(SystemExit):
        cli.parser().parse_args(argv)
