"""A recording made ready for the chain: its sweeps checked, the settings settled.

`prepare` is everything processing checks before it reads a sample: cheap, so that a
caller can check many recordings before processing any. Each sweep is checked
(`qelv.checks`), the user's settings are laid over what the recording gives (its
calibration and PRT, `with_overrides`), and the chain's settings follow from both
(`chain_settings`): a sweep either gets its `PreparedSweep` or, with too few pulses for one
radial, is skipped; any other problem refuses the recording.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field, fields, replace

import numpy as np

from qelv.chain.fields import ProductSettings
from qelv.chain.noise import NOISE_SOURCES
from qelv.chain.settings import ChainSettings
from qelv.checks import check_sweep
from qelv.errors import InputError
from qelv.io import Radar, Recording, Sweep
from qelv.model import (BEAMWIDTH_RANGE_DEG, FFT_MAX_PRIME, LONG_DWELL_BOOTSTRAPS,
                        LONG_DWELL_PULSES, PRT_RANGE_S, RADIAL_WIDTH_RANGE_DEG,
                        WAVELENGTH_RANGE_M)


def pulses_per_radial(azimuth: np.ndarray, radial_width_deg: float) -> int:
    """Pulses the antenna takes to turn one radial width, from its median rate.

    Parameters
    ----------
    azimuth : ndarray (pulses,)
        Degrees.
    radial_width_deg : float

    Returns
    -------
    int
        At least 3.

    Raises
    ------
    InputError
        The azimuth does not change.
    """
    step = np.abs(np.mod(np.diff(azimuth.astype(np.float64)) + 180.0, 360.0) - 180.0)
    step = step[np.isfinite(step)]
    rate = float(np.median(step)) if step.size else 0.0
    if not rate > 0.0:
        raise InputError(None, "the antenna does not turn: azimuth is constant")
    return max(3, int(round(radial_width_deg / rate)))


def _in_range(value: float, bounds: tuple[float, float]) -> bool:
    return math.isfinite(value) and bounds[0] <= value <= bounds[1]


def _smooth_fft_length(n: int) -> int:
    """The nearest length to `n` whose prime factors are all at most `FFT_MAX_PRIME` (the
    shorter of two as near)."""

    def smooth(m):
        for p in (2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31):
            if p > FFT_MAX_PRIME:
                break
            while m % p == 0:
                m //= p
        return m == 1

    for d in range(n):
        for m in (n - d, n + d):
            if m >= 1 and smooth(m):
                return m
    return n


def _largest_prime(n: int) -> int:
    largest, p = 1, 2
    while p * p <= n:
        while n % p == 0:
            largest, n = p, n // p
        p += 1
    return max(largest, n)


def chain_settings(recording: Recording, sweep: Sweep, **settings) -> ChainSettings:
    """Chain settings from what a recording gives, overridden by `settings`.

    Parameters
    ----------
    recording : Recording
    sweep : Sweep
        One of its sweeps, checked (`qelv.checks.check_sweep`): its antenna rate gives the
        pulses per radial.
    **settings
        The fields of `ChainSettings`, ``noise_power_h`` / ``noise_power_v`` in sample
        units, and ``noise_source`` (see `process`): unless it is "calibration", a noise
        the recording lacks is measured from the data later, and the chain's is NaN; None
        stands for not given.

    Returns
    -------
    ChainSettings

    Raises
    ------
    TypeError
        An unknown setting.
    InputError
        A setting the recording lacks and `settings` do not give, or one outside what a
        radar can have (a PRF of 10 Hz to 100 kHz, a wavelength of 1 mm to 10 m, a beam
        width and a radial of 0.01 to 90 degrees).

    Notes
    -----
    Past `qelv.model.LONG_DWELL_PULSES` pulses per radial, and unless `bootstraps` is given,
    the spectra come from `qelv.model.LONG_DWELL_BOOTSTRAPS` bootstrap replicas instead of
    the exhaustive estimator, whose cost per pulse grows with the pulses. Pulses per radial
    derived from the antenna rate are moved to the nearest FFT length without a prime
    factor above `qelv.model.FFT_MAX_PRIME`.
    """
    return _chain_settings(recording, sweep, **settings)[0]


def _chain_settings(recording: Recording, sweep: Sweep,
                    **settings) -> tuple[ChainSettings, list[str], Radar]:
    """`chain_settings`, the notes of what it chose that the user did not ask for, and the
    radar with the beam widths no radar has left out (not written into the products)."""
    known = {f.name for f in fields(ChainSettings)} - {"noise_power"} | {"noise_power_h"}
    unknown = sorted(set(settings) - known - {"noise_source"})
    if unknown:
        raise TypeError(f"unknown settings: {', '.join(unknown)}")
    measure = (settings.pop("noise_source", None) or "auto") != "calibration"
    cal = recording.calibration
    values = {
        "prf_hz": sweep.prf_hz,
        "wavelength_m": recording.radar.wavelength_m,
        "noise_power": cal.h.noise_power,
        "noise_power_v": cal.v.noise_power,
    }
    values.update({k: v for k, v in settings.items() if v is not None})
    if "noise_power_h" in values:
        values["noise_power"] = values.pop("noise_power_h")
    if measure and values.get("noise_power") is None:
        values["noise_power"] = math.nan  # measured after the chain (qelv.chain.noise)
    _check_radar_values(recording.source, values, settings, measure)
    radar = _plausible_beam(recording, values)
    values.setdefault("radial_width_deg", radar.beamwidth_deg or ChainSettings.radial_width_deg)
    if not _in_range(values["radial_width_deg"], RADIAL_WIDTH_RANGE_DEG):
        raise InputError(recording.source, f"radial_width_deg {values['radial_width_deg']:g} "
                         f"is outside {RADIAL_WIDTH_RANGE_DEG[0]:g} to "
                         f"{RADIAL_WIDTH_RANGE_DEG[1]:g} degrees")
    notes = _dwell(values, sweep.angles(sweep.scan_angle), recording.source)
    return ChainSettings(**values), notes, radar


# What the chain cannot do without, and how to give it when the recording lacks it.
_NEEDS = {
    "prf_hz": "no pulse repetition time (prt or proc_prt_usec): give it with the prt "
    "setting (--prt, seconds)",
    "wavelength_m": "no wavelength (radar_wavelength_cm): give it with the wavelength_m "
    "setting (--wavelength, metres)",
    "noise_power": "no H noise calibration (cal_noise_dbm_hc and cal_receiver_gain_db_hc): "
    "give it with the noise_h setting (--noise-h, dBm), or measure it from the data with "
    "noise_source=\"measured\" (--noise-source measured)",
}


def _check_radar_values(source, values: dict, settings: dict, measure: bool) -> None:
    """Refuse a PRF, wavelength or noise that is missing or that no radar has."""
    for key, problem in _NEEDS.items():
        if values.get(key) is None:
            raise InputError(source, problem)
    for key in ("prf_hz", "wavelength_m", "noise_power", "noise_power_v"):
        if key == "noise_power" and measure and math.isnan(values[key]):
            continue
        value = values.get(key)
        if value is not None and not (math.isfinite(value) and value > 0):
            raise InputError(source, f"{key} must be positive and finite, not {value}")
    given = "" if "prf_hz" in settings else " (from prt or proc_prt_usec)"
    prf_range = (1.0 / PRT_RANGE_S[1], 1.0 / PRT_RANGE_S[0])
    if not _in_range(values["prf_hz"], prf_range):
        raise InputError(source, f"prf_hz {values['prf_hz']:g} Hz{given} is outside "
                         f"{prf_range[0]:g} to {prf_range[1]:g} Hz: give the prt setting "
                         "(--prt, seconds)")
    if not _in_range(values["wavelength_m"], WAVELENGTH_RANGE_M):
        given = "" if "wavelength_m" in settings else " (from radar_wavelength_cm)"
        raise InputError(source, f"wavelength_m {values['wavelength_m']:g} m{given} is outside "
                         f"{WAVELENGTH_RANGE_M[0]:g} to {WAVELENGTH_RANGE_M[1]:g} m: "
                         "give the wavelength_m setting (--wavelength, metres)")


def _plausible_beam(recording: Recording, values: dict) -> Radar:
    """The radar without a beam width no radar has; refused for H when it would set the
    radials' width."""
    radar = recording.radar
    beamwidth = radar.beamwidth_deg
    if beamwidth is not None and not _in_range(beamwidth, BEAMWIDTH_RANGE_DEG):
        if "radial_width_deg" not in values:
            raise InputError(recording.source, f"radar_beamwidth_deg_h {beamwidth:g} is outside "
                             f"{BEAMWIDTH_RANGE_DEG[0]:g} to {BEAMWIDTH_RANGE_DEG[1]:g} "
                             "degrees: give the radial_width_deg setting (--radials)")
        radar = replace(radar, beamwidth_deg=None)
    beamwidth_v = radar.beamwidth_v_deg
    if beamwidth_v is not None and not _in_range(beamwidth_v, BEAMWIDTH_RANGE_DEG):
        radar = replace(radar, beamwidth_v_deg=None)
    return radar


