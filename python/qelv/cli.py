"""Command line: `qelv-sweep` (or `python -m qelv`).

`qelv-sweep FILE... -o OUTDIR` processes I/Q time-series recordings into one product file
per input (CfRadial 1 by default, ODIM_H5 with `--format odim`); several files run in
parallel on Dask, on a local cluster or on `--scheduler`. `qelv-sweep --synthetic` (also
what runs without FILE) is the demo: it generates a sweep with known truth, writes it as an
I/Q file, reads it back, processes it, writes the products, draws the picture from them,
and prints the time of every stage, the real-time factor and the scores against the truth.
With `--sweeps N` the demo scores N sweeps in parallel on Dask instead.

Every error a user can act on ends the command with one line on stderr and exit status 1.
"""

from __future__ import annotations

import argparse
import gc
import math
import os
import sys
import time
from dataclasses import dataclass
from pathlib import Path

from qelv.sweep import WINDOWS

FORMATS = {"cfradial1": ".nc", "odim": ".h5"}
MIN_RADIALS = 8
MIN_PULSES = 3  # the width estimator needs lag 2


class UsageError(Exception):
    """An error the user can act on: printed as one line, exit status 1."""


class HelpFormatter(argparse.ArgumentDefaultsHelpFormatter):
    def _get_help_string(self, action):
        # A default that is no value, or one the help already states, is not repeated.
        if action.default in (None, False) or "default" in (action.help or ""):
            return action.help
        return super()._get_help_string(action)


class Parser(argparse.ArgumentParser):
    def error(self, message):
        # One line, like every other error of the command; --help has the usage.
        self.exit(2, f"{self.prog}: {message}\n")


def _number(kind, low=None, high=None, low_open=False, what=None):
    """An argparse type: a finite `kind` within [low, high] (low excluded with low_open)."""

    def convert(text):
        try:
            value = kind(text)
        except ValueError:
            what = "an integer" if kind is int else "a number"
            raise argparse.ArgumentTypeError(f"not {what}: {text}") from None
        if not math.isfinite(value):
            raise argparse.ArgumentTypeError(f"must be finite: {text}")
        if low is not None and (value <= low if low_open else value < low):
            bound = f"greater than {low}" if low_open else f"at least {low}"
            raise argparse.ArgumentTypeError(f"must be {bound}: {text}")
        if high is not None and value > high:
            raise argparse.ArgumentTypeError(f"must be at most {high}: {text}")
        return value

    convert.__name__ = what or kind.__name__
    return convert


