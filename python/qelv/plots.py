"""The picture of one processed sweep, drawn from its products.

Plan-position views of the fields (east and north in km from the radar, range rings, the
radar marked), and the Doppler spectra of example gates, labelled A, B, ... on the maps.
Colour maps are perceptually uniform and readable with colour-vision deficiencies
(cmweather's ChaseSpectral, balance, HomeyerRainbow and CM_rhohv; matplotlib's cividis).
Spectra are in dB relative to the receiver noise: white noise lies at 0 dB in every bin.
Gates whose echo is below `qelv.model.DETECTION_SNR_DB` are left blank on the maps, as on
an operational display: the products keep every value.
"""

from __future__ import annotations

from pathlib import Path

import numpy as np

from qelv.errors import InputError
from qelv.files import atomic_write
from qelv.model import DETECTION_SNR_DB, RANGE_DIM, RAY_DIM

# (field, title, colour map, range, colour-bar label), in order of preference per panel.
_REFLECTIVITY = ("ChaseSpectral", (-10.0, 65.0))
_PANELS = {
    "before": [
        ("DBZH", "reflectivity before filtering", *_REFLECTIVITY, "dBZ"),
        ("SNRH", "SNR before filtering", "ChaseSpectral", (0.0, 60.0), "dB above noise"),
    ],
    "after": [
        ("DBZH_CF", "reflectivity after filtering", *_REFLECTIVITY, "dBZ"),
        ("SNRH_CF", "SNR after filtering", "ChaseSpectral", (0.0, 60.0), "dB above noise"),
    ],
    "velocity_before": [
        ("VRADH_SPEC", "spectral velocity before filtering", "balance", None, "m/s"),
        ("VRADH", "radial velocity (pulse pair)", "balance", None, "m/s"),
    ],
    "velocity_after": [("VRADH_CF", "spectral velocity after filtering", "balance", None, "m/s")],
    "zdr": [
        ("ZDR", "differential reflectivity", "HomeyerRainbow", (-2.0, 6.0), "dB"),
        ("ZDR_SPEC", "spectral differential reflectivity", "HomeyerRainbow", (-2.0, 6.0), "dB"),
    ],
    "rhohv": [
        ("RHOHV", "copolar correlation", "CM_rhohv", (0.8, 1.0), "ρHV"),
        ("RHOHV_SPEC", "spectral copolar correlation", "CM_rhohv", (0.8, 1.0), "ρHV"),
    ],
    "extra": [
        ("WSCORE", "weather score of the clutter filter", "cividis", (0.0, 1.0), "score"),
        ("WRADH", "spectrum width", "cividis", (0.0, 8.0), "m/s"),
        ("PHIDP", "differential phase", "twilight_shifted", (-180.0, 180.0), "degrees"),
    ],
}
# Stand-ins when cmweather is not installed (all uniform and colour-vision friendly).
_FALLBACK = {"ChaseSpectral": "viridis", "balance": "RdBu_r", "HomeyerRainbow": "plasma",
             "CM_rhohv": "cividis"}
# Where the letters of the example gates sit around their circles (points), so that two
# gates close together stay readable.
_TAG_OFFSETS = ((-14, -12), (12, 12), (12, -12), (-14, 12))
_TICK_SIZE = 10
_LABEL_SIZE = 10
_TITLE_SIZE = 11


def _colormap(name):
    import matplotlib

    try:
        import cmweather  # noqa: F401  (registers its maps with matplotlib)
    except ImportError:
        pass
    if name in matplotlib.colormaps:
        return matplotlib.colormaps[name]
    return matplotlib.colormaps[_FALLBACK.get(name, "viridis")]


def _cell_edges(products):
    """x, y (km) of the cell corners, (rays + 1, gates + 1) each, rays in azimuth order."""
    azimuth = np.asarray(products["azimuth"].values, dtype=float)
    order = np.argsort(azimuth)
    az = azimuth[order]
    if az.size > 1:
        gaps = np.diff(np.append(az, az[0] + 360.0))
        az_edges = np.concatenate([[az[0] - gaps[-1] / 2.0], az + gaps / 2.0])
    else:
        az_edges = az[0] + np.array([-0.5, 0.5])
    r = np.asarray(products["range"].values, dtype=float) / 1000.0
    half = np.diff(r) / 2.0 if r.size > 1 else np.array([0.125])
    r_edges = np.concatenate([[r[0] - half[0]], r[:-1] + half, [r[-1] + half[-1]]])
    r_edges = np.maximum(r_edges, 0.0)
    theta = np.deg2rad(az_edges)[:, None]
    return order, r_edges[None, :] * np.sin(theta), r_edges[None, :] * np.cos(theta)


