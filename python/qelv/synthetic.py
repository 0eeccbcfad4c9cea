"""A realistic synthetic sweep of dual-polarization I/Q time series, with its known truth.

Geometry. The antenna turns at a steady rate while the radar transmits at a fixed pulse
repetition frequency (PRF): `pulses_per_radial` pulses per radial of 360 / `radials`
degrees, with a small random jitter on the reported azimuth. The scan runs a little
more than one revolution, as a real surveillance scan does. Range gates are
`gate_spacing_km` apart; azimuth is clockwise from north, x points east and y north.

Doppler. A scatterer moving away from the radar at radial velocity v (positive away)
shifts the phase of its echo by -4*pi*v*T/wavelength per pulse (T = 1/PRF): its Doppler
frequency is f = -2*v/wavelength. Velocities are unambiguous within the Nyquist interval
[-va, va), va = wavelength*PRF/4 (25 m/s with the defaults); anything faster aliases.

Weather. Reflectivity Z (dBZ), radial velocity, spectrum width, differential
reflectivity ZDR and copolar correlation rhoHV are fields over the plane
(`WeatherField`): a stratiform rain shield with convective cells, in a uniform wind with a
Rankine vortex embedded in the strongest cell, so that the radial velocity passes through
the Nyquist velocity beside the vortex; one cell lies on the zero isodop, where the rain
has no radial velocity. `UniformWeather` is the same echo everywhere instead, and
`ClutterField.uniform` the same clutter everywhere: recordings with planted truth. The signal-to-noise ratio follows the radar
equation, SNR = Z - Z_min(50 km) - 20*log10(r / 50 km). The echo of one gate is a complex
Gaussian process with a Gaussian Doppler spectrum (aliased into the Nyquist interval):

    S_H(v) = P / (sqrt(2*pi)*sigma) * exp(-(v - v0)^2 / (2*sigma^2)),  S_V = S_H / ZDR,

and the V channel is correlated with the H channel with coefficient rhoHV at every
frequency: with Z1, Z2 independent white spectra, H = sqrt(S_H)*Z1 and
V = sqrt(S_V)*(rhoHV*Z1 + sqrt(1 - rhoHV^2)*Z2)*exp(-j*PhiDP).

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

Antenna motion. As the beam turns, the scatterers it illuminates change, so the echo of a
gate decorrelates over about the time the beam takes to move one beamwidth. Each gate's
series is therefore built from independent stationary segments of L = 2 *
`pulses_per_radial` pulses, one per radial step, half-overlapped and cross-faded with
sine and cosine weights (whose squares sum to 1, which keeps the power). Segment b has the
fields' values at the azimuth where its weight peaks. The cross-fade multiplies the lag-1
correlation by cos(pi/L), which adds va/L in quadrature to every spectrum width (0.195 m/s
with the defaults, close to the classical antenna-motion broadening of a 1 degree beam
at this rotation rate, 0.21 m/s).

Receiver noise. White, complex Gaussian, independent in H and V, unit power per channel:
every power of this module is a signal-to-noise ratio.

The truth handed to the scoring (`Sweep.truth`) is exact for this model: per radial and
gate, the expected powers, the power-weighted circular mean velocity and the power-weighted
ZDR, rhoHV, KDP and PhiDP of the segments that make up the radial's pulses.
"""

from __future__ import annotations

from dataclasses import dataclass, field

import numpy as np
from scipy import ndimage

from qelv.chain.settings import nyquist_velocity


