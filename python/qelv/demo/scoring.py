"""Scores of a processed sweep against the known truth of the synthetic one.

Gates are classed by their true powers per radial (`Sweep.truth`): weather where the
weather echo is at least `threshold_db` above the noise, clutter likewise; weather-only
and clutter-only gates have none of the other echo, mixed gates have both; zero-velocity
gates are the weather-only gates whose true velocity is within `ZERO_VELOCITY_MS` of 0.

The powers are noise-corrected (`qelv.chain.estimates.standard_moments`: at least 30 dB below the
noise), before and after the clutter removal.

- Clutter removed: median over clutter-only gates of the power before over the power after,
  in dB (large is good).
- Weather kept: median over weather-only gates (and over the zero-velocity ones) of the
  power after over the power before, in dB (0 is perfect, negative is weather lost).
- Velocity error: mean absolute and root-mean-square difference from the true velocity,
  folded into the Nyquist interval, of the lag-1 (pulse-pair) velocity, the spectral
  velocity and the clutter-corrected velocity, at weather-only and at mixed gates.
- Clutter decided: the share of the gates of each class where clutter was decided.
"""

from __future__ import annotations

from dataclasses import dataclass, field

import numpy as np

from qelv import _pavrend

ESTIMATORS = {
    "velocity_pulse_pair": "lag-1 (pulse pair), uncorrected",
    "velocity_before": "spectral, uncorrected",
    "velocity_after": "clutter-corrected",
}
# Weather slower than this (m/s) is zero-velocity weather, which clutter filters tend to take.
ZERO_VELOCITY_MS = 1.0


def gate_classes(truth: dict[str, np.ndarray], threshold_db: float = 10.0) -> dict[str, np.ndarray]:
    """Class the gates by their true weather and clutter powers.

    An echo counts where its power is at least `threshold_db` above the noise. Weather-only
    gates have weather and no clutter at all, clutter-only gates clutter and no weather at
    all, mixed gates have both; a gate with a weaker echo of either kind is in no class.

    Parameters
    ----------
    truth : dict of str to ndarray (radials, gates)
        The truth of the radials (`qelv.demo.synthetic.Sweep.truth`); ``"weather_power"`` and
        ``"clutter_power"`` (linear SNR and CNR) are used.
    threshold_db : float
        Signal-to-noise ratio (dB) from which an echo counts.

    Returns
    -------
    dict of str to ndarray of bool (radials, gates)
        The masks ``"weather_only"``, ``"clutter_only"``, ``"mixed"`` and
        ``"zero_velocity"`` (the weather-only gates whose true velocity is within
        `ZERO_VELOCITY_MS` of 0).
    """
    threshold = 10.0 ** (threshold_db / 10.0)
    weather = truth["weather_power"] >= threshold
    clutter = truth["clutter_power"] >= threshold
    weather_only = weather & (truth["clutter_power"] == 0)
    with np.errstate(invalid="ignore"):
        slow = np.abs(truth["velocity"]) <= ZERO_VELOCITY_MS
    return {
        "weather_only": weather_only,
        "clutter_only": clutter & (truth["weather_power"] == 0),
        "mixed": weather & clutter,
        "zero_velocity": weather_only & slow,
    }


def folded_error(estimate, truth, va):
    """Velocity error folded into the Nyquist interval.

    Parameters
    ----------
    estimate, truth : array_like
        Estimated and true velocities (m/s).
    va : float
        Nyquist velocity (m/s).

    Returns
    -------
    ndarray
        ``estimate - truth`` folded into [-va, va) (m/s); NaN where either is NaN.
    """
    return np.mod(estimate - truth + va, 2.0 * va) - va


