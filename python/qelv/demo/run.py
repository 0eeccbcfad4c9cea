"""The demo of the command line: a synthetic sweep with known truth, through the real path.

It generates the sweep, writes it as an I/Q file, reads it back, processes it, writes the
products, draws the picture from them, and prints the time of every stage, the real-time
factor and the scores against the truth. With ``--sweeps N`` it scores N sweeps on Dask
instead, without files.
"""

from __future__ import annotations

import os
import time
from pathlib import Path

from qelv.errors import InputError
from qelv.model import WRITE_OPTIONS
from qelv.threads import ThreadPlan


def _available_memory() -> int | None:
    """Bytes of memory available to a new allocation, when the system says."""
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


def _demo_memory(settings) -> int:
    """Bytes the demo holds at its peak: the H and V I/Q of the sweep (complex64) and the
    generator's segments of one chunk of gates.

    Parameters
    ----------
    settings : qelv.demo.settings.SweepSettings
    """
    pulses = settings.sweep_pulses + settings.pulses_per_radial // 2
    iq = 2 * 8 * settings.gates * pulses
    segments = 2 * 8 * min(50, settings.gates) * 2 * (pulses + 2 * settings.segment_pulses)
    return iq + segments


def _check_memory(needed: int) -> None:
    """Refuse a sweep that needs more memory than the system has available.

    Raises
    ------
    InputError
    """
    available = _available_memory()
    if available is not None and needed > available:
        raise InputError(
            None,
            f"the sweep needs about {needed / 2**30:.1f} GiB of memory, "
            f"{available / 2**30:.1f} GiB are available; use fewer gates, radials or pulses",
        )


def picture_path(option: str | None, outdir: Path, stem: str) -> Path:
    """Where the picture goes: OUTDIR/<stem>.png by default, <stem>.png inside a directory
    given as the option, .png added to a path without suffix.

    Parameters
    ----------
    option : str or None
        The ``--picture`` option.
    outdir : pathlib.Path
        The output directory.
    stem : str
        The sweep's name.

    Returns
    -------
    pathlib.Path

    Raises
    ------
    InputError
        A suffix matplotlib cannot write.
    """
    from qelv.demo import picture

    if option is None:
        return picture.picture_path(outdir / f"{stem}.png")
    path = Path(option)
    if path.is_dir() or option.endswith(os.sep):
        path = path / f"{stem}.png"
    return picture.picture_path(path)


def _synthetic_settings(args):
    """The demo's sweep from the command line's options (`qelv.demo.settings.SweepSettings`)."""
    from qelv.demo.settings import SweepSettings

    d = SweepSettings()
    settings = SweepSettings(
        radials=args.radials or d.radials,
        pulses_per_radial=args.pulses or d.pulses_per_radial,
        gates=args.gates,
        gate_spacing_km=args.gate_spacing,
        prf_hz=args.prf or d.prf_hz,
        wavelength_m=args.wavelength or d.wavelength_m,
        seed=args.seed,
    )
    if args.texture_pts > settings.pulses_per_radial:
        raise InputError(
            None,
            f"--texture-pts {args.texture_pts} exceeds the {settings.pulses_per_radial} "
            "Doppler bins of a radial",
        )
    return settings


def _stage_lines(result) -> list[str]:
    """Seconds per stage of the chain (summed over the threads that ran blocks)."""
    total = sum(result.timings.values())
    lines = [f"{'stage':<34}{'seconds':>9}{'share':>8}"]
    for stage, seconds in result.timings.items():
        lines.append(f"{stage:<34}{seconds:9.3f}{100.0 * seconds / total:7.1f}%")
    lines.append(f"{'sum over threads':<34}{total:9.3f}")
    return lines


def _run_sweeps_on_dask(args, settings, plan: ThreadPlan, options: dict) -> int:
    """Score ``args.sweeps`` sweeps on Dask and print a line for each."""
    from qelv.demo.job import chain_for, run_sweeps

    _check_memory(_demo_memory(settings) * plan.processes)
    seeds = [args.seed + i for i in range(args.sweeps)]
    chain = chain_for(settings, **options, block_threads=plan.block_threads,
                      native_threads=plan.native_threads)
    start = time.perf_counter()
    reports = run_sweeps(settings, chain, seeds, scheduler=args.scheduler,
                         workers=plan.processes, processes=not args.dask_threads,
                         progress=not args.no_progress)
    wall = time.perf_counter() - start
    print(
        f"{'seed':>6}{'processing s':>14}{'real-time':>11}{'clutter removed':>17}"
        f"{'weather kept':>14}{'mixed-gate velocity error':>27}"
    )
    for rep in reports:
        s, res = rep.scores, rep.result
        before = s.velocity_error[("mixed", "velocity_pulse_pair")][0]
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
    return 0


def run_demo(args, plan: ThreadPlan, overrides: dict) -> int:
    """Run the demo for the parsed command line `args`.

    Parameters
    ----------
    args : argparse.Namespace
        The command line's options.
    plan : ThreadPlan
        The thread counts of the run.
    overrides : dict
        The processing settings the command line gives (`qelv.process` settings).

    Returns
    -------
    int
        The exit status.
    """
    settings = _synthetic_settings(args)
    options = {k: overrides[k] for k in ("window", "bootstraps", "filter_strength",
                                         "clutter_removal", "texture_pts", "block_radials")
               if overrides[k] is not None}
    if args.sweeps > 1:
        return _run_sweeps_on_dask(args, settings, plan, options)
    _check_memory(_demo_memory(settings))
    iq_path, output, picture = _destinations(args, f"synthetic-seed{settings.seed}")
    _print_set_up(args, settings, plan)
    seconds: dict[str, float] = {}
    result, scores = _run_one(args, settings, plan, overrides, (iq_path, output, picture),
                              seconds)
    _print_results(result, scores, seconds)
    print(f"\nI/Q file: {iq_path}\nproducts: {output}")
    if picture is not None:
        print(f"picture: {picture}")
    return 0


