"""What the radar sees of a synthetic sweep: the weather and the ground clutter over the plane.

Positions are in km, x east and y north of the radar; azimuth is clockwise from north.

Weather. Reflectivity Z (dBZ), radial velocity, spectrum width, differential
reflectivity ZDR and copolar correlation rhoHV are fields over the plane
(`WeatherField`): a stratiform rain shield with convective cells, in a uniform wind with a
Rankine vortex embedded in the strongest cell, so that the radial velocity passes through
the Nyquist velocity beside the vortex; one cell lies on the zero isodop, where the rain
has no radial velocity. `UniformWeather` is the same echo everywhere instead, and
`ClutterField.uniform` the same clutter everywhere: recordings with planted truth.

Differential phase. Rain delays V against H: the specific differential phase KDP follows
the rain rate (`WeatherField.kdp`), and the differential phase PhiDP of a gate is twice the
KDP integrated along the ray from the radar, so the phase of H*conj(V) grows with range
through rain.

Ground clutter, near the radar only (`ClutterField`): patches within `clutter_range_km`
with a clutter-to-noise ratio falling with range. Each map cell (1 degree by one gate)
holds two populations of scatterers, each with its own erratic polarimetric signature
(ZDR drawn with a spread of several dB, an H-V correlation between 0.3 and 0.9 and a
random differential phase): fixed targets (buildings, terrain) with no motion of their
own, and wind-blown vegetation with a narrow spectrum (0.1 to 0.4 m/s) at zero velocity.
Summed, they give the low copolar correlation and the erratic ZDR of clutter.
"""

from __future__ import annotations

from dataclasses import dataclass, field

import numpy as np
from scipy import ndimage

from qelv.demo.settings import SweepSettings


def _smooth_noise(rng, shape, sigma, wrap_axis0=True) -> np.ndarray:
    """Zero-mean, unit-variance Gaussian random field with correlation lengths `sigma`."""
    mode = ("wrap", "nearest") if wrap_axis0 else "nearest"
    field_ = ndimage.gaussian_filter(rng.standard_normal(shape), sigma, mode=mode)
    return (field_ - field_.mean()) / field_.std()


