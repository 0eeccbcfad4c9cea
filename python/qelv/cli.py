"""Command line of the main job: `python -m qelv` (or the `qelv-sweep` script).

Generates a synthetic dual-polarization sweep with known truth (`qelv.synthetic`), runs
the processing chain through the seven native modules (`qelv.sweep`), prints the time of
every stage and the real-time factor (sweep duration / processing time), scores the
science against the truth (`qelv.scoring`) and draws the picture (`qelv.plots`). With
`--sweeps N` the sweeps run in parallel on Dask (`qelv.distributed`).
"""

from __future__ import annotations

import argparse
import sys
import time

from qelv.job import SweepReport, chain_for, run_sweep
from qelv.sweep import WINDOWS
from qelv.synthetic import SweepSettings


def _positive(kind):
    def convert(text):
        value = kind(text)
        if not value > 0:
            raise argparse.ArgumentTypeError(f"must be positive: {text}")
        return value

    convert.__name__ = kind.__name__
    return convert


def _replicas(text):
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be 0 or a positive integer: {text}")
    return value


def parser() -> argparse.ArgumentParser:
    d = SweepSettings()
    p = argparse.ArgumentParser(
        prog="python -m qelv" if sys.argv[0].endswith("__main__.py") else None,
        description="Generate a synthetic dual-polarization radar sweep with ground clutter, "
        "process it through the qelv modules (radials, moments, spectra, clutter filter, "
        "spectral velocity), time every stage and score the result against the truth.",
        formatter_class=argparse.ArgumentDefaultsHelpFormatter,
    )
    g = p.add_argument_group("synthetic sweep")
    g.add_argument(
        "--radials", type=_positive(int), default=d.radials, help="radials per revolution"
    )
    g.add_argument(
        "--pulses", type=_positive(int), default=d.pulses_per_radial, help="pulses per radial"
    )
    g.add_argument("--gates", type=_positive(int), default=d.gates, help="range gates")
    g.add_argument(
        "--gate-spacing", type=_positive(float), default=d.gate_spacing_km, help="gate spacing (km)"
    )
    g.add_argument(
        "--prf", type=_positive(float), default=d.prf_hz, help="pulse repetition frequency (Hz)"
    )
    g.add_argument(
        "--wavelength", type=_positive(float), default=d.wavelength_m, help="wavelength (m)"
    )
    g.add_argument("--seed", type=int, default=d.seed, help="seed of the (first) sweep")
    c = p.add_argument_group("processing")
    c.add_argument("--window", choices=WINDOWS, default="hann", help="taper of the spectra")
    c.add_argument(
        "--bootstraps",
        type=_replicas,
        default=0,
        help="bootstrap replicas of the spectral estimator (0: deterministic exhaustive)",
    )
    c.add_argument("--filter-strength", type=float, default=8.0, help="clutter filter strength")
    c.add_argument(
        "--texture-pts", type=_positive(int), default=9, help="texture window (Doppler bins)"
    )
    r = p.add_argument_group("running")
    r.add_argument(
        "--sweeps",
        type=_positive(int),
        default=1,
        help="number of sweeps (seeds seed, seed + 1, ...)",
    )
    r.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        help="use this existing Dask scheduler instead of a local cluster",
    )
    r.add_argument(
        "--workers",
        type=_positive(int),
        help="workers of the local Dask cluster (None: one per sweep, at most one per core)",
    )
    r.add_argument(
        "--threads",
        action="store_true",
        help="local Dask cluster of threads in one process instead of worker processes",
    )
    r.add_argument("--output", default="out/qelv-sweep.png", help="path of the picture")
    r.add_argument("--no-picture", action="store_true", help="skip the picture")
    r.add_argument("--no-progress", action="store_true", help="no progress bars")
    return p