@dataclass
class Scores:
    """Scores of a processed sweep against its truth.

    Attributes
    ----------
    gates : dict of str to int
        Number of gates of each class (``"weather_only"``, ``"clutter_only"``, ``"mixed"``,
        ``"zero_velocity"``).
    clutter_removed_db : float
        Median over clutter-only gates of the power before the clutter removal over the
        power after (dB; large is good); NaN without such gates.
    weather_kept_db : float
        Median over weather-only gates of the power after the clutter removal over the power
        before (dB; 0 is perfect, negative is weather lost); NaN without such gates.
    zero_velocity_kept_db : float
        The same over the zero-velocity gates.
    clutter_decided : dict of str to float
        Share of the gates of each class where clutter was decided.
    velocity_error : dict of (str, str) to (float, float)
        (gate class, estimator) -> (mean absolute error, rms error) in m/s, for the classes
        ``"weather_only"`` and ``"mixed"`` and the estimators of `ESTIMATORS`; NaN where no
        gate has a finite error.
    kdp_error : float
        Median absolute difference of the product KDP from the true KDP at weather-only
        gates where the product has a value (deg/km); NaN without products.
    noise_censored : float
        Fraction of the gates without any echo (true weather and clutter power both 0)
        where the products are censored; NaN without products.
    weather_censored : float
        Fraction of the weather-only gates where the products are censored; NaN without
        products.
    zero_velocity_censored : float
        The same at the zero-velocity gates.
    clutter_gone : float
        Fraction of the clutter-only gates where the products are censored or the power is
        at least 30 dB down; NaN without products.
    """

    gates: dict[str, int]
    clutter_removed_db: float
    weather_kept_db: float
    velocity_error: dict[tuple[str, str], tuple[float, float]]
    zero_velocity_kept_db: float = float("nan")
    clutter_decided: dict[str, float] = field(default_factory=dict)
    kdp_error: float = float("nan")
    noise_censored: float = float("nan")
    weather_censored: float = float("nan")
    zero_velocity_censored: float = float("nan")
    clutter_gone: float = float("nan")

    def lines(self) -> list[str]:
        """The scores as a small text table.

        Returns
        -------
        list of str
            Lines without line ends: the gate counts, the clutter removed, the weather kept,
            and a table of the velocity errors of each estimator at weather-only and at
            mixed gates.
        """
        out = [
            "gates: " + ", ".join(f"{n} {k.replace('_', '-')}" for k, n in self.gates.items()),
            "clutter power removed at clutter-only gates (median): "
            f"{self.clutter_removed_db:6.1f} dB",
            f"weather power kept at weather-only gates (median):   {self.weather_kept_db:+6.1f} dB",
            f"  at zero-velocity weather-only gates (median):      "
            f"{self.zero_velocity_kept_db:+6.1f} dB",
            "clutter decided: " + ", ".join(f"{100 * share:.1f}% of the {k.replace('_', '-')}"
                                            for k, share in self.clutter_decided.items()),
            f"velocity error (m/s, mean |error| / rms) {'weather-only':>17} {'mixed':>15}",
        ]
        for key, label in ESTIMATORS.items():
            cells = [
                "{:6.2f} / {:5.2f}".format(*self.velocity_error[(cls, key)])
                for cls in ("weather_only", "mixed")
            ]
            out.append(f"  {label:<38} {cells[0]:>17} {cells[1]:>15}")
        if np.isfinite(self.noise_censored):
            out.append(f"censored: {100 * self.noise_censored:.1f}% of the gates without echo, "
                       f"{100 * self.weather_censored:.1f}% of the weather-only gates, "
                       f"{100 * self.zero_velocity_censored:.1f}% of the zero-velocity ones")
            out.append(f"clutter gone (censored or 30 dB down): {100 * self.clutter_gone:.1f}% "
                       "of the clutter-only gates")
        if np.isfinite(self.kdp_error):
            out.append(f"KDP error at weather-only gates (median |error|): "
                       f"{self.kdp_error:.2f} deg/km")
        return out


def score(
    maps: dict[str, np.ndarray],
    truth: dict[str, np.ndarray],
    va: float,
    threshold_db: float = 10.0,
    products=None,
) -> Scores:
    """Score the detection maps of a processed sweep against its truth.

    Gates are classed by `gate_classes`; see the module docstring for the scores. Velocity
    errors that are not finite (undetected gates, estimates without a value) are left out.

    Parameters
    ----------
    maps : dict of str to ndarray (radials, gates)
        The detection maps (`qelv.chain.run.SweepResult.maps`): ``"power_before_db"``,
        ``"power_after_db"``, ``"clutter"`` and the velocities (m/s) named in `ESTIMATORS`.
    truth : dict of str to ndarray (radials, gates)
        The truth of the same radials (`qelv.demo.synthetic.Sweep.truth`).
    va : float
        Nyquist velocity (m/s).
    threshold_db : float
        Signal-to-noise ratio (dB) from which an echo counts in the classes.
    products : mapping of str to array (radials, gates), optional
        The product fields of the same radials in the same order (a products Dataset, or
        the dict of `qelv.chain.fields.product_fields`): scores the censoring (by ``VRADH``,
        NaN where censored) and ``KDP``.

    Returns
    -------
    Scores
    """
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
    scores = Scores(
        gates={k: int(v.sum()) for k, v in classes.items()},
        clutter_removed_db=median(removed[classes["clutter_only"]]),
        weather_kept_db=-median(removed[classes["weather_only"]]),
        velocity_error=errors,
        zero_velocity_kept_db=-median(removed[classes["zero_velocity"]]),
        clutter_decided={k: float(maps["clutter"][v].mean()) if v.any() else np.nan
                         for k, v in classes.items()},
    )
    if products is not None:
        censored = np.isnan(np.asarray(products["VRADH"]))

        def share(mask, where):
            return float(mask[where].mean()) if where.any() else np.nan

        silent = (truth["weather_power"] == 0) & (truth["clutter_power"] == 0)
        scores.noise_censored = share(censored, silent)
        weather = classes["weather_only"]
        scores.weather_censored = share(censored, weather)
        scores.zero_velocity_censored = share(censored, classes["zero_velocity"])
        scores.clutter_gone = share(censored | (removed >= 30.0), classes["clutter_only"])
        if "KDP" in products:
            error = np.abs(np.asarray(products["KDP"]) - truth["kdp"])[weather]
            scores.kdp_error = median(error[np.isfinite(error)])
    return scores


def example_gates(truth: dict[str, np.ndarray], va: float) -> dict[str, tuple[int, int]]:
    """Pick the example gates whose spectra show the filter at work.

    The (radial, gate) of a strong clutter-only gate and of a gate where a strong weather
    echo, well away from zero velocity, shares the gate with clutter (a weather-only gate if
    the sweep has no such gate). Gates are classed with a threshold of 20 dB: the clutter
    gate has the largest CNR; the mixed gate, with a true velocity beyond 0.3 `va` in
    magnitude, the largest of the smaller of its SNR and CNR; the fallback weather-only gate
    the largest SNR.

    Parameters
    ----------
    truth : dict of str to ndarray (radials, gates)
        The truth of the radials (`qelv.demo.synthetic.Sweep.truth`).
    va : float
        Nyquist velocity (m/s).

    Returns
    -------
    dict of str to (int, int)
        (radial, gate) under ``"clutter"`` and ``"weather"``; a name is missing where the
        sweep has no candidate gate.
    """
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
