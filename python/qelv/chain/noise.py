"""Receiver noise measured from the data, radial by radial, from the gates without echo.

Many recordings carry no noise calibration (``cal_noise_dbm_*`` at −9999), and the noise
of those that do drifts with elevation, temperature and the sun. The noise of a radial is
therefore measured from its own gates: a gate holding receiver noise alone has a mean power
over the radial's M pulses that fluctuates about the noise power N with a variance of
N² / M (the mean of M independent exponential powers), and a lag-1 correlation near 0.

The estimator (`radial_noise`) keeps, on each radial, the gates whose signal quality index
|R1| / R0 is what noise gives (below `SQI_LIMIT`, which noise exceeds at one gate in a
thousand), sorts their powers and takes the largest run of the lowest ones that still
looks white: the Hildebrand–Sekhon test, mean² / variance >= M, applied to the gates'
powers of a radial instead of to the bins of a spectrum. The noise is the mean power of
that run. A radial with fewer than `MIN_GATES` such gates (nearly all echo) takes the
median noise of the sweep's other radials.

Powers are in squared I/Q sample units, the unit of the chain's estimates.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np

from qelv.errors import InputError
from qelv.model import NOISE_VARIABLES

# Fewest gates of noise a radial needs to measure its own noise: their mean is then within
# about 1 / sqrt(20 M) of it (0.2 dB for M = 32 pulses), and a run this long is not cut short
# by the spread of its own variance.
MIN_GATES = 20
# Noise alone gives |R1| / R0 above sqrt(ln(1 / p) / (M - 1)) with probability p: gates
# above it with p = 0.001 hold echo and take no part in the measurement.
_SQI_FALSE_ALARM = 1e-3
# Measured and calibrated noise further apart than this (dB) is reported.
MISMATCH_DB = 1.0
NOISE_SOURCES = ("auto", "calibration", "measured")


def sqi_limit(pulses) -> np.ndarray:
    """The signal quality index that receiver noise alone exceeds at one gate in a thousand.

    Parameters
    ----------
    pulses : int or ndarray of int
        Pulses over which |R1| / R0 is measured (> 1).

    Returns
    -------
    float or ndarray
        ``sqrt(ln(1000) / (pulses - 1))``: |R1| of noise is Rayleigh distributed with a
        mean square of N² / (pulses - 1).
    """
    return np.sqrt(math.log(1.0 / _SQI_FALSE_ALARM) / (np.asarray(pulses, np.float64) - 1.0))


def radial_noise(power: np.ndarray, lag1: np.ndarray, pulses: np.ndarray) -> np.ndarray:
    """Noise power of each radial from the powers of its gates without echo.

    Parameters
    ----------
    power : ndarray (radials, gates), float
        Mean power of each gate over its radial's pulses (squared sample units); NaN where
        missing.
    lag1 : ndarray (radials, gates), complex or float, or None
        Lag-1 autocorrelation of each gate (its magnitude is used): gates whose |R1| / R0 is
        above `sqi_limit` hold echo. None: no such test (the V channel, whose candidates are
        then the H channel's through `candidates`).
    pulses : ndarray (radials,), int
        Pulses of each radial (M).

    Returns
    -------
    ndarray (radials,), float64
        The noise power of each radial (squared sample units); NaN where a radial has fewer
        than `MIN_GATES` gates of noise.

    Examples
    --------
    >>> import numpy as np
    >>> rng = np.random.default_rng(0)
    >>> power = rng.gamma(64, 2.0 / 64, size=(2, 200))  # noise of power 2, 64 pulses
    >>> power[:, :50] += 100.0                          # and echo at a quarter of the gates
    >>> np.round(radial_noise(power, None, np.array([64, 64])), 1)
    array([2., 2.])
    """
    power = np.asarray(power, np.float64)
    pulses = np.asarray(pulses, np.float64)[:, None]
    usable = np.isfinite(power) & (power > 0)
    if lag1 is not None:
        with np.errstate(invalid="ignore", divide="ignore"):
            sqi = np.abs(lag1) / power
        usable &= ~(sqi > sqi_limit(pulses))
    ranked = np.sort(np.where(usable, power, np.inf), axis=1)
    # Beyond the most usable gates of any radial there is nothing but +inf.
    ranked = ranked[:, : max(int(usable.sum(axis=1).max()), MIN_GATES)]
    count = np.arange(1, ranked.shape[1] + 1, dtype=np.float64)
    with np.errstate(invalid="ignore"):
        total = np.cumsum(ranked, axis=1)
        squares = np.cumsum(ranked * ranked, axis=1)
        # White: the lowest k powers vary no more than noise does, variance <= mean² / M,
        # that is (k * sum of squares - sum²) * M <= sum².
        square_of_sum = total * total
        white = (count * squares - square_of_sum) * pulses <= square_of_sum
    white[:, : MIN_GATES - 1] = True
    # The run ends at the first power that breaks the test (or the first +inf, which does).
    run = np.argmin(np.concatenate([white, np.zeros((power.shape[0], 1), bool)], axis=1), axis=1)
    k = np.maximum(run, 1)
    noise = np.take_along_axis(total, (k - 1)[:, None], axis=1)[:, 0] / k
    enough = run >= MIN_GATES
    out = np.where(enough, noise, np.nan)
    if np.isfinite(out).any() and not enough.all():
        out[~enough] = np.nanmedian(out)
    return out


@dataclass(frozen=True)
class SweepNoise:
    """The noise of each channel of a sweep: measured, calibrated, and the one used.

    Attributes
    ----------
    used_h, used_v : float or ndarray (radials, 1)
        The noise power the products use (squared sample units): the calibration's (one
        value) or the measured one (one per radial, shaped to broadcast over the gates);
        ``used_v`` None for H-only data.
    measured_h, measured_v : ndarray (radials,)
        The noise measured from the data (`radial_noise`); NaN where it could not be.
    calibrated_h, calibrated_v : float or None
        The calibration's noise (or the setting's), None where there is none.
    source_h, source_v : {"calibration", "measured"}
        Where the used noise comes from.
    """

    used_h: float | np.ndarray
    used_v: float | np.ndarray | None
    measured_h: np.ndarray
    measured_v: np.ndarray | None
    calibrated_h: float | None
    calibrated_v: float | None
    source_h: str
    source_v: str | None

    def mismatches(self) -> list[str]:
        """The channels whose measured noise is more than `MISMATCH_DB` from the calibration's,
        each as a phrase (median over the radials)."""
        out = []
        for name, measured, calibrated in (("H", self.measured_h, self.calibrated_h),
                                           ("V", self.measured_v, self.calibrated_v)):
            if measured is None or calibrated is None or not np.isfinite(measured).any():
                continue
            difference = 10.0 * math.log10(float(np.nanmedian(measured)) / calibrated)
            if abs(difference) > MISMATCH_DB:
                out.append(f"the {name} noise measured from the data is {difference:+.1f} dB "
                           "from the calibration's")
        return out


    def dbz0(self, base_dbz_1km: float | None, channel: str):
        """The reflectivity of a unit SNR at 1 km against the noise the products use.

        A file's ``cal_base_dbz_1km_*`` is the reflectivity at 1 km of a signal as strong as
        the calibration's noise. Against a measured noise N, the same signal has an SNR
        10 log10(N_cal / N) dB higher: the offset is added here, so that the reflectivity
        follows the signal and not the noise's drift. Without a calibrated noise the
        reference is the sweep's median measured noise.

        Parameters
        ----------
        base_dbz_1km : float or None
            The calibration's (or the settings') reflectivity of 0 dB SNR at 1 km (dBZ).
        channel : {"h", "v"}

        Returns
        -------
        float, ndarray (radials, 1) or None
            `base_dbz_1km` itself where the calibration's noise is used (or it is None).
        """
        used, measured, calibrated, source = (
            (self.used_h, self.measured_h, self.calibrated_h, self.source_h) if channel == "h"
            else (self.used_v, self.measured_v, self.calibrated_v, self.source_v))
        if base_dbz_1km is None or source != "measured":
            return base_dbz_1km
        reference = calibrated if calibrated is not None else float(np.nanmedian(measured))
        return base_dbz_1km + 10.0 * np.log10(used / reference)

    def attrs(self) -> dict[str, str]:
        """Where the products' noise comes from, per channel, as global attributes."""
        out = {"noise_source_h": self.source_h}
        if self.source_v is not None:
            out["noise_source_v"] = self.source_v
        return out