def _dwell(values: dict, angle: np.ndarray, source) -> list[str]:
    """Settle the pulses per radial and the spectral estimator in `values`; the notes of
    what was chosen."""
    notes = []
    M = values.get("pulses_per_radial")
    if M is None:
        try:
            M = pulses_per_radial(angle, values["radial_width_deg"])
        except InputError as e:
            raise InputError(source, e.problem) from None
        # A large prime factor makes the FFT several times slower: a length near it without.
        M = _smooth_fft_length(M)
    elif _largest_prime(int(M)) > 31:
        notes.append(f"pulses_per_radial {M} has the prime factor {_largest_prime(int(M))}, "
                     f"which slows the FFT: {_smooth_fft_length(int(M))} would be faster")
    if not (isinstance(M, (int, float, np.number)) and float(M).is_integer() and M >= 3):
        raise InputError(source, f"pulses_per_radial must be a whole number of at least 3, "
                         f"not {M!r}")
    values["pulses_per_radial"] = int(M)
    if values.get("bootstraps") is None:
        values.pop("bootstraps", None)
        if M > LONG_DWELL_PULSES:
            values["bootstraps"] = float(LONG_DWELL_BOOTSTRAPS)
            notes.append(f"{M} pulses per radial: past {LONG_DWELL_PULSES}, the spectra come "
                         f"from {LONG_DWELL_BOOTSTRAPS} random bootstrap replicas (not the same "
                         "bits from run to run) instead of the exhaustive estimator; give "
                         "bootstraps=0 to keep it")
    return notes


