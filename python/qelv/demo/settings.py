"""The settings of a synthetic sweep: its geometry, its radar and its seed.

The antenna turns at a steady rate while the radar transmits at a fixed pulse repetition
frequency (PRF): `pulses_per_radial` pulses per radial of 360 / `radials` degrees. Range
gates are `gate_spacing_km` apart. The radar's defaults are those a chain assumes where
nothing says otherwise (`qelv.model`).
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from qelv.chain.settings import nyquist_velocity
from qelv.model import (DEFAULT_DEMO_GATE_SPACING_KM, DEFAULT_DEMO_GATES, DEFAULT_DEMO_RADIALS,
                        DEFAULT_DEMO_SEED, DEFAULT_PRF_HZ, DEFAULT_PULSES_PER_RADIAL,
                        DEFAULT_WAVELENGTH_M)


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

    radials: int = DEFAULT_DEMO_RADIALS
    pulses_per_radial: int = DEFAULT_PULSES_PER_RADIAL
    gates: int = DEFAULT_DEMO_GATES
    gate_spacing_km: float = DEFAULT_DEMO_GATE_SPACING_KM
    prf_hz: float = DEFAULT_PRF_HZ
    wavelength_m: float = DEFAULT_WAVELENGTH_M
    azimuth_jitter_deg: float = 0.003
    start_azimuth_deg: float | None = None
    min_dbz_at_50km: float = -7.5
    clutter_range_km: float = 20.0
    seed: int = DEFAULT_DEMO_SEED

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