def parser() -> argparse.ArgumentParser:
    from qelv.synthetic import SweepSettings

    d = SweepSettings()
    p = Parser(
        prog="qelv-sweep",
        description="Process weather-radar I/Q time series (NetCDF) into radar products "
        "(CfRadial or ODIM_H5): moments, spectra, clutter filter and spectral velocity. "
        "Without FILE, or with --synthetic, run the demo on a generated sweep with known "
        "truth and score the result.",
        formatter_class=HelpFormatter,
    )
    p.add_argument("files", nargs="*", metavar="FILE", help="I/Q time-series NetCDF files")
    p.add_argument(
        "-o", "--output", default="out", metavar="OUTDIR", help="directory of the output files"
    )
    p.add_argument("--format", choices=FORMATS, default="cfradial1", help="product file format")
    p.add_argument(
        "--picture",
        metavar="PATH",
        help="picture of the demo (default OUTDIR/<sweep>.png; a directory or a path "
        "without suffix gets .png; other suffixes: what matplotlib writes, .svg, .pdf, ...)",
    )
    p.add_argument("--no-picture", action="store_true", help="skip the picture")

    g = p.add_argument_group("synthetic sweep (demo)")
    g.add_argument("--synthetic", action="store_true", help="run the demo")
    g.add_argument(
        "--gates", type=_number(int, 1), default=d.gates, help="range gates (at least 1)"
    )
    g.add_argument(
        "--gate-spacing",
        type=_number(float, 0, low_open=True),
        default=d.gate_spacing_km,
        help="gate spacing (km, > 0)",
    )
    g.add_argument(
        "--seed", type=_number(int, 0), default=d.seed, help="seed of the (first) sweep (>= 0)"
    )
    g.add_argument(
        "--sweeps",
        type=_number(int, 1),
        default=1,
        help="score this many sweeps (seeds seed, seed + 1, ...) on Dask, without files",
    )

    c = p.add_argument_group(
        "processing (for FILE, the defaults come from the file's attributes)"
    )
    c.add_argument(
        "--radials",
        type=_number(int, MIN_RADIALS, 36000),
        help=f"radials per revolution ({MIN_RADIALS} to 36000; demo default {d.radials}, "
        "FILE default 360 / the beamwidth)",
    )
    c.add_argument(
        "--pulses",
        type=_number(int, MIN_PULSES, 65536),
        help=f"pulses per radial, also the spectral window ({MIN_PULSES} to 65536; "
        f"demo default {d.pulses_per_radial}, FILE default from the antenna rate)",
    )
    c.add_argument(
        "--prf",
        type=_number(float, 0, low_open=True),
        help=f"pulse repetition frequency (Hz, > 0; demo default {d.prf_hz:g})",
    )
    c.add_argument(
        "--wavelength",
        type=_number(float, 0, 10, low_open=True),
        help=f"wavelength (m, > 0 and <= 10; demo default {d.wavelength_m:g})",
    )
    c.add_argument("--window", choices=WINDOWS, default="hann", help="taper of the spectra")
    c.add_argument(
        "--bootstraps",
        type=_number(int, 0, 100000),
        default=0,
        help="bootstrap replicas of the spectral estimator (0: deterministic exhaustive)",
    )
    c.add_argument(
        "--filter-strength",
        type=_number(float, 0, 1000, low_open=True),
        default=8.0,
        help="clutter filter strength (> 0, at most 1000)",
    )
    c.add_argument(
        "--texture-pts",
        type=_number(int, 1),
        default=9,
        help="texture window in Doppler bins (1 to the pulses per radial)",
    )
    c.add_argument(
        "--block-radials",
        type=_number(int, 1),
        default=24,
        help="radials processed together (bounds the memory in use)",
    )

    r = p.add_argument_group("running")
    r.add_argument(
        "--native-threads",
        type=_number(int, 1, 1024),
        default=os.cpu_count() or 1,
        help="threads of the native modules (sets QELV_NUM_THREADS; default: all cores)",
    )
    r.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        help="run files (or --sweeps) on this existing Dask scheduler instead of locally",
    )
    r.add_argument(
        "--workers",
        type=_number(int, 1, 1024),
        help="workers of the local Dask cluster (default: one per input, at most one per core)",
    )
    r.add_argument(
        "--dask-threads",
        action="store_true",
        help="local Dask cluster of threads in one process instead of worker processes",
    )
    r.add_argument("--no-progress", action="store_true", help="no progress bars")
    return p


def available_memory() -> int | None:
    """Bytes of memory available to a new allocation, when the system says."""
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


def demo_memory(settings) -> int:
    """Bytes the demo holds at its peak: the H and V I/Q of the sweep (complex64), the
    generator's segments of one chunk of gates, and the chain's blocks."""
    pulses = settings.sweep_pulses + settings.pulses_per_radial // 2
    iq = 2 * 8 * settings.gates * pulses
    segments = 2 * 8 * min(50, settings.gates) * 2 * (pulses + 2 * settings.segment_pulses)
    return iq + segments


def check_memory(needed: int) -> None:
    available = available_memory()
    if available is not None and needed > available:
        raise UsageError(
            f"the sweep needs about {needed / 2**30:.1f} GiB of memory, "
            f"{available / 2**30:.1f} GiB are available; use fewer gates, radials or pulses"
        )


def prepare_directory(path: Path) -> Path:
    """Create the output directory and make sure files can be written in it."""
    if path.exists() and not path.is_dir():
        raise UsageError(f"{path}: output is not a directory")
    try:
        path.mkdir(parents=True, exist_ok=True)
    except OSError as e:
        raise UsageError(f"{path}: cannot create the output directory ({e.strerror})") from None
    if not os.access(path, os.W_OK | os.X_OK):
        raise UsageError(f"{path}: output directory is not writable")
    return path


