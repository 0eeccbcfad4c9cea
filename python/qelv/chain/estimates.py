"""The chain's per-gate estimates: their names, their corrected counterparts, and the
noise-corrected moments made from them."""

from __future__ import annotations

import numpy as np

from qelv.chain.settings import ChainSettings

# Per-gate estimates of the chain, each (radials, gates).
COMPLEX_ESTIMATES = (
    "lag1",  # lag-1 and lag-2 H, H x conj(V)
    "lag2",
    "cross",
    "corrected_lag1",  # the same after the clutter removal (`qelv.chain.clutter`)
    "corrected_lag2",
    "corrected_cross",
)
REAL_ESTIMATES = (
    "power_h",  # lag-0 H power over the radial's pulses
    "power_v",
    "velocity_pulse_pair",  # from the lag-1 correlation over the radial's pulses
    "velocity_reference",  # lag-1 velocity of the spectral window
    "velocity_before",  # spectral mean velocity of the H spectrum
    "spectrum_power_before",  # mean linear bin of the H spectrum
    "weather_score",  # spectrum-weighted mean of the filter's per-bin weather score
    "spectral_zdr_db",  # spectrum-weighted means of the per-bin values
    "spectral_rhohv",
    "clutter",  # 1 where clutter is decided, 0 elsewhere
    "ccor_db",  # power the clutter removal took out (dB, noise included), 0 elsewhere
    "corrected_power_h",  # power_h, power_v and velocity_pulse_pair after the removal
    "corrected_power_v",
    "corrected_velocity",
)
# Uncorrected estimates and their corrected counterparts: equal where no clutter is decided.
CORRECTED = {
    "power_h": "corrected_power_h",
    "lag1": "corrected_lag1",
    "lag2": "corrected_lag2",
    "power_v": "corrected_power_v",
    "cross": "corrected_cross",
    "velocity_pulse_pair": "corrected_velocity",
    "width": "corrected_width",  # where a PRT mode estimates the width itself
}


def with_corrected(estimates: dict[str, np.ndarray]) -> dict[str, np.ndarray]:
    """The estimates with those of the clutter removal, in place: a chain without spectra (a
    PRT mode that has none) decides no clutter, and its corrected estimates are the
    uncorrected ones.

    Parameters
    ----------
    estimates : dict of str to ndarray (radials, gates)
        The chain's estimates; "clutter", "ccor_db" and the corrected estimates of
        `CORRECTED` are added where they are missing (zeros; the uncorrected arrays).

    Returns
    -------
    dict of str to ndarray
        `estimates`.
    """
    shape = estimates["power_h"].shape
    if "clutter" not in estimates:
        estimates["clutter"] = np.zeros(shape)
        estimates["ccor_db"] = np.zeros(shape)
    for name, corrected in CORRECTED.items():
        if name in estimates and corrected not in estimates:
            estimates[corrected] = estimates[name]
    return estimates


def standard_moments(
    estimates: dict[str, np.ndarray], chain: ChainSettings
) -> dict[str, np.ndarray]:
    """Noise-corrected H power, lag-1 velocity, ZDR and rhoHV of every gate.

    Parameters
    ----------
    estimates : dict of str to ndarray (radials, gates)
        From `run_chain`: "power_h" and "velocity_pulse_pair", and for dual-polarization data
        "power_v" and "cross".
    chain : ChainSettings
        Gives the noise powers of H and V.

    Returns
    -------
    dict of str to ndarray (radials, gates), float64
        "moment_power_db": 10 log10 of the H power less the noise (sample units), at least
        30 dB below the noise power; "velocity_pulse_pair": a copy of the estimate (m/s); and,
        for dual-polarization data, "zdr_db" (dB) and "rhohv", NaN where either
        noise-corrected power is not positive.
    """
    sh = estimates["power_h"] - chain.noise_power
    maps = {
        "moment_power_db": 10.0 * np.log10(np.maximum(sh, 1e-3 * chain.noise_power)),
        "velocity_pulse_pair": estimates["velocity_pulse_pair"].copy(),
    }
    if "power_v" in estimates:
        sv = estimates["power_v"] - chain.noise_v
        both = (sh > 0) & (sv > 0)
        with np.errstate(invalid="ignore", divide="ignore"):
            maps["zdr_db"] = np.where(both, 10.0 * np.log10(sh / sv), np.nan)
            maps["rhohv"] = np.where(both, np.abs(estimates["cross"]) / np.sqrt(sh * sv), np.nan)
    return maps
