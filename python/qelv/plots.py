"""Maps of a processed sweep's fields, drawn from its products: the pieces the products'
quick-look (`qelv.quicklook`) and the demo's picture share.

Plan-position maps (east and north in km from the radar) for surveillance and sector sweeps,
range-height maps (ground range and height in km) for RHI sweeps, with range rings, a ring
at the last gate and the radar marked. Colour maps are perceptually uniform and readable
with colour-vision deficiencies (cmweather's ChaseSpectral, HomeyerRainbow and CM_rhohv;
matplotlib's RdBu_r, cividis and plasma). The maps show the products as they are: censored
gates are NaN there and stay blank.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from qelv.model import RANGE_DIM, RAY_DIM, ray_dim

# A panel's colour range of -Nyquist..+Nyquist, so that 0 m/s sits at the centre of the map.
NYQUIST = "nyquist"
# Velocity maps diverge from white at 0 m/s. RdBu_r keeps its ends lighter than balance,
# so that speeds near the Nyquist velocity stay apart and a fold shows as red against blue.
_VELOCITY_MAP = "RdBu_r"
# Colour map and range of the reflectivity.
_REFLECTIVITY = ("ChaseSpectral", (-10.0, 65.0))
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


def _nyquist(products, velocity_fields):
    if "nyquist_velocity" in products.variables:
        value = np.nanmax(np.asarray(products["nyquist_velocity"].values, dtype=float),
                          initial=-np.inf)
        if np.isfinite(value) and value > 0:
            return float(value)
    largest = max((np.nanmax(np.abs(products[name].values), initial=0.0)
                   for name in velocity_fields), default=0.0)
    return float(np.ceil(largest)) if largest > 0 else 1.0
