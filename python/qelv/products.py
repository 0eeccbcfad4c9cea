"""Radar products of the sweeps of I/Q time series, as xarray Datasets.

A sweep's Dataset follows the sweep group of the CfRadial 2 / FM301 data model, as xradar
holds it: dimensions ``azimuth`` (``elevation`` in an RHI, whose radials follow the
elevation) and ``range``; coordinates ``azimuth``, ``elevation``, ``time``, ``range``,
``latitude``, ``longitude`` and ``altitude``; the sweep's scalars ``sweep_mode``
("azimuth_surveillance", "sector" or "rhi"), ``sweep_number``, ``sweep_fixed_angle``,
``prt_mode`` and ``follow_mode``; the radar's parameters downstream tools need:
``nyquist_velocity``, ``prt`` and ``unambiguous_range`` per radial, ``radar_beam_width_h``,
``radar_beam_width_v`` and ``frequency``; the censoring thresholds as the attributes
``snr_threshold_db`` and ``sqi_threshold``. The fields and their conventions are those of
`qelv.chain.fields`.

A recording is split into sweeps (`qelv.iq.sweeps`); each is checked (`prepare`), run
through the chain (`qelv.chain`) a block of radials at a time, and assembled here.
"""

from __future__ import annotations

import math
import threading
import warnings
from dataclasses import dataclass, field, fields, replace

import numpy as np
import xarray as xr

from qelv import runtime
from qelv.chain import alternating
from qelv.chain.fields import ProductSettings
from qelv.chain.noise import NOISE_SOURCES, SweepNoise, sweep_noise
from qelv.chain.run import SweepResult, process_pulses
from qelv.chain.settings import ChainSettings
from qelv.checks import check_sweep
from qelv.errors import InputError
from qelv.iq import Recording, describe, read_block, source_of, sweeps
from qelv.model import (BEAMWIDTH_RANGE_DEG, FFT_MAX_PRIME, LONG_DWELL_BOOTSTRAPS,
                        LONG_DWELL_PULSES, PRT_RANGE_S, RADIAL_WIDTH_RANGE_DEG, SPEED_OF_LIGHT,
                        WAVELENGTH_RANGE_M)
from qelv.product_dataset import assemble


class FilePulses:
    """Pulses of a recording, read from its file only when a block asks for them.

    Parameters
    ----------
    iq : xarray.Dataset
        The recording.
    recording : Recording
        `describe` of it.
    """

    def __init__(self, iq: xr.Dataset, recording: Recording):
        self.iq = iq
        self.pulses = iq.sizes[recording.pulse_dim]
        self.gates = iq.sizes[recording.gate_dim]
        # Non-finite samples of each pulse read (blocks overlap: each pulse counted once),
        # made on the first such pulse; blocks read on several threads.
        self._non_finite: np.ndarray | None = None
        self._lock = threading.Lock()

    @property
    def non_finite(self) -> int:
        """I/Q samples read so far that were NaN or infinite in the file (now NaN)."""
        return 0 if self._non_finite is None else int(self._non_finite.sum())

    def read(self, start: int, stop: int):
        """H and V I/Q of some pulses (see `qelv.chain.pulses.PulseSource`).

        Parameters
        ----------
        start, stop : int
            Pulses `start` to ``stop - 1``.

        Returns
        -------
        iqh, iqv : ndarray (gates, stop - start), complex64
            ``iqv`` None for H only. Views of pulse-major arrays, as the file holds them:
            the chain's native calls read them through their strides, without a transposing
            copy.
        first : int
            `start`.
        """
        iqh, iqv, bad = read_block(self.iq, start, stop, order="F")
        if bad is not None:
            with self._lock:
                if self._non_finite is None:
                    self._non_finite = np.zeros(self.pulses, np.int64)
                self._non_finite[start:stop] = bad  # the same for a pulse, whoever reads it
        return iqh, iqv, start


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
    ValueError
        The azimuth does not change.
    """
    step = np.abs(np.mod(np.diff(azimuth.astype(np.float64)) + 180.0, 360.0) - 180.0)
    step = step[np.isfinite(step)]
    rate = float(np.median(step)) if step.size else 0.0
    if not rate > 0.0:
        raise ValueError("the antenna does not turn: azimuth is constant")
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


def chain_settings(recording: Recording, azimuth: np.ndarray, **settings) -> ChainSettings:
    """Chain settings from what a recording gives, overridden by `settings`.

    Parameters
    ----------
    recording : Recording
        `describe` of the recording.
    azimuth : ndarray (pulses,)
        Of the pulses to process: gives the pulses per radial from the antenna rate.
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
    return _chain_settings(recording, azimuth, **settings)[0]