def _db(power) -> np.ndarray:
    with np.errstate(divide="ignore", invalid="ignore"):
        return 10.0 * np.log10(power)


def _noise_attrs(kind: str, channel: str) -> dict[str, str]:
    attrs = dict(NOISE_VARIABLES[kind])
    attrs["long_name"] = attrs["long_name"].format(channel=channel)
    return attrs


def noise_variables(noise: SweepNoise, ray: tuple[str, ...]) -> dict:
    """The per-ray noise variables of the products.

    ``noise_h`` and ``noise_v`` hold the noise measured on each radial, and
    ``calibrated_noise_h`` and ``calibrated_noise_v`` the calibration's (or the settings')
    where there is one: all in dB of squared I/Q sample units, 10 log10 N, the reference of
    ``SNRH`` (the noise in dBm referred to the waveguide is this minus the receiver gain,
    ``cal_receiver_gain_db_*``).

    Parameters
    ----------
    noise : SweepNoise
    ray : tuple of str
        The ray dimension of the products.

    Returns
    -------
    dict of str to (dims, values, attrs)
    """
    out = {}
    for channel, measured, calibrated in (("h", noise.measured_h, noise.calibrated_h),
                                          ("v", noise.measured_v, noise.calibrated_v)):
        if measured is None:
            continue
        name = channel.upper()
        out[f"noise_{channel}"] = (ray, _db(measured).astype(np.float32),
                                   _noise_attrs("noise", name))
        if calibrated is not None:
            out[f"calibrated_noise_{channel}"] = (
                ray, np.full(measured.shape, _db(calibrated), np.float32),
                _noise_attrs("calibrated_noise", name))
    return out


