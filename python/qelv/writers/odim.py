"""The ODIM_H5 writer, with h5py: the standard quantity names
(`qelv.model.ODIM_QUANTITIES`), ``undetect`` apart from ``nodata``, float32 or packed fields,
and the ``how`` attributes radar software reads.

xradar's ODIM writer (0.12) leaves out what radar software needs beyond the moments, cannot
tell undetected gates from missing ones, packs without clipping, writes the nominal date and
time wrongly, and takes an RHI for a PPI.
"""

from __future__ import annotations

import io
import re
from pathlib import Path

import numpy as np
import xarray as xr

from qelv import files
from qelv.errors import InputError
from qelv.model import (
    DEFLATE_LEVEL,
    FILL_VALUE,
    ODIM_BEAMWIDTHS,
    ODIM_CONVENTIONS,
    ODIM_IMAGE,
    ODIM_OBJECTS,
    ODIM_PACKED_RANGES,
    ODIM_POLMODES,
    ODIM_PRODUCTS,
    ODIM_QUANTITIES,
    ODIM_THRESHOLDS,
    ODIM_UNDETECT,
    ODIM_VELOCITIES,
    ODIM_VERSION,
    RANGE_DIM,
    SOFTWARE,
    SPEED_OF_LIGHT,
)
from qelv.writers.tree import (
    CALIBRATION_PREFIX,
    checked,
    field_names,
    is_rhi,
    iso,
    scalar,
    sweep_ray_dim,
    volume_attrs,
)

# Per-ray variables of the products that ODIM's datasetN/how carries under their own names.
_PER_RAY_HOW = ("noise_h", "noise_v", "calibrated_noise_h", "calibrated_noise_v")


def write_odim(sweeps: list[xr.Dataset], path: Path, source: str | None = None,
               dtype: np.dtype = np.dtype(np.float32)) -> Path:
    """Write `sweeps` as one ODIM_H5 file at `path`, atomically.

    Parameters
    ----------
    sweeps : list of xarray.Dataset
        The sweeps of a volume in scan order (see `qelv.product_dataset`), all RHIs or none.
    path : pathlib.Path
        A checked destination (`qelv.writers.check_destination`).
    source : str, optional
        ``what/source``; by default ``NOD:`` and the instrument name.
    dtype : numpy.dtype
        float32, uint16 or uint8 (see `qelv.writers.write_products`).

    Returns
    -------
    pathlib.Path
        `path`.

    Raises
    ------
    InputError
        RHIs mixed with azimuth sweeps, rays without a time, or products that are not
        sweeps of the data model (see `qelv.writers.products_tree`).
    """
    if len({is_rhi(sweep) for sweep in sweeps}) > 1:
        raise InputError(path, "an ODIM_H5 file holds either RHIs or azimuth sweeps, "
                         "not both; write them to two files")
    # ODIM gives every ray its start and end time (how/startazT, stopazT).
    untimed = sum(int(np.isnat(sweep["time"].values).sum()) for sweep in sweeps
                  if "time" in sweep.coords)
    if untimed:
        raise InputError(path, f"{untimed} rays have no time, which ODIM_H5 needs for "
                         "every ray; write CfRadial 1 instead")
    checked(sweeps)
    source = source or _odim_source(sweeps[0])

    def build_odim():
        image = io.BytesIO()
        _write_odim(image, sweeps, source, dtype)
        return image.getbuffer()
    return files.atomic_write_image(path, build_odim)


def _odim_source(products: xr.Dataset) -> str:
    name = str(products.attrs.get("instrument_name", SOFTWARE))
    node = re.sub(r"[^a-z0-9]", "", name.lower())[:16] or SOFTWARE
    return f"NOD:{node}"


def _odim_text(attrs, name: str, value: str) -> None:
    """Set the attribute `name` to ODIM text: a fixed-length, null-terminated string."""
    import h5py

    encoded = value.encode("ascii", "replace")
    text = h5py.h5t.C_S1.copy()
    text.set_size(len(encoded) + 1)
    attrs.create(name, encoded, dtype=h5py.Datatype(text))


def _odim_attrs(group, values: dict) -> None:
    for name, value in values.items():
        if value is None:
            continue
        if isinstance(value, str):
            _odim_text(group.attrs, name, value)
        else:
            group.attrs[name] = value