@dataclass
class WeatherField:
    """Weather over the plane: a rain shield with convective cells, in a wind.

    The wind is uniform, with a Rankine vortex embedded. Positions in km (x east, y north);
    `texture` is a smooth random field on a 1 km grid that roughens the reflectivity, the
    width and ZDR.

    Attributes
    ----------
    seed : int
        Seed of `texture`.
    wind_speed_ms : float
        Speed of the uniform wind (m/s).
    wind_to_deg : float
        Direction the wind blows to, clockwise from north (degrees).
    vortex_xy_km : (float, float)
        Centre of the vortex (km).
    vortex_radius_km : float
        Radius of the vortex core (km), where the rotation is fastest: solid rotation
        inside, speed falling as 1 / distance outside. The vortex turns counter-clockwise.
    vortex_max_ms : float
        Rotation speed at the core radius (m/s).
    shield_center_km : (float, float)
        Centre of the elliptical rain shield (km).
    shield_axes_km : (float, float)
        Semi-axes of the shield (km), along and across its orientation.
    shield_angle_deg : float
        Orientation of the shield's first axis, counter-clockwise from east (degrees).
    shield_dbz : float
        Reflectivity inside the shield before texture (dBZ); it falls steeply outside.
    cells : tuple of (float, float, float, float)
        Convective cells: (x km, y km, peak dBZ, radius km), the reflectivity falling by
        10 dB at one radius from the core.
    texture : ndarray (3, 260, 260)
        Unit-variance smooth random fields of the reflectivity, the width and ZDR, on a 1 km
        grid from -130 km to 129 km in x and y; set from `seed`, not an argument.
    """

    seed: int = 0
    wind_speed_ms: float = 16.0
    wind_to_deg: float = 45.0
    vortex_xy_km: tuple[float, float] = (24.0, 26.0)
    vortex_radius_km: float = 4.0
    vortex_max_ms: float = 22.0
    shield_center_km: tuple[float, float] = (50.0, 42.0)
    shield_axes_km: tuple[float, float] = (50.0, 22.0)
    shield_angle_deg: float = 40.0
    shield_dbz: float = 27.0
    cells: tuple[tuple[float, float, float, float], ...] = (
        (24.0, 26.0, 52.0, 6.0),
        (60.0, 55.0, 47.0, 8.0),
        (8.0, 10.0, 44.0, 5.0),
        (-6.0, 9.0, 38.0, 4.0),
        # On the zero isodop of the wind and the vortex (azimuth 139 degrees), beyond the
        # clutter: weather at zero velocity, which a clutter filter must leave alone.
        (23.0, -26.4, 40.0, 8.0),
    )
    texture: np.ndarray = field(init=False, repr=False)

    def __post_init__(self):
        rng = np.random.default_rng([self.seed, 1])
        self.texture = _smooth_noise(rng, (3, 260, 260), (0, 3.0, 3.0), wrap_axis0=False)

    def _texture(self, k, x, y):
        i = np.clip(np.rint(x + 130.0).astype(int), 0, 259)
        j = np.clip(np.rint(y + 130.0).astype(int), 0, 259)
        return self.texture[k, i, j]

    def at(self, x, y):
        """Reflectivity, spectrum width, ZDR and rhoHV at points of the plane.

        The radial velocity is computed separately (`radial_velocity`), as it needs the
        azimuth of the points.

        Parameters
        ----------
        x, y : ndarray
            Positions east and north of the radar (km), of one shape.

        Returns
        -------
        dbz : ndarray
            Reflectivity (dBZ); NaN where there is no echo (below 5 dBZ).
        width : ndarray
            Spectrum width (m/s).
        zdr : ndarray
            Differential reflectivity (dB); NaN where there is no echo.
        rhohv : ndarray
            Copolar correlation coefficient; NaN where there is no echo.
        """
        cx, cy = self.shield_center_km
        a, b = self.shield_axes_km
        t = np.deg2rad(self.shield_angle_deg)
        u = (x - cx) * np.cos(t) + (y - cy) * np.sin(t)
        w = -(x - cx) * np.sin(t) + (y - cy) * np.cos(t)
        shield = np.hypot(u / a, w / b)
        dbz = self.shield_dbz + 3.0 * self._texture(0, x, y) - 120.0 * np.maximum(shield - 1.0, 0.0)
        linear = 10.0 ** (dbz / 10.0)
        near_cell = np.zeros_like(dbz)
        for px, py, peak, radius in self.cells:
            d2 = ((x - px) ** 2 + (y - py) ** 2) / radius**2
            linear = linear + 10.0 ** ((peak - 10.0 * d2) / 10.0)
            near_cell = np.maximum(near_cell, np.exp(-d2 / 2.0))
        with np.errstate(divide="ignore"):  # far from every cell the echo underflows to 0
            dbz = 10.0 * np.log10(linear)
        dbz = np.where(dbz < 5.0, np.nan, dbz)
        strength = np.clip((dbz - 25.0) / 25.0, 0.0, 1.0)
        width = 1.0 + 2.5 * near_cell + 0.4 * np.abs(self._texture(1, x, y))
        zdr = 0.2 + 2.3 * strength + 0.15 * self._texture(2, x, y)
        rhohv = 0.993 - 0.018 * np.clip((dbz - 35.0) / 20.0, 0.0, 1.0)
        return dbz, width, zdr, rhohv

    def kdp(self, dbz):
        """Specific differential phase of the rain, from its reflectivity.

        Rain rate from Z = 300 R^1.4, and KDP from R = 40.5 KDP^0.85 (S band): about
        0.04 deg/km at 30 dBZ, 0.6 at 45 dBZ and 2.5 at 52 dBZ.

        Parameters
        ----------
        dbz : ndarray
            Reflectivity (dBZ); NaN where there is no echo.

        Returns
        -------
        ndarray
            KDP (degrees per km); 0 where there is no echo.
        """
        rain_rate = (10.0 ** (np.nan_to_num(dbz, nan=-np.inf) / 10.0) / 300.0) ** (1.0 / 1.4)
        return (rain_rate / 40.5) ** (1.0 / 0.85)

    def radial_velocity(self, x, y):
        """Wind component away from the radar (m/s).

        Parameters
        ----------
        x, y : ndarray
            Positions east and north of the radar (km), of one shape.

        Returns
        -------
        ndarray
            Radial velocity of the uniform wind plus the vortex (m/s), positive away from
            the radar.
        """
        to = np.deg2rad(self.wind_to_deg)
        u = np.full_like(x, self.wind_speed_ms * np.sin(to))
        v = np.full_like(x, self.wind_speed_ms * np.cos(to))
        vx, vy = self.vortex_xy_km
        dx, dy = x - vx, y - vy
        d = np.hypot(dx, dy)
        rc = self.vortex_radius_km
        # Rankine vortex, turning counter-clockwise: solid rotation inside, 1/r outside.
        speed = self.vortex_max_ms * np.where(d < rc, d / rc, rc / np.maximum(d, 1e-9))
        with np.errstate(invalid="ignore", divide="ignore"):
            u = u + np.where(d > 0, -speed * dy / d, 0.0)
            v = v + np.where(d > 0, speed * dx / d, 0.0)
        r = np.hypot(x, y)
        return (u * x + v * y) / np.maximum(r, 1e-9)


