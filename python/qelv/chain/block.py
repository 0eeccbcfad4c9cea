"""One block of radials: its estimates in one call of each native module; and the blocks a
sweep is cut into."""

from __future__ import annotations

from collections.abc import Iterator

import numpy as np

from qelv import _sollik, _standard
from qelv.chain.correction import clutter_correction
from qelv.chain.pulses import PulseSource
from qelv.chain.settings import ChainSettings
from qelv.chain.spectra import (
    GateSpectrum,
    Spectra,
    linear_power,
    spectral_moments,
    weighted_means,
)
from qelv.chain.timer import StageTimer

LAGS = np.array([0, 1, 2], np.int32)


def process_block(
    source: PulseSource,
    boundaries: np.ndarray,
    starts: np.ndarray,
    chain: ChainSettings,
    window: np.ndarray,
    timer: StageTimer,
    keep: dict[int, list[int]] | None = None,
) -> tuple[dict[str, np.ndarray], list[GateSpectrum]]:
    """Estimates of one block of radials, and the spectra of some of its gates.

    The block reads only the pulses its radials and their spectral windows span, in one call
    of ``source.read``, and calls each module once on its radials stacked along the gate axis
    (gate-major: row ``g * n + j`` holds gate g of radial j).

    Parameters
    ----------
    source : PulseSource
        The pulses of the recording.
    boundaries : ndarray (n, 2), int64
        First and last (inclusive) pulse of each radial of the block.
    starts : ndarray (n,), int64
        First pulse of each radial's spectral window (see `spectral_windows`).
    chain : ChainSettings
        The settings of the chain.
    window : ndarray (pulses_per_radial,), float64
        Taper of the spectra (see `taper`).
    timer : StageTimer
        Receives the time of each stage.
    keep : dict of int to list of int, optional
        Gates whose spectra to keep, by radial index within the block (``keep[j]``: gates of
        radial j).

    Returns
    -------
    estimates : dict of str to ndarray (n, gates)
        The estimates named in `REAL_ESTIMATES` (float64) and `COMPLEX_ESTIMATES`
        (complex128); single-polarization data has no "power_v", "cross", "spectral_zdr_db"
        and "spectral_rhohv".
    spectra : list of GateSpectrum
        The spectra of the gates of `keep`, with `radial` relative to the block.

    Notes
    -----
    The native moments divide every lag by the radial's pulse count N; "lag1" and "lag2" are
    rescaled to the mean over their own N - k products (NaN for a radial of at most k pulses).
    The spectrum-weighted means use the linear unfiltered H spectrum as weights, so a NaN bin
    weighs nothing in them.
    """
    M = chain.pulses_per_radial
    n = boundaries.shape[0]
    start = int(min(boundaries[0, 0], starts.min()))
    stop = int(max(boundaries[-1, 1] + 1, starts.max() + M))
    with timer("read"):
        h, v, first = source.read(start, stop)
    polar = v is not None
    G = h.shape[0]
    with timer("moments (_standard)"):
        own = np.ascontiguousarray(boundaries - first)
        own[:, 1] += 1
        RH, RV, RX = _standard._processRays(h, v if polar else h, own, LAGS,
                                            threads=chain.native_threads)
    with timer("gather (_sollik)"):
        hs, vs = _gather(h, v, np.ascontiguousarray(starts - first, dtype=np.int64), M)
    spectra = spectral_moments(hs, vs, chain, window, timer)
    with timer("spectral powers and means"):
        out = _spectral_means(spectra, polar, M)
    # Gate-major rows back to (radials, gates).
    out = {k: x.reshape(G, n).T for k, x in out.items()}
    out.update(_lag_estimates(RH, own, chain))
    if polar:
        out.update(power_v=RV.real, cross=RX)
    kept = clutter_correction(out, hs, vs if polar else None, spectra, chain, timer,
                              own[:, 1] - own[:, 0], keep)
    return out, kept


def _gather(h: np.ndarray, v: np.ndarray | None, fps: np.ndarray, M: int):
    """The spectral windows of a block's radials, stacked gate-major (row ``g * n + j``: gate
    g of radial j), H and V; V is H itself for single-polarization data."""
    G, n = h.shape[0], fps.shape[0]
    lps = fps + (M - 1)
    hs = np.empty((G * n, M), h.dtype)
    _sollik._azSubsetIQ(h, hs, G, 0, fps, lps)
    if v is None:
        return hs, hs
    vs = np.empty_like(hs)
    _sollik._azSubsetIQ(v, vs, G, 0, fps, lps)
    return hs, vs


def _spectral_means(spectra: Spectra, polar: bool, M: int) -> dict[str, np.ndarray]:
    """The power of each row's spectrum, its spectrum-weighted means of the per-bin fields,
    and its velocities, one value per row."""
    linear = linear_power(spectra.before_db)
    out = {
        # A NaN bin has +0 power, and so weighs nothing in the means below either.
        "spectrum_power_before": np.sum(linear, axis=1) / M,
    }
    if polar:
        (
            out["weather_score"],
            out["spectral_zdr_db"],
            out["spectral_rhohv"],
        ) = weighted_means([spectra.weather_score, spectra.zdr_db, spectra.rhohv], linear)
    else:
        (out["weather_score"],) = weighted_means([spectra.weather_score], linear)
    for name in ("velocity_reference", "velocity_before"):
        out[name] = getattr(spectra, name)
    return out


def _lag_estimates(RH: np.ndarray, own: np.ndarray, chain: ChainSettings):
    """H power, lag-1 and lag-2 correlations and pulse-pair velocity of each gate."""
    # _processRays divides every lag by the radial's pulse count; a lag-k correlation is
    # the mean over its own N - k products.
    count = (own[:, 1] - own[:, 0])[:, None].astype(np.float64)
    with np.errstate(divide="ignore", invalid="ignore"):
        lag1 = np.where(count > 1, RH[1] * (count / (count - 1)), np.nan)
        lag2 = np.where(count > 2, RH[2] * (count / (count - 2)), np.nan)
    return {
        "power_h": RH[0].real,
        "lag1": lag1,
        "lag2": lag2,
        "velocity_pulse_pair": -chain.nyquist_velocity / np.pi * np.angle(RH[1]),
    }


def blocks(radials: int, size: int, threads: int = 1) -> Iterator[slice]:
    """Consecutive runs of `size` radials, in order.

    With several threads, the radials of the last `threads` runs are cut into twice as many
    runs instead: threads take blocks as they free up, and the smaller last ones let them
    finish together rather than leave one thread on the last block alone while the other core
    waits.

    Parameters
    ----------
    radials : int
        Number of radials.
    size : int
        Radials per run, >= 1.
    threads : int, default 1
        Threads that will run the blocks.

    Yields
    ------
    slice
        The radials of each run; together they cover ``range(radials)`` once, in order.
    """
    tail = min(radials, size * threads) if threads > 1 else 0
    bulk = radials - tail
    for r0 in range(0, bulk, size):
        yield slice(r0, min(r0 + size, bulk))
    pieces = min(2 * threads, tail)
    for k in range(pieces):
        yield slice(bulk + k * tail // pieces, bulk + (k + 1) * tail // pieces)
