"""The picture of one processed sweep, drawn from its products.

Maps of the fields, plan-position (east and north in km from the radar) for surveillance and
sector sweeps, range-height (ground range and height in km) for RHI sweeps, with range rings,
a ring at the last gate and the radar marked; and the Doppler spectra of example gates,
labelled A, B, ... on the maps. Colour maps are perceptually uniform and readable with
colour-vision deficiencies (cmweather's ChaseSpectral, HomeyerRainbow and CM_rhohv;
matplotlib's RdBu_r, cividis and plasma). Spectra are in dB relative to the receiver noise:
white noise lies at 0 dB in every bin.
The maps show the products as they are: censored gates are NaN there and stay blank.
"""

from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path

import numpy as np

from qelv.errors import InputError
from qelv.files import atomic_write
from qelv.model import RANGE_DIM, RAY_DIM, ray_dim

# How a panel's colour range is set, besides a fixed (low, high):
NYQUIST = "nyquist"  # -Nyquist..+Nyquist, so that 0 m/s sits at the centre of the map
DATA = "data"  # from the values shown (unfolded phase grows with range from any offset)

# Velocity maps diverge from white at 0 m/s. RdBu_r keeps its ends lighter than balance,
# so that speeds near the Nyquist velocity stay apart and a fold shows as red against blue.
_VELOCITY_MAP = "RdBu_r"
# (field, title, colour map, range, colour-bar label), in order of preference per panel.
_REFLECTIVITY = ("ChaseSpectral", (-10.0, 65.0))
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
# Stand-ins when cmweather is not installed (all uniform and colour-vision friendly).
_FALLBACK = {"ChaseSpectral": "viridis", "HomeyerRainbow": "plasma", "CM_rhohv": "cividis"}
# Where the letters of the example gates sit around their circles (points), so that two
# gates close together stay readable.
_TAG_OFFSETS = ((-14, -12), (12, 12), (12, -12), (-14, 12))
# Room left around the sweep's extent on the maps, as a fraction of the frame.
_MARGIN = 0.03
# Rays further apart than this many typical ray spacings leave a hole (the unscanned part of
# a sector), not one wide ray.
_HOLE = 3.0
# Share of the spectrum panel's height kept clear above the curves for the legend.
_LEGEND_BAND = 0.3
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


def _is_rhi(products) -> bool:
    mode = np.asarray(products["sweep_mode"].values).item() if "sweep_mode" in products else ""
    if isinstance(mode, bytes):
        mode = mode.decode(errors="replace")
    return ray_dim(mode) == "elevation" or "elevation" in products.dims


def _plane(rhi, range_km, angle_deg):
    """x, y (km) of points at `range_km` along rays at `angle_deg`: east and north from the
    azimuth, or ground range and height from the elevation over a flat earth."""
    angle = np.deg2rad(angle_deg)
    if rhi:
        return range_km * np.cos(angle), range_km * np.sin(angle)
    return range_km * np.sin(angle), range_km * np.cos(angle)


@dataclass
class _Geometry:
    """Where the cells of a sweep lie on its maps (km)."""

    rhi: bool
    ray_dim: str
    order: np.ndarray  # rays in the order of the mesh rows
    x: np.ndarray  # cell corners, (rays + 1, gates + 1)
    y: np.ndarray
    box: tuple  # ((x0, x1), (y0, y1)) of the maps
    last_km: float  # range of the last gate
    span: tuple  # first and last edge of the rays (degrees, increasing)
    full_circle: bool
    label_angles: np.ndarray  # ray angles (degrees) where the ring labels may go

    def point(self, range_km, angle_deg):
        return _plane(self.rhi, range_km, angle_deg)

    def gate(self, example):
        """x, y of an example gate, or None where the example does not say where it is."""
        angle = getattr(example, "elevation_deg" if self.rhi else "azimuth_deg", None)
        if angle is None or not np.isfinite(angle):
            return None
        return self.point(example.range_km, angle)