def _chain_settings(recording: Recording, azimuth: np.ndarray,
                    **settings) -> tuple[ChainSettings, list[str]]:
    """`chain_settings`, and the notes of what it chose that the user did not ask for."""
    known = {f.name for f in fields(ChainSettings)} - {"noise_power"} | {"noise_power_h"}
    unknown = sorted(set(settings) - known - {"noise_source"})
    if unknown:
        raise TypeError(f"unknown settings: {', '.join(unknown)}")
    measure = (settings.pop("noise_source", None) or "auto") != "calibration"
    radar, cal = recording.parameters, recording.calibration
    values = {
        "prf_hz": radar["prf_hz"],
        "wavelength_m": radar["wavelength_m"],
        "noise_power": cal["hc"]["noise_power"],
        "noise_power_v": cal["vc"]["noise_power"],
    }
    values.update({k: v for k, v in settings.items() if v is not None})
    if "noise_power_h" in values:
        values["noise_power"] = values.pop("noise_power_h")
    needs = {
        "prf_hz": "no pulse repetition time (prt or proc_prt_usec): give it with the prt "
        "setting (--prt, seconds)",
        "wavelength_m": "no wavelength (radar_wavelength_cm): give it with the wavelength_m "
        "setting (--wavelength, metres)",
        "noise_power": "no H noise calibration (cal_noise_dbm_hc and cal_receiver_gain_db_hc): "
        "give it with the noise_h setting (--noise-h, dBm), or measure it from the data with "
        "noise_source=\"measured\" (--noise-source measured)",
    }
    if measure and values.get("noise_power") is None:
        values["noise_power"] = math.nan  # measured after the chain (qelv.chain.noise)
    for key, problem in needs.items():
        if values.get(key) is None:
            raise InputError(recording.source, problem)
    for key in ("prf_hz", "wavelength_m", "noise_power", "noise_power_v"):
        if key == "noise_power" and measure and math.isnan(values[key]):
            continue
        value = values.get(key)
        if value is not None and not (math.isfinite(value) and value > 0):
            raise InputError(recording.source, f"{key} must be positive and finite, not {value}")
    source, given = recording.source, "" if "prf_hz" in settings else " (from prt or proc_prt_usec)"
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
    beamwidth = radar["beamwidth_deg"]
    if beamwidth is not None and not _in_range(beamwidth, BEAMWIDTH_RANGE_DEG):
        if "radial_width_deg" not in values:
            raise InputError(source, f"radar_beamwidth_deg_h {beamwidth:g} is outside "
                             f"{BEAMWIDTH_RANGE_DEG[0]:g} to {BEAMWIDTH_RANGE_DEG[1]:g} "
                             "degrees: give the radial_width_deg setting (--radials)")
        radar["beamwidth_deg"] = None  # not written into the products
    beamwidth_v = radar["beamwidth_v_deg"]
    if beamwidth_v is not None and not _in_range(beamwidth_v, BEAMWIDTH_RANGE_DEG):
        radar["beamwidth_v_deg"] = None
    values.setdefault("radial_width_deg", radar["beamwidth_deg"] or ChainSettings.radial_width_deg)
    if not _in_range(values["radial_width_deg"], RADIAL_WIDTH_RANGE_DEG):
        raise InputError(source, f"radial_width_deg {values['radial_width_deg']:g} is outside "
                         f"{RADIAL_WIDTH_RANGE_DEG[0]:g} to {RADIAL_WIDTH_RANGE_DEG[1]:g} degrees")
    notes = []
    M = values.get("pulses_per_radial")
    if M is None:
        try:
            M = pulses_per_radial(azimuth, values["radial_width_deg"])
        except ValueError as e:
            raise InputError(source, str(e)) from e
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
    return ChainSettings(**values), notes