def picture_path(option: str | None, outdir: Path, stem: str) -> Path:
    """Where the picture goes: OUTDIR/<stem>.png by default, <stem>.png inside a directory
    given as the option, .png added to a path without suffix; a suffix matplotlib cannot
    write is refused."""
    from qelv import plots

    if option is None:
        path = outdir / f"{stem}.png"
    else:
        path = Path(option)
        if path.is_dir() or option.endswith(os.sep):
            path = path / f"{stem}.png"
    try:
        path = plots.picture_path(path)
    except ValueError as e:
        raise UsageError(str(e)) from None
    prepare_directory(path.parent)
    return path


def product_path(source: Path, outdir: Path, fmt: str) -> Path:
    stem = source.stem
    if stem.endswith(".iq"):
        stem = stem[: -len(".iq")]
    return outdir / f"{stem}{FORMATS[fmt]}"


def set_native_threads(count: int) -> None:
    # Read by the native modules at each call, and inherited by Dask's worker processes.
    os.environ["QELV_NUM_THREADS"] = str(count)


# glibc's mallopt parameters.
_M_TRIM_THRESHOLD = -1
_M_MMAP_THRESHOLD = -3
_M_ARENA_MAX = -8


def keep_freed_memory() -> bool:
    """Lets the C allocator keep the memory the chain frees, for the next block: each block
    allocates and frees about 100 MB of arrays, and by default they are mapped fresh from
    the kernel and returned to it every time, which costs a page fault per 4 KiB (0.4 s of
    system time on the default sweep). Memory stays bounded by the largest blocks in flight.
    Returns whether the allocator took the setting (glibc only); worker processes started
    later get the same settings through the environment."""
    import ctypes

    # Arrays up to 32 MiB (the most glibc allows) come from the heap, and the heap is not
    # trimmed below 1 GiB of free memory at its top. One arena: a thread's own arena lives
    # in heaps of at most 64 MiB that glibc unmaps once empty, so the block threads would
    # fault their arrays in afresh on every block.
    os.environ.setdefault(
        "GLIBC_TUNABLES",
        f"glibc.malloc.mmap_threshold={32 << 20}:glibc.malloc.trim_threshold={1 << 30}"
        ":glibc.malloc.arena_max=1",
    )
    try:
        mallopt = ctypes.CDLL(None).mallopt
    except (OSError, AttributeError):
        return False
    mallopt.argtypes = [ctypes.c_int, ctypes.c_int]
    settings = ((_M_MMAP_THRESHOLD, 32 << 20), (_M_TRIM_THRESHOLD, 1 << 30), (_M_ARENA_MAX, 1))
    return all([bool(mallopt(option, value)) for option, value in settings])


def chain_options(args) -> dict:
    return dict(
        window=args.window,
        bootstraps=args.bootstraps,
        filter_strength=args.filter_strength,
        texture_pts=args.texture_pts,
        block_radials=args.block_radials,
    )


def file_overrides(args) -> dict:
    """Processing settings given on the command line, over the file's own."""
    given = {
        "prf_hz": args.prf,
        "wavelength_m": args.wavelength,
        "pulses_per_radial": args.pulses,
        "radial_width_deg": None if args.radials is None else 360.0 / args.radials,
    }
    return {k: v for k, v in given.items() if v is not None} | chain_options(args)


@dataclass
class FileSummary:
    source: str
    output: str
    radials: int
    gates: int
    duration_s: float
    processing_s: float
    total_s: float


def process_file(source: str, output: str, fmt: str, settings: dict) -> FileSummary:
    """Read one recording, process it and write its products; errors name the file."""
    from qelv.export import write_products
    from qelv.iq import close_iq, open_iq
    from qelv.products import process_iq

    start = time.perf_counter()
    try:
        iq = open_iq(source)
        try:
            products, result = process_iq(iq, **settings)
        finally:
            close_iq(iq)
    except (ValueError, OSError) as e:
        text = str(e)
        raise UsageError(text if source in text else f"{source}: {text}") from None
    write_products(products, output, format=fmt, inputs=[source])
    done = time.perf_counter()
    return FileSummary(
        source,
        output,
        products.sizes["azimuth"],
        products.sizes["range"],
        result.duration_s,
        result.processing_s,
        done - start,
    )


