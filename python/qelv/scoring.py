"""Scores of a processed sweep against the known truth of the synthetic one.

Gates are classed by their true powers per radial (`Sweep.truth`): weather where the
weather echo is at least `threshold_db` above the noise, clutter likewise; weather-only
and clutter-only gates have none of the other echo, mixed gates have both.

- Clutter removed: median over clutter-only gates of the power before filtering over the
  power after, in dB (large is good).
- Weather kept: median over weather-only gates of the power after filtering over the power
  before, in dB (0 is perfect, negative is weather lost).
- Velocity error: mean absolute and root-mean-square difference from the true velocity,
  folded into the Nyquist interval, of the lag-1 (pulse-pair) velocity and of the spectral
  velocity before and after filtering, at weather-only and at mixed gates.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from qelv import _pavrend

ESTIMATORS = {
    "velocity_pulse_pair": "lag-1 (pulse pair)",
    "velocity_before": "spectral, unfiltered",
    "velocity_after": "spectral, filtered",
}


def gate_classes(truth: dict[str, np.ndarray], threshold_db: float = 10.0) -> dict[str, np.ndarray]:
    threshold = 10.0 ** (threshold_db / 10.0)
    weather = truth["weather_power"] >= threshold
    clutter = truth["clutter_power"] >= threshold
    return {
        "weather_only": weather & (truth["clutter_power"] == 0),
        "clutter_only": clutter & (truth["weather_power"] == 0),
        "mixed": weather & clutter,
    }


def folded_error(estimate, truth, va):
    return np.mod(estimate - truth + va, 2.0 * va) - va


@dataclass
class Scores:
    gates: dict[str, int]
    clutter_removed_db: float
    weather_kept_db: float
    # (gate class, estimator) -> (mean absolute error, rms error) in m/s
    velocity_error: dict[tuple[str, str], tuple[float, float]]

    def lines(self) -> list[str]:
        out = [
            "gates: " + ", ".join(f"{n} {k.replace('_', '-')}" for k, n in self.gates.items()),
            "clutter power removed at clutter-only gates (median): "
            f"{self.clutter_removed_db:6.1f} dB",
            f"weather power kept at weather-only gates (median):   {self.weather_kept_db:+6.1f} dB",
            f"velocity error (m/s, mean |error| / rms) {'weather-only':>17} {'mixed':>15}",
        ]
        for key, label in ESTIMATORS.items():
            cells = [
                "{:6.2f} / {:5.2f}".format(*self.velocity_error[(cls, key)])
                for cls in ("weather_only", "mixed")
            ]
            out.append(f"  {label:<38} {cells[0]:>17} {cells[1]:>15}")
        return out


def score(
    maps: dict[str, np.ndarray], truth: dict[str, np.ndarray], va: float, threshold_db: float = 10.0
) -> Scores:
    classes = gate_classes(truth, threshold_db)
    with np.errstate(divide="ignore", invalid="ignore"):
        removed = maps["power_before_db"] - maps["power_after_db"]

    def median(values):
        return float(np.median(values)) if values.size else float("nan")

    errors = {}
    for cls in ("weather_only", "mixed"):
        mask = classes[cls]
        for key in ESTIMATORS:
            e = folded_error(maps[key][mask], truth["velocity"][mask], va)
            e = e[np.isfinite(e)]
            errors[(cls, key)] = (
                (float(np.mean(np.abs(e))), float(np.sqrt(np.mean(e**2))))
                if e.size
                else (np.nan, np.nan)
            )
    return Scores(
        gates={k: int(v.sum()) for k, v in classes.items()},
        clutter_removed_db=median(removed[classes["clutter_only"]]),
        weather_kept_db=-median(removed[classes["weather_only"]]),
        velocity_error=errors,
    )


def example_gates(truth: dict[str, np.ndarray], va: float) -> dict[str, tuple[int, int]]:
    """(radial, gate) of a strong clutter-only gate and of a gate where a strong weather echo,
    well away from zero velocity, shares the gate with clutter (a weather-only gate if the
    sweep has no such gate)."""
    classes = gate_classes(truth, 20.0)
    cnr = 10.0 * np.log10(np.maximum(truth["clutter_power"], 1e-30))
    snr = 10.0 * np.log10(np.maximum(truth["weather_power"], 1e-30))
    picks = {}
    candidates = {
        "clutter": [np.where(classes["clutter_only"], cnr, np.nan)],
        "weather": [
            np.where(
                classes["mixed"] & (np.abs(truth["velocity"]) > 0.3 * va),
                np.minimum(snr, cnr),
                np.nan,
            ),
            np.where(classes["weather_only"], snr, np.nan),
        ],
    }
    for name, options in candidates.items():
        for criterion in options:
            if np.isfinite(criterion).any():
                flat = _pavrend.nanargmax(np.ascontiguousarray(criterion).ravel())
                picks[name] = divmod(flat, criterion.shape[1])
                break
    return picks
