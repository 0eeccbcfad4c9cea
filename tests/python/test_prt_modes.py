"""Staggered PRT and dual PRF: the pattern of a recording, the refusals, and the products of
recordings with planted truth (`prt_recordings`)."""

import h5py
import netCDF4
import numpy as np
import pytest
import xarray as xr
import xradar as xd

import qelv
from qelv.chain.dualprf import unfold_dual_prf
from qelv.chain.settings import ChainSettings
from qelv.chain.staggered import SPECTRAL_FIELDS, unfold
from qelv.products import process_iq
from qelv.prt import PrtPattern, fold, prt_pattern

from prt_recordings import DUAL_PRF, STAGGER, WAVELENGTH_M, make_recording


def pulses(prt, time_offset=None, **attrs):
    count = len(prt if prt is not None else time_offset if time_offset is not None else [0])
    ds = xr.Dataset({"azimuth": ("time", np.zeros(count, np.float32))}, attrs=attrs)
    if prt is not None:
        ds["prt"] = ("time", np.asarray(prt, np.float32))
    if time_offset is not None:
        ds["time_offset"] = ("time", np.asarray(time_offset, np.float64))
    return ds


def times(prt):
    return np.concatenate([[0.0], np.cumsum(prt)[:-1]])


STAGGERS = {(2, 3): 1.5e-3, (3, 4): 4e-3 / 3, (4, 5): 1.25e-3}
DUAL = np.repeat(np.tile([1e-3, 1.25e-3], 5), 64)


@pytest.mark.parametrize("ratio, long", STAGGERS.items())
def test_staggers_are_read_from_prt_and_from_the_pulse_times_alone(ratio, long):
    prt = np.tile([1e-3, long], 40)
    for ds in (pulses(prt), pulses(prt, times(prt)), pulses(None, times(prt))):
        pattern = prt_pattern(ds)
        assert (pattern.mode, pattern.ratio) == ("staggered", ratio)
        assert pattern.short_s == pytest.approx(1e-3, abs=1e-9)  # to the nanosecond
        assert pattern.long_s == pytest.approx(long, abs=1e-9)
        np.testing.assert_array_equal(pattern.is_long, np.arange(80) % 2 == 1)


def test_a_gap_in_the_pulse_times_of_a_fixed_prt_says_nothing():
    prt = np.full(128, 1e-3)
    offsets = times(prt)
    offsets[-1] += 0.01  # the last pulse late
    assert prt_pattern(pulses(prt, offsets)).mode == "fixed"
    offsets[60:] += 0.05  # and one more gap in the middle
    assert prt_pattern(pulses(prt, offsets)).mode == "fixed"


@pytest.mark.parametrize("prt, mode", [
    (np.full(100, 1e-3), "fixed"),
    (DUAL, "dual"),
    # A block cut short at either end of the recording is still dual PRF.
    (DUAL[40:-30], "dual"),
])
def test_fixed_and_dual_prf_patterns(prt, mode):
    pattern = prt_pattern(pulses(prt, times(prt)))
    assert pattern.mode == mode
    assert pattern.extended_nyquist(0.1) == pytest.approx(100.0 if mode == "dual" else 25.0)


STAGGERED = np.tile([1e-3, 1.5e-3], 64)


@pytest.mark.parametrize("ds, message", [
    (pulses(np.tile([1e-3, 1.4e-3], 64)), r"ratio 0\.714, not 2/3, 3/4, 4/5"),
    (pulses(np.tile([1e-3, 1.2e-3, 1.5e-3], 40), proc_prf_mode="MULTI_PRF"),
     r"proc_prf_mode 'MULTI_PRF': prt shows more than two PRTs"),
    (pulses(np.concatenate([np.full(64, 1e-3), STAGGERED])), "mixed modes in one sweep"),
    (pulses(np.concatenate([np.repeat([1e-3, 1.5e-3], 64), STAGGERED])), "mixed modes"),
    (pulses(np.concatenate([np.full(1000, 1e-3), DUAL])), "a block of 1064 pulses at 1000 µs"),
    (pulses(STAGGERED, proc_prf_mode="FIXED"), r"'FIXED' but prt is staggered 2/3"),
    (pulses(STAGGERED, proc_prf_mode="STAGGERED_3_4"), "'STAGGERED_3_4' but prt is staggered 2/3"),
    (pulses(DUAL, proc_prf_mode="fixed"), "'FIXED' but prt is dual PRF"),
    (pulses(np.full(128, 1e-3), times(STAGGERED)), "time_offset spacing of the pulses is "
     "staggered 2/3"),
    (pulses(np.where(np.arange(128) == 7, np.nan, STAGGERED)), "prt is missing at 1 of 128 pulses"),
    (pulses(None, proc_prf_mode="DUAL_PRF", proc_prt_usec=1000.0), "no per-pulse prt"),
])
def test_patterns_not_handled_are_refused_in_one_line(ds, message):
    with pytest.raises(qelv.InputError, match=message) as refused:
        prt_pattern(ds)
    assert "\n" not in str(refused.value)