_PRODUCT_SETTINGS = {f.name for f in fields(ProductSettings)}
# What a recording may lack or get wrong, given over the file's own values: the PRT
# (seconds), the noise of each channel (dBm referred to the waveguide, as cal_noise_dbm_*),
# the reflectivity of 0 dB SNR at 1 km (dBZ, as cal_base_dbz_1km_*), the ZDR correction
# (dB, as cal_zdr_correction_db) and the system differential phase (degrees, as
# cal_phidp_rot_deg).
OVERRIDES = {
    "prt": None,
    "noise_h": ("hc", "noise_dbm"),
    "noise_v": ("vc", "noise_dbm"),
    "dbz0_h": ("hc", "base_dbz_1km"),
    "dbz0_v": ("vc", "base_dbz_1km"),
    "zdr_offset": ("zdr_correction_db",),
    "phidp_offset": ("phidp_rot_deg",),
}


def with_overrides(recording: Recording, **overrides) -> Recording:
    """The recording with its calibration and PRT replaced by what the settings give.

    Parameters
    ----------
    recording : Recording
        `describe` of the recording.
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
    cal = {key: dict(value) if isinstance(value, dict) else value
           for key, value in recording.calibration.items()}
    parameters = dict(recording.parameters)
    for name, value in given.items():
        value = float(value)
        if not math.isfinite(value) or (name == "prt" and value <= 0):
            what = "positive and finite" if name == "prt" else "finite"
            raise InputError(recording.source, f"{name} must be {what}, not {value}")
        where = OVERRIDES[name]
        if where is None:
            parameters["prf_hz"] = 1.0 / value
        elif len(where) == 1:
            cal[where[0]] = value
        else:
            cal[where[0]][where[1]] = value
    for channel, name in (("hc", "noise_h"), ("vc", "noise_v")):
        if name in given:
            gain = cal[channel]["receiver_gain_db"]
            if gain is None:
                raise InputError(recording.source, f"{name} is in dBm referred to the waveguide, "
                                 f"but the file has no receiver gain (cal_receiver_gain_db_"
                                 f"{channel}) to refer it to the samples; give noise_power_"
                                 f"{name[-1]} in sample units instead")
            cal[channel]["noise_power"] = 10.0 ** ((given[name] + gain) / 10.0)
    return replace(recording, calibration=cal, parameters=parameters)


@dataclass
class PreparedSweep:
    """A sweep checked and ready for the chain.

    Attributes
    ----------
    pulses : xarray.Dataset
        The sweep's pulses (lazy).
    recording : Recording
        `describe` of them.
    chain : ChainSettings
    products : ProductSettings
    notes : list of str
        What the check repaired or chose that the user did not ask for, one line each
        (`process` and `process_volume` warn of them).
    """

    pulses: xr.Dataset
    recording: Recording
    chain: ChainSettings
    products: ProductSettings
    notes: list[str] = field(default_factory=list)
    noise_source: str = "auto"


def _prepare_sweep(sweep: xr.Dataset, product: ProductSettings, settings: dict,
                   overrides: dict, scan_mode: str | None = None) -> PreparedSweep | str:
    """The sweep ready for the chain, or why it is skipped (too few pulses for one radial);
    any other problem raises."""
    sweep, notes = check_sweep(sweep, scan_mode)
    if alternating.order(sweep) is not None:
        # The chain's pulses are the H/V pairs: twice the PRT, half the PRF.
        if overrides.get("prt") is not None:
            overrides = {**overrides, "prt": 2.0 * overrides["prt"]}
        if settings.get("prf_hz") is not None:
            settings = {**settings, "prf_hz": settings["prf_hz"] / 2.0}
    recording = with_overrides(describe(sweep), **overrides)
    pattern = recording.parameters["prt_pattern"]
    for name in ("prf_hz", "prt"):
        given = settings.get(name) if name == "prf_hz" else overrides.get(name)
        if given is not None and pattern is not None and pattern.mode != "fixed":
            raise InputError(recording.source, f"{name} sets a fixed PRT, but the file's prt "
                             f"is {pattern.describe()}")
    angle = sweep[recording.scan_angle].values
    chain, chain_notes = _chain_settings(recording, angle, **settings)
    notes += chain_notes
    if recording.calibration["hc"]["base_dbz_1km"] is None:
        notes.append("no cal_base_dbz_1km_hc: the file is not calibrated for reflectivity, "
                     "so DBZH is left out (SNRH is there)")
    usable = sweep.sizes[recording.pulse_dim]
    if usable < chain.pulses_per_radial:
        return (f"sweep {sweep.attrs.get('scan_sweep_num', 0)}: {usable} usable pulses are "
                f"fewer than one radial ({chain.pulses_per_radial} pulses)")
    return PreparedSweep(sweep, recording, chain, product, notes,
                         settings.get("noise_source") or "auto")


def prepare(iq: xr.Dataset, **settings) -> tuple[list[PreparedSweep], list[str]]:
    """Everything `process_volume` checks before it reads the I/Q: cheap, so that a caller
    can check many recordings before processing any.

    Parameters
    ----------
    iq : xarray.Dataset
    **settings
        As for `process`.

    Returns
    -------
    sweeps : list of PreparedSweep
        The sweeps that can be processed, in scan order.
    skipped : list of str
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
    if settings.get("prt") is not None and settings.get("prf_hz") is not None:
        raise InputError(source_of(iq), "give the prt or the prf_hz setting, not both")
    if chain.get("noise_source") not in (None, *NOISE_SOURCES):
        raise InputError(source_of(iq), f"noise_source must be one of "
                         f"{', '.join(NOISE_SOURCES)}, not {chain['noise_source']!r}")
    for channel in "hv":
        if settings.get(f"noise_{channel}") is not None and \
                settings.get(f"noise_power_{channel}") is not None:
            raise InputError(source_of(iq), f"give the noise_{channel} (dBm) or the "
                             f"noise_power_{channel} (sample units) setting, not both")
    if alternating.is_alternating(iq) and alternating.order(iq) is None:
        iq = alternating.pair_view(iq, source_of(iq))  # built in memory, not opened
    ready, problems = [], []
    for sweep in sweeps(iq):
        prepared = _prepare_sweep(sweep, product, chain, overrides, settings.get("scan_mode"))
        if isinstance(prepared, str):
            problems.append(prepared)
        else:
            ready.append(prepared)
    if not ready:
        raise InputError(source_of(iq), "; ".join(problems))
    return ready, [str(InputError(source_of(iq), problem)) for problem in problems]


