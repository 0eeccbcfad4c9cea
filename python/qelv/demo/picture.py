"""The demo's picture of one processed sweep, drawn from its products.

Maps of the fields (`qelv.plots`), and the Doppler spectra of example gates, labelled A, B,
... on the maps. Spectra are in dB relative to the receiver noise: white noise lies at 0 dB
in every bin.
"""

from __future__ import annotations

from pathlib import Path

import numpy as np

from qelv.errors import InputError
from qelv.files import atomic_write
from qelv.model import RANGE_DIM
from qelv.plots import (_LABEL_SIZE, _REFLECTIVITY, _TICK_SIZE, _TITLE_SIZE, _VELOCITY_MAP,
                        NYQUIST, _Geometry, _geometry, _map, _nyquist)

# A panel's colour range from the values shown (unfolded phase grows with range from any
# offset), besides a fixed (low, high) and NYQUIST.
DATA = "data"
# (field, title, colour map, range, colour-bar label), in order of preference per panel.
_PANELS = {
    "before": [
        ("DBTH", "reflectivity before filtering", *_REFLECTIVITY, "dBZ"),
        ("SNRH", "SNR before filtering", "ChaseSpectral", (0.0, 60.0), "dB above noise"),
    ],
    "after": [
        ("DBZH", "reflectivity after filtering", *_REFLECTIVITY, "dBZ"),
    ],
    "velocity_before": [
        ("UVRADH", "radial velocity before filtering", _VELOCITY_MAP, NYQUIST, "m/s"),
        ("VRADH_SPEC", "spectral velocity before filtering", _VELOCITY_MAP, NYQUIST, "m/s"),
    ],
    "velocity_after": [
        ("VRADH", "radial velocity after filtering", _VELOCITY_MAP, NYQUIST, "m/s"),
    ],
    "zdr": [
        ("ZDR", "differential reflectivity", "HomeyerRainbow", (-2.0, 6.0), "dB"),
        ("ZDR_SPEC", "spectral differential reflectivity", "HomeyerRainbow", (-2.0, 6.0), "dB"),
    ],
    "rhohv": [
        ("RHOHV", "copolar correlation", "CM_rhohv", (0.8, 1.0), "ρHV"),
        ("RHOHV_SPEC", "spectral copolar correlation", "CM_rhohv", (0.8, 1.0), "ρHV"),
    ],
    "kdp": [("KDP", "specific differential phase", "plasma", (-1.0, 5.0), "deg/km")],
    "extra": [
        ("PHIDP", "differential phase", "viridis", DATA, "degrees"),
        ("CCORH", "clutter power removed", "cividis", (0.0, 50.0), "dB"),
        ("WSCORE", "weather score of the spectral polarimetry", "cividis", (0.0, 1.0), "score"),
        ("SQIH", "signal quality index", "cividis", (0.0, 1.0), "SQI"),
        ("WRADH", "spectrum width", "cividis", (0.0, 8.0), "m/s"),
    ],
}
_MAIN_PANELS = ("before", "after", "velocity_before", "velocity_after", "zdr", "rhohv", "kdp")
# Share of the spectrum panel's height kept clear above the curves for the legend.
_LEGEND_BAND = 0.3