def test_a_prt_missing_at_some_pulses_is_taken_from_the_pulse_times():
    prt = np.where(np.arange(128) == 7, np.nan, STAGGERED)
    pattern = prt_pattern(pulses(prt, times(STAGGERED)))
    np.testing.assert_allclose(pattern.prt_s, STAGGERED, rtol=1e-6)


def test_a_recording_not_handled_is_refused_before_processing():
    recording = make_recording("staggered", radials=8, gates=4)
    ds = recording.dataset
    ds["prt"].values[:200] = 1e-3  # a fixed start, then the stagger
    with pytest.raises(qelv.InputError, match="mixed modes in one sweep"):
        qelv.process(ds)
    for setting in ({"prf_hz": 1000.0}, {"prt": 1e-3}):
        with pytest.raises(qelv.InputError, match=f"{next(iter(setting))} sets a fixed PRT, "
                           "but the file's prt is staggered"):
            qelv.process(make_recording("staggered", radials=8, gates=4).dataset, **setting)


@pytest.mark.parametrize("ratio", list(STAGGERS))
@pytest.mark.parametrize("noise", [0.0, 1.5])
def test_unfolding_recovers_every_velocity_of_the_extended_interval(ratio, noise):
    m, n = ratio
    va1 = 25.0
    va2, va = va1 * m / n, va1 * m
    truth = np.linspace(-va, va, 2001)[:-1]
    rng = np.random.default_rng(1)
    v1 = fold(truth + noise * rng.uniform(-1, 1, truth.size), va1)
    v2 = fold(truth + noise * rng.uniform(-1, 1, truth.size), va2)
    error = fold(unfold(v1, v2, va1, va2, ratio) - truth, va)
    assert np.max(np.abs(error)) <= noise + 1e-9


def score(products, recording):
    truth = recording.velocity(products["azimuth"].values)
    error = np.abs(products["VRADH"].values - truth)
    bias = np.nanmedian(products["DBZH"].values - recording.dbz())
    return float(np.nanmedian(error)), float(np.mean(~(error <= 5.0))), float(bias)


@pytest.fixture(scope="module")
def staggered():
    recording = make_recording("staggered")
    return recording, *process_iq(recording.dataset)


@pytest.fixture(scope="module")
def dual():
    recording = make_recording("dual")
    return recording, *process_iq(recording.dataset)


def test_staggered_sweep_meets_the_goals(staggered):
    recording, products, _ = staggered
    assert np.abs(recording.velocity(products["azimuth"].values)).max() > 34.0
    median, unfolding_errors, bias = score(products, recording)
    assert median <= 1.0
    assert unfolding_errors <= 0.03
    assert abs(bias) <= 1.0
    assert np.nanmedian(products["ZDR"].values) == pytest.approx(recording.zdr_db, abs=0.2)
    assert np.nanmedian(products["RHOHV"].values) == pytest.approx(recording.rhohv, abs=0.01)
    assert np.nanmedian(products["WRADH"].values) == pytest.approx(recording.width_ms, abs=0.5)
    np.testing.assert_array_equal(products["nyquist_velocity"].values, np.float32(50.0))
    np.testing.assert_array_equal(products["prt"].values, np.float32(1e-3))
    np.testing.assert_array_equal(products["prt_ratio"].values, np.float32(2 / 3))
    assert products["prt_mode"].item() == "staggered"
    assert not set(SPECTRAL_FIELDS) & set(products.data_vars)
    assert "spectral fields" in products.attrs["comment"]
    assert not {"prf_hz", "pulses_per_radial"} & set(products.attrs)


@pytest.mark.parametrize("prts, ratio, nyquist", [((1.2e-3, 1.6e-3), 0.75, 62.5),
                                                   ((1.0e-3, 1.25e-3), 0.8, 100.0)])