@dataclass
class UniformWeather:
    """The same weather echo at every gate: a recording with planted truth.

    Usable wherever `WeatherField` is (`make_sweep`): the reflectivity is set so that every
    gate has the signal-to-noise ratio `snr_db`.

    Attributes
    ----------
    settings : SweepSettings
        The sweep, whose radar equation turns the SNR into a reflectivity.
    snr_db : float
        Signal-to-noise ratio of every gate (dB).
    velocity_ms : float
        Radial velocity (m/s), positive away from the radar.
    width_ms : float
        Spectrum width (m/s).
    zdr_db : float
        Differential reflectivity (dB).
    rhohv : float
        Copolar correlation coefficient.
    kdp_deg_km : float
        Specific differential phase (degrees per km).
    """

    settings: SweepSettings
    snr_db: float = 20.0
    velocity_ms: float = 10.0
    width_ms: float = 2.0
    zdr_db: float = 0.5
    rhohv: float = 0.99
    kdp_deg_km: float = 0.0

    def at(self, x, y):
        """Reflectivity, spectrum width, ZDR and rhoHV at points of the plane (see
        `WeatherField.at`).

        Parameters
        ----------
        x, y : ndarray
            Positions east and north of the radar (km), of one shape.

        Returns
        -------
        dbz, width, zdr, rhohv : ndarray
        """
        r = np.maximum(np.hypot(x, y), 1e-9)
        dbz = self.snr_db + self.settings.min_dbz_at_50km + 20.0 * np.log10(r / 50.0)
        return (dbz, *(np.full_like(x, v) for v in (self.width_ms, self.zdr_db, self.rhohv)))

    def kdp(self, dbz):
        """The specific differential phase (degrees per km), the same everywhere.

        Parameters
        ----------
        dbz : ndarray
            Reflectivity (dBZ).

        Returns
        -------
        ndarray
        """
        return np.full_like(dbz, self.kdp_deg_km)

    def radial_velocity(self, x, y):
        """The radial velocity (m/s), the same everywhere.

        Parameters
        ----------
        x, y : ndarray
            Positions (km).

        Returns
        -------
        ndarray
        """
        return np.full_like(x, self.velocity_ms)