def _destinations(args, name: str):
    """The demo's I/Q file, product file and picture (None: no picture), checked and their
    folders made."""
    from qelv.writers import check_destination, product_path
    from qelv.files import prepare_directory

    outdir = Path(args.output)
    # --picture alone (True) asks for the default place.
    option = None if args.picture is True else args.picture
    picture = None if args.no_picture else picture_path(option, outdir, name)
    prepare_directory(outdir)
    if picture is not None:
        prepare_directory(picture.parent)
    iq_path = outdir / f"{name}.iq.nc"
    output = product_path(iq_path, outdir, args.format)
    check_destination(output, args.format, [iq_path])
    return iq_path, output, picture


def _print_set_up(args, settings, plan: ThreadPlan) -> None:
    """The lines that say what the demo generates and how it processes it."""
    print(
        f"Synthetic sweep: {settings.radials} radials x {settings.pulses_per_radial} pulses, "
        f"{settings.gates} gates of {settings.gate_spacing_km:g} km, PRF {settings.prf_hz:g} Hz, "
        f"wavelength {settings.wavelength_m:g} m, Nyquist velocity "
        f"{settings.nyquist_velocity:g} m/s"
    )
    estimator = "exhaustive" if not args.bootstraps else f"{args.bootstraps} bootstrap replicas"
    print(
        f"Chain: {args.window} window, {estimator}, clutter removed where decided (weather "
        f"score textures over {args.texture_pts} bins); {plan.block_threads} block threads, "
        f"{plan.native_threads} native threads\n"
    )


def _run_one(args, settings, plan: ThreadPlan, overrides: dict, paths, seconds: dict):
    """Generate the sweep, write and read its I/Q file, process it, write the products, score
    them and draw the picture; the seconds of each stage go into `seconds`.

    Returns the chain's result and the scores.
    """
    from qelv.chain.radials import split_radials
    from qelv.demo import synthetic
    from qelv.demo.job import chain_for, examples_of
    from qelv.demo.scoring import example_gates, score
    from qelv.writers import write_products
    from qelv.io.netcdf import close_iq, open_iq, write_iq
    from qelv.products import process_iq
    from qelv.warmup import warm_up

    iq_path, output, picture = paths

    def timed(stage, call, *a, **k):
        start = time.perf_counter()
        out = call(*a, **k)
        seconds[stage] = time.perf_counter() - start
        return out

    timed("set-up", warm_up, args.format)
    sweep = timed("generate", synthetic.make_sweep, settings)
    timed("write I/Q file", write_iq, sweep.to_dataset(), iq_path)
    del sweep.iqh, sweep.iqv
    iq = timed("open I/Q file", open_iq, iq_path)
    chain_settings = overrides | {
        "radial_width_deg": settings.radial_width_deg,
        "pulses_per_radial": settings.pulses_per_radial,
        "block_threads": plan.block_threads,
        "native_threads": plan.native_threads,
    }
    # The truth of the radials picks the example gates whose spectra the chain keeps. The
    # file holds the sweep's azimuths as they are, so the chain's radials are these.
    grid = {k: v for k, v in overrides.items() if k == "radial_offset_deg"}
    _, boundaries, _ = split_radials(sweep.azimuth, chain_for(settings, **grid))
    truth = sweep.truth(boundaries[:, 0], boundaries[:, 1])
    gates = example_gates(truth, settings.nyquist_velocity)
    try:
        products, result = timed(
            "process", process_iq, iq, spectra_of=gates.values(), **chain_settings
        )
    finally:
        close_iq(iq)
    timed("write products", write_products, products, output, format=args.format,
          inputs=[iq_path], **{name: getattr(args, name) for name in WRITE_OPTIONS})
    scores = score(result.maps, truth, settings.nyquist_velocity, products=products)
    if picture is not None:
        from qelv.demo.picture import save_figure

        examples = examples_of(result, truth, gates, settings.ranges_km)
        timed("picture", save_figure, products, picture, examples, truth["velocity"])
    return result, scores


def _print_results(result, scores, seconds: dict) -> None:
    """The seconds of the chain's stages and of the demo's, the real-time factors and the
    scores."""
    print("\n".join(_stage_lines(result)))
    duration = result.duration_s
    io = seconds["open I/Q file"] + seconds["process"] + seconds["write products"]
    print(
        f"processing {result.processing_s:.3f} s wall-clock for {duration:.2f} s of radar time "
        f"({result.pulses} pulses): real-time factor {result.real_time_factor:.1f}; "
        f"with reading and writing files {io:.3f} s: {duration / io:.1f}"
    )
    uncounted = ("set-up", "generate", "write I/Q file", "picture")
    print("not counted: " + ", ".join(f"{k} {seconds[k]:.2f} s" for k in uncounted if k in seconds))
    print()
    print("\n".join(scores.lines()))
