"""A realistic synthetic sweep of dual-polarization I/Q time series, with its known truth.

Geometry. The antenna turns at a steady rate (`qelv.demo.settings`), with a small random
jitter on the reported azimuth. The scan runs a little more than one revolution, as a real
surveillance scan does. Azimuth is clockwise from north, x points east and y north.

Doppler. A scatterer moving away from the radar at radial velocity v (positive away)
shifts the phase of its echo by -4*pi*v*T/wavelength per pulse (T = 1/PRF): its Doppler
frequency is f = -2*v/wavelength. Velocities are unambiguous within the Nyquist interval
[-va, va), va = wavelength*PRF/4 (25 m/s with the defaults); anything faster aliases.

Echoes. The weather and the ground clutter are fields over the plane (`qelv.demo.scene`).
The signal-to-noise ratio follows the radar equation, SNR = Z - Z_min(50 km) -
20*log10(r / 50 km). The echo of one gate is a complex Gaussian process with a Gaussian
Doppler spectrum (aliased into the Nyquist interval):

    S_H(v) = P / (sqrt(2*pi)*sigma) * exp(-(v - v0)^2 / (2*sigma^2)),  S_V = S_H / ZDR,

and the V channel is correlated with the H channel with coefficient rhoHV at every
frequency: with Z1, Z2 independent white spectra, H = sqrt(S_H)*Z1 and
V = sqrt(S_V)*(rhoHV*Z1 + sqrt(1 - rhoHV^2)*Z2)*exp(-j*PhiDP).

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

from dataclasses import dataclass

import numpy as np

from qelv.demo.scene import ClutterField, WeatherField
from qelv.demo.settings import SweepSettings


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
    # One generator for the jitter, the echoes and the noise, drawn in that order.
    rng = np.random.default_rng([s.seed, 3])
    azimuth = _pulse_azimuths(s, rng)
    # Segment b peaks at pulse b * B.
    nseg = -(-azimuth.size // s.pulses_per_radial) + 1
    seg_az = s.first_azimuth_deg + s.deg_per_pulse * s.pulses_per_radial * np.arange(nseg)
    fields = _segment_fields(s, weather, clutter, seg_az)
    iqh, iqv = _echoes(s, rng, fields, clutter, clutter.cells(seg_az), azimuth.size, chunk_gates)
    _add_noise(rng, (iqh, iqv), chunk_gates)
    return Sweep(s, azimuth, iqh, iqv, seg_az, **fields)


def _pulse_azimuths(s: SweepSettings, rng) -> np.ndarray:
    """Reported azimuth of every pulse (float32 degrees in [0, 360)), jitter included."""
    # A little more than one revolution; the processing trims it to the first full turn.
    n_pulses = s.sweep_pulses + s.pulses_per_radial // 2
    nominal = s.first_azimuth_deg + s.deg_per_pulse * np.arange(n_pulses)
    jitter = rng.normal(0.0, s.azimuth_jitter_deg, n_pulses)
    return np.mod(nominal + jitter, 360.0).astype(np.float32)


def _segment_fields(s: SweepSettings, weather, clutter: ClutterField, seg_az) -> dict:
    """The weather and clutter of every gate and segment (gates, segments), by the names of
    `Sweep`'s fields."""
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
    va = s.nyquist_velocity
    w_vel = np.mod(weather.radial_velocity(x, y) + va, 2 * va) - va
    cnr_db = clutter.cnr_db[clutter.cells(seg_az)].T  # (gates, segments)
    c_power = np.where(np.isnan(cnr_db), 0.0, 10.0 ** (np.nan_to_num(cnr_db) / 10.0))
    return {"weather_power": w_power, "weather_velocity": w_vel, "weather_width": width,
            "weather_zdr_db": zdr, "weather_rho": rhohv, "clutter_power": c_power,
            "weather_kdp": w_kdp, "weather_phidp": w_phidp}