_PRODUCT_SETTINGS = {f.name for f in fields(ProductSettings)}
# What a recording may lack or get wrong, given over the file's own values: the PRT
# (seconds), the noise of each channel (dBm referred to the waveguide, as cal_noise_dbm_*),
# the reflectivity of 0 dB SNR at 1 km (dBZ, as cal_base_dbz_1km_*), the ZDR correction
# (dB, as cal_zdr_correction_db) and the system differential phase (degrees, as
# cal_phidp_rot_deg).
OVERRIDES = {
    "prt": None,
    "noise_h": ("h", "noise_dbm"),
    "noise_v": ("v", "noise_dbm"),
    "dbz0_h": ("h", "base_dbz_1km"),
    "dbz0_v": ("v", "base_dbz_1km"),
    "zdr_offset": ("zdr_correction_db",),
    "phidp_offset": ("phidp_rot_deg",),
}


def with_overrides(recording: Recording, **overrides) -> Recording:
    """The recording with its calibration and PRT replaced by what the settings give.

    Parameters
    ----------
    recording : Recording
    **overrides
        The settings of `OVERRIDES`; None stands for not given.

    Returns
    -------
    Recording
        A new one (`recording` itself when nothing is given); the noise in sample units
        follows from the given dBm and the file's receiver gain.

    Raises
    ------
    InputError
        A PRT that is not positive and finite, a value that is not finite, or a noise in
        dBm for a channel whose receiver gain the file lacks.
    """
    given = {k: v for k, v in overrides.items() if v is not None}
    if not given:
        return recording
    cal = recording.calibration
    sweeps = recording.sweeps
    for name, value in given.items():
        value = float(value)
        if not math.isfinite(value) or (name == "prt" and value <= 0):
            what = "positive and finite" if name == "prt" else "finite"
            raise InputError(recording.source, f"{name} must be {what}, not {value}")
        where = OVERRIDES[name]
        if where is None:
            sweeps = tuple(replace(sweep, prf_hz=1.0 / value) for sweep in sweeps)
        elif len(where) == 1:
            cal = replace(cal, **{where[0]: value})
        else:
            channel = replace(getattr(cal, where[0]), **{where[1]: value})
            cal = replace(cal, **{where[0]: channel})
    for channel, name in (("h", "noise_h"), ("v", "noise_v")):
        if name in given and getattr(cal, channel).receiver_gain_db is None:
            raise InputError(recording.source, f"{name} is in dBm referred to the waveguide, "
                             f"but the file has no receiver gain (cal_receiver_gain_db_"
                             f"{channel}c) to refer it to the samples; give noise_power_"
                             f"{name[-1]} in sample units instead")
    return replace(recording, calibration=cal, scan=replace(recording.scan, sweeps=sweeps))


@dataclass
class PreparedSweep:
    """A sweep checked and ready for the chain.

    Attributes
    ----------
    recording : Recording
        Its recording, with the settings' calibration and PRT.
    sweep : Sweep
        The sweep, checked (`qelv.checks.check_sweep`).
    chain : ChainSettings
    products : ProductSettings
    notes : list of str
        What the check repaired or chose that the user did not ask for, one line each
        (`qelv.process` and `qelv.process_volume` warn of them).
    noise_source : {"auto", "calibration", "measured"}
    """

    recording: Recording
    sweep: Sweep
    chain: ChainSettings
    products: ProductSettings
    notes: list[str] = field(default_factory=list)
    noise_source: str = "auto"


class SweepSkipped(InputError):
    """A sweep that cannot give one radial: skipped, while the recording's others go on."""