def sweep_noise(estimates: dict, pulses: np.ndarray, calibrated_h: float | None,
                calibrated_v: float | None, source: str = "auto") -> SweepNoise:
    """Measure the noise of a sweep and choose, per channel, the one the products use.

    Parameters
    ----------
    estimates : dict of str to ndarray (radials, gates)
        The chain's: "power_h", "lag1" and, with V, "power_v".
    pulses : ndarray (radials,), int
        Pulses of each radial.
    calibrated_h, calibrated_v : float or None
        Noise power of the calibration (or of the settings), squared sample units.
    source : {"auto", "calibration", "measured"}
        "auto": the calibration where it has the channel's noise, else the measured one.

    Returns
    -------
    SweepNoise

    Raises
    ------
    InputError
        The products need a measured noise (no calibration, or ``source="measured"``) and no
        radial has gates of noise alone to measure it from.
    """
    if source not in NOISE_SOURCES:
        raise InputError(None, f"noise_source must be one of {', '.join(NOISE_SOURCES)}, "
                               f"not {source!r}")
    measured_h = radial_noise(estimates["power_h"], estimates["lag1"], pulses)
    measured_v = None
    if "power_v" in estimates:
        # V has no lag-1 estimate of its own: its gates of echo are H's.
        with np.errstate(invalid="ignore", divide="ignore"):
            echo = np.abs(estimates["lag1"]) / estimates["power_h"] > sqi_limit(pulses)[:, None]
        measured_v = radial_noise(np.where(echo, np.nan, estimates["power_v"]), None, pulses)

    def choose(name, measured, calibrated):
        if measured is None:
            return None, None
        if calibrated is not None and source != "measured":
            return calibrated, "calibration"
        if not np.isfinite(measured).any():
            raise InputError(None, f"no {name} noise to measure: no radial has {MIN_GATES} "
                                   "gates of receiver noise alone")
        return measured[:, None], "measured"

    used_h, source_h = choose("H", measured_h, calibrated_h)
    if calibrated_v is None and source == "calibration":
        calibrated_v = calibrated_h  # a calibration of H alone stands for both channels
    used_v, source_v = choose("V", measured_v, calibrated_v)
    return SweepNoise(used_h, used_v, measured_h, measured_v, calibrated_h, calibrated_v,
                      source_h, source_v)
