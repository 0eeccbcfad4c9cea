"""The processing chain on a small synthetic sweep: science against the known truth."""

import numpy as np
import pytest
from numpy.testing import assert_array_equal

from qelv.chain.block import blocks
from qelv.chain.estimates import standard_moments
from qelv.chain.noise import sweep_noise
from qelv.chain.phidp import kdp, unfold
from qelv.chain.pulses import ArrayPulses
from qelv.chain.radials import fill_angle_gaps, spectral_windows, split_radials
from qelv.chain.run import process_arrays, process_pulses
from qelv.chain.settings import ChainSettings, taper
from qelv.chain.spectra import linear_power, weighted_means
from qelv.demo.job import chain_for, run_sweep, run_sweeps
from qelv.demo.scoring import folded_error, gate_classes
from qelv.demo.settings import SweepSettings
from qelv.demo.synthetic import make_sweep
from qelv.errors import InputError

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


def pulses_of(start_deg, radials, per_radial=64, step=1.0, jitter=None):
    """Angles of `per_radial` pulses per radial of `step` degrees from `start_deg` (negative
    `step`: a scan the other way round), half a pulse apart from the radials' edges."""
    angle = start_deg + step * (np.arange(radials * per_radial) + 0.5) / per_radial
    if jitter is not None:
        angle[jitter] -= 0.03 * np.sign(step)  # a pulse back across the edge it just crossed
    return np.mod(angle, 360.0).astype(np.float32)


@pytest.mark.parametrize(
    ("angles", "width", "offset", "centres", "first"),
    [
        # Pulses spanning [k, k + 1) give a radial centred on k + 0.5 ...
        (pulses_of(5.0, 100), 1.0, 0.0, 5.5 + np.arange(100), 64 * np.arange(100)),
        # ... across north too, where the revolution starts.
        (pulses_of(358.0, 4), 1.0, 0.0, [0.5, 1.5, 358.5, 359.5], [128, 192, 0, 64]),
        # A grid of its own: 2-degree radials from 0.5 degrees.
        (pulses_of(4.5, 20), 2.0, 0.5, 5.5 + 2 * np.arange(10), 128 * np.arange(10)),
        # The other way round: the radials stay in the order of their centres.
        (pulses_of(105.0, 100, step=-1.0), 1.0, 0.0, 5.5 + np.arange(100),
         64 * np.arange(99, -1, -1)),
        # Jitter back across an edge does not start the radial again.
        (pulses_of(5.0, 3, jitter=65), 1.0, 0.0, [5.5, 6.5, 7.5], [0, 64, 128]),
    ],
    ids=["whole degrees", "across north", "grid of its own", "backwards", "jitter"],
)
def test_radials_are_those_the_recordings_angles_define(angles, width, offset, centres, first):
    chain = ChainSettings(radial_width_deg=width, radial_offset_deg=offset,
                          pulses_per_radial=int(64 * width))
    turn, boundaries, found = split_radials(angles, chain)
    assert turn == angles.size
    np.testing.assert_allclose(found, centres, atol=1e-4)
    np.testing.assert_array_equal(boundaries[:, 0], first)
    # Each radial holds its cell's pulses, and none of another's.
    np.testing.assert_array_equal(boundaries[:, 1] - boundaries[:, 0] + 1, int(64 * width))


def test_clutter_removal_meets_the_demos_goals(report):
    # Weather kept within 0.5 dB, clutter removed by 40 dB, and at gates of weather and
    # clutter together the corrected velocity no worse than the fuzzy-logic filter's was
    # on the demo (0.96 m/s mean |error|) and better than without correction.
    s = report.scores
    assert s.gates["clutter_only"] >= 100 and s.gates["weather_only"] >= 100
    assert s.weather_kept_db >= -0.5
    assert s.clutter_removed_db >= 40.0
    assert s.gates["mixed"] >= 100
    errors = s.velocity_error
    after = errors[("mixed", "velocity_after")][0]
    assert after <= 0.96 and after < errors[("mixed", "velocity_pulse_pair")][0]
    # Where there is no clutter it is the pulse-pair velocity, but at the rare gate decided.
    assert errors[("weather_only", "velocity_after")][0] <= \
        1.01 * errors[("weather_only", "velocity_pulse_pair")][0]