def _view_box(products, shown, x, y):
    """A square around every value shown and the radar, with a margin."""
    has_value = np.zeros(x[:-1, :-1].shape, bool)
    for name in shown:
        has_value |= np.isfinite(np.asarray(products[name].values))
    order = np.argsort(np.asarray(products["azimuth"].values, dtype=float))
    has_value = has_value[order]
    xs, ys = x[:-1, :-1][has_value], y[:-1, :-1][has_value]
    if xs.size == 0:
        xs, ys = x.ravel(), y.ravel()
    lo = np.array([min(xs.min(), 0.0), min(ys.min(), 0.0)])
    hi = np.array([max(xs.max(), 0.0), max(ys.max(), 0.0)])
    side = max((hi - lo).max() * 1.08, 1.0)
    mid = (hi + lo) / 2.0
    return [(m - side / 2.0, m + side / 2.0) for m in mid]


def _ring_step(side_km: float) -> float:
    for step in (1, 2, 5, 10, 20, 25, 50, 100, 200):
        if side_km / step <= 6:
            return float(step)
    return 500.0


def _ppi(ax, geometry, values, title, cmap, limits, label, gates):
    order, x, y, box = geometry
    mesh = ax.pcolormesh(x, y, np.ma.masked_invalid(values[order]), cmap=_colormap(cmap),
                         vmin=limits[0], vmax=limits[1], shading="flat", rasterized=True)
    ax.set_aspect("equal")
    ax.set_xlim(*box[0])
    ax.set_ylim(*box[1])
    side = box[0][1] - box[0][0]
    step = _ring_step(side)
    far = np.hypot(*np.max(np.abs(np.array(box)), axis=1))
    for radius in np.arange(step, far + step, step):
        ax.add_patch(_circle(radius))
        label_angle = np.deg2rad(60.0)
        lx, ly = radius * np.sin(label_angle), radius * np.cos(label_angle)
        if box[0][0] < lx < box[0][1] and box[1][0] < ly < box[1][1]:
            ax.annotate(f"{radius:g} km", (lx, ly), fontsize=8, color="0.25",
                        ha="center", va="center", bbox={"fc": "white", "ec": "none",
                                                        "alpha": 0.6, "pad": 0.5})
    ax.plot(0.0, 0.0, marker="^", ms=9, mfc="white", mec="black", mew=1.5, ls="none")
    ax.set_title(title, fontsize=_TITLE_SIZE)
    ax.tick_params(labelsize=_TICK_SIZE)
    ax.set_xlabel("east of the radar (km)", fontsize=_LABEL_SIZE)
    ax.set_ylabel("north of the radar (km)", fontsize=_LABEL_SIZE)
    bar = ax.figure.colorbar(mesh, ax=ax, shrink=0.85, pad=0.02)
    bar.set_label(label, fontsize=_LABEL_SIZE)
    bar.ax.tick_params(labelsize=_TICK_SIZE)
    for tag, example in gates:
        az = np.deg2rad(example.azimuth_deg)
        gx, gy = example.range_km * np.sin(az), example.range_km * np.cos(az)
        ax.plot(gx, gy, "o", mfc="none", mec="black", mew=1.5, ms=11)
        ax.annotate(tag, (gx, gy), xytext=_TAG_OFFSETS[(ord(tag) - ord("A")) % 4],
                    textcoords="offset points", fontsize=11, ha="center", va="center",
                    fontweight="bold", bbox={"fc": "white", "ec": "black", "pad": 1.5})


def _circle(radius):
    from matplotlib.patches import Circle

    return Circle((0.0, 0.0), radius, fill=False, ec="0.35", lw=0.7, ls="--")


def _spectrum(ax, tag, name, example, va):
    v = np.asarray(example.velocity_axis, dtype=float)
    order = np.argsort(v)
    v = v[order]
    before = np.asarray(example.before_db, dtype=float)[order]
    after = np.asarray(example.after_db, dtype=float)[order]
    finite = before[np.isfinite(before)]
    top = (finite.max() if finite.size else 0.0) + 8.0
    bottom = min(finite.min() if finite.size else 0.0, 0.0) - 15.0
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
                   label="spectral velocity, filtered")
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
    heading = f"gate {tag}: {name}, az {example.azimuth_deg:.1f}°, {example.range_km:.1f} km"
    ax.set_title(heading + ("\n" + ", ".join(details) if details else ""), fontsize=_TITLE_SIZE)
    ax.legend(fontsize=8, loc="best", framealpha=0.85)


