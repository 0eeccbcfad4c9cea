"""Alternating H/V transmission: one polarization per pulse, H and V in turn.

The layout. ``IHc``/``QHc`` hold the H pulses and ``IVc``/``QVc`` the V pulses, each over
the pulse dimension of its channel's per-pulse variables: ``azimuth_hc``/``azimuth_vc``,
``elevation_hc``/``elevation_vc`` and ``time_offset_hc``/``time_offset_vc`` (pulse n of
one channel and pulse n of the other were transmitted one after the other, in the order
the time offsets give). ``prt``, ``fixed_angle``, ``antenna_transition`` and
``n_gates_ray`` may be plain (over the H pulses) or per channel (``_hc``); ``prt`` is the
interval T from one pulse to the next, of either polarization.

Reading (`pair_view`). The recording is read as a series of H/V pairs: "pulse" n of the
view is H pulse n with V pulse n, at the H pulse's angles and the earlier pulse's time, and
the view's ``prt`` is the pair's period 2T; so that splitting into sweeps and radials, and
reading blocks of pulses, are those of any recording. A pair spans 2T: the chain's PRF is
the rate of pairs, 1 / (2T).

The estimators, radial by radial over its M pairs:

- powers: each channel's mean power over its own pulses, S = P - N with each channel's
  noise;
- the lag-1 cross-correlations of consecutive H and V pulses: ``Xa`` = mean H V* with V
  after H, ``Xb`` with H after V. With Doppler phase w per T and differential phase Φ,
  Xa = C ρ(T) exp(j(Φ - w)) and Xb = C ρ(T) exp(j(Φ + w)), C the copolar correlation
  times sqrt(S_H S_V);
- ρHV = (|Xa| + |Xb|) / 2 / (sqrt(S_H S_V) ρ(T)), where ρ(T), the decorrelation of the
  echo over one pulse, is ρ(2T)^(1/4) (a Gaussian spectrum) and ρ(2T) = sqrt(|R_H(2T)|
  |R_V(2T)| / (S_H S_V)) from the lag-2T same-polarization correlations;
- ΦDP = arg Xa + arg(Xb Xa*) / 2, known modulo 180 degrees together with the velocity:
  of the two, the one within 90 degrees of the system differential phase when the file or
  the settings give it, else the one whose Doppler phase is within ±90 degrees per T;
- velocity: from the same-polarization pulse pairs, the phase of R_H(2T) + R_V(2T), with
  the Nyquist velocity of lag 2T, wavelength / (8T): half that of the radar's PRF. (The H-V
  pairs would give the full one, but only with ΦDP removed, itself ambiguous as above.)
- width: from the lag-2T and lag-4T H correlations, as for any recording at the pairs' rate.

There are no spectral products and no clutter filter in this mode: the pulses of a channel
are 2T apart, and the spectral polarimetry the filter reads needs H and V at once.
"""

from __future__ import annotations

import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import replace

import numpy as np
import xarray as xr

from qelv import _standard
from qelv.chain.block import blocks
from qelv.chain.noise import sweep_noise
from qelv.chain.radials import split_radials
from qelv.chain.run import SweepResult
from qelv.chain.settings import ChainSettings
from qelv.chain.timer import StageTimer
from qelv.errors import InputError
from qelv.model import MISSING
from qelv.threads import plan_threads

# Per-channel variants of the per-pulse variables mark one polarization per pulse.
MARKS = ("azimuth_hc", "azimuth_vc", "time_offset_hc", "time_offset_vc")
# Global attributes of the pair view: which channel comes first ("hv" or "vh"), and T.
ORDER_ATTR = "qelv_alternating_order"
PRT_ATTR = "qelv_alternating_prt_s"
# The products of the chain that this mode does not have.
SPECTRAL_ESTIMATES = ("velocity_reference", "velocity_before", "spectrum_power_before",
                      "weather_score", "spectral_zdr_db", "spectral_rhohv")
# The clutter decision and removal work on the spectra too: without them, no clutter is
# decided, and the corrected fields are the uncorrected ones.
SPECTRAL_FIELDS = ("VRADH_SPEC", "WSCORE", "ZDR_SPEC", "RHOHV_SPEC", "CMD", "CCORH")
_LAGS = np.array([0, 1, 2], np.int32)
_LAG_2T = np.array([0, 1], np.int32)
_LAG_0 = np.array([0], np.int32)