@dataclass
class ClutterField:
    """Ground clutter on a map of 1-degree cells by range gates, within `clutter_range_km`.

    Every field but `settings` is drawn from the settings' seed, not passed. Arrays with a
    leading axis of 2 hold the fixed targets first, then the vegetation.

    Attributes
    ----------
    settings : SweepSettings
        The sweep: gates, their spacing, `clutter_range_km` and the seed.
    cnr_db : ndarray (360, gates)
        Clutter-to-noise ratio (dB); NaN: no clutter.
    fixed_fraction : ndarray (360, gates)
        Fraction of the clutter power returned by fixed targets (0.5 to 0.9); the rest
        comes from vegetation.
    vegetation_width_ms : ndarray (360, gates)
        Spectrum width of the vegetation (m/s, 0.1 to 0.4).
    zdr_db : ndarray (2, 360, gates)
        ZDR (dB) of the fixed targets and of the vegetation.
    rho : ndarray (2, 360, gates)
        H-V correlation coefficient (0.3 to 0.9).
    phase : ndarray (2, 360, gates)
        Differential phase, V relative to H (radians, 0 to 2 pi).
    """

    settings: SweepSettings
    cnr_db: np.ndarray = field(init=False, repr=False)
    fixed_fraction: np.ndarray = field(init=False, repr=False)
    vegetation_width_ms: np.ndarray = field(init=False, repr=False)
    zdr_db: np.ndarray = field(init=False, repr=False)
    rho: np.ndarray = field(init=False, repr=False)
    phase: np.ndarray = field(init=False, repr=False)

    def __post_init__(self):
        s = self.settings
        rng = np.random.default_rng([s.seed, 2])
        shape = (360, s.gates)
        r = s.ranges_km[None, :]
        patches = _smooth_noise(rng, shape, (2.0, 3.0))
        strength = _smooth_noise(rng, shape, (1.0, 1.5))
        cnr = 50.0 - 1.5 * r + 5.0 * strength
        present = (patches > 0.0) & (r <= s.clutter_range_km) & (cnr > 5.0)
        self.cnr_db = np.where(present, cnr, np.nan)
        self.fixed_fraction = rng.uniform(0.5, 0.9, shape)
        self.vegetation_width_ms = rng.uniform(0.1, 0.4, shape)
        self.zdr_db = rng.normal(0.0, 4.0, (2,) + shape)
        self.rho = rng.uniform(0.3, 0.9, (2,) + shape)
        self.phase = rng.uniform(0.0, 2.0 * np.pi, (2,) + shape)

    @classmethod
    def uniform(
        cls,
        settings: SweepSettings,
        cnr_db: float | None = 45.0,
        width_ms: float = 0.25,
        rhohv: float = 0.5,
        zdr_spread_db: float = 4.0,
    ) -> ClutterField:
        """The same clutter at every gate: a recording with planted truth.

        Wind-blown scatterers only (no fixed targets), with one spectrum width and H-V
        correlation everywhere, a random ZDR per map cell (Gaussian, zero mean) and a random
        differential phase.

        Parameters
        ----------
        settings : SweepSettings
            The sweep (gates and seed).
        cnr_db : float or None
            Clutter-to-noise ratio of every gate (dB); None: no clutter at all.
        width_ms : float
            Spectrum width of the clutter (m/s), before the antenna's motion widens it.
        rhohv : float
            H-V correlation coefficient of the clutter.
        zdr_spread_db : float
            Standard deviation of the clutter's ZDR over the map cells (dB).

        Returns
        -------
        ClutterField
        """
        clutter = cls(settings)
        shape = clutter.cnr_db.shape
        rng = np.random.default_rng([settings.seed, 4])
        cnr = np.nan if cnr_db is None else cnr_db
        clutter.cnr_db = np.full(shape, cnr)
        clutter.fixed_fraction = np.zeros(shape)
        clutter.vegetation_width_ms = np.full(shape, width_ms)
        clutter.zdr_db = rng.normal(0.0, zdr_spread_db, (2,) + shape)
        clutter.rho = np.full((2,) + shape, rhohv)
        clutter.phase = rng.uniform(0.0, 2.0 * np.pi, (2,) + shape)
        return clutter

    def cells(self, azimuth_deg):
        """Map cells of azimuths.

        Parameters
        ----------
        azimuth_deg : array_like
            Azimuths (degrees), of any turn.

        Returns
        -------
        ndarray of int
            Index (0 to 359) of the 1-degree cell holding each azimuth.
        """
        return np.floor(np.mod(azimuth_deg, 360.0)).astype(int) % 360
