"""The clutter correction of a block: where it has clutter, and its estimates with the
clutter taken out there (`qelv.chain.clutter`)."""

from __future__ import annotations

import math

import numpy as np

from qelv.chain import clutter, noise
from qelv.chain.estimates import CORRECTED
from qelv.chain.settings import ChainSettings
from qelv.chain.spectra import GateSpectrum, Spectra, velocity_axis
from qelv.chain.timer import StageTimer


def block_noise(given: float, power: np.ndarray, lag1: np.ndarray, pulses: np.ndarray):
    """The noise power of each radial of a block for the clutter stage.

    Parameters
    ----------
    given : float
        The calibration's noise power (sample units); NaN where there is none.
    power : ndarray (n, gates), float64
        Lag-0 power of the block's gates.
    lag1 : ndarray (n, gates), complex128
        Their lag-1 autocorrelation.
    pulses : ndarray (n,)
        Pulses of each radial.

    Returns
    -------
    ndarray (n,), float64
        `given` where it is finite; else measured from the block's gates without echo
        (`qelv.chain.noise.radial_noise`); else the weakest gate's power.
    """
    n = power.shape[0]
    if math.isfinite(given):
        return np.full(n, given)
    measured = noise.radial_noise(power, lag1, pulses)
    if not np.isfinite(measured).any():
        finite = power[np.isfinite(power)]
        measured = np.full(n, finite.min() if finite.size else np.nan)
    return measured


def block_rhohv(out: dict[str, np.ndarray], noise_h: np.ndarray, noise_v: np.ndarray):
    """The noise-corrected rhoHV of a block's gates, one of the clutter decision's features.

    Parameters
    ----------
    out : dict of str to ndarray (n, gates)
        The block's "power_h", "power_v" and "cross".
    noise_h, noise_v : ndarray (n,)
        The noise power of each radial, H and V (see `block_noise`).

    Returns
    -------
    ndarray (n, gates), float64
        NaN where either noise-corrected power is not positive.
    """
    sh = out["power_h"] - noise_h[:, None]
    sv = out["power_v"] - noise_v[:, None]
    with np.errstate(invalid="ignore", divide="ignore"):
        rhohv = np.abs(out["cross"]) / np.sqrt(sh * sv)
    return np.where((sh > 0) & (sv > 0), rhohv, np.nan)


def clutter_correction(
    out: dict[str, np.ndarray],
    hs: np.ndarray,
    vs: np.ndarray | None,
    spectra: Spectra,
    chain: ChainSettings,
    timer: StageTimer,
    pulses: np.ndarray,
    keep: dict[int, list[int]] | None = None,
) -> list[GateSpectrum]:
    """Decide where a block has clutter, and add the corrected estimates to its own.

    Parameters
    ----------
    out : dict of str to ndarray (n, gates)
        The block's uncorrected estimates; receives "clutter", "ccor_db" and the corrected
        estimates of `CORRECTED`, equal to the uncorrected ones where no clutter is decided.
    hs, vs : ndarray (gates * n, M), complex64
        H and V I/Q of the spectral windows, gate-major rows; `vs` None for H only.
    spectra : Spectra
        The spectra of the same rows.
    chain : ChainSettings
        Gives the noise powers (NaN: measured from the block's gates without echo) and the
        Nyquist velocity.
    timer : StageTimer
        Receives the time of each stage.
    pulses : ndarray (n,)
        Pulses of each radial of the block.
    keep : dict of int to list of int, optional
        Gates whose spectra to keep, by radial index within the block.

    Returns
    -------
    list of GateSpectrum
        The spectra of the gates of `keep`.
    """
    n, G = out["power_h"].shape
    polar = vs is not None
    with timer("clutter decision"):
        decided, noise_h, noise_v = _decide(out, spectra, chain, pulses, polar)
    wanted = [g * n + j for j, gates in (keep or {}).items() for g in gates]
    with timer("clutter removal"):
        rows = np.union1d(np.flatnonzero(decided), wanted).astype(np.int64)
        removed = clutter.remove(hs[rows], vs[rows] if polar else None, noise_h[rows],
                                 noise_v[rows] if polar else None)
        # Rows decided, of those removed; the others were asked for by `keep` only.
        used = decided[rows]
        j, g = rows[used] % n, rows[used] // n
        out["clutter"] = np.zeros((n, G))
        out["clutter"][j, g] = 1.0
        out["ccor_db"] = np.zeros((n, G))
        out["ccor_db"][j, g] = removed["ccor_db"][used]
        for name, corrected in CORRECTED.items():
            if name not in out:
                continue
            out[corrected] = out[name].copy()
            if name == "velocity_pulse_pair":
                out[corrected][j, g] = -chain.nyquist_velocity / np.pi * np.angle(
                    removed["lag1"][used])
            else:
                out[corrected][j, g] = removed[name][used]
    return _kept_spectra(out, rows, wanted, decided, removed, spectra, chain, hs.shape[1])


def _decide(out, spectra: Spectra, chain: ChainSettings, pulses: np.ndarray, polar: bool):
    """The clutter decision of every row of a block, and the noise powers of its rows.

    Returns
    -------
    decided : ndarray (gates * n,), bool
        Where clutter is decided (nowhere without ``chain.clutter_removal``).
    noise_h, noise_v : ndarray (gates * n,)
        The noise power of each row's radial, H and V (`noise_v` None for H only).
    """
    n, G = out["power_h"].shape
    noise_h = block_noise(chain.noise_power, out["power_h"], out["lag1"], pulses)
    noise_v = None
    rhohv = None
    if polar:
        noise_v = block_noise(chain.noise_v, out["power_v"], out["lag1"], pulses)
        rhohv = block_rhohv(out, noise_h, noise_v).T.ravel()
        # Rows are gate-major: row g * n + j is of radial j.
        noise_v = np.tile(noise_v, G)
    noise_h = np.tile(noise_h, G)
    decided = clutter.decide(
        spectra.before_db,
        noise_h,
        spectra.weather_score if polar else None,
        rhohv,
    ) if chain.clutter_removal else np.zeros(spectra.before_db.shape[0], bool)
    return decided, noise_h, noise_v


def _kept_spectra(out, rows, wanted, decided, removed, spectra: Spectra, chain: ChainSettings,
                  nft: int) -> list[GateSpectrum]:
    """The spectra of the rows asked for, before and after the removal (the same where no
    clutter is decided), from those `clutter.remove` gave for `rows`."""
    n = out["power_h"].shape[0]
    axis = velocity_axis(nft, chain.nyquist_velocity)
    kept = []
    for k, row in enumerate(rows):
        if row not in wanted:
            continue
        jj, gg = int(row % n), int(row // n)
        before = removed["before"][k]
        after = removed["after"][k] if decided[row] else before
        with np.errstate(divide="ignore"):
            kept.append(GateSpectrum(
                jj, gg, axis, 10.0 * np.log10(before), 10.0 * np.log10(after),
                float(spectra.velocity_before[row]),
                float(out["corrected_velocity"][jj, gg]), bool(decided[row]),
            ))
    return kept