def _odim_order(sweeps: list[xr.Dataset]) -> list[tuple[str, str, dict]]:
    """(field, ODIM quantity, attributes) of the fields of every sweep, the same in each
    ``datasetN`` (readers take the quantity of ``dataN`` from the first): the standard
    quantities first, then our own under their own names, each group in the products'
    order."""
    attrs = {}
    for sweep in sweeps:
        for name in field_names(sweep):
            attrs.setdefault(name, sweep[name].attrs)
    standard = [(name, ODIM_QUANTITIES[name], a) for name, a in attrs.items()
                if name in ODIM_QUANTITIES]
    return standard + [(name, name, a) for name, a in attrs.items()
                       if name not in ODIM_QUANTITIES]


def _undetected(sweep: xr.Dataset) -> np.ndarray | None:
    """Where a sweep was measured but held no echo: where ``SNRH`` has no value (no power
    above the noise) or, in censored products, where a gate fails the censoring. None
    without ``SNRH``, which tells."""
    if "SNRH" not in sweep:
        return None
    snr = sweep["SNRH"].values
    with np.errstate(invalid="ignore"):
        below = ~np.isfinite(snr)
        if "snr_threshold_db" in sweep.attrs:
            below |= ~(snr >= float(sweep.attrs["snr_threshold_db"]))
        if "sqi_threshold" in sweep.attrs and "SQIH" in sweep:
            below |= ~(sweep["SQIH"].values >= float(sweep.attrs["sqi_threshold"]))
    return below


def _packing(values: np.ndarray, quantity: str, dtype: np.dtype, nyquist: float):
    """Gain, offset, undetect and nodata codes of a field packed into `dtype`: codes 1 to
    the largest but one cover the quantity's nominal range and the data's."""
    top = np.iinfo(dtype).max
    if quantity in ODIM_VELOCITIES and np.isfinite(nyquist):
        low, high = -nyquist, nyquist
    elif quantity in ("WRADH", "UWRADH") and np.isfinite(nyquist):
        low, high = 0.0, nyquist
    else:
        low, high = ODIM_PACKED_RANGES.get(quantity, (np.inf, -np.inf))
    finite = values[np.isfinite(values)]
    if finite.size:
        low, high = min(low, float(finite.min())), max(high, float(finite.max()))
    if not low < high:
        low, high = (low, low + 1.0) if np.isfinite(low) else (0.0, 1.0)
    gain = (high - low) / (top - 2)
    return gain, low - gain, 0, top


def _odim_data(group, values: np.ndarray, undetected, quantity: str, attrs: dict,
               dtype: np.dtype, nyquist: float) -> None:
    """One ``dataN`` group: the field `values` (rays in the file's order, NaN where
    missing), with undetected gates apart from missing ones."""
    missing = np.isnan(values)
    undetect = np.zeros_like(missing) if undetected is None else missing & undetected
    if dtype.kind == "f":
        gain, offset, undetect_code, nodata = 1.0, 0.0, ODIM_UNDETECT, float(FILL_VALUE)
        data = values.astype(np.float32)
    else:
        gain, offset, undetect_code, nodata = _packing(values, quantity, dtype, nyquist)
        with np.errstate(invalid="ignore"):
            codes = np.rint((values - offset) / gain)
        data = np.clip(np.where(missing, 1, codes), 1, nodata - 1).astype(dtype)
    data[missing] = nodata
    data[undetect] = undetect_code
    what = group.create_group("what")
    _odim_attrs(what, {"quantity": quantity, "gain": float(gain), "offset": float(offset),
                       "nodata": float(nodata), "undetect": float(undetect_code)})
    dataset = group.create_dataset("data", data=data, compression="gzip",
                                   compression_opts=DEFLATE_LEVEL, shuffle=dtype.itemsize > 1)
    if dtype == np.uint8:
        _odim_attrs(dataset, ODIM_IMAGE)
    _odim_attrs(group.create_group("how"),
                {name: str(attrs[name]) for name in ("units", "long_name", "standard_name")
                 if name in attrs})
    # The chunks reach the file when the dataset is flushed. Left to the dataset's closing,
    # that is whenever Python frees it (a garbage collection on a Dask worker, say), and
    # the file's layout, its bytes, would change from run to run.
    dataset.id.flush()


def _seconds(times: np.ndarray) -> np.ndarray:
    return (times - np.datetime64("1970-01-01T00:00:00", "ns")) / np.timedelta64(1, "s")


def _radial_width(sweep: xr.Dataset, angles: np.ndarray) -> float:
    """The width of a radial (degrees): the chain's, else the median step between rays."""
    width = sweep.attrs.get("radial_width_deg")
    if isinstance(width, (int, float, np.integer, np.floating)) and width > 0:
        return float(width)
    step = np.diff(np.sort(angles.astype(np.float64)))
    step = step[step > 0]
    return float(np.median(step)) if step.size else 1.0


