"""The settings of the chain, and the tapers of its spectra."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from qelv.errors import InputError
from qelv.model import (
    DEFAULT_PRF_HZ,
    DEFAULT_PULSES_PER_RADIAL,
    DEFAULT_WAVELENGTH_M,
    DETECTION_SNR_DB,
)

WINDOWS = ("hann", "blackman", "rectangular")


def nyquist_velocity(wavelength_m: float, prf_hz: float) -> float:
    """Largest unambiguous radial velocity: a quarter wavelength per pulse period.

    Parameters
    ----------
    wavelength_m : float
        Radar wavelength (m).
    prf_hz : float
        Pulse repetition frequency (Hz).

    Returns
    -------
    float
        The Nyquist velocity ``wavelength_m * prf_hz / 4`` (m/s).
    """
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
    radial_offset_deg : float
        Where the grid of radials starts: radial k spans [offset + k width, offset +
        (k + 1) width) (degrees).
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
        Strength of the fuzzy-logic filter's attenuation (> 0). The chain uses the filter's
        weather score only, which does not depend on it (see `qelv.chain.clutter`).
    clutter_removal : bool
        Decide where there is ground clutter and remove it there (`qelv.chain.clutter`); False:
        no clutter is decided, and the corrected estimates are the uncorrected ones.
    noise_power : float
        Receiver noise power of the H channel, in sample units; NaN where it is measured
        from the data after the chain (`qelv.chain.noise`).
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

    prf_hz: float = DEFAULT_PRF_HZ
    wavelength_m: float = DEFAULT_WAVELENGTH_M
    radial_width_deg: float = 1.0
    radial_offset_deg: float = 0.0
    pulses_per_radial: int = DEFAULT_PULSES_PER_RADIAL
    window: str = "hann"
    bootstraps: float = 0.0
    texture_pts: int = 9
    filter_strength: float = 8.0
    clutter_removal: bool = True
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
    """The `n` weights of a taper window, without its zero ends.

    Parameters
    ----------
    name : {"hann", "blackman", "rectangular"}
        The window (see `WINDOWS`).
    n : int
        Number of weights: the pulses of a spectral window.

    Returns
    -------
    ndarray (n,), float64
        The inner `n` points of the ``n + 2``-point Hann or Blackman window, so that no pulse
        gets a zero weight; all ones for the rectangular window.

    Raises
    ------
    InputError
        `name` is not one of `WINDOWS`.
    """
    if name == "hann":
        return np.hanning(n + 2)[1:-1]
    if name == "blackman":
        return np.blackman(n + 2)[1:-1]
    if name == "rectangular":
        return np.ones(n)
    raise InputError(None, f"unknown window {name!r}; choose one of {', '.join(WINDOWS)}")
