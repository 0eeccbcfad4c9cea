"""The spectral moments of stacked spectral windows, and the spectra kept for gates."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from qelv import _dremant, _kimbrel, _quorvel
from qelv.chain.settings import ChainSettings
from qelv.chain.timer import StageTimer


def linear_power(spectrum_db: np.ndarray) -> np.ndarray:
    """Linear power 10 ** (dB / 10) of each bin, in double precision.

    A bin without a value (NaN) carries no power (+0), as -inf dB does. NumPy's power is within
    0.7 ulp here, closer than glibc's exp10 (up to 2 ulp), and twice as fast.

    Parameters
    ----------
    spectrum_db : ndarray (rows, bins)
        Powers in dB (of sample units); NaN where a bin has no value.

    Returns
    -------
    ndarray (rows, bins), float64
        A new array of linear powers (sample units): +0 for NaN and -inf dB, +inf beyond
        about 3080 dB (as exp10 gives, without an overflow warning).
    """
    tenth = np.divide(spectrum_db, 10.0, dtype=np.float64)
    powered = tenth > -np.inf  # False for NaN and -inf
    with np.errstate(over="ignore"):  # beyond 3080 dB: +inf, as exp10 gives
        if powered.all():
            return np.power(10.0, tenth, out=tenth)
        # The vector power takes a slow path for NaN and infinite exponents, a third of the
        # bins of a filtered spectrum: those get 10 ** +0, then are cleared to +0.
        keep = keep_bits(powered)
        clear_missing(tenth, keep)
        np.power(10.0, tenth, out=tenth)
    return clear_missing(tenth, keep)


def keep_bits(kept: np.ndarray) -> np.ndarray:
    """A mask for `clear_missing`: every bit set where `kept` is true, none elsewhere.

    Parameters
    ----------
    kept : ndarray of bool

    Returns
    -------
    ndarray of uint64, the shape of `kept`
    """
    bits = kept.astype(np.uint64)
    return np.negative(bits, out=bits)  # 1 -> all ones, 0 -> 0


def clear_missing(values: np.ndarray, keep: np.ndarray) -> np.ndarray:
    """`values` set to +0 in place where `keep` (see `keep_bits`) is clear, otherwise left
    as they are to the bit: one vector pass, where a masked assignment walks element by
    element.

    Parameters
    ----------
    values : ndarray, float64
    keep : ndarray of uint64, broadcastable to `values`

    Returns
    -------
    ndarray
        `values`.
    """
    bits = values.view(np.uint64)
    np.bitwise_and(bits, keep, out=bits)
    return values


def weighted_means(fields: list[np.ndarray], weights: np.ndarray) -> list[np.ndarray]:
    """Mean of each row of each field, weighted by `weights`.

    A bin where any of the fields is NaN carries no weight in any of them, so that every field
    is averaged over the same bins.

    Parameters
    ----------
    fields : list of ndarray (rows, bins), float64
        The per-bin values to average; NaN where a bin has no value. Scratch arrays the caller
        gives up: their missing bins may be set to 0 in place.
    weights : ndarray (rows, bins), float64
        Weights, >= 0, no NaN. A scratch array the caller gives up: it is set to 0 in place at
        the missing bins.

    Returns
    -------
    list of ndarray (rows,), float64
        The weighted mean of each field, in the order of `fields`; NaN in a row left without
        weight.

    Notes
    -----
    The sums of the fields and weights with every missing bin set to +0, each cleared in one
    vector pass (`clear_missing`).
    """
    missing = np.isnan(fields[0])
    scratch = np.empty_like(missing)
    for values in fields[1:]:
        np.logical_or(missing, np.isnan(values, out=scratch), out=missing)
    if missing.any():
        keep = keep_bits(np.logical_not(missing, out=scratch))
        for values in (weights, *fields):
            clear_missing(values, keep)
    total = np.sum(weights, axis=1)
    with np.errstate(invalid="ignore", divide="ignore"):
        return [np.einsum("ij,ij->i", values, weights) / total for values in fields]


@dataclass
class Spectra:
    """Spectra of a stack of gates (rows x NFT, dB) and their per-gate velocities.

    Rows are the gates of one or more radials; the spectra are centred (zero Doppler at
    column NFT // 2, velocity decreasing from +va at column 0, see `velocity_axis`).

    Attributes
    ----------
    before_db : ndarray (rows, NFT), float64
        H power spectral density (dB of sample units per bin).
    zdr_db : ndarray (rows, NFT), float64
        Spectral differential reflectivity (dB); NaN where undefined.
    rhohv : ndarray (rows, NFT), float64
        Spectral copolar correlation (linear).
    weather_score : ndarray (rows, NFT), float64
        Per-bin weather score of the spectral polarimetry, in [0, 1].
    velocity_before : ndarray (rows,), float64
        Spectral mean velocity of the spectrum (m/s); NaN where it has none.
    velocity_reference : ndarray (rows,), float64
        Lag-1 velocity of the spectral window (m/s), from its autocorrelation.
    """

    before_db: np.ndarray
    zdr_db: np.ndarray
    rhohv: np.ndarray
    weather_score: np.ndarray
    velocity_before: np.ndarray
    velocity_reference: np.ndarray


def velocity_axis(nft: int, va: float) -> np.ndarray:
    """Velocity of each bin of a centred spectrum: +va down to -va + 2 va / nft.

    Parameters
    ----------
    nft : int
        Bins of the spectrum (the FFT length).
    va : float
        Nyquist velocity (m/s).

    Returns
    -------
    ndarray (nft,), float64
        Velocities (m/s), spaced 2 va / nft; bin nft // 2 is zero Doppler.
    """
    return va - 2.0 * va * np.arange(nft) / nft


@dataclass
class GateSpectrum:
    """The H spectrum of one gate before and after the clutter removal, and its velocities.

    The spectra are the Blackman-tapered periodograms of the clutter removal
    (`qelv.chain.clutter.remove`), computed for the gates asked for whether or not clutter was
    decided there; where it was not, the spectrum after is the one before.

    Attributes
    ----------
    radial : int
        Index of the radial (in `SweepResult.boundaries`; within its block in the output of
        `process_block`).
    gate : int
        Index of the range gate.
    velocity_axis : ndarray (NFT,), float64
        Velocity of each bin (m/s), see `velocity_axis`.
    before_db : ndarray (NFT,), float64
        H spectrum (dB, sample units per bin) before the clutter removal.
    after_db : ndarray (NFT,), float64
        The same after the notch and its refill.
    velocity_before : float
        Spectral mean velocity of the chain's spectrum (m/s); NaN where it has none.
    velocity_after : float
        The clutter-corrected velocity (m/s).
    clutter : bool
        Whether clutter was decided at the gate.
    """

    radial: int
    gate: int
    velocity_axis: np.ndarray
    before_db: np.ndarray
    after_db: np.ndarray
    velocity_before: float
    velocity_after: float
    clutter: bool = False


def spectral_moments(h, v, chain: ChainSettings, window: np.ndarray, timer: StageTimer):
    """Spectra, the weather score and the spectral velocity of stacked spectral windows.

    Each window gets two velocities: its lag-1 velocity, from the autocorrelation, and the
    power-weighted mean velocity of its H spectrum. The latter puts every FFT bin at its own
    velocity; the -va end of the axis, which the FFT has no bin for, carries no power.

    Parameters
    ----------
    h : ndarray (rows, pulses_per_radial), complex64, C-contiguous
        H I/Q of the spectral windows, one row per gate.
    v : ndarray (rows, pulses_per_radial), complex64, C-contiguous
        The same of the V channel; `h` itself for single-polarization data (the spectral ZDR
        and rhoHV are then those of H with itself).
    chain : ChainSettings
        Gives the Nyquist velocity, `bootstraps`, `texture_pts` and `filter_strength`.
    window : ndarray (pulses_per_radial,), float64
        Taper of the spectra (see `taper`).
    timer : StageTimer
        Receives the time of each stage.

    Returns
    -------
    Spectra
        With NFT = `pulses_per_radial` and the rows of `h`.
    """
    va = chain.nyquist_velocity
    threads = chain.native_threads
    with timer("lag-1 velocity (_kimbrel)"):
        vacf = -va / np.pi * np.angle(_kimbrel.computeRay_M(h, h, 1, threads=threads))
    with timer("spectra (_quorvel)"):
        s_hh, s_zdr, s_rho = _quorvel.processRay_S_HZR(
            h, v, window, chain.bootstraps, threads=threads
        )
    with timer("weather score (_dremant)"):
        # The score is one of the clutter decision's features (`qelv.chain.clutter`); the
        # filter's attenuated spectrum, which would cost as much again, is not made.
        score = _dremant.processRay_S_score(s_zdr, s_rho, chain.texture_pts, threads=threads)
    with timer("spectral velocity (_dremant)"):
        # The velocity alone, without its offset from the lag-1 velocity (not used here): the
        # lag-1 velocity only marks the gates that have none. fftBins puts each bin at its own
        # velocity without copying the spectra into one column wider.
        vel_before = _dremant.processRay_velocity(
            s_hh, vacf, va, False, fftBins=True, threads=threads
        )
    return Spectra(s_hh, s_zdr, s_rho, score, vel_before, vacf)