def test_staggers_of_3_4_and_4_5_unfold_too(prts, ratio, nyquist):
    recording = make_recording("staggered", prts=prts, radials=120, gates=20)
    products = qelv.process(recording.dataset)
    median, unfolding_errors, _ = score(products, recording)
    assert median <= 1.0
    assert unfolding_errors <= 0.03
    np.testing.assert_allclose(products["nyquist_velocity"].values, nyquist, rtol=1e-6)
    np.testing.assert_allclose(products["prt_ratio"].values, ratio, rtol=1e-6)


def test_dual_prf_sweep_meets_the_goals(dual):
    recording, products, _ = dual
    median, unfolding_errors, bias = score(products, recording)
    assert median <= 1.0
    assert unfolding_errors <= 0.03
    assert abs(bias) <= 1.0
    # The spectral and the uncorrected velocities are unfolded with the corrected one.
    truth = recording.velocity(products["azimuth"].values)
    for name in ("VRADH_SPEC", "UVRADH"):
        assert np.nanmedian(np.abs(products[name].values - truth)) <= 1.0, name
    prt = products["prt"].values
    assert set(prt.tolist()) == {np.float32(DUAL_PRF[0]), np.float32(DUAL_PRF[1])}
    assert np.all(prt[1:] != prt[:-1])  # radial by radial
    np.testing.assert_allclose(products["nyquist_velocity"].values, WAVELENGTH_M / (4 * prt),
                               rtol=1e-6)
    np.testing.assert_array_equal(products["nyquist_velocity_extended"].values,
                                  np.float32(100.0))
    assert products["prt_mode"].item() == "dual"


@pytest.mark.parametrize("mode", ["staggered", "dual"])
def test_without_noise_calibration_the_measured_noise_serves_every_field(mode):
    recording = make_recording(mode, radials=120, gates=60, rain_gates=25, attrs={
        "cal_noise_dbm_hc": -9999.0, "cal_noise_dbm_vc": -9999.0})
    products = qelv.process(recording.dataset)
    rain = slice(0, 25)
    truth = recording.velocity(products["azimuth"].values)[:, rain]
    error = np.abs(products["VRADH"].values[:, rain] - truth)
    assert np.nanmedian(error) <= 1.0 and np.mean(~(error <= 5.0)) <= 0.03
    width = products["WRADH"].values[:, rain]
    assert np.mean(np.isfinite(width)) >= 0.95
    assert np.nanmedian(width) == pytest.approx(recording.width_ms, abs=0.5)
    assert np.isnan(products["VRADH"].values[:, 30:]).mean() >= 0.95


def test_each_dual_prf_radial_has_its_own_spectral_window(dual):
    _, _, result = dual
    b = result.boundaries
    assert set((b[:, 1] - b[:, 0] + 1).tolist()) == {64}
    small = make_recording("dual", radials=8, gates=4)
    _, result = process_iq(small.dataset, spectra_of=[(0, 1), (1, 1)])
    tops = sorted(s.velocity_axis[0] for s in result.spectra.values())
    assert tops == pytest.approx([20.0, 25.0])  # each spectrum spans its own ±va
    assert {s.before_db.size for s in result.spectra.values()} == {64}


@pytest.mark.parametrize("mode", ["staggered", "dual"])
def test_results_do_not_depend_on_the_block_size(mode, staggered, dual):
    recording, products, _ = staggered if mode == "staggered" else dual
    small = qelv.process(recording.dataset, block_radials=5, block_threads=2)
    for name in products.data_vars:
        np.testing.assert_array_equal(small[name].values, products[name].values, err_msg=name)


def test_staggered_velocity_equals_numpy_over_each_radials_pulse_pairs(staggered):
    recording, _, result = staggered
    ds = recording.dataset
    iq = (ds["IHc"].values + 1j * ds["QHc"].values).T.astype(np.complex128)
    long = np.isclose(ds["prt"].values, STAGGER[1])
    va1, va2 = WAVELENGTH_M / (4 * STAGGER[0]), WAVELENGTH_M / (4 * STAGGER[1])
    for r in (0, 100, 250):
        first, last = result.boundaries[r]
        x = iq[:, first:last + 1]
        products_ = x[:, 1:] * np.conj(x[:, :-1])
        kind = long[first:last]
        v1 = -va1 / np.pi * np.angle(products_[:, ~kind].mean(axis=1))
        v2 = -va2 / np.pi * np.angle(products_[:, kind].mean(axis=1))
        # Brute force: the velocity of the extended interval nearest both folds (least
        # squares).
        candidates = np.linspace(-50, 50, 20001)[:-1]
        miss = (fold(candidates[None] - v1[:, None], va1) ** 2
                + fold(candidates[None] - v2[:, None], va2) ** 2)
        expected = candidates[np.argmin(miss, axis=1)]
        got = result.estimates["velocity_pulse_pair"][r]
        np.testing.assert_allclose(fold(got - expected, 50.0), 0.0, atol=0.02)