# The chain's blocks allocate and free large arrays: the allocator keeps them for the call.
@runtime.freed_memory_kept()
def process_sweep(prepared: PreparedSweep, spectra_of=(),
                  progress=None) -> tuple[xr.Dataset, SweepResult]:
    """Run the chain on one prepared sweep and assemble its products.

    Parameters
    ----------
    prepared : PreparedSweep
    spectra_of : collection of (radial, gate)
        Gates whose spectra the result keeps.
    progress : callable(int), optional
        Called with the number of radials of each block done (a progress bar).

    Returns
    -------
    products : xarray.Dataset
    result : SweepResult
    """
    ds, recording = prepared.pulses, prepared.recording
    first_channel = alternating.order(ds)
    source = FilePulses(ds, recording)
    try:
        if first_channel is None:
            result = _run_chain(ds[recording.scan_angle].values, source, prepared.chain,
                                recording.parameters["prt_pattern"], spectra_of, progress)
        else:
            result = alternating.process_pulses(
                ds[recording.scan_angle].values, source, prepared.chain,
                first_channel, prepared.noise_source, recording.calibration["phidp_rot_deg"],
                progress)
    except InputError:
        raise
    except ValueError as e:
        raise InputError(recording.source, str(e)) from e
    result.non_finite_samples = source.non_finite
    noise = _noise(prepared, result)
    if result.radial_prt is not None:
        result.estimates["width"] = _radial_prt_width(result, recording, noise.used_h)
    products = assemble(ds, recording, result, prepared.products, noise)
    if first_channel is not None:
        products = _alternating_products(products, result.chain)
    products.encoding["source"] = recording.source
    return products, result