def _pick(products, options, used):
    for option in options:
        if option[0] in products.variables and option[0] not in used:
            return option
    return None


def _nyquist(products, velocity_fields):
    if "nyquist_velocity" in products.variables:
        value = np.nanmax(np.asarray(products["nyquist_velocity"].values, dtype=float))
        if np.isfinite(value) and value > 0:
            return float(value)
    largest = max((np.nanmax(np.abs(products[name].values), initial=0.0)
                   for name in velocity_fields), default=0.0)
    return float(np.ceil(largest)) if largest > 0 else 1.0


def _heading(products, va):
    times = np.asarray(products["time"].values) if "time" in products.variables else None
    when = ""
    if times is not None and times.size and not np.isnat(times).all():
        start, end = np.nanmin(times), np.nanmax(times)
        when = (f"{np.datetime_as_string(start, unit='s').replace('T', ' ')} to "
                f"{np.datetime_as_string(end, unit='s')[11:]} UTC")
    if "sweep_fixed_angle" in products.variables:
        elevation = float(products["sweep_fixed_angle"])
    else:
        elevation = float(np.nanmedian(products["elevation"].values))
    name = products.attrs.get("instrument_name", "")
    parts = [name, when, f"elevation {elevation:.1f}°",
             f"{products.sizes[RAY_DIM]} rays × {products.sizes[RANGE_DIM]} gates",
             f"Nyquist velocity {va:g} m/s", f"gates below {DETECTION_SNR_DB:g} dB SNR blank"]
    return ", ".join(part for part in parts if part)


def _detected(products, name, values):
    """`values` with the gates below the detection threshold set to NaN; the fields after
    the clutter filter use the SNR after it."""
    snr = "SNRH_CF" if name.endswith("_CF") and "SNRH_CF" in products.variables else "SNRH"
    if snr not in products.variables:
        return values
    with np.errstate(invalid="ignore"):
        below = ~(np.asarray(products[snr].values, dtype=float) >= DETECTION_SNR_DB)
    return np.where(below, np.nan, values)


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
    for key in ("before", "after", "velocity_before", "velocity_after", "zdr", "rhohv"):
        choice = _pick(products, _PANELS[key], used)
        if choice is not None:
            used.append(choice[0])
            panels.append(choice)
        if key == "after" and truth is not None:
            panels.append(("truth", "true radial velocity (aliased)", "balance", None, "m/s"))
    # Fill the last row with further fields, or a second row when there is only one.
    room = (3 - (len(panels) + len(gates)) % 3) % 3
    if len(panels) + len(gates) <= 3:
        room += 3
    for option in _PANELS["extra"]:
        if room and option[0] in products.variables:
            panels.append(option)
            used.append(option[0])
            room -= 1
    velocity_fields = [p[0] for p in panels if p[2] == "balance" and p[0] != "truth"]
    va = _nyquist(products, velocity_fields)

    order, x, y = _cell_edges(products)
    box = _view_box(products, [p[0] for p in panels if p[0] != "truth"], x, y)
    geometry = (order, x, y, box)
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
        if name == "truth":
            values = np.asarray(truth, dtype=float)
        else:
            values = _detected(products, name, np.asarray(products[name].values, dtype=float))
        _ppi(ax, geometry, values, title, cmap, limits or (-va, va), label, shown_gates)
    for ax, (tag, name, example) in zip(axes[len(panels):], gates, strict=False):
        _spectrum(ax, tag, name, example, va)
    for ax in axes[count:]:
        ax.set_axis_off()
    fig.suptitle(_heading(products, va), fontsize=13, y=1.0 - 0.25 / height)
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
        The products of one sweep (dims ``azimuth``, ``range``).
    path : str or os.PathLike
        The image file, in the format its suffix names (PNG when it has none).
    examples : dict of name to example gate, or sequence, optional
        Spectra of example gates, each with ``azimuth_deg``, ``range_km``,
        ``velocity_axis`` (m/s), ``before_db`` and ``after_db`` (dB relative to the noise;
        NaN where the filter removed a bin), and optionally ``true_velocity``,
        ``velocity_after``, ``snr_db`` and ``cnr_db``. Labelled A, B, ... on the maps.
    truth : array (azimuth, range), optional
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