def stage_lines(result) -> list[str]:
    """Seconds per stage of the chain (summed over the threads that ran blocks)."""
    total = sum(result.timings.values())
    lines = [f"{'stage':<34}{'seconds':>9}{'share':>8}"]
    for stage, seconds in result.timings.items():
        lines.append(f"{stage:<34}{seconds:9.3f}{100.0 * seconds / total:7.1f}%")
    lines.append(f"{'sum over threads':<34}{total:9.3f}")
    return lines


def run_files(args, outdir: Path) -> int:
    sources = [Path(f) for f in args.files]
    outputs = [product_path(s, outdir, args.format) for s in sources]
    seen: dict[Path, Path] = {}
    for source, output in zip(sources, outputs, strict=True):
        if not source.is_file():
            raise UsageError(f"{source}: no such file")
        if output.resolve() == source.resolve():
            raise UsageError(f"{source}: its products would overwrite it; choose another -o")
        if output.resolve() in seen:
            raise UsageError(f"{source}: same output {output} as {seen[output.resolve()]}")
        seen[output.resolve()] = source
    from qelv.export import check_destination

    for source, output in zip(sources, outputs, strict=True):
        check_destination(output, args.format, [source])
    settings = file_overrides(args)
    jobs = [(str(s), str(o), args.format, settings) for s, o in zip(sources, outputs, strict=True)]

    setup_s = None
    if len(jobs) == 1 and args.scheduler is None:
        start = time.perf_counter()
        warm_up(args.format)
        setup_s = time.perf_counter() - start
        summaries, failures = [process_file(*jobs[0])], []
    else:
        from qelv.distributed import map_tasks

        results = map_tasks(
            process_file,
            jobs,
            scheduler=args.scheduler,
            workers=args.workers,
            processes=not args.dask_threads,
            progress=not args.no_progress,
        )
        summaries = [r for r in results if isinstance(r, FileSummary)]
        failures = [r for r in results if not isinstance(r, FileSummary)]
    for s in summaries:
        print(
            f"{s.output}: {s.radials} radials x {s.gates} gates, {s.duration_s:.2f} s of radar "
            f"time; processing {s.processing_s:.2f} s ({s.duration_s / s.processing_s:.1f} x "
            f"real time), with I/O {s.total_s:.2f} s ({s.duration_s / s.total_s:.1f} x)"
        )
    if setup_s is not None:
        print(f"not counted: set-up {setup_s:.2f} s (first-use imports, once per process)")
    for error in failures:
        print(f"qelv-sweep: {error}", file=sys.stderr)
    return 1 if failures else 0


def synthetic_settings(args):
    from qelv.synthetic import SweepSettings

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
        raise UsageError(
            f"--texture-pts {args.texture_pts} exceeds the {settings.pulses_per_radial} "
            "Doppler bins of a radial"
        )
    return settings


def run_sweeps_on_dask(args, settings) -> int:
    from qelv.distributed import run_sweeps
    from qelv.job import chain_for

    check_memory(demo_memory(settings) * min(args.sweeps, os.cpu_count() or 1))
    seeds = [args.seed + i for i in range(args.sweeps)]
    start = time.perf_counter()
    reports = run_sweeps(
        settings,
        chain_for(settings, **chain_options(args)),
        seeds,
        scheduler=args.scheduler,
        workers=args.workers,
        processes=not args.dask_threads,
        progress=not args.no_progress,
    )
    wall = time.perf_counter() - start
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
    return 0