@dataclass(frozen=True)
class SweepSettings:
    """Geometry, radar parameters and seed of a synthetic sweep.

    Attributes
    ----------
    radials : int
        Radials per revolution of the antenna.
    pulses_per_radial : int
        Pulses transmitted while the antenna turns by one radial.
    gates : int
        Range gates.
    gate_spacing_km : float
        Distance between range gates (km).
    prf_hz : float
        Pulse repetition frequency (Hz).
    wavelength_m : float
        Radar wavelength (m).
    azimuth_jitter_deg : float
        Standard deviation of the Gaussian jitter on the reported azimuth (degrees).
    start_azimuth_deg : float or None
        Nominal azimuth of the first pulse (degrees); None: the antenna starts on the edge
        of a radial, so that no radial is cut by the seam (see `first_azimuth_deg`).
    min_dbz_at_50km : float
        Reflectivity (dBZ) that gives a signal-to-noise ratio of 0 dB at 50 km.
    clutter_range_km : float
        Range (km) beyond which there is no ground clutter.
    seed : int
        Seed of the random weather texture, clutter map, I/Q and azimuth jitter.
    """

    radials: int = 360
    pulses_per_radial: int = 64
    gates: int = 500
    gate_spacing_km: float = 0.25
    prf_hz: float = 1000.0
    wavelength_m: float = 0.1
    azimuth_jitter_deg: float = 0.003
    start_azimuth_deg: float | None = None
    min_dbz_at_50km: float = -7.5
    clutter_range_km: float = 20.0
    seed: int = 0

    @property
    def radial_width_deg(self) -> float:
        """Azimuth width of a radial (degrees): 360 / `radials`."""
        return 360.0 / self.radials

    @property
    def nyquist_velocity(self) -> float:
        """Largest unambiguous radial velocity (m/s): wavelength * PRF / 4."""
        return nyquist_velocity(self.wavelength_m, self.prf_hz)

    @property
    def segment_pulses(self) -> int:
        """Pulses of one stationary segment of a gate's series: 2 * `pulses_per_radial`."""
        return 2 * self.pulses_per_radial

    @property
    def deg_per_pulse(self) -> float:
        """Antenna rotation between two pulses (degrees)."""
        return self.radial_width_deg / self.pulses_per_radial

    @property
    def sweep_pulses(self) -> int:
        """Pulses of one revolution (the generated sweep has half a radial more)."""
        return self.radials * self.pulses_per_radial

    @property
    def sweep_seconds(self) -> float:
        """Duration of one revolution (seconds)."""
        return self.sweep_pulses / self.prf_hz

    @property
    def first_azimuth_deg(self) -> float:
        """Nominal azimuth of the first pulse (degrees).

        `start_azimuth_deg` when set; otherwise half a pulse after north, the edge of a
        radial of the default processing grid (whose radials span whole steps).
        """
        if self.start_azimuth_deg is not None:
            return self.start_azimuth_deg
        return self.deg_per_pulse / 2.0

    @property
    def ranges_km(self) -> np.ndarray:
        """Range to each gate centre (km), (gates,): one gate spacing to `gates` spacings."""
        return (np.arange(self.gates) + 1.0) * self.gate_spacing_km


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