def timing_lines(report: SweepReport, picture_s: float | None) -> list[str]:
    result = report.result
    total = result.processing_s
    lines = [f"{'stage':<34}{'seconds':>9}{'share':>8}"]
    for stage, seconds in result.timings.items():
        lines.append(f"{stage:<34}{seconds:9.3f}{100.0 * seconds / total:7.1f}%")
    lines.append(f"{'processing, total':<34}{total:9.3f}")
    lines.append(
        f"sweep duration {result.duration_s:.2f} s ({result.pulses} pulses); "
        f"real-time factor {result.real_time_factor:.1f} (sweep duration / processing time)"
    )
    extra = (
        f"not counted: generating the sweep {report.generate_s:.2f} s, "
        f"scoring {report.score_s:.2f} s"
    )
    if picture_s is not None:
        extra += f", picture {picture_s:.2f} s"
    lines.append(extra)
    return lines


def main(argv: list[str] | None = None) -> int:
    args = parser().parse_args(argv)
    settings = SweepSettings(
        radials=args.radials,
        pulses_per_radial=args.pulses,
        gates=args.gates,
        gate_spacing_km=args.gate_spacing,
        prf_hz=args.prf,
        wavelength_m=args.wavelength,
        seed=args.seed,
    )
    chain = chain_for(
        settings,
        window=args.window,
        bootstraps=args.bootstraps,
        filter_strength=args.filter_strength,
        texture_pts=args.texture_pts,
    )
    print(
        f"Synthetic sweep: {settings.radials} radials x {settings.pulses_per_radial} pulses, "
        f"{settings.gates} gates of {settings.gate_spacing_km:g} km, PRF {settings.prf_hz:g} Hz, "
        f"wavelength {settings.wavelength_m:g} m, Nyquist velocity {settings.nyquist_ms:g} m/s"
    )
    estimator = "exhaustive" if args.bootstraps == 0 else f"{args.bootstraps:g} bootstrap replicas"
    print(
        f"Chain: {args.window} window, {estimator}, filter strength {args.filter_strength:g}, "
        f"texture over {args.texture_pts} bins\n"
    )

    progress = not args.no_progress
    if args.sweeps == 1 and args.scheduler is None:
        reports = [run_sweep(settings, chain, progress=progress)]
        wall = None
    else:
        from qelv.distributed import run_sweeps

        seeds = [args.seed + i for i in range(args.sweeps)]
        start = time.perf_counter()
        reports = run_sweeps(
            settings,
            chain,
            seeds,
            scheduler=args.scheduler,
            workers=args.workers,
            processes=not args.threads,
            progress=progress,
        )
        wall = time.perf_counter() - start

    first = reports[0]
    picture_s, path = None, None
    if not args.no_picture:
        from qelv.plots import save_figure

        start = time.perf_counter()
        path = save_figure(first, args.output)
        picture_s = time.perf_counter() - start

    if wall is None:
        print("\n".join(timing_lines(first, picture_s)))
        print()
        print("\n".join(first.scores.lines()))
    else:
        print(
            f"{'seed':>6}{'processing s':>14}{'real-time':>11}{'clutter removed':>17}"
            f"{'weather kept':>14}{'mixed-gate velocity error':>27}"
        )
        for rep in reports:
            s, res = rep.scores, rep.result
            before = s.velocity_error[("mixed", "velocity_before")][0]
            after = s.velocity_error[("mixed", "velocity_after")][0]
            print(
                f"{rep.settings.seed:>6}{res.processing_s:14.2f}{res.real_time_factor:11.1f}"
                f"{s.clutter_removed_db:14.1f} dB{s.weather_kept_db:+11.1f} dB"
                f"{before:12.2f} -> {after:.2f} m/s"
            )
        duration = sum(rep.result.duration_s for rep in reports)
        print(
            f"{len(reports)} sweeps ({duration:.1f} s of radar time) in {wall:.1f} s wall-clock, "
            f"generation included: {duration / wall:.1f} x real time overall"
        )
        print(f"\nFirst sweep (seed {first.settings.seed}):")
        print("\n".join(timing_lines(first, picture_s)))
        print()
        print("\n".join(first.scores.lines()))
    if path is not None:
        print(f"\npicture: {path}")
    return 0


def console() -> None:
    raise SystemExit(main())


if __name__ == "__main__":
    console()
