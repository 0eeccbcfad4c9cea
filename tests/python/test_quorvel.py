"""Bootstrap DPSD estimator: exhaustive mode against an independent NumPy computation,
bootstrap mode by its properties, bin order, sizes, and errors in their order."""

import math
import re
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

from qelv import _quorvel

NAN_MESSAGE_B = "nBootstraps must be a positive integer, zero, or positive infinity"
R_MESSAGE = "round(M * r) must be between zero and M"


def exactly(message):
    return f"^{re.escape(message)}$"


# Both ray functions check their arguments alike; processRay_S_HZR returns three of the four.
RAY_FUNCTIONS = {"processRay_S": 4, "processRay_S_HZR": 3}


@pytest.fixture(params=sorted(RAY_FUNCTIONS))
def ray_function(request):
    return getattr(_quorvel, request.param)


# ---------------------------------------------------------------- weather-like signals


def weather_iq(gates, pulses, seed=0):
    """Doppler-shifted complex exponentials plus noise, with V correlated to H."""
    rng = np.random.default_rng(seed)
    n = np.arange(pulses)
    velocity = rng.uniform(-0.4, 0.4, (gates, 1))
    power = 10.0 ** rng.uniform(-1, 2, (gates, 1))
    phase = rng.uniform(0, 2 * np.pi, (gates, 1))
    # A narrow weather spectrum: a little phase jitter around the mean Doppler shift.
    jitter = np.cumsum(rng.normal(0, 0.15, (gates, pulses)), axis=1)
    signal = np.sqrt(power) * np.exp(1j * (2 * np.pi * velocity * n + phase + jitter))

    def noise():
        shape = (gates, pulses)
        return (rng.standard_normal(shape) + 1j * rng.standard_normal(shape)) * 0.1

    iqh = signal + noise()
    iqv = 0.8 * signal * np.exp(0.3j) + noise()
    return iqh.astype(np.complex64), iqv.astype(np.complex64)


# ---------------------------------------------------------------- independent reference


def shift_of(M, r):
    return int(np.rint(M * r))


def extended(VH, VV, shift):
    """The junction-matched extended series of both channels, complex128."""
    h = VH.astype(np.complex128)
    v = VV.astype(np.complex128)
    M = len(h)
    ends = [VH[-1], VH[0], VV[-1], VV[0]]
    if min(abs(complex(e)) for e in ends) < 1e-30:
        alpha = beta = 1.0
    else:
        alpha = 0.5 * (h[0] / h[-1] + v[0] / v[-1])
        beta = 0.5 * (h[-1] / h[0] + v[-1] / v[0])

    def extend(x):
        start = 0 if shift == 0 else M - shift
        return np.concatenate([x[start : M - 1] * alpha, x, x[1:shift] * beta])

    return extend(h), extend(v)


def replica_periodograms(VH, VV, w, NFT, shift, offsets=None):
    """Per-replica spectra |X_H|^2, |X_V|^2, X_H X_V^* (not yet averaged or shifted)."""
    M = len(VH)
    eh, ev = extended(VH, VV, shift)
    if offsets is None:
        offsets = np.arange(len(eh) - M + 1)
    index = np.asarray(offsets)[:, None] + np.arange(M)

    def transform(x, e):
        windows = e[index]
        target = M * (np.sum(np.abs(x.astype(np.complex128)) ** 2) / M)
        energy = np.sum(np.abs(windows) ** 2, axis=1)
        a = np.sqrt(target / np.maximum(energy, 1e-30))
        rows = (windows.astype(np.complex64) * (a[:, None] * w)).astype(np.complex64)
        padded = np.zeros((len(rows), NFT), np.complex64)
        F = min(NFT, M)
        padded[:, :F] = rows[:, :F]
        return np.fft.fft(padded, axis=1).astype(np.complex128)

    XH, XV = transform(VH, eh), transform(VV, ev)
    return np.abs(XH) ** 2, np.abs(XV) ** 2, XH * np.conj(XV)


def reference_single(VH, VV, w, NFT, shift):
    """Exhaustive-mode spectra, centred."""
    M = len(VH)
    hh, vv, hv = replica_periodograms(VH, VV, w, NFT, shift)
    D = np.mean(w**2) * M * len(hh)
    return tuple(np.fft.fftshift(s.sum(axis=0) / D) for s in (hh, vv, hv))