def test_moments_and_unfiltered_spectra_recover_the_weather_alone(report):
    maps, truth = report.result.maps, report.truth
    weather = gate_classes(truth)["weather_only"]
    va = SMALL.nyquist_velocity
    for key in ("velocity_pulse_pair", "velocity_before"):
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
    # The clutter peak sits at zero velocity.
    peak = np.argmax(clutter.before_db)
    assert abs(clutter.velocity_axis[peak]) < 1.0
    assert np.isfinite(weather.true_velocity)


# The strongest clutter gate of this sweep (65 dB over the noise) has a spectral
# polarimetry that the fuzzy-logic scores take for weather: its narrowness decides.
def test_the_strongest_clutter_gate_loses_most_of_its_power(report):
    clutter = report.examples["clutter"]
    peak = np.argmax(clutter.before_db)
    assert np.nan_to_num(clutter.after_db[peak], nan=-np.inf) < clutter.before_db[peak] - 20.0


def test_dask_sweeps_equal_sweeps_processed_one_by_one():
    pytest.importorskip("distributed")
    chain = chain_for(TINY)
    seeds = [5, 6]
    parallel = run_sweeps(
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
    exhaustive = process_arrays(sweep.azimuth, sweep.iqh, sweep.iqv, chain_for(TINY))
    bootstrap = process_arrays(sweep.azimuth, sweep.iqh, sweep.iqv,
                               chain_for(TINY, bootstraps=20))
    assert not np.array_equal(exhaustive.maps["power_after_db"], bootstrap.maps["power_after_db"])
    np.testing.assert_array_equal(exhaustive.maps["velocity_pulse_pair"], bootstrap.maps["velocity_pulse_pair"])


@pytest.fixture(scope="module")
def tiny():
    return make_sweep(TINY)


@pytest.mark.parametrize("block_radials, workers", [(1, 1), (7, 2), (10, 3)])
def test_blocks_and_threads_do_not_change_the_results(tiny, block_radials, workers):
    whole = process_arrays(tiny.azimuth, tiny.iqh, tiny.iqv, chain_for(TINY, block_radials=36))
    chain = chain_for(TINY, block_radials=block_radials, block_threads=workers)
    parts = process_arrays(tiny.azimuth, tiny.iqh, tiny.iqv, chain)
    for key, values in whole.estimates.items():
        np.testing.assert_array_equal(parts.estimates[key], values, err_msg=key)


@pytest.mark.parametrize(
    "radials, size, threads",
    [(360, 24, 2), (360, 24, 1), (100, 7, 3), (36, 24, 2), (3, 24, 2), (1, 1, 4)],
)
def test_blocks_tile_the_radials_in_order_and_end_in_smaller_ones(radials, size, threads):
    parts = list(blocks(radials, size, threads))
    assert [r for part in parts for r in range(part.start, part.stop)] == list(range(radials))
    sizes = [part.stop - part.start for part in parts]
    assert min(sizes) >= 1 and max(sizes) <= size
    if threads > 1 and radials >= 2 * threads:
        # The threads' last blocks are at most half as large, so that they finish together.
        assert max(sizes[-2 * threads :]) <= (size + 1) // 2


class RecordingPulses(ArrayPulses):
    """Hands out only the pulses asked for, and remembers every request."""

    def __post_init__(self):
        super().__post_init__()
        self.requests = []

    def read(self, start, stop):
        self.requests.append((start, stop))
        return self.iqh[:, start:stop].copy(), self.iqv[:, start:stop].copy(), start


def test_blocks_read_only_the_pulses_of_their_radials(tiny):
    source = RecordingPulses(tiny.iqh, tiny.iqv)
    chain = chain_for(TINY, block_radials=5, block_threads=2)
    result = process_pulses(tiny.azimuth, source, chain)
    alone = process_arrays(tiny.azimuth, tiny.iqh, tiny.iqv, chain)
    for key, values in alone.estimates.items():
        np.testing.assert_array_equal(result.estimates[key], values, err_msg=key)
    spans = np.array(sorted(source.requests))
    assert len(spans) == len(list(blocks(result.boundaries.shape[0], 5, 2)))  # one per block
    # A block reads its five radials and at most half a window beyond them on each side.
    assert np.all(spans[:, 1] - spans[:, 0] <= 6 * TINY.pulses_per_radial + 2)
    assert spans[0, 0] <= result.boundaries[0, 0] and spans[-1, 1] > result.boundaries[-1, 1]


def test_zdr_and_rhohv_are_nan_where_a_noise_corrected_power_is_not_positive():
    # Noise power 1: H alone, both, and V alone (exactly the noise) without signal.
    power = np.array([[2.0, 0.5, 2.0, 0.9, 3.0]])
    estimates = {
        "power_h": power,
        "power_v": np.array([[2.0, 2.0, 3.0, 0.9, 1.0]]),
        "cross": np.full(power.shape, 0.5 + 0.0j),
        "velocity_pulse_pair": np.zeros(power.shape),
    }
    maps = standard_moments(estimates, chain_for(TINY))
    expected = np.array([[True, False, True, False, False]])
    np.testing.assert_array_equal(np.isfinite(maps["zdr_db"]), expected)
    np.testing.assert_array_equal(np.isfinite(maps["rhohv"]), expected)
    np.testing.assert_allclose(maps["rhohv"][0, [0, 2]], [0.5, 0.5 / np.sqrt(2.0)])


def test_spectrum_width_recovers_the_weather_width(report):
    from qelv.chain.fields import product_fields

    fields = product_fields(report.result, SMALL.ranges_km * 1000.0, 1.0, 1.0)
    weather = gate_classes(report.truth, 20.0)["weather_only"]
    # The antenna's motion broadens every spectrum by va / (2 pulses) in quadrature.
    motion = SMALL.nyquist_velocity / (2 * SMALL.pulses_per_radial)
    truth = np.hypot(report.truth["width"][weather], motion)
    assert abs(np.nanmedian(fields["WRADH"][weather] / truth) - 1.0) < 0.05


def test_linear_power_is_within_an_ulp_and_keeps_the_gaps():
    rng = np.random.default_rng(3)
    db = np.concatenate([rng.uniform(-300.0, 300.0, 20_000), [0.0, -0.0, 3080.0, -3240.0]])
    # The power of ten of the double quotient, in extended precision.
    exact = np.power(np.longdouble(10), (db / 10).astype(np.longdouble))
    got = linear_power(db.reshape(4, -1)).ravel()
    assert np.all(np.abs(got - exact) <= np.spacing(got.astype(np.float64)))
    special = linear_power(np.array([[np.nan, -np.inf, np.inf, 4000.0, 10.0]], np.float32))
    assert special.dtype == np.float64
    assert_array_equal(special, [[0.0, 0.0, np.inf, np.inf, 10.0]])
    assert not np.signbit(special).any()


@pytest.mark.parametrize("hostile", ["none", "nan weights", "inf weight", "inf fields"])
def test_spectral_means_equal_masked_sums_bit_for_bit(hostile):
    rng = np.random.default_rng(7)
    weights = rng.exponential(size=(40, 16))
    fields = [rng.normal(size=(40, 16)) for _ in range(3)]
    fields[0][rng.random((40, 16)) < 0.3] = np.nan
    fields[1][rng.random((40, 16)) < 0.1] = np.nan
    if hostile == "nan weights":
        weights[rng.random((40, 16)) < 0.2] = np.nan
    if hostile == "inf weight":
        weights[3, 2] = np.inf
    if hostile == "inf fields":
        fields[2][rng.random((40, 16)) < 0.2] = -np.inf  # some where other fields are NaN
    weights[7] = np.nan  # a row of no power
    fields[0][9] = np.nan  # a row of no value
    # The plain computation: NaN weights zeroed, then every bin missing in any field.
    w = np.where(np.isnan(weights), 0.0, weights)
    powers = np.sum(w, axis=1)
    missing = np.logical_or.reduce([np.isnan(f) for f in fields])
    w = np.where(missing, 0.0, w)
    with np.errstate(invalid="ignore", divide="ignore"):
        expected = [
            np.einsum("ij,ij->i", np.where(missing, 0.0, f), w) / np.sum(w, axis=1)
            for f in fields
        ]

    # The chain's weights are linear powers: a bin without a value has +0, never NaN.
    scratch = np.where(np.isnan(weights), 0.0, weights)
    assert_array_equal(np.sum(scratch, axis=1), powers)
    got = weighted_means([f.copy() for f in fields], scratch)
    for g, e in zip(got, expected, strict=True):
        assert g.tobytes() == e.tobytes()


def test_v_noise_of_the_maps_is_the_v_channels_own(tiny):
    # Noise V 2.5 times H: the V power is corrected by its own noise, as NumPy does here.
    chain = chain_for(TINY, noise_power=1.0, noise_power_v=2.5)
    result = process_arrays(tiny.azimuth, tiny.iqh, tiny.iqv, chain)
    for r, (first, last) in enumerate(result.boundaries[[0, 7, -1]]):
        h = tiny.iqh[:, first:last + 1].astype(np.complex128)
        v = tiny.iqv[:, first:last + 1].astype(np.complex128)
        sh = np.mean(np.abs(h) ** 2, axis=1) - 1.0
        sv = np.mean(np.abs(v) ** 2, axis=1) - 2.5
        detected = 10 * np.log10(np.maximum(sh, 1e-3)) >= chain.detection_snr_db
        ok = detected & (sh > 0) & (sv > 0)
        row = [0, 7, result.boundaries.shape[0] - 1][r]
        assert ok.sum() > 5
        np.testing.assert_allclose(result.maps["zdr_db"][row][ok],
                                   10 * np.log10(sh[ok] / sv[ok]), rtol=1e-9, atol=1e-9)
        rho = np.abs(np.mean(h * np.conj(v), axis=1))[ok] / np.sqrt(sh[ok] * sv[ok])
        np.testing.assert_allclose(result.maps["rhohv"][row][ok], rho, rtol=1e-9)
        assert np.isnan(result.maps["zdr_db"][row][~ok]).all()


def test_spectra_of_the_first_and_last_radial_of_every_block_are_kept(tiny):
    chain = chain_for(TINY, block_radials=5, block_threads=2)
    _, boundaries, _ = split_radials(tiny.azimuth, chain)
    edges = sorted({r for part in blocks(boundaries.shape[0], 5, 2)
                    for r in (part.start, part.stop - 1)})
    wanted = [(r, g) for r in edges for g in (0, 17, TINY.gates - 1)]
    result = process_arrays(tiny.azimuth, tiny.iqh, tiny.iqv, chain, spectra_of=wanted)
    assert sorted(result.spectra) == sorted(wanted)
    M = TINY.pulses_per_radial
    starts = spectral_windows(result.boundaries, M, tiny.iqh.shape[1])
    # The kept spectra are the clutter stage's Blackman periodograms of each window.
    blackman = np.blackman(M + 2)[1:-1]
    for (r, g), kept in result.spectra.items():
        h = tiny.iqh[g, starts[r]:starts[r] + M].astype(np.complex128)
        alone = np.abs(np.fft.fftshift(np.fft.fft(h * blackman))) ** 2 / np.sum(blackman**2)
        assert (kept.radial, kept.gate) == (r, g)
        np.testing.assert_allclose(kept.before_db, 10 * np.log10(alone), rtol=1e-9, atol=1e-9)


ERRORS = {
    "no finite azimuth": (lambda: fill_angle_gaps(np.full(8, np.nan, np.float32)),
                          "no pulse has a finite azimuth"),
    "unknown window": (lambda: taper("kaiser", 8),
                       "unknown window 'kaiser'; choose one of hann, blackman, rectangular"),
    "too few pulses": (lambda: spectral_windows(np.array([[0, 9]]), 64, 10),
                       r"10 pulses are fewer than one radial \(64 pulses\)"),
    "no complete radial": (
        lambda: process_arrays(np.zeros(30, np.float32), np.ones((4, 30), np.complex64)),
        "no complete radial in the first revolution of the antenna"),
    "unknown noise source": (
        lambda: sweep_noise({"power_h": np.ones((2, 3)), "lag1": np.ones((2, 3))},
                            np.full(2, 64), 1.0, None, source="guess"),
        "noise_source must be one of"),
    "phase of one ray": (lambda: unfold(np.zeros(5)), r"phidp_deg must be \(rays, gates\)"),
    "window of no length": (lambda: kdp(np.zeros((2, 5)), np.arange(5.0), 0.0),
                            "window_km must be positive and finite"),
}


@pytest.mark.parametrize("case", ERRORS)
def test_the_chain_refuses_bad_input_as_an_input_error_without_a_file(case):
    call, message = ERRORS[case]
    with pytest.raises(InputError, match=message) as refused:
        call()
    assert refused.value.path is None