def test_dual_prf_error_correction_moves_a_wrongly_unfolded_gate():
    # Two PRTs alternating radial by radial, one velocity everywhere: 30 m/s.
    radials, gates = 8, 9
    prt = np.where(np.arange(radials) % 2 == 1, DUAL_PRF[1], DUAL_PRF[0])
    va = WAVELENGTH_M / (4 * prt)[:, None]
    truth = np.full((radials, gates), 30.0)
    r1 = 100.0 * np.exp(-1j * np.pi * truth / va)
    velocity = -va / np.pi * np.angle(r1)
    # A phase error of R1 at one gate of a long radial: its velocity from the neighbours'
    # phase difference is 48 m/s off, which picks the wrong fold of its own velocity.
    r1[3, 4] *= np.exp(-1.5j)
    neighbours = r1[2, 4] + r1[4, 4]
    extended = -WAVELENGTH_M / (4 * np.pi * (DUAL_PRF[1] - DUAL_PRF[0])) * np.angle(
        r1[3, 4] * np.conj(neighbours))
    folds = velocity[3, 4] + 2 * va[3, 0] * np.arange(-3, 4)
    assert abs(folds[np.argmin(np.abs(folds - extended))] - 30.0) > 5.0
    estimates = {"lag1": r1, "power_h": np.full(truth.shape, 101.0),
                 "velocity_pulse_pair": velocity}
    pattern = PrtPattern("dual", np.repeat(prt, 4), *DUAL_PRF)
    chain = ChainSettings(wavelength_m=WAVELENGTH_M, noise_power=1.0)
    unfold_dual_prf(estimates, prt, pattern, chain, circle=True)
    np.testing.assert_allclose(estimates["velocity_pulse_pair"], 30.0, atol=1e-9)


@pytest.mark.parametrize("mode", ["staggered", "dual"])
def test_per_ray_prt_and_nyquist_velocity_reach_both_formats(mode, staggered, dual, tmp_path):
    _, products, _ = staggered if mode == "staggered" else dual
    cfradial = qelv.write_products(products, tmp_path / "sweep.nc")
    odim = qelv.write_products(products, tmp_path / "sweep.h5", format="odim")
    sweep = xd.io.open_cfradial1_datatree(cfradial)["sweep_0"].to_dataset()
    for name in ("prt", "prt_ratio", "nyquist_velocity"):
        np.testing.assert_array_equal(np.sort(sweep[name].values),
                                      np.sort(products[name].values), err_msg=name)
    assert sweep["prt_mode"].item() in (mode, mode.encode())
    with netCDF4.Dataset(cfradial) as nc:
        assert nc["prt_ratio"].meta_group == "instrument_parameters"
        assert nc["prt_ratio"][:].mask.sum() == 0
    # ODIM: NI is the interval the velocities were unfolded to, and the two PRFs are given.
    prt = products["prt"].values.astype(np.float64)
    ratio = float(products["prt_ratio"].values[0])
    high, low = (1 / prt.min(), ratio / prt.min()) if mode == "staggered" else (
        1 / prt.min(), 1 / prt.max())
    with h5py.File(odim) as h5:
        how = h5["dataset1/how"].attrs
        assert how["NI"] == pytest.approx(50.0 if mode == "staggered" else 100.0)
        assert (how["highprf"], how["lowprf"]) == pytest.approx((high, low), rel=1e-6)
        if mode == "staggered":  # a ray's dwell: half its pulses at T1, half at T2
            dwell = how["stopazT"] - how["startazT"]
            expected = products["n_samples"].values * prt * (1 + 1 / ratio) / 2
            np.testing.assert_allclose(np.sort(dwell), np.sort(expected), rtol=1e-6)


# The clutter filter of staggered pulses (`qelv.chain.staggered.clutter_correction`), on the cases
# of the fixed-PRT clutter tests: clutter of zero velocity, 0.25 m/s wide, rhoHV 0.5 and a
# random ZDR per gate.
CLUTTER = {"clutter_cnr_db": 45.0}
PAIRS = {"DBZH": "DBTH", "VRADH": "UVRADH", "WRADH": "UWRADH", "ZDR": "UZDR",
         "RHOHV": "URHOHV"}