def reference_ray(iqh, iqv, window, K, NFT):
    M = iqh.shape[1]
    R = math.sqrt(np.sum(window**2) / M)
    r = 0.5 - 0.5 * R
    NFTe = NFT if NFT >= 2 else M
    spectra = [reference_single(h, v, window, NFTe, shift_of(M, r)) for h, v in zip(iqh, iqv)]
    G = len(iqh) // K
    if G == 0:
        return tuple(np.zeros((0, NFTe)) for _ in range(4))
    sHH = np.array([s[0] for s in spectra[: G * K]]).reshape(G, K, NFTe).mean(axis=1)
    sVV = np.array([s[1] for s in spectra[: G * K]]).reshape(G, K, NFTe).mean(axis=1)
    sHV = np.array([s[2] for s in spectra[: G * K]]).reshape(G, K, NFTe).mean(axis=1)
    with np.errstate(all="ignore"):
        valid = ~(sVV < 1e-30)
        Z = np.where(valid, sHH / sVV, np.nan)
        q = np.sqrt(sHH * sVV)
        rho = np.where(valid & ~(q < 1e-30), np.abs(sHV) / q, np.nan)
        x = 1 - r
        c = x**-3.3 - 2 * x**1.1 if K == 1 else x**-4.5 - x**-2.1
        J = np.float64(-1.0) / (np.float64(c) * K)
        m2 = np.where(np.isnan(rho), np.nan, np.maximum(rho**2, 1e-30))
        u = 1 - m2
        Zc = Z * (1 + J * u)
        rhoc = rho * (1 + J * (u**2 / (4 * m2)))
        sHH = np.where(sHH < 0, np.nan, sHH)
        sVV = np.where(sVV < 0, np.nan, sVV)
        Zc = np.where(Zc < 0, np.nan, Zc)
        rhoc = np.where(rhoc < 0, 0.0, rhoc)
        return 10 * np.log10(sHH), 10 * np.log10(sVV), 10 * np.log10(Zc), rhoc


def assert_spectra_close(native, reference):
    """Single-precision transforms: errors relative to the strongest bin."""
    for got, want in zip(native, reference):
        scale = np.max(np.abs(want))
        np.testing.assert_allclose(got, want, rtol=2e-5, atol=2e-6 * scale)


# ---------------------------------------------------------------- exhaustive mode


@pytest.mark.parametrize(
    "M, NFT, window, r, shift",
    [
        (32, 32, "hann", 0.2, 6),  # shifted windows either way
        (32, 32, "rect", 0.0, 0),  # all junction-matched circular rotations
        (32, 48, "hann", 0.1, 3),  # zero padding
        (32, 20, "hamming", 0.3, 10),  # truncation: scale and D still over all M
        (16, 16, "hann", 1.0, 16),  # the widest extension, 2M - 1 offsets
        (16, 16, "hann", 1 / 16, 1),  # only the measured series
        (10, 10, "hann", 0.25, 2),  # M r = 2.5 rounds to even
        (10, 10, "hann", 0.35, 4),  # M r = 3.5 rounds to even
        (10, 10, "hann", -0.05, 0),  # M r = -0.5 still rounds to zero
        (1, 4, "rect", 0.0, 0),  # one pulse, one replica
        (1, 4, "rect", 1.0, 1),
    ],
)
def test_exhaustive_single_spectrum_matches_numpy(M, NFT, window, r, shift):
    iqh, iqv = weather_iq(1, M, seed=M + NFT)
    w = {"hann": np.hanning(M), "rect": np.ones(M), "hamming": np.hamming(M)}[window]
    got = _quorvel._computeSingleSpectrum(iqh[0], iqv[0], w, M, NFT, 0, r)
    assert [a.dtype for a in got] == [np.float64, np.float64, np.complex128]
    assert_spectra_close(got, reference_single(iqh[0], iqv[0], w, NFT, shift))