def is_alternating(ds: xr.Dataset) -> bool:
    """Whether a recording holds alternating H/V pulses (per-channel per-pulse variables).

    Parameters
    ----------
    ds : xarray.Dataset

    Returns
    -------
    bool
    """
    return any(name in ds.variables for name in MARKS)


def order(ds: xr.Dataset) -> str | None:
    """Which channel comes first in each pair of a `pair_view`: "hv", "vh", or None for
    a recording of simultaneous H and V.

    Parameters
    ----------
    ds : xarray.Dataset

    Returns
    -------
    str or None
    """
    value = ds.attrs.get(ORDER_ATTR)
    return None if value is None else str(value)


def _values(ds: xr.Dataset, name: str, n: int) -> np.ndarray | None:
    if name not in ds.variables:
        return None
    values = np.asarray(ds[name].values[:n], np.float64)
    return np.where(values == MISSING, np.nan, values)


def pair_view(ds: xr.Dataset, path=None) -> xr.Dataset:
    """An alternating recording as a series of H/V pairs (see the module docstring).

    Parameters
    ----------
    ds : xarray.Dataset
        The recording as opened (lazy).
    path : str or os.PathLike, optional
        The file, for the errors.

    Returns
    -------
    xarray.Dataset
        Still lazy: ``IHc``, ``QHc``, ``IVc``, ``QVc`` over (pairs, gates), per-pair
        ``azimuth``, ``elevation``, ``time_offset``, ``prt`` (2T) and, where the file has
        them, ``fixed_angle``, ``antenna_transition``, ``n_gates_ray``; ``range``,
        ``base_time`` and the global attributes, with `ORDER_ATTR` and `PRT_ATTR`; closing
        it closes the file.

    Raises
    ------
    InputError
        A channel's I/Q or per-pulse variables are missing or disagree in their dimensions,
        the channels' pulse counts differ by more than one, or the pulse interval is unknown.
    """
    dims = _channel_dims(ds, path)
    counts = {channel: ds.sizes[dim] for channel, dim in dims.items()}
    if abs(counts["hc"] - counts["vc"]) > 1:
        raise InputError(path, f"alternating H/V recording with {counts['hc']} H pulses and "
                         f"{counts['vc']} V pulses: they should alternate")
    n = min(counts.values())
    if n == 0:
        raise InputError(path, "no pulses")
    t_h, t_v = (_values(ds, f"time_offset_{c}", n) for c in ("hc", "vc"))
    first, prt = _pair_interval(ds, n, t_h, t_v, path)
    variables = _pair_variables(ds, dims, n, t_h, t_v, prt)
    attrs = {**ds.attrs, ORDER_ATTR: first, PRT_ATTR: prt, "proc_prt_usec": 2e6 * prt}
    view = xr.Dataset(variables, attrs=attrs)
    view.encoding = dict(ds.encoding)
    view.set_close(ds.close)
    return view


def _channel_dims(ds: xr.Dataset, path) -> dict[str, str]:
    """The pulse dimension of each channel ("hc", "vc"), once its I/Q are checked to run
    along it and the gates."""
    for name in ("IHc", "QHc", "IVc", "QVc", "azimuth_hc", "azimuth_vc", "range"):
        if name not in ds.variables:
            raise InputError(path, f"alternating H/V recording without {name}")
    gate_dim = ds["range"].dims[0]
    dims = {}
    for channel, names in (("hc", ("IHc", "QHc")), ("vc", ("IVc", "QVc"))):
        pulse_dim = ds[f"azimuth_{channel}"].dims[0]
        for name in names:
            if ds[name].dims != (pulse_dim, gate_dim):
                raise InputError(path, f"{name} has dimensions {ds[name].dims}, but "
                                 f"azimuth_{channel} and range give {(pulse_dim, gate_dim)}")
        dims[channel] = pulse_dim
    return dims


def _pair_interval(ds: xr.Dataset, n: int, t_h, t_v, path) -> tuple[str, float]:
    """Which channel comes first in a pair ("hv" or "vh"), and the interval between the two
    pulses (s): from their times, else the file's PRT."""
    gap = np.nanmedian(t_v - t_h) if t_h is not None and t_v is not None else np.nan
    first = "vh" if gap < 0 else "hv"
    prt = abs(float(gap)) if np.isfinite(gap) and gap != 0 else None
    if prt is None:
        for name in ("prt", "prt_hc"):
            values = _values(ds, name, n)
            if values is not None and np.isfinite(values).any():
                prt = float(np.nanmedian(values))
                break
    if prt is None and ds.attrs.get("proc_prt_usec") not in (None, MISSING):
        prt = float(ds.attrs["proc_prt_usec"]) * 1e-6
    if prt is None or not prt > 0:
        raise InputError(path, "alternating H/V recording without its pulse interval "
                         "(time_offset_hc and time_offset_vc, prt or proc_prt_usec)")
    return first, prt