def _run_chain(angle, pulses, chain: ChainSettings, pattern, spectra_of,
               progress=None) -> SweepResult:
    """The chain of the sweep's PRT mode."""
    mode = "fixed" if pattern is None else pattern.mode
    if mode == "staggered":
        from qelv.chain.staggered import process_staggered

        return process_staggered(angle, pulses, chain, pattern, progress)
    if mode == "dual":
        from qelv.chain.dualprf import process_dual_prf

        return process_dual_prf(angle, pulses, chain, pattern, progress, spectra_of=spectra_of)
    return process_pulses(angle, pulses, chain, progress, spectra_of=spectra_of)


def _alternating_products(products: xr.Dataset, chain: ChainSettings) -> xr.Dataset:
    """The products of alternating H/V pulses: without the spectral fields, which this
    mode does not have, and with the radar's PRT (the chain's is that of the pairs)."""
    prt = 0.5 / chain.prf_hz
    products = products.drop_vars([n for n in alternating.SPECTRAL_FIELDS if n in products])
    products["prt"] = products["prt"].copy(data=np.full(products["prt"].shape, prt,
                                                         np.float32))
    products["unambiguous_range"] = products["unambiguous_range"].copy(
        data=np.full(products["prt"].shape, SPEED_OF_LIGHT * prt / 2.0, np.float32))
    products["polarization_mode"] = products["polarization_mode"].copy(data="hv_alt")
    if "prf_hz" in products.attrs:
        products.attrs["prf_hz"] = 1.0 / prt  # the setting's meaning, the radar's PRF
    products.attrs["comment"] = ("alternating H/V transmission: velocity and width from "
                                 "same-polarization pulse pairs (lag 2 PRT, half the Nyquist "
                                 "velocity); no spectral products and no clutter filter")
    return products


def _noise(prepared: PreparedSweep, result: SweepResult) -> SweepNoise:
    """The sweep's noise, measured and calibrated; a note on the result where they
    disagree."""
    chain, recording = result.chain, prepared.recording
    b = result.boundaries
    calibrated_h = None if math.isnan(chain.noise_power) else chain.noise_power
    try:
        noise = sweep_noise(result.estimates, b[:, 1] - b[:, 0] + 1, calibrated_h,
                            chain.noise_power_v, prepared.noise_source)
    except ValueError as e:
        raise InputError(recording.source, str(e)) from e
    used = {"calibration": "calibration's", "measured": "measured one"}
    problems = noise.mismatches()
    if problems:
        sweep = recording.parameters["sweep_number"] or 0
        result.noise_note = str(InputError(recording.source, (
            f"sweep {sweep}: {' and '.join(problems)}; the products use the "
            f"{used[noise.source_h]}")))
    return noise


def noise_notes(results: list[SweepResult]) -> list[str]:
    """The lines that say where a sweep's measured noise is more than 1 dB from the
    calibration's (`qelv.chain.noise.MISMATCH_DB`).

    Parameters
    ----------
    results : list of SweepResult
        Of the sweeps of a recording.

    Returns
    -------
    list of str
        One line per such sweep, naming the file.
    """
    return [result.noise_note for result in results if result.noise_note]