@pytest.mark.parametrize("end", [0, -1])
@pytest.mark.parametrize("channel", [0, 1])
def test_tiny_end_sample_disables_junction_match(end, channel):
    iq = list(weather_iq(1, 24, seed=3))
    iq[channel][0, end] = 1e-31
    w = np.hanning(24)
    got = _quorvel._computeSingleSpectrum(iq[0][0], iq[1][0], w, 24, 24, 0.0, 0.25)
    assert np.all(np.isfinite(got[0])) and np.all(np.isfinite(got[1]))
    assert_spectra_close(got, reference_single(iq[0][0], iq[1][0], w, 24, 6))


@pytest.mark.parametrize("B", [0.0, -0.0, math.inf, 0])
def test_zero_and_infinity_select_exhaustive_mode(B):
    iqh, iqv = weather_iq(1, 20, seed=5)
    w = np.hanning(20)
    first = _quorvel._computeSingleSpectrum(iqh[0], iqv[0], w, 20, 20, B, 0.2)
    second = _quorvel._computeSingleSpectrum(iqh[0], iqv[0], w, 20, 20, 0.0, 0.2)
    for a, b in zip(first, second):
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize(
    "NFT, order", [(4, [2, 3, 0, 1]), (5, [3, 4, 0, 1, 2]), (1, [0]), (2, [1, 0])]
)
def test_zero_doppler_bin_sits_at_half_nft(NFT, order):
    # One pulse per bin, only the measured series (round(M r) = 1), rectangular window:
    # the result is the plain periodogram, so position p holds bin order[p].
    rng = np.random.default_rng(NFT)
    x = (rng.standard_normal(NFT) + 1j * rng.standard_normal(NFT)).astype(np.complex64)
    sHH, sVV, sHV = _quorvel._computeSingleSpectrum(x, x, np.ones(NFT), NFT, NFT, 0, 1 / NFT)
    periodogram = np.abs(np.fft.fft(x.astype(np.complex128))) ** 2 / NFT
    np.testing.assert_allclose(sHH, periodogram[order], rtol=1e-5, atol=1e-6 * periodogram.max())
    np.testing.assert_array_equal(sHH, sVV)
    np.testing.assert_array_equal(sHV.imag, 0.0)


def test_zero_window_gives_ieee_division_by_zero():
    iqh, iqv = weather_iq(1, 8, seed=1)
    sHH, sVV, sHV = _quorvel._computeSingleSpectrum(iqh[0], iqv[0], np.zeros(8), 8, 8, 0, 0.2)
    assert np.all(np.isnan(sHH)) and np.all(np.isnan(sVV)) and np.all(np.isnan(sHV))


# ---------------------------------------------------------------- multiple spectra


@pytest.mark.parametrize(
    "NK, M, NFT, r", [(13, 20, 20, 0.2), (3, 16, 64, 0.0), (40, 23, 23, 0.4), (37, 33, 12, 0.3)]
)
def test_multiple_spectra_rows_are_single_spectra(NK, M, NFT, r):
    iqh, iqv = weather_iq(NK, M, seed=NK)
    w = np.hanning(M)
    got = _quorvel._computeMultipleSpectra(iqh, iqv, w, NK, M, NFT, 0, r)
    assert [a.shape for a in got] == [(NK, NFT)] * 3
    for k in range(NK):
        single = _quorvel._computeSingleSpectrum(iqh[k], iqv[k], w, M, NFT, 0, r)
        for stacked, one in zip(got, single):
            np.testing.assert_array_equal(stacked[k], one)
    assert_spectra_close(
        [a[NK - 1] for a in got], reference_single(iqh[-1], iqv[-1], w, NFT, shift_of(M, r))
    )