def _pair_variables(ds: xr.Dataset, dims: dict[str, str], n: int, t_h, t_v,
                    prt: float) -> dict[str, xr.Variable]:
    """The variables of the pair view (see `pair_view`), along the H channel's dimension."""
    pair = dims["hc"]

    def channel(name, ch):
        variable = ds[name].variable[:n]
        return variable.rename({dims[ch]: pair}) if dims[ch] != pair else variable

    variables = {name: channel(name, "hc") for name in ("IHc", "QHc")}
    variables.update({name: channel(name, "vc") for name in ("IVc", "QVc")})
    for name in ("azimuth", "elevation"):
        source = f"{name}_hc" if f"{name}_hc" in ds.variables else name
        if source in ds.variables:
            variables[name] = channel(source, "hc") if source.endswith("_hc") else \
                ds[source].variable[:n]
    times = np.fmin(t_h, t_v) if t_h is not None and t_v is not None else t_h
    if times is not None:
        variables["time_offset"] = xr.Variable((pair,), np.nan_to_num(times, nan=MISSING))
    variables["prt"] = xr.Variable((pair,), np.full(n, 2.0 * prt, np.float32),
                                   {"units": "seconds"})
    for name in ("fixed_angle", "antenna_transition", "n_gates_ray"):
        for source in (f"{name}_hc", name):
            if source in ds.variables and ds[source].dims == (pair,):
                variables[name] = ds[source].variable[:n]
                break
    if "antenna_transition_vc" in ds.variables and "antenna_transition" in variables:
        # A pair is in transition when either of its pulses is.
        flags = np.fmax(np.asarray(variables["antenna_transition"].values, float),
                        np.asarray(ds["antenna_transition_vc"].values[:n], float))
        variables["antenna_transition"] = xr.Variable((pair,), flags.astype(np.int8))
    variables["range"] = ds["range"].variable
    if "base_time" in ds.variables:
        variables["base_time"] = ds["base_time"].variable
    return variables


def _block(source, boundaries: np.ndarray, first_channel: str, chain: ChainSettings,
           timer: StageTimer) -> dict[str, np.ndarray]:
    """The estimates of one block of radials (see the module docstring)."""
    threads = chain.native_threads
    with timer("read"):
        h, v, first = source.read(int(boundaries[0, 0]), int(boundaries[-1, 1]) + 1)
    with timer("moments (_standard)"):
        own = np.ascontiguousarray(boundaries - first)
        own[:, 1] += 1
        # Lags of the pair series are multiples of 2T; "cross" is H_n V_n*.
        RH, RV, cross = _standard._processRays(h, v, own, _LAGS, threads=threads)
        RVV, _, _ = _standard._processRays(v, h, own, _LAG_2T, threads=threads)
        # The products of consecutive pulses across pairs: H_{n+1} V_n* (V first) or
        # H_n V_{n+1}* (H first), over the pairs of the radial but its last.
        shifted = own.copy()
        shifted[:, 1] -= 1
        if first_channel == "hv":
            _, _, across = _standard._processRays(h[:, 1:], v[:, :-1], shifted, _LAG_0,
                                                  threads=threads)
            xa, xb = cross, across
        else:
            _, _, across = _standard._processRays(h[:, :-1], v[:, 1:], shifted, _LAG_0,
                                                  threads=threads)
            xa, xb = across, cross
    # _processRays divides every lag by the radial's pair count; a lag-k correlation is
    # the mean over its own N - k products.
    count = (own[:, 1] - own[:, 0])[:, None].astype(np.float64)
    with np.errstate(divide="ignore", invalid="ignore"):
        lag1 = np.where(count > 1, RH[1] * (count / (count - 1)), np.nan)
        lag2 = np.where(count > 2, RH[2] * (count / (count - 2)), np.nan)
        lag1_v = np.where(count > 1, RVV[1] * (count / (count - 1)), np.nan)
    return {
        "power_h": RH[0].real,
        "power_v": RV.real,
        "lag1": lag1,
        "lag2": lag2,
        "lag1_v": lag1_v,
        "xa": xa,
        "xb": xb,
        "velocity_pulse_pair": -chain.nyquist_velocity / np.pi * np.angle(lag1 + lag1_v),
    }