def _prepare_sweep(recording: Recording, sweep: Sweep, product: ProductSettings,
                   settings: dict, overrides: dict,
                   scan_mode: str | None = None) -> PreparedSweep:
    """The sweep ready for the chain; `SweepSkipped` when it has too few pulses for one
    radial."""
    sweep, notes = check_sweep(recording, sweep, scan_mode)
    _refuse_fixed_prt(recording, sweep, settings, overrides)
    chain, chain_notes, radar = _chain_settings(recording, sweep, **settings)
    notes += chain_notes
    if recording.calibration.h.base_dbz_1km is None:
        notes.append("no cal_base_dbz_1km_hc: the file is not calibrated for reflectivity, "
                     "so DBZH is left out (SNRH is there)")
    usable = len(sweep.pulses)
    if usable < chain.pulses_per_radial:
        raise SweepSkipped(recording.source, f"sweep {sweep.number}: {usable} usable pulses "
                           f"are fewer than one radial ({chain.pulses_per_radial} pulses)")
    return PreparedSweep(replace(recording, radar=radar), sweep, chain, product, notes,
                         settings.get("noise_source") or "auto")


def prepare(recording: Recording, **settings) -> tuple[list[PreparedSweep], list[InputError]]:
    """Everything `process_volume` checks before it reads the I/Q: cheap, so that a caller
    can check many recordings before processing any.

    Parameters
    ----------
    recording : Recording
        As `qelv.io.open_recording` gives it.
    **settings
        As for `process`.

    Returns
    -------
    sweeps : list of PreparedSweep
        The sweeps that can be processed, in scan order.
    skipped : list of InputError
        Why each other sweep cannot (too few pulses for one radial).

    Raises
    ------
    InputError
        As `process` does, before any processing; also when no sweep can be processed.
    TypeError
        An unknown setting.
    """
    product = ProductSettings(**{k: v for k, v in settings.items()
                                 if k in _PRODUCT_SETTINGS and v is not None})
    overrides = {k: v for k, v in settings.items() if k in OVERRIDES}
    chain = {k: v for k, v in settings.items()
             if k not in _PRODUCT_SETTINGS | {"scan_mode"} and k not in OVERRIDES}
    _check_settings(recording.source, settings, chain)
    if recording.first_channel is not None:
        # The chain's pulses are the H/V pairs: twice the PRT, half the PRF.
        if overrides.get("prt") is not None:
            overrides = {**overrides, "prt": 2.0 * overrides["prt"]}
        if chain.get("prf_hz") is not None:
            chain = {**chain, "prf_hz": chain["prf_hz"] / 2.0}
    recording = with_overrides(recording, **overrides)
    ready, skipped = [], []
    for sweep in recording.sweeps:
        try:
            ready.append(_prepare_sweep(recording, sweep, product, chain, overrides,
                                        settings.get("scan_mode")))
        except SweepSkipped as e:
            skipped.append(e)
    if not ready:
        raise InputError(recording.source, "; ".join(e.problem for e in skipped))
    return ready, skipped


def _check_settings(source, settings: dict, chain: dict) -> None:
    """Refuse settings that contradict each other."""
    if settings.get("prt") is not None and settings.get("prf_hz") is not None:
        raise InputError(source, "give the prt or the prf_hz setting, not both")
    if chain.get("noise_source") not in (None, *NOISE_SOURCES):
        raise InputError(source, f"noise_source must be one of "
                         f"{', '.join(NOISE_SOURCES)}, not {chain['noise_source']!r}")
    for channel in "hv":
        if settings.get(f"noise_{channel}") is not None and \
                settings.get(f"noise_power_{channel}") is not None:
            raise InputError(source, f"give the noise_{channel} (dBm) or the "
                             f"noise_power_{channel} (sample units) setting, not both")


def _refuse_fixed_prt(recording: Recording, sweep: Sweep, chain: dict, overrides: dict) -> None:
    """A fixed PRT given for a sweep whose PRT is staggered or dual is refused."""
    pattern = sweep.prt_pattern
    for name in ("prf_hz", "prt"):
        given = chain.get(name) if name == "prf_hz" else overrides.get(name)
        if given is not None and pattern is not None and pattern.mode != "fixed":
            raise InputError(recording.source, f"{name} sets a fixed PRT, but the file's prt "
                             f"is {pattern.describe()}")


def estimated_radials(ready: list[PreparedSweep]) -> int:
    """About how many radials the chain will make of prepared sweeps (for a progress bar).

    Parameters
    ----------
    ready : list of PreparedSweep

    Returns
    -------
    int
    """
    total = 0
    for sweep in ready:
        radials = len(sweep.sweep.pulses) // max(1, sweep.chain.pulses_per_radial)
        if sweep.sweep.sweep_mode != "rhi":
            radials = min(radials, round(360.0 / sweep.chain.radial_width_deg))
        total += max(1, radials)
    return total