def warm_up(fmt: str) -> None:
    """Runs the real path once on a tiny sweep, so that the timed run measures the work of
    a sweep and not what a process pays once: the imports that xarray and xradar make at
    their first dataset and first file (about a second here), and first-call set-up."""
    import tempfile

    from qelv.export import write_products
    from qelv.products import process
    from qelv.synthetic import SweepSettings, make_sweep

    tiny = SweepSettings(radials=4, pulses_per_radial=16, gates=4)
    products = process(make_sweep(tiny).to_dataset())
    try:
        with tempfile.TemporaryDirectory() as scratch:
            write_products(products, Path(scratch) / "warm-up", format=fmt)
    except OSError:
        pass  # no scratch space: the first real file pays for the writer's imports instead
    # The imports leave some 140,000 objects that live as long as the process; frozen, the
    # collector's full passes during processing no longer walk them.
    del products
    gc.collect()
    gc.freeze()


def run_demo(args, outdir: Path) -> int:
    from qelv import synthetic
    from qelv.export import check_destination, write_products
    from qelv.iq import open_iq, write_iq
    from qelv.products import process_iq
    from qelv.scoring import example_gates, score
    from qelv.sweep import split_radials

    settings = synthetic_settings(args)
    if args.sweeps > 1:
        return run_sweeps_on_dask(args, settings)
    check_memory(demo_memory(settings))
    name = f"synthetic-seed{settings.seed}"
    picture = None if args.no_picture else picture_path(args.picture, outdir, name)
    iq_path = outdir / f"{name}.iq.nc"
    output = product_path(iq_path, outdir, args.format)
    check_destination(output, args.format, [iq_path])
    print(
        f"Synthetic sweep: {settings.radials} radials x {settings.pulses_per_radial} pulses, "
        f"{settings.gates} gates of {settings.gate_spacing_km:g} km, PRF {settings.prf_hz:g} Hz, "
        f"wavelength {settings.wavelength_m:g} m, Nyquist velocity {settings.nyquist_ms:g} m/s"
    )
    estimator = "exhaustive" if args.bootstraps == 0 else f"{args.bootstraps} bootstrap replicas"
    print(
        f"Chain: {args.window} window, {estimator}, filter strength {args.filter_strength:g}, "
        f"texture over {args.texture_pts} bins; {os.environ['QELV_NUM_THREADS']} native threads\n"
    )
    seconds: dict[str, float] = {}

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
    chain_settings = file_overrides(args) | {
        "radial_width_deg": settings.radial_width_deg,
        "pulses_per_radial": settings.pulses_per_radial,
    }
    # The truth of the radials picks the example gates whose spectra the chain keeps.
    from qelv.job import chain_for

    _, boundaries, _ = split_radials(iq["azimuth"].values, chain_for(settings))
    truth = sweep.truth(boundaries[:, 0], boundaries[:, 1])
    gates = example_gates(truth, settings.nyquist_ms)
    products, result = timed(
        "process", process_iq, iq, spectra_of=gates.values(), **chain_settings
    )
    timed("write products", write_products, products, output, format=args.format, inputs=[iq_path])
    scores = score(result.maps, truth, settings.nyquist_ms)
    if picture is not None:
        from qelv.job import examples_of
        from qelv.plots import save_figure

        examples = examples_of(result, truth, gates, settings.ranges_km)
        timed("picture", save_figure, products, picture, examples, truth["velocity"])

    print("\n".join(stage_lines(result)))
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
    print(f"\nI/Q file: {iq_path}\nproducts: {output}")
    if picture is not None:
        print(f"picture: {picture}")
    return 0


def run(args) -> int:
    set_native_threads(args.native_threads)
    keep_freed_memory()
    if args.synthetic and args.files:
        raise UsageError("give FILE... or --synthetic, not both")
    outdir = prepare_directory(Path(args.output))
    try:
        if args.files:
            return run_files(args, outdir)
        return run_demo(args, outdir)
    finally:
        # The warm-up froze the objects alive then; a caller that goes on (a test, a
        # program calling `main`) gets them back under the collector.
        gc.unfreeze()


def main(argv: list[str] | None = None) -> int:
    args = parser().parse_args(argv)
    try:
        return run(args)
    except (UsageError, ValueError, OSError) as e:
        print(f"qelv-sweep: {e}", file=sys.stderr)
        return 1


def console() -> None:
    raise SystemExit(main())


if __name__ == "__main__":
    console()