def test_overflowing_and_nan_gates_leave_their_neighbours_alone():
    # Gates are estimated side by side; a gate with NaN cross terms takes a slower exact
    # path, and must neither change nor be changed by the ordinary gates computed with it.
    NK, M, r = 11, 16, 0.2
    iqh, iqv = weather_iq(NK, M, seed=3)
    iqh[3] *= np.float32(1e37)  # its energies overflow: NaN throughout
    iqv[9, 7] = np.nan  # NaN in V only: finite H spectrum, NaN cross-spectrum
    w = np.hanning(M)
    got = _quorvel._computeMultipleSpectra(iqh, iqv, w, NK, M, M, 0, r)
    assert np.all(np.isnan(got[0][3])) and np.all(np.isfinite(got[0][9]))
    assert np.all(np.isnan(got[2][9]))
    ordinary = [k for k in range(NK) if k not in (3, 9)]
    alone = _quorvel._computeMultipleSpectra(
        iqh[ordinary], iqv[ordinary], w, len(ordinary), M, M, 0, r
    )
    for stacked, clean in zip(got, alone):
        np.testing.assert_array_equal(stacked[ordinary], clean)
    for k in (3, 9):
        single = _quorvel._computeSingleSpectrum(iqh[k], iqv[k], w, M, M, 0, r)
        for stacked, one in zip(got, single):
            np.testing.assert_array_equal(stacked[k], one)


def test_no_gates_give_empty_spectra_without_gate_checks():
    empty = np.zeros((0, 5), np.complex64)
    got = _quorvel._computeMultipleSpectra(empty, empty, np.ones(5), 0, 5, 8, 2.5, math.nan)
    assert [a.shape for a in got] == [(0, 8)] * 3
    assert [a.dtype for a in got] == [np.float64, np.float64, np.complex128]


# ---------------------------------------------------------------- processRay_S


