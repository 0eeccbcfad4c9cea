"""Recordings of rain transmitted at two PRTs (staggered PRT, dual PRF) or one, in the I/Q
layout, with their planted truth.

Rain fills every gate at one SNR, with a Gaussian spectrum of one width, one ZDR and one
ρHV; its radial velocity varies smoothly over the sweep, 35 m/s sin(azimuth) at the last
gate, 60 % of that at the radar, so that it reaches beyond one PRT's Nyquist velocity. The
antenna turns at a steady rate while the radar transmits radial after radial of
`pulses_per_radial` pulses. The pulses of a radial are the samples, at the pulse times, of a
stationary complex Gaussian process with that spectrum, made on the uniform grid of the
greatest common divisor of the PRTs (whose Nyquist velocity is beyond every velocity here),
so that uneven pulse spacing is exact. Receiver noise is white, of unit power per channel.

With `clutter_cnr_db`, ground clutter is added at every gate: zero velocity, a Gaussian
spectrum `clutter_width_ms` wide, H-V correlation `clutter_rhohv`, a random ZDR (Gaussian,
4 dB spread) and differential phase per gate and radial. With `velocity_ms`, the rain has
one radial velocity everywhere instead.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np
import xarray as xr

from qelv.iq import iq_dataset
from qelv.demo.synthetic import correlated_pair, gaussian_spectrum

STAGGER = (1.0e-3, 1.5e-3)  # T1, T2 of a 2/3 stagger (s)
DUAL_PRF = (1.0e-3, 1.25e-3)  # 1000 and 800 Hz
WAVELENGTH_M = 0.1
NOISE_DBM, GAIN_DB, BASE_DBZ = -110.0, 110.0, -40.0  # noise of unit power in sample units


@dataclass
class PrtRecording:
    """A recording and the truth it was made from.

    Attributes
    ----------
    dataset : xarray.Dataset
        The I/Q layout.
    range_m : ndarray (gates,)
    snr_db, width_ms, zdr_db, rhohv, peak_ms : float
        The rain.
    """

    dataset: xr.Dataset
    range_m: np.ndarray
    snr_db: float
    width_ms: float
    zdr_db: float
    rhohv: float
    peak_ms: float
    velocity_ms: float | None = None

    def velocity(self, azimuth_deg) -> np.ndarray:
        """True radial velocity (m/s) at radials of these azimuths, (radials, gates)."""
        if self.velocity_ms is not None:
            return np.full((np.size(azimuth_deg), self.range_m.size), self.velocity_ms)
        reach = 0.6 + 0.4 * self.range_m / self.range_m[-1]
        return self.peak_ms * np.sin(np.deg2rad(np.asarray(azimuth_deg)))[:, None] * reach

    def dbz(self) -> np.ndarray:
        """True reflectivity (dBZ) of each gate."""
        return BASE_DBZ + self.snr_db + 20.0 * np.log10(self.range_m / 1000.0)


def pulse_intervals(mode: str, radials: int, pulses_per_radial: int, prts) -> np.ndarray:
    """Interval from each pulse to the next (s): "fixed" at the first PRT, "staggered"
    alternating pulse by pulse, "dual" alternating radial by radial."""
    count = radials * pulses_per_radial
    if mode == "fixed":
        return np.full(count, prts[0])
    if mode == "staggered":
        return np.asarray(prts)[np.arange(count) % 2]
    if mode == "dual":
        return np.asarray(prts)[(np.arange(count) // pulses_per_radial) % 2]
    raise ValueError(mode)


def make_recording(mode: str = "staggered", *, prts=None, radials: int = 360,
                   pulses_per_radial: int = 64, gates: int = 40, gate_spacing_m: float = 250.0,
                   snr_db: float = 20.0, width_ms: float = 2.0, zdr_db: float = 1.0,
                   rhohv: float = 0.98, peak_ms: float = 35.0, rain_gates: int | None = None,
                   seed: int = 0, attrs: dict | None = None, velocity_ms: float | None = None,
                   clutter_cnr_db: float | None = None, clutter_width_ms: float = 0.25,
                   clutter_rhohv: float = 0.5) -> PrtRecording:
    """A recording of rain (see the module docstring): one revolution and one radial more.

    Parameters
    ----------
    mode : {"fixed", "staggered", "dual"}
    prts : (float, float), optional
        The two PRTs (s); `STAGGER` or `DUAL_PRF` by default.
    rain_gates : int, optional
        Gates of rain from the radar on; receiver noise alone beyond. None: all of them.
    attrs : dict, optional
        Global attributes over the ones made here (``proc_prf_mode`` and the calibration).
    velocity_ms : float, optional
        One radial velocity of the rain everywhere (m/s); None: the varying one.
    clutter_cnr_db, clutter_width_ms, clutter_rhohv : float, optional
        Ground clutter at every gate (see the module docstring); None: no clutter.
    """
    prts = prts or (DUAL_PRF if mode == "dual" else STAGGER)
    rng = np.random.default_rng(seed)
    range_m = gate_spacing_m * (np.arange(gates) + 1.0)
    recording = PrtRecording(xr.Dataset(), range_m, snr_db, width_ms, zdr_db, rhohv, peak_ms,
                             velocity_ms)
    made = radials + 1
    intervals = pulse_intervals(mode, made, pulses_per_radial, prts)
    times = np.concatenate([[0.0], np.cumsum(intervals)[:-1]])
    # A steady turn of one radial width per radial on average; pulse 0 on a radial's edge.
    turn_s = np.sum(intervals[: radials * pulses_per_radial])
    azimuth = np.mod(times * 360.0 / turn_s, 360.0)
    grid_us = math.gcd(*(int(round(p * 1e6)) for p in prts))
    grid_s = grid_us * 1e-6
    ticks = np.rint(times / grid_s).astype(np.int64)
    va_grid = WAVELENGTH_M / (4.0 * grid_s)
    iqh = np.empty((gates, made * pulses_per_radial), np.complex64)
    iqv = np.empty_like(iqh)
    ones = np.ones(gates)
    rain = np.where(np.arange(gates) < (gates if rain_gates is None else rain_gates), 1.0, 0.0)
    for j in range(made):
        pulses = slice(j * pulses_per_radial, (j + 1) * pulses_per_radial)
        offsets = ticks[pulses] - ticks[pulses.start]
        length = 1 << int(2 * (offsets[-1] + 1) - 1).bit_length()
        axis = -np.fft.fftfreq(length, d=grid_s) * WAVELENGTH_M / 2.0
        # The velocity at the circular mean azimuth of the radial's pulses.
        centre = np.rad2deg(np.angle(np.mean(np.exp(1j * np.deg2rad(azimuth[pulses])))))
        mean = recording.velocity([centre])[0]
        spectrum = gaussian_spectrum(axis, rain * 10.0 ** (snr_db / 10.0), mean,
                                     ones * width_ms, va_grid)
        h, v = correlated_pair(rng, spectrum, ones * zdr_db, ones * rhohv)
        if clutter_cnr_db is not None:
            spectrum = gaussian_spectrum(axis, ones * 10.0 ** (clutter_cnr_db / 10.0),
                                         0.0 * ones, ones * clutter_width_ms, va_grid)
            ch, cv = correlated_pair(rng, spectrum, rng.normal(0.0, 4.0, gates),
                                     ones * clutter_rhohv, rng.uniform(0.0, 2 * np.pi, gates))
            h, v = h + ch, v + cv
        iqh[:, pulses] = h[:, offsets]
        iqv[:, pulses] = v[:, offsets]
    for out in (iqh, iqv):
        noise = rng.standard_normal(out.shape + (2,), dtype=np.float32).view(np.complex64)
        out += noise[..., 0] * np.float32(np.sqrt(0.5))
    prf_mode = {"fixed": "FIXED", "dual": "DUAL_PRF"}.get(mode)
    if mode == "staggered":
        ratio = prts[0] / prts[1]
        m = next(m for m in (2, 3, 4) if abs(ratio - m / (m + 1)) < 1e-6)
        prf_mode = f"STAGGERED_{m}_{m + 1}"
    calibration = {"radar_name": "PRT-TEST", "radar_beamwidth_deg_h": 360.0 / radials,
                   "scan_scan_mode": "surveillance", "proc_prf_mode": prf_mode,
                   "proc_prt_usec": prts[0] * 1e6, "cal_zdr_correction_db": 0.0,
                   "cal_phidp_rot_deg": 0.0}
    if mode != "fixed":
        calibration["proc_prt_long_usec"] = prts[1] * 1e6
    for channel in ("hc", "vc"):
        calibration[f"cal_noise_dbm_{channel}"] = NOISE_DBM
        calibration[f"cal_receiver_gain_db_{channel}"] = GAIN_DB
        calibration[f"cal_base_dbz_1km_{channel}"] = BASE_DBZ
    ds = iq_dataset(azimuth.astype(np.float32), iqh, iqv, range_m=range_m,
                    prf_hz=1.0 / prts[0], wavelength_m=WAVELENGTH_M, time_offset=times,
                    attrs={**calibration, **(attrs or {})})
    ds["prt"].values[:] = intervals.astype(np.float32)
    recording.dataset = ds
    return recording