@dataclass
class Sweep:
    """One generated sweep: its pulses and the segments its truth follows from.

    The antenna azimuth of every pulse (float32 degrees), the H and V I/Q (gates x pulses,
    complex64), and the segment parameters from which the truth of any radial follows
    (`truth`). The weather parameters are those of the segment's gate whether or not it has
    an echo; only where `weather_power` > 0 do they matter.

    Attributes
    ----------
    settings : SweepSettings
        Settings the sweep was generated with.
    azimuth : ndarray (pulses,)
        Reported antenna azimuth of every pulse, jitter included (float32 degrees, in
        [0, 360)).
    iqh, iqv : ndarray (gates, pulses)
        H and V I/Q (complex64, sample units: the receiver noise has unit power).
    segment_azimuth : ndarray (segments,)
        Nominal azimuth where each segment's weight peaks (degrees, not wrapped to 360).
    weather_power : ndarray (gates, segments)
        Weather signal-to-noise ratio (linear); 0 where there is no echo.
    weather_velocity : ndarray (gates, segments)
        Weather radial velocity, folded into the Nyquist interval (m/s).
    weather_width : ndarray (gates, segments)
        Weather spectrum width (m/s).
    weather_zdr_db : ndarray (gates, segments)
        Weather ZDR (dB).
    weather_rho : ndarray (gates, segments)
        Weather copolar correlation coefficient rhoHV.
    clutter_power : ndarray (gates, segments)
        Clutter-to-noise ratio (linear); 0 where there is no clutter.
    weather_kdp : ndarray (gates, segments)
        Specific differential phase of the weather (degrees per km); 0 without weather.
    weather_phidp : ndarray (gates, segments)
        Differential phase of the weather echo (degrees): twice the KDP integrated along
        the segment's ray from the radar to the middle of the gate. V lags H by it, so the
        phase of H·V* grows with range through rain.
    """

    settings: SweepSettings
    azimuth: np.ndarray
    iqh: np.ndarray
    iqv: np.ndarray
    segment_azimuth: np.ndarray
    weather_power: np.ndarray
    weather_velocity: np.ndarray
    weather_width: np.ndarray
    weather_zdr_db: np.ndarray
    weather_rho: np.ndarray
    clutter_power: np.ndarray
    weather_kdp: np.ndarray
    weather_phidp: np.ndarray

    @property
    def duration_s(self) -> float:
        """Radar time of all the generated pulses (seconds)."""
        return self.azimuth.size / self.settings.prf_hz

    def segment_weights(self, first: np.ndarray, last: np.ndarray) -> np.ndarray:
        """Mean squared cross-fade weight of each segment over the pulses of each radial.

        Parameters
        ----------
        first, last : ndarray of int (radials,)
            First and last (inclusive) pulse of each radial.

        Returns
        -------
        ndarray (radials, segments)
            Mean over the pulses first ... last of each segment's squared weight; each row
            sums to 1.
        """
        B = self.settings.pulses_per_radial
        nseg = self.segment_azimuth.size
        t = np.arange(self.azimuth.size)
        weights = np.zeros((first.size, nseg))
        phase = np.pi * (np.mod(t, B) + 0.5) / (2 * B)
        falling = np.cos(phase) ** 2  # weight^2 of segment t // B at pulse t
        rising = np.sin(phase) ** 2  # weight^2 of segment t // B + 1 at pulse t
        cum_f = np.concatenate([[0.0], np.cumsum(falling)])
        cum_r = np.concatenate([[0.0], np.cumsum(rising)])
        for i, (a, b) in enumerate(zip(first, last, strict=True)):
            n = b - a + 1
            for blk in range(a // B, b // B + 1):
                lo, hi = max(a, blk * B), min(b, blk * B + B - 1)
                weights[i, blk] += (cum_f[hi + 1] - cum_f[lo]) / n
                weights[i, blk + 1] += (cum_r[hi + 1] - cum_r[lo]) / n
        return weights

    def truth(self, first: np.ndarray, last: np.ndarray) -> dict[str, np.ndarray]:
        """Expected values per radial and gate.

        Parameters
        ----------
        first, last : ndarray of int (radials,)
            First and last (inclusive) pulse of each radial.

        Returns
        -------
        dict of str to ndarray (radials, gates)
            ``"weather_power"`` and ``"clutter_power"`` (SNR and CNR, linear), the
            power-weighted circular mean of the weather velocity ``"velocity"`` (m/s), and
            the power-weighted weather ``"width"`` (m/s), ``"zdr_db"`` (dB), ``"rhohv"``,
            ``"kdp"`` (deg/km) and ``"phidp"`` (degrees); the weather values are NaN where
            there is no weather.
        """
        A = self.segment_weights(first, last)
        pw = A @ self.weather_power.T
        pc = A @ self.clutter_power.T
        va = self.settings.nyquist_velocity
        with np.errstate(invalid="ignore", divide="ignore"):
            phasor = A @ (self.weather_power * np.exp(1j * np.pi * self.weather_velocity / va)).T
            velocity = np.where(pw > 0, va / np.pi * np.angle(phasor), np.nan)

            def mean(values):
                weighted = np.where(self.weather_power > 0, self.weather_power * values, 0.0)
                return np.where(pw > 0, (A @ weighted.T) / pw, np.nan)

            return {
                "weather_power": pw,
                "clutter_power": pc,
                "velocity": velocity,
                "width": mean(self.weather_width),
                "zdr_db": mean(self.weather_zdr_db),
                "rhohv": mean(self.weather_rho),
                "kdp": mean(self.weather_kdp),
                "phidp": mean(self.weather_phidp),
            }

    def to_dataset(self, base_time: float = 1_767_225_600.0):
        """The sweep in the I/Q time-series file layout (`qelv.iq`).

        With the calibration of the model: receiver noise of unit power in sample units (so
        noise_dbm + receiver_gain_db = 0) and base_dbz_1km such that base_dbz_1km +
        10 log10(SNR) + 20 log10(r / 1 km) is the model's reflectivity, in both channels.

        Parameters
        ----------
        base_time : float
            Time of the first pulse, seconds since 1970 (2026-01-01T00:00:00Z by default).

        Returns
        -------
        xarray.Dataset
            The pulses, ranges, radar parameters and calibration (see `qelv.iq.iq_dataset`).
        """
        from qelv.iq import iq_dataset

        s = self.settings
        base_dbz_1km = s.min_dbz_at_50km - 20.0 * np.log10(50.0)
        attrs = {
            "radar_name": "QELV-SYNTHETIC",
            "radar_site_name": f"synthetic sweep, seed {s.seed}",
            "radar_latitude_deg": 45.0,
            "radar_longitude_deg": 7.0,
            "radar_altitude_m": 500.0,
            "radar_beamwidth_deg_h": s.radial_width_deg,
            "scan_scan_mode": "surveillance",
            "scan_volume_num": 0,
            "scan_sweep_num": 0,
            "cal_zdr_correction_db": 0.0,
            "cal_phidp_rot_deg": 0.0,
        }
        for channel in ("hc", "vc"):
            attrs[f"cal_noise_dbm_{channel}"] = -110.0
            attrs[f"cal_receiver_gain_db_{channel}"] = 110.0
            attrs[f"cal_base_dbz_1km_{channel}"] = base_dbz_1km
        return iq_dataset(
            self.azimuth,
            self.iqh,
            self.iqv,
            range_m=s.ranges_km * 1000.0,
            prf_hz=s.prf_hz,
            wavelength_m=s.wavelength_m,
            elevation_deg=0.5,
            base_time=base_time,
            attrs=attrs,
        )


def gaussian_spectrum(velocity_axis, power, mean, width, va):
    """Aliased Gaussian Doppler spectra sampled at `velocity_axis`, one row per segment.

    Each row is scaled to sum to len(axis) * power (the ortho inverse FFT of sqrt(S) * white
    noise then has mean power `power`).

    Parameters
    ----------
    velocity_axis : ndarray (L,)
        Velocity of each FFT bin (m/s).
    power : ndarray (n,)
        Power of each spectrum (linear, noise units).
    mean, width : ndarray (n,)
        Mean velocity and spectrum width (standard deviation) of each spectrum (m/s).
    va : float
        Nyquist velocity (m/s); the Gaussian is aliased over two intervals either side.

    Returns
    -------
    ndarray (n, L)
        Spectral power of each bin.
    """
    v = velocity_axis[None, :]
    shape = np.zeros((mean.size, velocity_axis.size))
    for fold in (-2, -1, 0, 1, 2):
        shape += np.exp(-((v - mean[:, None] + 2.0 * fold * va) ** 2) / (2.0 * width[:, None] ** 2))
    shape /= shape.sum(axis=1, keepdims=True)
    return shape * (velocity_axis.size * power)[:, None]


def correlated_pair(rng, spectrum, zdr_db, rho, phase=None):
    """H and V segments (rows) sharing the spectrum shape.

    H = IFFT(sqrt(S) Z1), V = IFFT(sqrt(S / ZDR) (rho Z1 + sqrt(1 - rho^2) Z2)) * exp(j phase),
    with Z1, Z2 independent white complex Gaussian spectra and ZDR linear.

    Parameters
    ----------
    rng : numpy.random.Generator
        Source of the white spectra.
    spectrum : ndarray (n, L)
        H spectrum S of each segment (see `gaussian_spectrum`).
    zdr_db : ndarray (n,)
        Differential reflectivity of each segment (dB).
    rho : ndarray (n,)
        H-V correlation coefficient of each segment.
    phase : ndarray (n,), optional
        Differential phase of V (radians); None: 0.

    Returns
    -------
    h, v : ndarray (n, L)
        H and V time series of each segment (complex).
    """
    n, L = spectrum.shape

    def white():
        z = rng.standard_normal((n, L, 2), dtype=np.float32).view(np.complex64)[..., 0]
        return z * np.float32(np.sqrt(0.5))

    amplitude = np.sqrt(spectrum).astype(np.float32)
    x1 = np.fft.ifft(amplitude * white(), norm="ortho", axis=1)
    x2 = np.fft.ifft(amplitude * white(), norm="ortho", axis=1)
    scale = 10.0 ** (-zdr_db / 20.0)
    a = (scale * rho).astype(np.float32)[:, None]
    b = (scale * np.sqrt(1.0 - rho**2)).astype(np.float32)[:, None]
    v = a * x1 + b * x2
    if phase is not None:
        v *= np.exp(1j * phase).astype(np.complex64)[:, None]
    return x1, v


def make_sweep(
    settings: SweepSettings = SweepSettings(),
    weather: WeatherField | None = None,
    clutter: ClutterField | None = None,
    chunk_gates: int = 50,
) -> Sweep:
    """Generate one sweep (see the module docstring for the physics).

    The sweep has half a radial of pulses more than one revolution.

    Parameters
    ----------
    settings : SweepSettings
        Geometry, radar parameters and seed.
    weather : WeatherField, optional
        The weather; None: ``WeatherField(seed=settings.seed)``.
    clutter : ClutterField, optional
        The ground clutter; None: ``ClutterField(settings)``.
    chunk_gates : int
        Gates generated together; bounds the memory of the segments in use.

    Returns
    -------
    Sweep
    """
    s = settings
    weather = weather if weather is not None else WeatherField(seed=s.seed)
    clutter = clutter if clutter is not None else ClutterField(s)
    rng = np.random.default_rng([s.seed, 3])
    B, L = s.pulses_per_radial, s.segment_pulses
    va = s.nyquist_velocity

    # A little more than one revolution; the processing trims it to the first full turn.
    n_pulses = s.sweep_pulses + B // 2
    t = np.arange(n_pulses)
    nominal = s.first_azimuth_deg + s.deg_per_pulse * t
    jitter = rng.normal(0.0, s.azimuth_jitter_deg, n_pulses)
    azimuth = np.mod(nominal + jitter, 360.0).astype(np.float32)

    # Segment b peaks at pulse b * B.
    nseg = -(-n_pulses // B) + 1
    seg_az = s.first_azimuth_deg + s.deg_per_pulse * B * np.arange(nseg)
    ranges = s.ranges_km
    az_rad = np.deg2rad(seg_az)[None, :]
    x = ranges[:, None] * np.sin(az_rad)
    y = ranges[:, None] * np.cos(az_rad)
    dbz, width, zdr, rhohv = weather.at(x, y)
    snr_db = dbz - s.min_dbz_at_50km - 20.0 * np.log10(ranges[:, None] / 50.0)
    w_power = np.where(np.isnan(dbz), 0.0, 10.0 ** (snr_db / 10.0))
    w_kdp = np.where(w_power > 0, weather.kdp(dbz), 0.0)
    # Two-way phase through the gates before, and half of the gate itself.
    path = 2.0 * s.gate_spacing_km * w_kdp
    w_phidp = np.cumsum(path, axis=0) - path / 2.0
    w_vel = weather.radial_velocity(x, y)
    w_vel = np.mod(w_vel + va, 2 * va) - va
    cells = clutter.cells(seg_az)
    cnr_db = clutter.cnr_db[cells].T  # (gates, segments)
    c_power = np.where(np.isnan(cnr_db), 0.0, 10.0 ** (np.nan_to_num(cnr_db) / 10.0))

    # Doppler velocity of each bin of an L-point FFT: f = -2 v / wavelength.
    vel_axis = -np.fft.fftfreq(L) * s.prf_hz * s.wavelength_m / 2.0
    window = np.sin(np.pi * (np.arange(L) + 0.5) / L).astype(np.float32)

    iqh = np.empty((s.gates, n_pulses), np.complex64)
    iqv = np.empty((s.gates, n_pulses), np.complex64)
    for g0 in range(0, s.gates, chunk_gates):
        g1 = min(g0 + chunk_gates, s.gates)
        seg_h = np.zeros((g1 - g0, nseg, L), np.complex64)
        seg_v = np.zeros_like(seg_h)

        gi, bi = np.nonzero(w_power[g0:g1] > 0)
        if gi.size:
            g = gi + g0
            spec = gaussian_spectrum(vel_axis, w_power[g, bi], w_vel[g, bi], width[g, bi], va)
            h, v = correlated_pair(rng, spec, zdr[g, bi], rhohv[g, bi],
                                   -np.deg2rad(w_phidp[g, bi]))
            seg_h[gi, bi] += h
            seg_v[gi, bi] += v

        gi, bi = np.nonzero(c_power[g0:g1] > 0)
        if gi.size:
            g, cell = gi + g0, cells[bi]
            power = c_power[g, bi]
            fixed = clutter.fixed_fraction[cell, g]
            # Fixed targets: one complex amplitude per segment (no motion of their own).
            spec = np.zeros((gi.size, L))
            spec[:, 0] = L * power * fixed
            h, v = correlated_pair(
                rng,
                spec,
                clutter.zdr_db[0, cell, g],
                clutter.rho[0, cell, g],
                clutter.phase[0, cell, g],
            )
            seg_h[gi, bi] += h
            seg_v[gi, bi] += v
            spec = gaussian_spectrum(
                vel_axis,
                power * (1.0 - fixed),
                np.zeros(gi.size),
                clutter.vegetation_width_ms[cell, g],
                va,
            )
            h, v = correlated_pair(
                rng,
                spec,
                clutter.zdr_db[1, cell, g],
                clutter.rho[1, cell, g],
                clutter.phase[1, cell, g],
            )
            seg_h[gi, bi] += h
            seg_v[gi, bi] += v

        for seg, out in ((seg_h, iqh), (seg_v, iqv)):
            seg *= window
            # Pulses j*B ... j*B + B - 1: falling half of segment j plus rising half of j + 1.
            joined = seg[:, :-1, B:] + seg[:, 1:, :B]
            out[g0:g1] = joined.reshape(g1 - g0, -1)[:, :n_pulses]

    noise_scale = np.float32(np.sqrt(0.5))
    for out in (iqh, iqv):
        for g0 in range(0, s.gates, chunk_gates):
            g1 = min(g0 + chunk_gates, s.gates)
            z = rng.standard_normal((g1 - g0, n_pulses, 2), dtype=np.float32)
            out[g0:g1] += z.view(np.complex64)[..., 0] * noise_scale

    return Sweep(s, azimuth, iqh, iqv, seg_az, w_power, w_vel, width, zdr, rhohv, c_power,
                 w_kdp, w_phidp)