def _echoes(s: SweepSettings, rng, fields: dict, clutter: ClutterField, cells, n_pulses: int,
            chunk_gates: int):
    """H and V I/Q of the weather and the clutter, without noise (gates, pulses): the
    segments of a chunk of gates at a time, cross-faded."""
    L = s.segment_pulses
    # Doppler velocity of each bin of an L-point FFT: f = -2 v / wavelength.
    vel_axis = -np.fft.fftfreq(L) * s.prf_hz * s.wavelength_m / 2.0
    window = np.sin(np.pi * (np.arange(L) + 0.5) / L).astype(np.float32)
    iqh = np.empty((s.gates, n_pulses), np.complex64)
    iqv = np.empty((s.gates, n_pulses), np.complex64)
    for g0 in range(0, s.gates, chunk_gates):
        g1 = min(g0 + chunk_gates, s.gates)
        seg_h = np.zeros((g1 - g0, cells.size, L), np.complex64)
        seg_v = np.zeros_like(seg_h)
        _add_weather(rng, seg_h, seg_v, g0, fields, vel_axis, s.nyquist_velocity)
        _add_clutter(rng, seg_h, seg_v, g0, fields["clutter_power"], clutter, cells, vel_axis,
                     s.nyquist_velocity)
        for seg, out in ((seg_h, iqh), (seg_v, iqv)):
            out[g0:g1] = _cross_fade(seg, window, s.pulses_per_radial, n_pulses)
    return iqh, iqv


def _add_weather(rng, seg_h, seg_v, g0, fields, vel_axis, va) -> None:
    """Add the weather echo to the segments of the gates from `g0`."""
    power = fields["weather_power"]
    gi, bi = np.nonzero(power[g0:g0 + seg_h.shape[0]] > 0)
    if not gi.size:
        return
    g = gi + g0
    spec = gaussian_spectrum(vel_axis, power[g, bi], fields["weather_velocity"][g, bi],
                             fields["weather_width"][g, bi], va)
    phase = -np.deg2rad(fields["weather_phidp"][g, bi])
    h, v = correlated_pair(rng, spec, fields["weather_zdr_db"][g, bi],
                           fields["weather_rho"][g, bi], phase)
    seg_h[gi, bi] += h
    seg_v[gi, bi] += v


def _add_clutter(rng, seg_h, seg_v, g0, c_power, clutter: ClutterField, cells, vel_axis,
                 va) -> None:
    """Add the clutter echo, fixed targets then vegetation, to the segments of the gates
    from `g0`."""
    gi, bi = np.nonzero(c_power[g0:g0 + seg_h.shape[0]] > 0)
    if not gi.size:
        return
    g, cell = gi + g0, cells[bi]
    power = c_power[g, bi]
    fixed = clutter.fixed_fraction[cell, g]
    L = vel_axis.size
    # Fixed targets: one complex amplitude per segment (no motion of their own).
    spec = np.zeros((gi.size, L))
    spec[:, 0] = L * power * fixed
    vegetation = gaussian_spectrum(vel_axis, power * (1.0 - fixed), np.zeros(gi.size),
                                   clutter.vegetation_width_ms[cell, g], va)
    for k, spectrum in enumerate((spec, vegetation)):
        h, v = correlated_pair(rng, spectrum, clutter.zdr_db[k, cell, g], clutter.rho[k, cell, g],
                               clutter.phase[k, cell, g])
        seg_h[gi, bi] += h
        seg_v[gi, bi] += v


def _cross_fade(seg, window, B: int, n_pulses: int) -> np.ndarray:
    """The pulses (gates, n_pulses) of the half-overlapped segments (gates, segments, 2 B),
    weighted by `window` (in place)."""
    seg *= window
    # Pulses j*B ... j*B + B - 1: falling half of segment j plus rising half of j + 1.
    joined = seg[:, :-1, B:] + seg[:, 1:, :B]
    return joined.reshape(seg.shape[0], -1)[:, :n_pulses]


def _add_noise(rng, channels, chunk_gates: int) -> None:
    """Add white receiver noise of unit power to each channel, in place."""
    noise_scale = np.float32(np.sqrt(0.5))
    for out in channels:
        gates, n_pulses = out.shape
        for g0 in range(0, gates, chunk_gates):
            g1 = min(g0 + chunk_gates, gates)
            z = rng.standard_normal((g1 - g0, n_pulses, 2), dtype=np.float32)
            out[g0:g1] += z.view(np.complex64)[..., 0] * noise_scale