def process_pulses(azimuth: np.ndarray, source, chain: ChainSettings, first_channel: str,
                   noise_source: str = "auto", system_phase_deg: float | None = None,
                   progress=None) -> SweepResult:
    """The moments of one alternating H/V sweep, from a `pair_view`'s pulses.

    Parameters
    ----------
    azimuth : ndarray (pairs,), float32
        The angle the radials follow, per pair (degrees).
    source : qelv.chain.pulses.PulseSource
        H and V of the pairs.
    chain : ChainSettings
        Its PRF is the rate of pairs, 1 / (2T); ``noise_power`` NaN where the noise is
        measured from the data.
    first_channel : {"hv", "vh"}
        Which pulse of a pair comes first.
    noise_source : {"auto", "calibration", "measured"}
        As for `qelv.process`: the noise that corrects ρHV for the echo's decorrelation.
    system_phase_deg : float, optional
        The system differential phase, which picks the branch of ΦDP.
    progress : callable(int) or None
        Called with the number of radials of each block done.

    Returns
    -------
    SweepResult
        Its estimates are those `qelv.chain.fields.product_fields` reads: "power_h", "power_v",
        "lag1" and "lag2" (of H, at 2T and 4T), "velocity_pulse_pair", "cross" (a phasor
        of magnitude ρHV sqrt(S_H S_V) and phase ΦDP), and NaN for the spectral ones; its
        maps are empty.

    Raises
    ------
    InputError
        No complete radial, or no noise to measure where it must be.
    """
    timer = StageTimer()
    start = time.perf_counter()
    with timer("radials (_zentor)"):
        turn, boundaries, centers = split_radials(np.asarray(azimuth), chain)
    if boundaries.shape[0] == 0:
        raise InputError(None, "no complete radial in the first revolution of the antenna")
    R, G = boundaries.shape[0], source.gates
    estimates: dict[str, np.ndarray] = {}

    def run(part: slice) -> int:
        out = _block(source, boundaries[part], first_channel, chain, timer)
        for name, values in out.items():
            estimates.setdefault(name, np.empty((R, G), values.dtype))[part] = values
        return part.stop - part.start

    # One plan for the whole sweep: every block and every native call follows it.
    plan = plan_threads(block_threads=chain.block_threads, native_threads=chain.native_threads)
    chain = replace(chain, block_threads=plan.block_threads, native_threads=plan.native_threads)
    parts = list(blocks(R, max(1, chain.block_radials), plan.block_threads))
    with ThreadPoolExecutor(max(1, min(plan.block_threads, len(parts))),
                            thread_name_prefix="qelv-block") as pool:
        for count in pool.map(run, parts):
            if progress is not None:
                progress(count)
    counts = boundaries[:, 1] - boundaries[:, 0] + 1
    calibrated_h = None if np.isnan(chain.noise_power) else chain.noise_power
    noise = sweep_noise(estimates, counts, calibrated_h, chain.noise_power_v, noise_source)
    estimates["cross"] = _cross(estimates, noise.used_h, noise.used_v, system_phase_deg)
    for name in ("xa", "xb", "lag1_v"):
        del estimates[name]
    for name in SPECTRAL_ESTIMATES:
        estimates[name] = np.full((R, G), np.nan)
    return SweepResult(chain, turn, boundaries, centers, estimates, {}, {},
                       dict(timer.seconds), time.perf_counter() - start)


def _cross(e: dict, noise_h, noise_v, system_phase_deg: float | None) -> np.ndarray:
    """The copolar cross-correlation at lag 0 from the lag-1 ones (module docstring)."""
    xa, xb = e["xa"], e["xb"]
    with np.errstate(divide="ignore", invalid="ignore"):
        sh = e["power_h"] - noise_h
        sv = e["power_v"] - noise_v
        rho_2t = np.sqrt(np.abs(e["lag1"]) * np.abs(e["lag1_v"]) / (sh * sv))
        rho_t = np.where((sh > 0) & (sv > 0), rho_2t ** 0.25, np.nan)
        magnitude = (np.abs(xa) + np.abs(xb)) / 2.0 / rho_t
    phase = np.angle(xa) + np.angle(xb * np.conj(xa)) / 2.0
    if system_phase_deg is not None:
        off = np.angle(np.exp(1j * (phase - np.deg2rad(system_phase_deg))))
        phase = np.where(np.abs(off) > np.pi / 2, phase + np.pi, phase)
    return magnitude * np.exp(1j * phase)