def _angle_edges(angles, full_circle):
    """Order of the rays and the edges of their cells (degrees, increasing).

    A full circle of azimuths wraps round, unless a hole wider than a few rays breaks it:
    then the rays run on from the far side of the widest hole, which the map leaves blank.
    """
    order = np.argsort(angles % 360.0 if full_circle else angles)
    a = angles[order] % 360.0 if full_circle else angles[order]
    if a.size == 1:
        return order, a[0] + np.array([-0.5, 0.5])
    if full_circle:
        gaps = np.diff(np.append(a, a[0] + 360.0))
        step = np.median(gaps)
        widest = int(np.argmax(gaps))
        if gaps[widest] <= _HOLE * step:
            return order, np.concatenate([[a[0] - gaps[-1] / 2.0], a + gaps / 2.0])
        order = np.roll(order, -(widest + 1))
        a = np.rad2deg(np.unwrap(np.deg2rad(angles[order] % 360.0)))
    gaps = np.diff(a)
    step = np.median(gaps)
    return order, np.concatenate([[a[0] - step / 2.0], a[:-1] + gaps / 2.0,
                                  [a[-1] + step / 2.0]])


def _geometry(products) -> _Geometry:
    rhi = _is_rhi(products)
    ray_dim = "elevation" if rhi else RAY_DIM
    angles = np.asarray(products[ray_dim].values, dtype=float)
    order, edges = _angle_edges(angles, full_circle=not rhi)
    r = np.asarray(products[RANGE_DIM].values, dtype=float) / 1000.0
    half = np.diff(r) / 2.0 if r.size > 1 else np.array([0.125])
    r_edges = np.concatenate([[r[0] - half[0]], r[:-1] + half, [r[-1] + half[-1]]])
    r_edges = np.maximum(r_edges, 0.0)
    x, y = _plane(rhi, r_edges[None, :], edges[:, None])
    span = (float(edges[0]), float(edges[-1]))
    full_circle = not rhi and span[1] - span[0] >= 359.0
    if full_circle:
        label_angles = np.array([45.0, 135.0, 225.0, 315.0])
    else:
        label_angles = span[0] + (span[1] - span[0]) * np.array([0.5, 0.2, 0.8])
    return _Geometry(rhi, ray_dim, order, x, y, _frame(rhi, x, y), float(np.nanmax(r)),
                     span, full_circle, label_angles)


def _frame(rhi, x, y):
    """The sweep's extent and the radar, with a small margin: a square on plan-position
    maps, where east and north share a scale; the extent itself on range-height ones."""
    lo = np.array([min(np.nanmin(x), 0.0), min(np.nanmin(y), 0.0)])
    hi = np.array([max(np.nanmax(x), 0.0), max(np.nanmax(y), 0.0)])
    size = hi - lo if rhi else np.full(2, max((hi - lo).max(), 1e-3))
    mid = (hi + lo) / 2.0
    pad = _MARGIN * size.max()
    return tuple((m - s / 2.0 - pad, m + s / 2.0 + pad) for m, s in zip(mid, size, strict=True))


def _ring_step(last_km: float) -> float:
    for step in (1, 2, 5, 10, 20, 25, 50, 100, 200):
        if last_km / step <= 5:
            return float(step)
    return 500.0


def _label_angle(g: _Geometry, values) -> float:
    """Where the ring labels hide the fewest values: along the emptiest of the rays offered."""
    centres = (g.x[:-1, -1] + g.x[1:, -1]) / 2.0, (g.y[:-1, -1] + g.y[1:, -1]) / 2.0
    filled = np.isfinite(values[g.order]).sum(axis=1)
    hidden = []
    for angle in g.label_angles:
        tx, ty = g.point(g.last_km, angle)
        hidden.append(filled[np.argmin(np.hypot(centres[0] - tx, centres[1] - ty))])
    return float(g.label_angles[int(np.argmin(hidden))])