def process_iq(iq: xr.Dataset, spectra_of=(), **settings) -> tuple[xr.Dataset, SweepResult]:
    """`process`, also returning the chain's result (timings, estimates, kept spectra).

    Parameters
    ----------
    iq : xarray.Dataset
        As for `process`.
    spectra_of : collection of (radial, gate)
        Gates whose spectra the result keeps.
    **settings
        As for `process`.

    Returns
    -------
    products : xarray.Dataset
    result : SweepResult
    """
    ready, skipped = prepare(iq, **settings)
    if len(ready) + len(skipped) > 1:
        raise InputError(source_of(iq), f"holds {len(ready) + len(skipped)} sweeps; "
                         "process them with qelv.process_volume")
    _warn(notes(ready))
    products, result = process_sweep(ready[0], spectra_of)
    _warn(non_finite_note(source_of(iq), [result]))
    _warn(noise_notes([result]))
    return products, result


def notes(prepared: list[PreparedSweep]) -> list[str]:
    """The notes of prepared sweeps, each once, naming the file.

    Parameters
    ----------
    prepared : list of PreparedSweep

    Returns
    -------
    list of str
    """
    found = dict.fromkeys(note for sweep in prepared for note in sweep.notes)
    source = prepared[0].recording.source if prepared else None
    return [str(InputError(source, note)) for note in found]


def non_finite_note(source: str | None, results: list[SweepResult]) -> list[str]:
    """The line that counts the non-finite I/Q samples of a recording, if it had any.

    Parameters
    ----------
    source : str or None
        The file.
    results : list of SweepResult
        Of its sweeps.

    Returns
    -------
    list of str
        One line, or none.
    """
    count = sum(result.non_finite_samples for result in results)
    if not count:
        return []
    return [str(InputError(source, f"{count} I/Q samples are NaN or infinite: the gates "
                           "whose radials hold them are NaN in the products"))]


def _warn(lines: list[str]) -> None:
    for line in lines:
        warnings.warn(line, UserWarning, stacklevel=3)


def _radial_prt_width(result: SweepResult, recording: Recording, noise) -> np.ndarray:
    """The spectrum width of a staggered or dual-PRF sweep, from the noise the products use:
    its mode estimates it with its own PRTs."""
    pattern = recording.parameters["prt_pattern"]
    if result.radial_prt.mode == "staggered":
        from qelv.chain.staggered import corrected_width, width

        w = width(result.estimates, pattern, result.chain.wavelength_m, noise)
        result.estimates["corrected_width"] = corrected_width(
            result.estimates, w, pattern, result.chain.wavelength_m, noise)
        return w
    from qelv.chain.dualprf import width

    return width(result.estimates, result.radial_prt.prt_s, result.chain.wavelength_m, noise)