def _spectrum(ax, tag, name, example, va):
    v = np.asarray(example.velocity_axis, dtype=float)
    order = np.argsort(v)
    v = v[order]
    before = np.asarray(example.before_db, dtype=float)[order]
    after = np.asarray(example.after_db, dtype=float)[order]
    finite = before[np.isfinite(before)]
    peak = (finite.max() if finite.size else 0.0) + 4.0
    bottom = min(finite.min() if finite.size else 0.0, 0.0) - 15.0
    # The legend sits in a band above the curves, where it hides none of them.
    top = peak + (peak - bottom) * _LEGEND_BAND / (1.0 - _LEGEND_BAND)
    # A bin the filter removed (NaN) or left far below the noise carries no power to speak
    # of: draw it on the floor of the axes, so that the line has no gaps.
    after = np.where(np.isfinite(after) & (after > bottom), after, bottom)
    before = np.where(np.isfinite(before) & (before > bottom), before, bottom)
    ax.axhline(0.0, color="0.5", lw=0.8, ls=":", label="noise level (0 dB)")
    ax.plot(v, before, drawstyle="steps-mid", color="0.35", lw=1.6, label="before filtering")
    ax.plot(v, after, drawstyle="steps-mid", color="#d55e00", lw=1.6, label="after filtering")
    truth = getattr(example, "true_velocity", np.nan)
    if truth is not None and np.isfinite(truth):
        ax.axvline(truth, color="#0072b2", ls="--", lw=1.2, label="true weather velocity")
    after_velocity = getattr(example, "velocity_after", np.nan)
    if after_velocity is not None and np.isfinite(after_velocity):
        ax.axvline(after_velocity, color="#d55e00", ls=":", lw=1.4,
                   label="velocity, clutter corrected")
    ax.set_xlim(-va, va)
    ax.set_ylim(bottom, top)
    ax.set_xlabel("radial velocity (m/s, negative toward the radar)", fontsize=_LABEL_SIZE)
    ax.set_ylabel("H power per Doppler bin\n(dB relative to the noise)", fontsize=_LABEL_SIZE)
    ax.tick_params(labelsize=_TICK_SIZE)
    ax.grid(alpha=0.3)
    details = []
    for key, what in (("snr_db", "weather SNR"), ("cnr_db", "clutter CNR")):
        value = getattr(example, key, None)
        if value is not None:
            details.append(f"{what} {value:.0f} dB" if np.isfinite(value) else f"no {what[:-4]}")
    where = [f"{what} {value:.1f}°" for what, value in
             (("az", getattr(example, "azimuth_deg", None)),
              ("el", getattr(example, "elevation_deg", None))) if value is not None]
    heading = ", ".join([f"gate {tag}: {name}", *where, f"{example.range_km:.1f} km"])
    ax.set_title(heading + ("\n" + ", ".join(details) if details else ""), fontsize=_TITLE_SIZE)
    ax.legend(fontsize=8, loc="upper center", ncol=2, framealpha=0.85, columnspacing=1.0,
              handlelength=1.6)


def _pick(products, options, used):
    for option in options:
        if option[0] in products.variables and option[0] not in used:
            return option
    return None


def _data_limits(values):
    """A colour range over the bulk of `values`, in whole tens."""
    finite = values[np.isfinite(values)]
    if finite.size == 0:
        return 0.0, 180.0
    low, high = np.percentile(finite, [1.0, 99.0])
    low = 10.0 * np.floor(low / 10.0)
    return low, max(10.0 * np.ceil(high / 10.0), low + 30.0)


def _number(value):
    try:
        value = float(value)
    except (TypeError, ValueError):
        return None
    return value if np.isfinite(value) else None


def _heading(products, g: _Geometry, va):
    times = np.asarray(products["time"].values) if "time" in products.variables else None
    when = ""
    if times is not None and times.size and not np.isnat(times).all():
        start, end = np.nanmin(times), np.nanmax(times)
        when = (f"{np.datetime_as_string(start, unit='s').replace('T', ' ')} to "
                f"{np.datetime_as_string(end, unit='s')[11:]} UTC")
    # The angle the sweep holds: the elevation of a plan-position sweep, the azimuth of an RHI.
    held = "azimuth" if g.rhi else "elevation"
    if "sweep_fixed_angle" in products.variables:
        angle = float(products["sweep_fixed_angle"])
    elif held in products.variables:
        angle = float(np.nanmedian(products[held].values))
    else:
        angle = np.nan
    snr = _number(products.attrs.get("snr_threshold_db"))
    sqi = _number(products.attrs.get("sqi_threshold"))
    tests = [f"SNR < {snr:g} dB" if snr is not None else "",
             f"SQI < {sqi:g}" if sqi is not None else ""]
    censored = " or ".join(test for test in tests if test)
    name = products.attrs.get("instrument_name", "")
    parts = [name, when, f"{held} {angle:.1f}°" if np.isfinite(angle) else "",
             f"{products.sizes[g.ray_dim]} rays × {products.sizes[RANGE_DIM]} gates",
             f"Nyquist velocity {va:g} m/s", f"censored where {censored}" if censored else ""]
    return ", ".join(part for part in parts if part)