@pytest.mark.parametrize(
    "gates, M, window, K, NFT",
    [
        (6, 32, "hann", 1, 1),  # NFT < 2 selects M
        (13, 24, "hann", 4, 0),  # gate 12 left over
        (8, 20, "hamming", 2, 32),  # zero-padded
        (5, 16, "blackman", 1, 12),  # truncated
        (4, 16, "rect", 2, 16),  # J = -inf: IEEE results, no error
        (41, 20, "hann", 3, 0),  # groups of 3 across batches of 8 or 16 gates
    ],
)
def test_exhaustive_ray_matches_numpy(gates, M, window, K, NFT):
    iqh, iqv = weather_iq(gates, M, seed=gates * M)
    taper = {
        "hann": np.hanning(M),
        "hamming": np.hamming(M),
        "blackman": np.blackman(M),
        "rect": np.ones(M),
    }[window]
    got = _quorvel.processRay_S(iqh, iqv, taper, 0, K=K, NFT=NFT)
    want = reference_ray(iqh, iqv, taper, K, NFT)
    NFTe = NFT if NFT >= 2 else M
    for name, a, b in zip(["sHHdB", "sVVdB", "sZDRdB", "sRhoHV"], got, want):
        assert a.shape == (gates // K, NFTe) and a.dtype == np.float64, name
        np.testing.assert_array_equal(np.isnan(a), np.isnan(b), err_msg=name)
        np.testing.assert_allclose(a, b, rtol=0, atol=2e-3, err_msg=name)
    assert np.all(got[3][~np.isnan(got[3])] >= 0)


def test_silent_v_channel_gives_nan_polarimetry():
    iqh, _ = weather_iq(2, 16, seed=9)
    iqv = np.zeros_like(iqh)
    sHHdB, sVVdB, sZDRdB, sRhoHV = _quorvel.processRay_S(iqh, iqv, np.hanning(16), 0)
    assert np.all(np.isfinite(sHHdB))
    assert np.all(sVVdB == -np.inf)
    assert np.all(np.isnan(sZDRdB)) and np.all(np.isnan(sRhoHV))


def test_coherent_channels_are_left_uncorrected():
    # V = H exactly: rho = 1, so u = 0 and neither correction changes anything.
    iqh, _ = weather_iq(3, 16, seed=4)
    sHHdB, sVVdB, sZDRdB, sRhoHV = _quorvel.processRay_S(iqh, iqh.copy(), np.hanning(16), 0)
    np.testing.assert_array_equal(sHHdB, sVVdB)
    np.testing.assert_allclose(sZDRdB, 0.0, atol=1e-12)
    np.testing.assert_allclose(sRhoHV, 1.0, atol=1e-6)


@pytest.mark.parametrize("gates, K", [(0, 1), (3, 4), (0, 3)])
def test_fewer_gates_than_k_give_no_rows(ray_function, gates, K):
    iq = np.ones((gates, 10), np.complex64)
    got = ray_function(iq, iq, np.ones(10), 0, K=K)
    assert [a.shape for a in got] == [(0, 10)] * RAY_FUNCTIONS[ray_function.__name__]


def with_nonfinite_samples(iqh, iqv, K):
    """Groups of K gates whose spectra hold NaN, +-inf and zero bins (8 K gates needed)."""
    iqh, iqv = iqh.copy(), iqv.copy()
    group = [slice(g * K, (g + 1) * K) for g in range(8)]
    iqh[K, 3] = np.nan  # NaN throughout the H spectrum
    iqv[2 * K, 5] = np.inf  # inf or NaN in V and the cross terms
    iqh[3 * K] *= np.float32(1e25)  # |x|^2 overflows to inf
    iqv[group[4]] = 0  # V power 0: -inf dB, NaN ZDR and rhoHV
    iqh[group[5]] = 0
    iqv[group[6]] = iqh[group[6]]  # rho = 1: no correction
    iqv[group[7]] = 1e-20 * iqh[group[7]]  # V power below the floor of 1e-30
    return iqh, iqv


@pytest.mark.parametrize(
    "gates, M, K, NFT, window, nonfinite",
    [
        (9, 16, 1, 1, "hann", True),
        (23, 31, 1, 0, "hamming", True),  # odd sizes, gates across batches
        (17, 13, 2, 29, "hann", True),  # odd FFT length, one gate left over
        (25, 20, 3, 8, "rect", True),  # truncated; J = -inf
        (3, 1, 1, 1, "rect", False),  # one pulse, one bin
        (0, 8, 1, 1, "hann", False),
        (40, 64, 1, 1, "hann", False),  # the chain's shape
    ],
)
def test_ray_without_v_is_bitwise_processray_s(gates, M, K, NFT, window, nonfinite):
    iqh, iqv = weather_iq(gates, M, seed=gates + M)
    if nonfinite:
        iqh, iqv = with_nonfinite_samples(iqh, iqv, K)
    taper = {"hann": np.hanning(M), "hamming": np.hamming(M), "rect": np.ones(M)}[window]
    sHHdB, _, sZDRdB, sRhoHV = _quorvel.processRay_S(iqh, iqv, taper, 0, K=K, NFT=NFT)
    got = _quorvel.processRay_S_HZR(iqh, iqv, taper, 0, K=K, NFT=NFT)
    assert len(got) == 3
    for a, b in zip(got, (sHHdB, sZDRdB, sRhoHV)):
        assert a.shape == b.shape and a.dtype == b.dtype and a.flags.c_contiguous
        assert a.tobytes() == b.tobytes()
    if nonfinite:  # the table does reach the special values
        assert np.isnan(sHHdB).any() and np.isinf(sHHdB).any() and np.isnan(sZDRdB).any()


def test_bootstrap_ray_without_v_matches_its_own_v_free_outputs():
    # Random windows differ from call to call, unless there is only one to draw: a window of
    # RMS 1 - 2 / M gives round(M r) = 1, the measured series alone.
    iqh, iqv = weather_iq(5, 32, seed=13)
    taper = np.full(32, 1 - 2 / 32)
    full = _quorvel.processRay_S(iqh, iqv, taper, 40, NFT=48)
    got = _quorvel.processRay_S_HZR(iqh, iqv, taper, 40, NFT=48)
    for a, b in zip(got, (full[0], full[2], full[3])):
        assert a.tobytes() == b.tobytes()


# ---------------------------------------------------------------- bootstrap mode


def test_bootstrap_with_one_offset_repeats_the_measured_series():
    iqh, iqv = weather_iq(1, 32, seed=2)
    w = np.hanning(32)
    boot = _quorvel._computeSingleSpectrum(iqh[0], iqv[0], w, 32, 32, 50, 1 / 32)
    exhaustive = _quorvel._computeSingleSpectrum(iqh[0], iqv[0], w, 32, 32, 0, 1 / 32)
    for a, b in zip(boot, exhaustive):
        np.testing.assert_allclose(a, b, rtol=1e-13, atol=1e-13 * np.max(np.abs(b)))


def test_one_bootstrap_replica_is_one_of_the_windows():
    iqh, iqv = weather_iq(1, 16, seed=8)
    w = np.hanning(16)
    hh, vv, hv = replica_periodograms(iqh[0], iqv[0], w, 16, 4)
    D = np.mean(w**2) * 16
    sHH, _, _ = _quorvel._computeSingleSpectrum(iqh[0], iqv[0], w, 16, 16, 1, 0.25)
    distance = np.max(np.abs(np.fft.fftshift(hh, axes=1) / D - sHH), axis=1)
    assert distance.min() < 1e-5 * sHH.max()


def test_bootstrap_spectra_are_finite_and_coherence_bounded():
    iqh, iqv = weather_iq(30, 32, seed=6)
    sHH, sVV, sHV = _quorvel._computeMultipleSpectra(iqh, iqv, np.hanning(32), 30, 32, 40, 25, 0.2)
    assert np.all(np.isfinite(sHH)) and np.all(np.isfinite(sVV)) and np.all(np.isfinite(sHV))
    assert np.all(np.abs(sHV) ** 2 <= sHH * sVV * (1 + 1e-9))


def test_bootstrap_mean_approaches_exhaustive_result():
    iqh, iqv = weather_iq(1, 24, seed=11)
    w = np.hanning(24)
    gates = 400  # every gate draws its own seed
    H, V = np.repeat(iqh, gates, axis=0), np.repeat(iqv, gates, axis=0)
    boot = _quorvel._computeMultipleSpectra(H, V, w, gates, 24, 24, 30, 0.3)
    exhaustive = _quorvel._computeSingleSpectrum(iqh[0], iqv[0], w, 24, 24, 0, 0.3)
    for b, e in zip(boot, exhaustive):
        assert not np.all(b == b[0])  # the gates did draw different offsets
        np.testing.assert_allclose(b.mean(axis=0), e, rtol=0, atol=0.03 * np.max(np.abs(e)))


def test_bootstrap_ray_is_finite_where_exhaustive_is():
    iqh, iqv = weather_iq(10, 32, seed=12)
    got = _quorvel.processRay_S(iqh, iqv, np.hanning(32), 100, K=2, NFT=64)
    assert all(np.all(np.isfinite(a)) for a in got[:3])
    assert np.all((got[3] >= 0) & np.isfinite(got[3]))


# ---------------------------------------------------------------- errors


def single_args(M=8, NFT=8, B=0.0, r=0.2, lengths=(8, 8, 8)):
    iqh, iqv = weather_iq(1, max(lengths), seed=0)
    return (iqh[0, : lengths[0]], iqv[0, : lengths[1]], np.hanning(lengths[2]), M, NFT, B, r)


@pytest.mark.parametrize(
    "changes, message",
    [
        (dict(M=0, NFT=0, r=math.nan, B=2.5), "M must be positive"),
        (dict(M=-3), "M must be positive"),
        (dict(NFT=0, r=math.nan, B=2.5), "NFT must be positive"),
        (dict(lengths=(8, 7, 8), r=math.nan), "VH, VV, and w must have length M"),
        (dict(lengths=(8, 8, 9)), "VH, VV, and w must have length M"),
        (dict(M=9), "VH, VV, and w must have length M"),
        (dict(r=math.nan, B=2.5), R_MESSAGE),  # r before B
        (dict(r=-0.07), R_MESSAGE),
        (dict(r=1.07), R_MESSAGE),
        (dict(r=math.inf), R_MESSAGE),
        (dict(r=1e300), R_MESSAGE),
        (dict(B=2.5), NAN_MESSAGE_B),
        (dict(B=-1.0), NAN_MESSAGE_B),
        (dict(B=-math.inf), NAN_MESSAGE_B),
        (dict(B=math.nan), NAN_MESSAGE_B),
        (dict(B=2.0**64), NAN_MESSAGE_B),
        (dict(B=0.5), NAN_MESSAGE_B),
    ],
)
def test_single_spectrum_errors_in_order(changes, message):
    with pytest.raises(ValueError, match=exactly(message)):
        _quorvel._computeSingleSpectrum(*single_args(**changes))


@pytest.mark.parametrize("B, NFT", [(2.0**63, 8), (2.0**62, 1), (1e15, 64), (2.0**40, 2**40)])
def test_unallocatable_replica_counts_raise_memory_error(B, NFT):
    with pytest.raises(MemoryError):
        _quorvel._computeSingleSpectrum(*single_args(B=B, NFT=NFT))
    iqh, iqv = weather_iq(4, 8, seed=1)
    with pytest.raises(MemoryError):
        _quorvel.processRay_S(iqh, iqv, np.hanning(8), B, NFT=NFT)


@pytest.mark.parametrize(
    "args, exception, message",
    [
        ((np.zeros(8, np.complex128),), TypeError, "VH must have dtype complex64"),
        ((np.zeros((1, 8), np.float32),), TypeError, "VH must have dtype complex64"),
        ((np.zeros((1, 8), np.complex64),), ValueError, "VH must have 1 dimensions"),
        ((np.zeros(16, np.complex64)[::2],), ValueError, "VH must be C-contiguous"),
        ((None, np.zeros(8, np.complex128)), TypeError, "VV must have dtype complex64"),
        ((None, np.zeros(8, np.complex64)[::-1]), ValueError, "VV must be C-contiguous"),
        ((None, None, np.ones(8, np.float32)), TypeError, "w must have dtype float64"),
        ((None, None, np.ones((8, 1))), ValueError, "w must have 1 dimensions"),
        # the first array is checked completely before the next
        ((np.zeros(8, "i1"), np.zeros(3), np.ones(1)), TypeError, "VH must have dtype complex64"),
    ],
)
def test_single_spectrum_argument_checks(args, exception, message):
    good = single_args()
    call = [a if a is not None else g for a, g in zip(args, good)] + list(good[len(args) :])
    with pytest.raises(exception, match=exactly(message)):
        _quorvel._computeSingleSpectrum(*call)


def test_byte_swapped_samples_are_refused():
    args = list(single_args())
    args[0] = args[0].astype(np.dtype(np.complex64).newbyteorder())
    with pytest.raises(TypeError, match=exactly("VH must have dtype complex64")):
        _quorvel._computeSingleSpectrum(*args)


@pytest.mark.parametrize(
    "NK, M, NFT, shapes, w_length, message",
    [
        (3, 8, 8, ((4, 8), (3, 8)), 8, "VH and VV must have shape (NK, M)"),
        (3, 8, 8, ((3, 8), (3, 7)), 7, "VH and VV must have shape (NK, M)"),
        (3, 7, 8, ((3, 8), (3, 8)), 8, "VH and VV must have shape (NK, M)"),
        (3, 8, 8, ((3, 8), (3, 8)), 7, "w must have length M"),
        (0, 8, -1, ((0, 8), (0, 8)), 7, "w must have length M"),
        (3, 0, 8, ((3, 0), (3, 0)), 0, "M must be positive"),
        (3, 8, 0, ((3, 8), (3, 8)), 8, "NFT must be positive"),
        (0, 8, -1, ((0, 8), (0, 8)), 8, "NFT must be positive"),  # no (0, -1) result exists
    ],
)
def test_multiple_spectra_errors(NK, M, NFT, shapes, w_length, message):
    VH = np.ones(shapes[0], np.complex64)
    VV = np.ones(shapes[1], np.complex64)
    with pytest.raises(ValueError, match=exactly(message)):
        _quorvel._computeMultipleSpectra(VH, VV, np.ones(w_length), NK, M, NFT, 0, 0.2)


@pytest.mark.parametrize(
    "h_shape, v_shape, w_length, K, B, message",
    [
        ((3, 8), (4, 8), 8, 0, 2.5, "iqh and iqv must have equal shapes"),
        ((3, 8), (3, 9), 8, 0, 2.5, "iqh and iqv must have equal shapes"),
        ((3, 8), (3, 8), 7, 0, 2.5, "K must be positive"),
        ((3, 8), (3, 8), 7, -2, 2.5, "K must be positive"),
        ((3, 8), (3, 8), 7, 1, 2.5, "window must have one value per IQ pulse"),
        ((3, 0), (3, 0), 0, 1, 2.5, "window must have one value per IQ pulse"),
        ((3, 8), (3, 8), 8, 1, 2.5, NAN_MESSAGE_B),
        ((3, 8), (3, 8), 8, 5, 2.5, NAN_MESSAGE_B),  # gates computed even when no group forms
    ],
)
def test_process_ray_errors_in_order(ray_function, h_shape, v_shape, w_length, K, B, message):
    iqh = np.ones(h_shape, np.complex64)
    iqv = np.ones(v_shape, np.complex64)
    with pytest.raises(ValueError, match=exactly(message)):
        ray_function(iqh, iqv, np.ones(w_length), B, K=K)


def test_process_ray_with_no_rows_skips_the_gate_checks(ray_function):
    empty = np.zeros((0, 8), np.complex64)
    got = ray_function(empty, empty, np.ones(8), 2.5)
    assert [a.shape for a in got] == [(0, 8)] * RAY_FUNCTIONS[ray_function.__name__]


def test_window_rms_above_one_reports_r(ray_function):
    iqh, iqv = weather_iq(2, 8)
    with pytest.raises(ValueError, match=exactly(R_MESSAGE)):
        ray_function(iqh, iqv, np.full(8, 3.0), 0)


@pytest.mark.parametrize(
    "arrays, exception, message",
    [
        ((np.ones((3, 8), np.complex64).T,), ValueError, "iqh must be C-contiguous"),
        ((np.ones(8, np.complex64), np.ones(3)), ValueError, "iqh must have 2 dimensions"),
        ((None, np.ones((8, 3), np.complex128)), TypeError, "iqv must have dtype complex64"),
        ((None, None, np.ones(3, np.float32)), TypeError, "window must have dtype float64"),
        ((None, None, np.ones(6)[::2]), ValueError, "window must be C-contiguous"),
    ],
)
def test_process_ray_argument_checks(ray_function, arrays, exception, message):
    good = [np.ones((8, 3), np.complex64), np.ones((8, 3), np.complex64), np.ones(3)]
    call = [a if a is not None else g for a, g in zip(arrays, good)] + good[len(arrays) :]
    with pytest.raises(exception, match=exactly(message)):
        ray_function(*call, 0)


def test_non_arrays_and_non_integers_fail_argument_matching(ray_function):
    iq = np.ones((2, 8), np.complex64)
    with pytest.raises(TypeError):
        ray_function(iq.tolist(), iq, np.ones(8), 0)
    with pytest.raises(TypeError):
        ray_function(iq, iq, np.ones(8), 0, K=1.5)


def test_keyword_arguments_and_defaults():
    iqh, iqv = weather_iq(4, 16, seed=7)
    by_keyword = _quorvel.processRay_S(iqh=iqh, iqv=iqv, window=np.hanning(16), nBootstraps=0)
    explicit = _quorvel.processRay_S(iqh, iqv, np.hanning(16), 0, 1, 1)
    for a, b in zip(by_keyword, explicit):
        np.testing.assert_array_equal(a, b)
    without_v = _quorvel.processRay_S_HZR(iqh=iqh, iqv=iqv, window=np.hanning(16), nBootstraps=0)
    for a, b in zip(without_v, _quorvel.processRay_S_HZR(iqh, iqv, np.hanning(16), 0, 1, 1)):
        np.testing.assert_array_equal(a, b)
    single = _quorvel._computeSingleSpectrum(
        VH=iqh[0], VV=iqv[0], w=np.hanning(16), M=16, NFT=16, B=0, r=0.2
    )
    multiple = _quorvel._computeMultipleSpectra(
        VH=iqh, VV=iqv, w=np.hanning(16), NK=4, M=16, NFT=16, B=0, r=0.2
    )
    np.testing.assert_array_equal(single[0], multiple[0][0])


def test_concurrent_calls_agree_with_sequential_ones():
    rays = [weather_iq(20, 32, seed=s) for s in range(6)]
    window = np.hanning(32)
    sequential = [_quorvel.processRay_S(h, v, window, 0, K=2) for h, v in rays]
    with ThreadPoolExecutor(4) as executor:
        concurrent = list(executor.map(lambda hv: _quorvel.processRay_S(*hv, window, 0, K=2), rays))
    for one, other in zip(sequential, concurrent):
        for a, b in zip(one, other):
            np.testing.assert_array_equal(a, b)
