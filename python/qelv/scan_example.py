"""A synthetic rotating-antenna scan split into radials, with per-radial moments.

The antenna turns at a steady rate while the radar transmits at a fixed pulse repetition
frequency, so every pulse has its own azimuth. Each range gate holds a weather echo whose
radial velocity varies with azimuth as v = v_max * sin(azimuth): its pulse-to-pulse phase
advances by 4 * pi * v * T / wavelength (T = 1 / PRF). The H and V channels share the echo
with a copolar correlation rho, and each gets its own receiver noise.

The scan is split into radials from the antenna angles (`_zentor`), the correlation sums
of every radial and gate are formed in one call (`_standard`), and from them the power
(lag-0 H autocorrelation, in dB) and the velocity (the phase of the lag-1 autocorrelation).
"""

from __future__ import annotations

import argparse
from dataclasses import dataclass

import numpy as np

from qelv import _standard, _zentor


@dataclass(frozen=True)
class ScanSettings:
    gates: int = 200
    prf_hz: float = 1000.0
    wavelength_m: float = 0.1
    rotation_deg_per_s: float = 15.625  # 64 pulses per degree at 1000 Hz
    max_velocity_ms: float = 10.0
    snr_db: float = 20.0
    rho: float = 0.98
    seed: int = 0

    @property
    def pulses(self) -> int:
        return int(round(360.0 / self.rotation_deg_per_s * self.prf_hz))

    @property
    def nyquist_ms(self) -> float:
        return self.wavelength_m * self.prf_hz / 4.0


def synthetic_scan(settings: ScanSettings):
    """Antenna azimuth per pulse (float32, degrees) and H, V I/Q (gates x pulses, complex64)."""
    rng = np.random.default_rng(settings.seed)
    t = np.arange(settings.pulses) / settings.prf_hz
    jitter = rng.normal(0.0, 0.005, settings.pulses)
    azimuth = np.mod(settings.rotation_deg_per_s * t + jitter, 360.0).astype(np.float32)

    velocity = settings.max_velocity_ms * np.sin(np.deg2rad(azimuth.astype(np.float64)))
    phase_step = 4.0 * np.pi * velocity / (settings.wavelength_m * settings.prf_hz)
    phase = np.cumsum(phase_step)
    shape = (settings.gates, settings.pulses)
    amplitude = 10.0 ** (settings.snr_db / 20.0)

    def complex_noise():
        return (rng.standard_normal(shape) + 1j * rng.standard_normal(shape)) / np.sqrt(2.0)

    echo = amplitude * np.broadcast_to(np.exp(1j * phase), shape)
    h = echo + complex_noise()
    v = settings.rho * echo + np.sqrt(1.0 - settings.rho**2) * amplitude * complex_noise()
    v += complex_noise()
    return azimuth, h.astype(np.complex64), v.astype(np.complex64), velocity


def radial_moments(azimuth, iqh, iqv, settings: ScanSettings, beam_width_deg: float = 1.0):
    """Radial centres, power in dB and lag-1 velocity (radials x gates)."""
    boundaries, centers = _zentor.findPulseBoundaries(azimuth, beam_width_deg, 0.0)
    # Pulse-boundary rows end at the last pulse; the correlation sums want one past it.
    stops = boundaries.copy()
    stops[:, 1] += 1
    RH, RV, RX = _standard._processRays(iqh, iqv, stops)
    power_db = 10.0 * np.log10(RH[0].real)
    velocity = settings.nyquist_ms / np.pi * np.angle(RH[1])
    return centers, boundaries, power_db, velocity


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--gates", type=int, default=ScanSettings.gates)
    parser.add_argument("--seed", type=int, default=ScanSettings.seed)
    parser.add_argument("--every", type=int, default=30, help="print every Nth radial")
    args = parser.parse_args(argv)
    settings = ScanSettings(gates=args.gates, seed=args.seed)

    azimuth, iqh, iqv, true_velocity = synthetic_scan(settings)
    print(
        f"Synthetic scan: {settings.pulses} pulses x {settings.gates} gates, "
        f"PRF {settings.prf_hz:g} Hz, Nyquist velocity {settings.nyquist_ms:g} m/s"
    )
    first_turn = _zentor.trimSurveillance(azimuth)
    centers, boundaries, power_db, velocity = radial_moments(azimuth, iqh, iqv, settings)
    print(
        f"First full revolution: {first_turn} pulses; {len(centers)} radials "
        f"(1-degree sectors, centres every 0.5 degree)\n"
    )
    print(f"{'azimuth':>8} {'pulses':>7} {'power dB':>9} {'velocity':>9} {'true':>7}")
    for r in range(0, len(centers), args.every):
        first, last = boundaries[r]
        truth = true_velocity[first : last + 1].mean()
        print(
            f"{centers[r]:8.2f} {last - first + 1:7d} {power_db[r].mean():9.2f} "
            f"{velocity[r].mean():9.2f} {truth:7.2f}"
        )


if __name__ == "__main__":
    main()