def _prf_how(sweep: xr.Dataset) -> dict:
    """ODIM's ``highprf`` and ``lowprf`` (Hz) of a staggered or dual-PRF sweep: the PRFs of
    its two PRTs; none for a fixed PRT."""
    mode = scalar(sweep, "prt_mode", "fixed")
    if mode not in ("staggered", "dual") or "prt" not in sweep:
        return {}
    prt = sweep["prt"].values.astype(np.float64)
    prt = prt[np.isfinite(prt) & (prt > 0)]
    if prt.size == 0:
        return {}
    if mode == "staggered":
        # Every ray's prt is T1; T2 = T1 / ratio.
        ratio = float(np.nanmedian(sweep["prt_ratio"].values)) if "prt_ratio" in sweep else 1.0
        short, long = float(np.median(prt)), float(np.median(prt)) / ratio
    else:
        short, long = float(prt.min()), float(prt.max())
    return {"highprf": 1.0 / short, "lowprf": 1.0 / long}


def _first_number(value):
    """A number of the products' attributes (the first sweep's, where they differ)."""
    value = np.ravel(np.asarray(value))
    return float(value[0]) if value.size and value.dtype.kind in "iuf" else None


def _odim_how(sweeps: list[xr.Dataset], volume: dict) -> dict:
    """The top-level ``how`` attributes: the radar, the calibration and the processing."""
    from qelv import __version__

    first = sweeps[0]
    attrs = volume_attrs(sweeps)
    how = {"software": SOFTWARE, "sw_version": __version__}
    wavelength = _first_number(attrs.get("wavelength_m"))
    if wavelength is not None:
        how["wavelength"] = 100.0 * wavelength
    elif "frequency" in volume:
        # From the frequency, to the precision a float32 frequency keeps.
        how["wavelength"] = float(f"{100.0 * SPEED_OF_LIGHT / volume['frequency']:.7g}")
    for name, key in ODIM_BEAMWIDTHS.items():
        if name in volume:
            how[key] = float(volume[name])
    for name, key in ODIM_THRESHOLDS.items():
        if name in volume:
            how[key] = float(volume[name])
    if "pulse_width" in first:
        width = np.nanmedian(first["pulse_width"].values)
        if np.isfinite(width):
            # Microseconds, to the precision of the float32 it comes from.
            how["pulsewidth"] = float(f"{float(width) * 1e6:.7g}")
    if "scan_rate" in first:
        rate = np.nanmedian(first["scan_rate"].values) if first["scan_rate"].size else np.nan
        if np.isfinite(rate):
            if is_rhi(first):
                how["elevspeed"] = float(rate)
            else:
                how["rpm"] = float(rate) / 6.0
    samples = _first_number(attrs.get("pulses_per_radial"))
    if samples is not None:
        how["Vsamples"] = int(samples)
    for pol in ("h", "v"):
        name = f"{CALIBRATION_PREFIX}radar_constant_{pol}"
        if name in first:
            how[f"radconst{pol.upper()}"] = float(first[name])
        # The noise as the reflectivity it stands for at 1 km: that of 0 dB SNR.
        name = f"{CALIBRATION_PREFIX}base_dbz_1km_{pol}c"
        if name in first:
            how[f"NEZ{pol.upper()}"] = float(first[name])
    mode = str(scalar(first, "polarization_mode", ""))
    if mode in ODIM_POLMODES:
        how["polmode"] = ODIM_POLMODES[mode]
    return how


def _write_odim(path, sweeps: list[xr.Dataset], source: str, dtype: np.dtype) -> None:
    """Write `sweeps` (checked, in scan order, all RHIs or none) as ODIM_H5 to `path`, a
    file name or a binary file object."""
    import h5py

    rhi = is_rhi(sweeps[0])
    times, volume = checked(sweeps)
    start = min(t.min() for t in times)
    first = sweeps[0]
    with h5py.File(path, "w") as h5:
        _odim_attrs(h5, {"Conventions": ODIM_CONVENTIONS})
        day, clock = iso(start).rstrip("Z").split("T")
        _odim_attrs(h5.create_group("what"), {
            "object": ODIM_OBJECTS["rhi" if rhi else ("volume" if len(sweeps) > 1 else "sweep")],
            "version": ODIM_VERSION, "date": day.replace("-", ""),
            "time": clock.replace(":", ""), "source": source})
        _odim_attrs(h5.create_group("where"), {
            "lon": float(scalar(first, "longitude", np.nan)),
            "lat": float(scalar(first, "latitude", np.nan)),
            "height": float(scalar(first, "altitude", np.nan))})
        _odim_attrs(h5.create_group("how"), _odim_how(sweeps, volume))
        for n, sweep in enumerate(sweeps):
            _odim_sweep(h5.create_group(f"dataset{n + 1}"), sweep, n, len(sweeps),
                        _odim_order(sweeps), dtype)