def _rings(ax, g: _Geometry, values):
    """Round-number range rings inside the sweep, and a solid one at its last gate; arcs
    over the rays of a sector or an RHI, so that they also outline what was scanned."""
    from matplotlib.patches import Arc, Circle

    label_angle = _label_angle(g, values)
    step = _ring_step(g.last_km)
    radii = [r for r in np.arange(step, g.last_km, step) if g.last_km - r > 0.2 * step]
    # Arcs run counter-clockwise from east; azimuths run clockwise from north.
    start, end = g.span if g.rhi else (90.0 - g.span[1], 90.0 - g.span[0])
    for radius in [*radii, g.last_km]:
        last = radius == g.last_km
        style = {"fill": False, "ec": "0.2" if last else "0.35", "lw": 1.0 if last else 0.7,
                 "ls": "-" if last else "--"}
        ax.add_patch(Circle((0.0, 0.0), radius, **style) if g.full_circle else
                     Arc((0.0, 0.0), 2.0 * radius, 2.0 * radius, theta1=start, theta2=end,
                         **style))
        lx, ly = g.point(radius, label_angle)
        (x0, x1), (y0, y1) = g.box
        if x0 < lx < x1 and y0 < ly < y1:
            ax.annotate(f"{radius:.4g} km", (lx, ly), fontsize=8, color="0.25",
                        ha="center", va="center", bbox={"fc": "white", "ec": "none",
                                                        "alpha": 0.6, "pad": 0.5})


def _map(ax, g: _Geometry, values, title, cmap, limits, label, gates):
    mesh = ax.pcolormesh(g.x, g.y, np.ma.masked_invalid(values[g.order]), cmap=_colormap(cmap),
                         vmin=limits[0], vmax=limits[1], shading="flat", rasterized=True)
    ax.set_aspect("auto" if g.rhi else "equal")
    ax.set_xlim(*g.box[0])
    ax.set_ylim(*g.box[1])
    _rings(ax, g, values)
    ax.plot(0.0, 0.0, marker="^", ms=9, mfc="white", mec="black", mew=1.5, ls="none",
            clip_on=False)
    ax.set_title(title, fontsize=_TITLE_SIZE)
    ax.tick_params(labelsize=_TICK_SIZE)
    if g.rhi:
        ax.set_xlabel("ground range (km)", fontsize=_LABEL_SIZE)
        ax.set_ylabel("height above the radar (km)", fontsize=_LABEL_SIZE)
    else:
        ax.set_xlabel("east of the radar (km)", fontsize=_LABEL_SIZE)
        ax.set_ylabel("north of the radar (km)", fontsize=_LABEL_SIZE)
    bar = ax.figure.colorbar(mesh, ax=ax, shrink=0.85, pad=0.02)
    bar.set_label(label, fontsize=_LABEL_SIZE)
    bar.ax.tick_params(labelsize=_TICK_SIZE)
    for tag, example in gates:
        where = g.gate(example)
        if where is None:
            continue
        ax.plot(*where, "o", mfc="none", mec="black", mew=1.5, ms=11)
        ax.annotate(tag, where, xytext=_TAG_OFFSETS[(ord(tag) - ord("A")) % 4],
                    textcoords="offset points", fontsize=11, ha="center", va="center",
                    fontweight="bold", bbox={"fc": "white", "ec": "black", "pad": 1.5})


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


def _nyquist(products, velocity_fields):
    if "nyquist_velocity" in products.variables:
        value = np.nanmax(np.asarray(products["nyquist_velocity"].values, dtype=float),
                          initial=-np.inf)
        if np.isfinite(value) and value > 0:
            return float(value)
    largest = max((np.nanmax(np.abs(products[name].values), initial=0.0)
                   for name in velocity_fields), default=0.0)
    return float(np.ceil(largest)) if largest > 0 else 1.0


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