def process(iq: xr.Dataset, **settings) -> xr.Dataset:
    """Radar products of one sweep of I/Q time series.

    Parameters
    ----------
    iq : xarray.Dataset
        The time series as `qelv.open_iq` returns it, holding one sweep (see
        `process_volume` for several). Pulses flagged ``antenna_transition`` are skipped;
        the pulses are read from the file a block of radials at a time.
    **settings
        Override what the file's attributes give: ``prf_hz`` (from ``prt`` /
        ``proc_prt_usec``) or ``prt`` (seconds), ``wavelength_m`` (``radar_wavelength_cm``),
        ``noise_h`` and ``noise_v`` (receiver noise in dBm referred to the waveguide, as
        ``cal_noise_dbm_*``; the file's receiver gain turns them into sample units) or
        ``noise_power_h`` and ``noise_power_v`` (in sample units), ``dbz0_h`` and
        ``dbz0_v`` (dBZ of 0 dB SNR at 1 km, ``cal_base_dbz_1km_*``), ``zdr_offset`` (dB,
        ``cal_zdr_correction_db``) and ``phidp_offset`` (degrees, ``cal_phidp_rot_deg``);
        ``noise_source``, the noise the fields use: "auto" (the calibration's where there
        is one, else the one measured from the data, `qelv.chain.noise`), "calibration" or
        "measured"; the processing choices of
        `qelv.chain.settings.ChainSettings`: ``radial_width_deg`` (the beamwidth, else 1) and
        ``radial_offset_deg`` (0: radials span [k, k + 1) widths, centred on k + 0.5),
        ``pulses_per_radial`` (from the antenna rate), ``window`` ("hann"), ``bootstraps``
        (0: exhaustive), ``texture_pts`` (9), ``filter_strength`` (8), ``clutter_removal``
        (True: decide where there is ground clutter and remove it there), ``block_radials``,
        and the thread counts ``block_threads`` and ``native_threads`` (see
        `qelv.threads`); and how the fields are finished (`ProductSettings`): ``censor``
        (True), ``snr_threshold`` (3 dB), ``sqi_threshold`` (0.3), ``kdp_window_km`` (5);
        and ``scan_mode`` ("surveillance", "sector" or "rhi"; default the file's
        ``scan_scan_mode``, else what its angles show). Past
        `qelv.model.LONG_DWELL_PULSES` pulses per radial, ``bootstraps`` defaults to
        `qelv.model.LONG_DWELL_BOOTSTRAPS` replicas (see `chain_settings`).

    Returns
    -------
    xarray.Dataset
        One sweep in the CfRadial 2 / FM301 data model: dimensions ``azimuth`` (or
        ``elevation`` in an RHI) and ``range``, fields float32 and NaN where missing or
        censored. See `qelv.chain.fields` for the fields and their conventions.

    Warns
    -----
    UserWarning
        One line for each repair or choice the check made (angles interpolated, elevation
        from ``fixed_angle``, a scan mode inferred, no reflectivity calibration, the
        bootstrap for a long dwell) and for I/Q samples that were NaN or infinite.

    Raises
    ------
    InputError
        Naming the file: a setting missing from the file and not given, fewer pulses than
        one radial, no complete radial, several sweeps, a value no radar gives (see
        `qelv.checks` and `chain_settings`), or no noise to measure where the calibration
        has none.
    OSError
        The file cannot be read.

    Warns
    -----
    UserWarning
        The noise measured from the data is more than 1 dB from the calibration's (one
        line, naming the file and the sweep).

    Examples
    --------
    >>> import qelv
    >>> products = qelv.process(qelv.open_iq("sweep.nc"))  # doctest: +SKIP
    >>> products["VRADH"].dims  # doctest: +SKIP
    ('azimuth', 'range')
    """
    return process_iq(iq, **settings)[0]


def process_volume(iq: xr.Dataset, **settings) -> list[xr.Dataset]:
    """Radar products of every sweep of a recording.

    A sweep with too few pulses for one radial is skipped with a `UserWarning`.

    Parameters
    ----------
    iq : xarray.Dataset
        The time series as `qelv.open_iq` returns it; a new sweep starts where its
        ``fixed_angle`` changes (see `qelv.iq.sweeps`).
    **settings
        As for `process`.

    Returns
    -------
    list of xarray.Dataset
        The products of each sweep, as `process` gives them, in scan order; what
        `qelv.write_products` writes into one file.

    Raises
    ------
    InputError
        As for `process`, and when no sweep can be processed.
    OSError
        The file cannot be read.
    """
    ready, skipped = prepare(iq, **settings)
    for problem in skipped:
        warnings.warn(f"{problem}: sweep skipped", UserWarning, stacklevel=2)
    _warn(notes(ready))
    done = [process_sweep(sweep) for sweep in ready]
    _warn(non_finite_note(source_of(iq), [result for _, result in done]))
    _warn(noise_notes([result for _, result in done]))
    return [products for products, _ in done]
