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

A recording is read (`qelv.io`), its sweeps are checked and made ready for the chain
(`qelv.preparation`), run through it (`qelv.chain`) a block of radials at a time, and
assembled here (`qelv.product_dataset`).
"""

from __future__ import annotations

import math
import warnings

import numpy as np
import xarray as xr

from qelv import runtime
from qelv.chain import alternating
from qelv.chain.noise import SweepNoise, sweep_noise
from qelv.chain.run import SweepResult, process_pulses
from qelv.chain.settings import ChainSettings
from qelv.errors import InputError
from qelv.io import Recording
from qelv.io.netcdf import recording_of
from qelv.model import SPEED_OF_LIGHT
from qelv.preparation import PreparedSweep, prepare
from qelv.product_dataset import assemble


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
    recording, sweep = prepared.recording, prepared.sweep
    first_channel = recording.first_channel
    source = recording.samples.sweep(sweep.span)
    angle = sweep.angles(sweep.scan_angle)
    try:
        if first_channel is None:
            result = _run_chain(angle, source, prepared.chain, sweep.prt_pattern, spectra_of,
                                progress)
        else:
            result = alternating.process_pulses(
                angle, source, prepared.chain, first_channel, prepared.noise_source,
                recording.calibration.phidp_rot_deg, progress)
    except InputError as e:
        raise _named(e, recording) from None
    result.non_finite_samples = source.non_finite
    noise = _noise(prepared, result)
    if result.radial_prt is not None:
        result.estimates["width"] = _radial_prt_width(result, sweep.prt_pattern, noise.used_h)
    products = assemble(recording, sweep, result, prepared.products, noise)
    if first_channel is not None:
        products = _alternating_products(products, result.chain)
    products.encoding["source"] = recording.source
    return products, result


def _named(error: InputError, recording: Recording) -> InputError:
    """`error`, naming the recording's file when it names none."""
    if error.path is not None or recording.source is None:
        return error
    return InputError(recording.source, error.problem)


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
    except InputError as e:
        raise _named(e, recording) from None
    used = {"calibration": "calibration's", "measured": "measured one"}
    problems = noise.mismatches()
    if problems:
        sweep = prepared.sweep.number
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
    recording = recording_of(iq)
    ready, skipped = prepare(recording, **settings)
    if len(ready) + len(skipped) > 1:
        raise InputError(recording.source, f"holds {len(ready) + len(skipped)} sweeps; "
                         "process them with qelv.process_volume")
    _warn(notes(ready))
    products, result = process_sweep(ready[0], spectra_of)
    _warn(non_finite_note(recording.source, [result]))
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


def _radial_prt_width(result: SweepResult, pattern, noise) -> np.ndarray:
    """The spectrum width of a staggered or dual-PRF sweep, from the noise the products use:
    its mode estimates it with its own PRTs."""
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
        `qelv.model.LONG_DWELL_BOOTSTRAPS` replicas (see `qelv.preparation.chain_settings`).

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
        `qelv.checks` and `qelv.preparation.chain_settings`), or no noise to measure where the
        calibration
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
        ``fixed_angle`` changes (see `qelv.io.netcdf.metadata`).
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
    recording = recording_of(iq)
    ready, skipped = prepare(recording, **settings)
    for problem in skipped:
        warnings.warn(f"{problem}: sweep skipped", UserWarning, stacklevel=2)
    _warn(notes(ready))
    done = [process_sweep(sweep) for sweep in ready]
    _warn(non_finite_note(recording.source, [result for _, result in done]))
    _warn(noise_notes([result for _, result in done]))
    return [products for products, _ in done]