def _odim_sweep(group, sweep: xr.Dataset, index: int, count: int, quantities: list,
                dtype: np.dtype) -> None:
    """One ``datasetN`` group: the rays sorted by their angle, as ODIM has them, the first
    in time named by ``a1gate``."""
    rhi = is_rhi(sweep)
    ray_dim = sweep_ray_dim(sweep)
    angles = sweep[ray_dim].values.astype(np.float64)
    order = np.argsort(angles, kind="stable")
    angles = angles[order]
    times = sweep["time"].values[order]
    seconds = _seconds(times)
    range_m = sweep[RANGE_DIM].values.astype(np.float64)
    rscale = float(np.median(np.diff(range_m))) if range_m.size > 1 else 1.0
    fixed = float(scalar(sweep, "sweep_fixed_angle", np.nan))
    valid = ~np.isnat(times)
    t0, t1 = times[valid].min(), times[valid].max()
    _odim_attrs(group.create_group("what"), {
        "product": ODIM_PRODUCTS["rhi" if rhi else "sweep"],
        "startdate": iso(t0)[:10].replace("-", ""), "starttime": iso(t0)[11:19].replace(":", ""),
        "enddate": iso(t1)[:10].replace("-", ""), "endtime": iso(t1)[11:19].replace(":", "")})
    where = {"nbins": np.int64(range_m.size),
             "rstart": (range_m[0] - rscale / 2.0) / 1000.0 if range_m.size else 0.0,
             "rscale": rscale, "nrays": np.int64(angles.size),
             "a1gate": np.int64(np.argmin(seconds))}
    if rhi:
        where.update(az_angle=fixed, angles=angles)
    else:
        where["elangle"] = fixed
    _odim_attrs(group.create_group("where"), where)

    # Each ray spans one radial width around its angle, and the time its pulses took.
    half = _radial_width(sweep, angles) / 2.0
    if "n_samples" in sweep and "prt" in sweep:
        prt = sweep["prt"].values.astype(np.float64)
        if "prt_ratio" in sweep and scalar(sweep, "prt_mode", "fixed") == "staggered":
            # A stagger's pulses alternate T1 (the ray's prt) and T2 = T1 / ratio.
            prt = prt * (1.0 + 1.0 / sweep["prt_ratio"].values.astype(np.float64)) / 2.0
        dwell = (sweep["n_samples"].values * prt)[order]
    else:
        dwell = np.full(angles.size, np.median(np.diff(np.sort(seconds))) if angles.size > 1
                        else 0.0)
    how = {"scan_index": np.int64(scalar(sweep, "sweep_number", index) + 1),
           "scan_count": np.int64(count),
           "startazT": seconds - dwell / 2.0, "stopazT": seconds + dwell / 2.0}
    other = sweep["azimuth" if rhi else "elevation"].values.astype(np.float64)[order]
    if rhi:
        how.update(startelA=angles - half, stopelA=angles + half,
                   startazA=np.mod(other, 360.0), stopazA=np.mod(other, 360.0))
    else:
        how.update(startazA=np.mod(angles - half, 360.0), stopazA=np.mod(angles + half, 360.0),
                   startelA=other, stopelA=other, elangles=other)
    # NI is the interval the velocities lie in: for dual PRF the extended one.
    for name in ("nyquist_velocity_extended", "nyquist_velocity"):
        if name in sweep and np.isfinite(sweep[name].values).any():
            how["NI"] = float(np.nanmedian(sweep[name].values))
            break
    how.update(_prf_how(sweep))
    # The receiver noise of each ray (dB of squared sample units), under the products' names:
    # ODIM has none of its own.
    for name in _PER_RAY_HOW:
        if name in sweep.data_vars and sweep[name].dims == (ray_dim,):
            how[name] = sweep[name].values.astype(np.float64)[order]
    _odim_attrs(group.create_group("how"), how)

    undetected = _undetected(sweep)
    if undetected is not None:
        undetected = undetected[order]
    nyquist = how.get("NI", np.nan)
    shape = (angles.size, range_m.size)
    for k, (name, quantity, attrs) in enumerate(quantities):
        if name in sweep.data_vars:
            values = np.asarray(sweep[name].transpose(ray_dim, RANGE_DIM).values,
                                np.float64)[order]
            undetect = undetected
        else:  # not measured in this sweep
            values, undetect = np.full(shape, np.nan), None
        _odim_data(group.create_group(f"data{k + 1}"), values, undetect, quantity, attrs,
                   dtype, nyquist)