def clutter_alone_goal(products, recording):
    # At least 95 % of the gates censored or 30 dB down.
    dbz, total = products["DBZH"].values, products["DBTH"].values
    with np.errstate(invalid="ignore"):
        gone = np.isnan(dbz) | (total - dbz >= 30.0)
    assert gone.mean() >= 0.95
    assert np.nanmedian(products["CCORH"].values) >= 30.0


def rain_alone_goal(products, recording):
    # No clutter decided at 98 % of the gates, and there the corrected fields are the
    # uncorrected ones to the bit.
    clear = products["CMD"].values == 0
    assert clear.mean() >= 0.98
    for corrected, uncorrected in PAIRS.items():
        if corrected not in products:  # H only
            continue
        np.testing.assert_array_equal(products[corrected].values[clear],
                                      products[uncorrected].values[clear])
    np.testing.assert_array_equal(products["CCORH"].values[clear], 0.0)


def under_clutter_goal(products, recording):
    # Reflectivity within 2 dB of the truth, velocity within 1 m/s; the uncorrected velocity
    # is held at zero by the clutter.
    truth = recording.velocity(products["azimuth"].values)
    assert abs(np.nanmedian(products["DBZH"].values - recording.dbz())) <= 2.0
    assert np.nanmedian(np.abs(products["VRADH"].values - truth)) <= 1.0
    assert np.nanmedian(np.abs(products["UVRADH"].values - truth)) > 5.0
    assert np.isnan(products["DBZH"].values).mean() <= 0.2


@pytest.mark.parametrize("recording_, h_only, goal", [
    ({"snr_db": -200.0, **CLUTTER}, False, clutter_alone_goal),
    ({"snr_db": -200.0, **CLUTTER}, True, clutter_alone_goal),
    ({"velocity_ms": 10.0}, False, rain_alone_goal),
    ({"velocity_ms": 0.0, "width_ms": 1.0}, False, rain_alone_goal),
    ({"velocity_ms": 10.0}, True, rain_alone_goal),
    ({"velocity_ms": 10.0, **CLUTTER}, False, under_clutter_goal),
    ({"velocity_ms": 10.0, **CLUTTER}, True, under_clutter_goal),
], ids=["clutter alone", "clutter alone, H only", "rain at 10 m/s", "narrow rain at 0 m/s",
        "rain at 10 m/s, H only", "rain at 10 m/s under clutter, CSR 25 dB",
        "rain under clutter, H only"])
def test_staggered_clutter_filter_meets_the_goals(recording_, h_only, goal):
    recording = make_recording("staggered", radials=90, gates=30, **recording_)
    ds = recording.dataset
    products = qelv.process(ds.drop_vars(["IVc", "QVc"]) if h_only else ds)
    assert {"CMD", "CCORH"} <= set(products.data_vars)
    assert "CMD" in products.attrs["comment"]
    goal(products, recording)


def test_staggered_clutter_removal_equals_a_numpy_polynomial_fit():
    recording = make_recording("staggered", radials=6, gates=5, velocity_ms=10.0, **CLUTTER)
    _, result = process_iq(recording.dataset)
    e = result.estimates
    ds = recording.dataset
    iq = (ds["IHc"].values + 1j * ds["QHc"].values).T.astype(np.complex128)
    order = qelv.chain.staggered.CLUTTER_ORDER
    for r, (first, last) in enumerate(result.boundaries):
        assert (e["clutter"][r] == 1).all()
        x = iq[:, first:last + 1]
        t = times(ds["prt"].values[first:last + 1].astype(np.float64))
        # The least-squares polynomial of each gate, its residual's power, and the receiver
        # noise (unit power) the fit took with it, (order + 1) / N of it.
        fit = np.polynomial.polynomial.polyfit(t / t[-1], x.T, order)
        rest = x - np.polynomial.polynomial.polyval(t / t[-1], fit)
        power = np.mean(np.abs(rest) ** 2, axis=1) + (order + 1) / x.shape[1]
        np.testing.assert_allclose(e["corrected_power_h"][r], power, rtol=1e-6)
        np.testing.assert_allclose(e["ccor_db"][r],
                                   10 * np.log10(e["power_h"][r] / power), rtol=1e-6)


@pytest.mark.parametrize("intervals, order", [(np.full(5, 1e-3), 6), (np.zeros(20), 2)])
def test_a_regression_basis_of_too_few_pulses_or_bad_intervals_is_refused(intervals, order):
    with pytest.raises(qelv.InputError, match="regression_basis"):
        qelv.chain.staggered.regression_basis(intervals, order)