def draw(products, examples=None, truth=None):
    """The picture as a matplotlib Figure.

    Parameters
    ----------
    products, examples, truth
        As for `save_figure`.

    Returns
    -------
    matplotlib.figure.Figure
    """
    from matplotlib.figure import Figure

    if examples is None:
        examples = {}
    if not isinstance(examples, dict):
        examples = {f"example {i + 1}": example for i, example in enumerate(examples)}
    gates = [(chr(ord("A") + i), name, example)
             for i, (name, example) in enumerate(examples.items())]

    used: list[str] = []
    panels = []
    for key in _MAIN_PANELS:
        choice = _pick(products, _PANELS[key], used)
        if choice is not None:
            used.append(choice[0])
            panels.append(choice)
        if key == "after" and truth is not None:
            panels.append(("truth", "true radial velocity (aliased)", _VELOCITY_MAP, NYQUIST,
                           "m/s"))
    # Fill the last row with further fields, or a second row when there is only one.
    room = (3 - (len(panels) + len(gates)) % 3) % 3
    if len(panels) + len(gates) <= 3:
        room += 3
    for option in _PANELS["extra"]:
        if room and option[0] in products.variables and option[0] not in used:
            panels.append(option)
            used.append(option[0])
            room -= 1
    velocity_fields = [p[0] for p in panels if p[3] == NYQUIST and p[0] != "truth"]
    va = _nyquist(products, velocity_fields)
    geometry = _geometry(products)
    shown_gates = [(tag, example) for tag, _, example in gates]

    count = len(panels) + len(gates)
    rows = max(1, -(-count // 3))
    height = 4.6 * rows + 1.0
    fig = Figure(figsize=(16, height))
    # A fixed layout: fitting one (tight or constrained) draws the figure once more.
    axes = fig.subplots(rows, 3, squeeze=False, gridspec_kw={
        "left": 0.055, "right": 0.975, "bottom": 0.6 / height, "top": 1.0 - 0.75 / height,
        "wspace": 0.38, "hspace": 0.36}).ravel()
    for ax, (name, title, cmap, limits, label) in zip(axes, panels, strict=False):
        source = truth if name == "truth" else products[name].values
        values = np.asarray(source, dtype=float)
        if limits == NYQUIST:
            limits = (-va, va)
        elif limits == DATA:
            limits = _data_limits(values)
        _map(ax, geometry, values, title, cmap, limits, label, shown_gates)
    for ax, (tag, name, example) in zip(axes[len(panels):], gates, strict=False):
        _spectrum(ax, tag, name, example, va)
    for ax in axes[count:]:
        ax.set_axis_off()
    fig.suptitle(_heading(products, geometry, va), fontsize=13, y=1.0 - 0.25 / height)
    return fig


def picture_path(path) -> Path:
    """The file the picture will be written to: `path`, with ``.png`` added when it has no
    suffix.

    Parameters
    ----------
    path : str or os.PathLike

    Returns
    -------
    pathlib.Path

    Raises
    ------
    InputError
        A suffix matplotlib cannot write, so that a caller can check it before any
        processing.
    """
    from matplotlib.backend_bases import FigureCanvasBase

    path = Path(path)
    if not path.suffix:
        return path.with_name(path.name + ".png")
    formats = FigureCanvasBase.get_supported_filetypes()
    if path.suffix[1:].lower() not in formats:
        raise InputError(path, f"unknown picture format {path.suffix!r}; use one of "
                         f"{', '.join('.' + name for name in sorted(formats))}")
    return path


def save_figure(products, path, examples=None, truth=None) -> Path:
    """Draw the picture of one sweep and write it atomically, creating its folder.

    Parameters
    ----------
    products : xarray.Dataset
        The products of one sweep: dims ``azimuth`` and ``range`` (m), or ``elevation``
        and ``range`` for an RHI sweep (``sweep_mode`` "rhi"), which is drawn as
        range-height maps. Censored gates are NaN. Optional: ``nyquist_velocity`` (m/s)
        per ray, which sets the range of the velocity maps, and the attributes
        ``snr_threshold_db`` and ``sqi_threshold`` of the censoring, stated in the heading.
    path : str or os.PathLike
        The image file, in the format its suffix names (PNG when it has none).
    examples : dict of name to example gate, or sequence, optional
        Spectra of example gates, each with ``azimuth_deg``, ``range_km``,
        ``velocity_axis`` (m/s), ``before_db`` and ``after_db`` (dB relative to the noise;
        NaN where the filter removed a bin), and optionally ``elevation_deg`` (which places
        the gate on range-height maps), ``true_velocity``, ``velocity_after``, ``snr_db``
        and ``cnr_db``. Labelled A, B, ... on the maps.
    truth : array (rays, range), optional
        The true radial velocity of a synthetic sweep, in the products' ray order.

    Returns
    -------
    pathlib.Path
        The file written (see `picture_path`).
    """
    path = picture_path(path)
    fig = draw(products, examples, truth)
    path.parent.mkdir(parents=True, exist_ok=True)
    # The temporary file has no suffix of its own to tell the format by.
    return atomic_write(path, lambda tmp: fig.savefig(tmp, dpi=80, format=path.suffix[1:].lower()))
