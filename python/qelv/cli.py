"""Command line: `qelv-sweep` (or `python -m qelv`): its options and its entry point.

`qelv-sweep FILE... -o OUTDIR` processes I/Q time-series recordings into one product file
per input (CfRadial 1 by default, ODIM_H5 with `--format odim`); several files run in
parallel on Dask, on a local cluster or on `--scheduler` (`qelv.batch`). Every input is
checked before any is processed: a bad one is reported in one line and skipped, and the
others are processed. Without FILE, or with `--synthetic`, the command runs the demo
(`qelv.demo`). Options can come from a parameter file (`--params`, `qelv.params`).

Exit status: 0 when everything was done; 1 when an input or an output could not be used
(one line on stderr for each, the run goes on with the others); 2 for a meaningless
option; 130 when interrupted (Ctrl-C), with one line, no partial file and no folder the
run made left behind.
"""

from __future__ import annotations

import argparse
import logging
import math
import signal
import sys

from qelv.errors import InputError
from qelv.threads import NATIVE_THREADS_VARIABLE, ThreadPlan, plan_threads

PROG = "qelv-sweep"
log = logging.getLogger("qelv.cli")
# The options over a recording's calibration and PRT: settings of `qelv.process` by name.
CALIBRATION_OVERRIDES = ("prt", "noise_h", "noise_v", "dbz0_h", "dbz0_v", "zdr_offset",
                         "phidp_offset")
MIN_RADIALS = 8
MIN_PULSES = 3  # the width estimator needs lag 2


class HelpFormatter(argparse.ArgumentDefaultsHelpFormatter):
    """Shows defaults, except those that are no value or that the help states already."""

    def _get_help_string(self, action):
        if action.default in (None, False) or "default" in (action.help or ""):
            return action.help
        return super()._get_help_string(action)


class Parser(argparse.ArgumentParser):
    """An argument parser whose errors are one line, like every other error of the command."""

    def error(self, message):
        """Print `message` as one line and exit with status 2.

        Parameters
        ----------
        message : str
        """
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


def _demo_options(p: argparse.ArgumentParser) -> None:
    """Add the demo's options."""
    from qelv.model import DEFAULT_DEMO_GATE_SPACING_KM, DEFAULT_DEMO_GATES, DEFAULT_DEMO_SEED

    g = p.add_argument_group("synthetic sweep (demo)")
    g.add_argument("--synthetic", action="store_true", help="run the demo")
    g.add_argument("--gates", type=_number(int, 1), default=DEFAULT_DEMO_GATES,
                   help="range gates (at least 1)")
    g.add_argument("--gate-spacing", type=_number(float, 0, low_open=True),
                   default=DEFAULT_DEMO_GATE_SPACING_KM, help="gate spacing (km, > 0)")
    g.add_argument("--seed", type=_number(int, 0), default=DEFAULT_DEMO_SEED,
                   help="seed of the (first) sweep (>= 0)")
    g.add_argument("--sweeps", type=_number(int, 1), default=1,
                   help="score this many sweeps (seeds seed, seed + 1, ...) on Dask, without files")


def _processing_options(p: argparse.ArgumentParser) -> None:
    """Add the processing options, with the demo's and the chain's defaults."""
    from qelv.checks import SCAN_MODES
    from qelv.chain.settings import WINDOWS, ChainSettings
    from qelv.model import (CENSOR_SNR_DB, CENSOR_SQI, DEFAULT_DEMO_RADIALS, DEFAULT_PRF_HZ,
                            DEFAULT_PULSES_PER_RADIAL, DEFAULT_WAVELENGTH_M, KDP_WINDOW_KM,
                            LONG_DWELL_BOOTSTRAPS, LONG_DWELL_PULSES)

    c = ChainSettings()
    g = p.add_argument_group("processing (for FILE, the defaults come from the file's attributes)")
    g.add_argument("--radials", type=_number(int, MIN_RADIALS, 36000),
                   help=f"radials per revolution ({MIN_RADIALS} to 36000; demo default "
                   f"{DEFAULT_DEMO_RADIALS}, FILE default 360 / the beamwidth)")
    g.add_argument("--radial-offset", dest="radial_offset_deg", metavar="DEG",
                   type=_number(float, -360, 360),
                   help="where the grid of radials starts (degrees, -360 to 360; default 0: "
                   "radials span [k, k + 1) radial widths, centred on k + 0.5)")
    g.add_argument("--pulses", type=_number(int, MIN_PULSES, 65536),
                   help=f"pulses per radial, also the spectral window ({MIN_PULSES} to 65536; "
                   f"demo default {DEFAULT_PULSES_PER_RADIAL}, FILE default from the antenna rate)")
    g.add_argument("--prf", type=_number(float, 0, low_open=True),
                   help=f"pulse repetition frequency (Hz, > 0; demo default {DEFAULT_PRF_HZ:g})")
    g.add_argument("--wavelength", type=_number(float, 0, 10, low_open=True),
                   help=f"wavelength (m, > 0 and <= 10; demo default {DEFAULT_WAVELENGTH_M:g})")
    g.add_argument("--window", choices=WINDOWS, default=c.window, help="taper of the spectra")
    g.add_argument("--bootstraps", type=_number(int, 0, 100000),
                   help="bootstrap replicas of the spectral estimator (0: deterministic "
                   f"exhaustive; default: exhaustive up to {LONG_DWELL_PULSES} pulses per "
                   f"radial, {LONG_DWELL_BOOTSTRAPS} replicas past it)")
    g.add_argument("--scan-mode", dest="scan_mode", choices=SCAN_MODES,
                   help="process the recordings as this scan (default: their scan_scan_mode, "
                   "else what their angles show)")
    g.add_argument("--filter-strength", type=_number(float, 0, 1000, low_open=True),
                   default=c.filter_strength, help="clutter filter strength (> 0, at most 1000)")
    g.add_argument("--no-clutter-removal", dest="clutter_removal", action="store_false",
                   help="decide no ground clutter and remove none (the corrected fields are "
                   "then the uncorrected ones)")
    g.add_argument("--texture-pts", type=_number(int, 1), default=c.texture_pts,
                   help="texture window in Doppler bins (1 to the pulses per radial)")
    g.add_argument("--block-radials", type=_number(int, 1), default=c.block_radials,
                   help="radials processed together (bounds the memory in use)")
    g = p.add_argument_group("products (censoring: a gate is kept where its SNR and its signal "
                             "quality index both reach their thresholds)")
    g.add_argument("--snr-threshold", type=_number(float), default=CENSOR_SNR_DB,
                   help="SNR threshold of censoring (dB)")
    g.add_argument("--sqi-threshold", type=_number(float, 0, 1), default=CENSOR_SQI,
                   help="signal quality index (|R1| / R0) threshold of censoring (0 to 1)")
    g.add_argument("--no-censor", action="store_true",
                   help="keep every gate's values (SNRH and SQIH are never censored)")
    g.add_argument("--kdp-window", type=_number(float, 0, low_open=True),
                   default=KDP_WINDOW_KM, help="range window of KDP (km, > 0)")
    _calibration_options(p)


def _calibration_options(p: argparse.ArgumentParser) -> None:
    """Add the options that stand for what a recording lacks or gets wrong."""
    from qelv.chain.noise import NOISE_SOURCES

    g = p.add_argument_group("calibration (for FILE, over the file's attributes)")
    g.add_argument("--prt", type=_number(float, 0, low_open=True), metavar="SECONDS",
                   help="pulse repetition time (s, > 0; instead of the file's prt; or --prf)")
    for channel in "hv":
        c = channel.upper()
        g.add_argument(f"--noise-{channel}", dest=f"noise_{channel}", type=_number(float),
                       metavar="DBM",
                       help=f"receiver noise of {c} in dBm referred to the waveguide, as "
                       f"cal_noise_dbm_{channel}c (needs the file's cal_receiver_gain_db_"
                       f"{channel}c)")
    g.add_argument("--noise-source", dest="noise_source", choices=NOISE_SOURCES,
                   default="auto",
                   help="the receiver noise the products use: the calibration's, the one "
                   "measured from the data radial by radial, or auto: the calibration's "
                   "where the file (or --noise-h/--noise-v) has it, else measured")
    for channel in "hv":
        c = channel.upper()
        g.add_argument(f"--dbz0-{channel}", dest=f"dbz0_{channel}", type=_number(float),
                       metavar="DBZ",
                       help=f"reflectivity of {c} at 1 km for an SNR of 0 dB (dBZ), as "
                       f"cal_base_dbz_1km_{channel}c")
    g.add_argument("--zdr-offset", dest="zdr_offset", type=_number(float), metavar="DB",
                   help="ZDR correction (dB, added to ZDR), as cal_zdr_correction_db")
    g.add_argument("--phidp-offset", dest="phidp_offset", type=_number(float),
                   metavar="DEGREES",
                   help="system differential phase (degrees, taken off PHIDP), as "
                   "cal_phidp_rot_deg")


def _running_options(p: argparse.ArgumentParser) -> None:
    """Add the options of where and on how many threads the work runs."""
    g = p.add_argument_group("running (see the README's section on threads)")
    g.add_argument("--native-threads", type=_number(int, 1, 1024),
                   help=f"threads of each native call (default: {NATIVE_THREADS_VARIABLE} when "
                   "set, else the cores left by the block threads)")
    g.add_argument("--block-threads", type=_number(int, 1, 1024),
                   help="Python threads running blocks of one sweep (default: the cores "
                   "over the native threads; 1 on Dask)")
    g.add_argument("--scheduler", metavar="ADDRESS",
                   help="run files (or --sweeps) on this existing Dask scheduler instead of "
                   "locally")
    g.add_argument("--workers", type=_number(int, 1, 1024),
                   help="worker processes of the local Dask cluster (default: one per input, "
                   "at most one per core)")
    g.add_argument("--dask-threads", action="store_true",
                   help="local Dask cluster of threads in one process instead of worker "
                   "processes")
    g.add_argument("--no-progress", action="store_true", help="no progress bars")


def _output_options(p: argparse.ArgumentParser) -> None:
    """Add the options of where the products go and what the run tells."""
    from qelv.outputs import DEFAULT_NAME, NAME_FIELDS, check_name_template
    from qelv.model import FORMATS, ODIM_DTYPES

    def template(text):
        try:
            return check_name_template(text)
        except InputError as e:
            raise argparse.ArgumentTypeError(str(e)) from None

    template.__name__ = "name template"
    p.add_argument("-o", "--output", default="out", metavar="OUTDIR",
                   help="directory of the output files")
    p.add_argument("--format", choices=FORMATS, default="cfradial1", help="product file format")
    p.add_argument("--odim-source", dest="odim_source", metavar="SOURCE",
                   help="ODIM what/source (NOD:..., WMO:..., RAD:...; default NOD: and the "
                   "radar name)")
    p.add_argument("--odim-dtype", dest="odim_dtype", choices=ODIM_DTYPES, default="float32",
                   help="how ODIM stores the fields: float32, or packed into 16 or 8 bits "
                   "with a gain and offset")
    p.add_argument("--name", type=template, default=DEFAULT_NAME, metavar="TEMPLATE",
                   help="name of each product file (FILE only), a Python format with the "
                   f"fields {{{'}, {'.join(NAME_FIELDS)}}}, e.g. "
                   "'{radar}_{time:%%Y%%m%%d_%%H%%M%%S}'; the format's suffix is added unless "
                   "the name ends with it")
    p.add_argument("--folder-per-input", action="store_true",
                   help="put each product into a folder of OUTDIR that mirrors its input's "
                   "folder (below the folder common to all inputs), so that inputs of one "
                   "name in several folders do not collide (FILE only)")
    p.add_argument("--picture", metavar="PATH", nargs="?", const=True,
                   help="with FILE (and no PATH): a quick-look PNG beside each product file; "
                   "for the demo, where its picture goes (default OUTDIR/<sweep>.png; a "
                   "directory or a path without suffix gets .png; other suffixes: what "
                   "matplotlib writes, .svg, .pdf, ...)")
    p.add_argument("--no-picture", action="store_true", help="skip the demo's picture")
    g = p.add_argument_group("feedback")
    g.add_argument("--version", action="version", version=f"%(prog)s {_version()}")
    g.add_argument("-q", "--quiet", dest="verbosity", action="store_const", const=-1,
                   default=0, help="print errors only")
    g.add_argument("-v", "--verbose", dest="verbosity", action="count", default=0,
                   help="print more of what is done (twice: debugging)")
    g.add_argument("--debug", action="store_true",
                   help="the traceback of an unexpected error, and the warnings and logs of "
                   "the libraries as they come")
    g.add_argument("--params", metavar="FILE.toml",
                   help="read the parameters (every option, by its name in --print-params) "
                   "from a TOML file; the command line's options override them")
    g.add_argument("--print-params", action="store_true",
                   help="write the effective parameters as a TOML file on stdout and exit")


def _version() -> str:
    from qelv import __version__

    return __version__


def parser() -> argparse.ArgumentParser:
    """The command line's parser; its defaults are those of the library."""
    p = Parser(
        prog=PROG,
        description="Process weather-radar I/Q time series (NetCDF) into radar products "
        "(CfRadial or ODIM_H5): moments, spectra, clutter filter and spectral velocity. "
        "Without FILE, or with --synthetic, run the demo on a generated sweep with known "
        "truth and score the result.",
        formatter_class=HelpFormatter,
    )
    p.add_argument("files", nargs="*", metavar="FILE", help="I/Q time-series NetCDF files")
    _output_options(p)
    _demo_options(p)
    _processing_options(p)
    _running_options(p)
    return p


def _chain_options(args) -> dict:
    """The processing choices of the command line, as settings of `qelv.process`."""
    return dict(
        window=args.window,
        bootstraps=args.bootstraps,
        filter_strength=args.filter_strength,
        clutter_removal=args.clutter_removal,
        texture_pts=args.texture_pts,
        block_radials=args.block_radials,
        censor=not args.no_censor,
        snr_threshold=args.snr_threshold,
        sqi_threshold=args.sqi_threshold,
        kdp_window_km=args.kdp_window,
        scan_mode=args.scan_mode,
        noise_source=args.noise_source,
    )


def _write_options(args) -> dict:
    """The options of the product files, as keywords of `qelv.write_products`."""
    from qelv.model import WRITE_OPTIONS

    return {name: getattr(args, name) for name in WRITE_OPTIONS}


def _file_overrides(args) -> dict:
    """Processing settings given on the command line, over the file's own."""
    given = {
        "prf_hz": args.prf,
        "wavelength_m": args.wavelength,
        "pulses_per_radial": args.pulses,
        "radial_width_deg": None if args.radials is None else 360.0 / args.radials,
        "radial_offset_deg": args.radial_offset_deg,
        **{name: getattr(args, name) for name in CALIBRATION_OVERRIDES},
    }
    return {k: v for k, v in given.items() if v is not None} | _chain_options(args)


def _use_thread_plan(args, tasks: int) -> ThreadPlan:
    """The thread counts of `tasks` files or sweeps (`qelv.threads.plan_threads` of the
    options), passed with the settings of each task: nothing is set for the process."""
    return plan_threads(tasks, processes=args.workers, block_threads=args.block_threads,
                        native_threads=args.native_threads)


# Options of one kind of run only, refused with the other when given on the command line
# (a parameter file may hold them all: --print-params writes every option).
DEMO_ONLY = ("gates", "gate_spacing", "seed", "sweeps", "no_picture")
FILES_ONLY = ("name", "folder_per_input")


def _given(argv: list[str] | None) -> set[str]:
    """The dests of the options the command line itself gives."""
    p = parser()
    for action in p._actions:  # noqa: SLF001
        action.default = argparse.SUPPRESS
    return set(vars(p.parse_args(argv)))


def _option_name(p: argparse.ArgumentParser, dest: str) -> str:
    return next(a.option_strings[-1] for a in p._actions if a.dest == dest)  # noqa: SLF001


def parse(argv: list[str] | None = None) -> tuple[argparse.Namespace, argparse.ArgumentParser]:
    """The command line's options over its parameter file's, with the options that do not
    apply to the inputs refused.

    Parameters
    ----------
    argv : list of str, optional
        The arguments; default: the process's.

    Returns
    -------
    args : argparse.Namespace
    parser : argparse.ArgumentParser
        With the parameter file's values as its defaults.
    """
    from qelv import params

    p = parser()
    args = p.parse_args(argv)
    if args.params is not None:
        try:
            p.set_defaults(**params.read_params(args.params, p))
        except (InputError, OSError) as e:
            p.error(str(e))
        args = p.parse_args(argv)
    if args.synthetic and args.files:
        p.error("give FILE... or --synthetic, not both")
    if args.prf is not None and args.prt is not None:
        p.error("give --prf or --prt, not both")
    given = _given(argv)
    other, kind = (DEMO_ONLY, "the demo (--synthetic)") if args.files else (
        FILES_ONLY, "FILE")
    for dest in other:
        if dest in given:
            p.error(f"{_option_name(p, dest)} applies to {kind} only")
    if args.files and isinstance(args.picture, str) and "picture" in given:
        p.error(f"--picture {args.picture}: with FILE, --picture takes no PATH (each "
                "picture goes beside its product file); put it after FILE")
    return args, p


def _run(args) -> int:
    """Run the parsed command line; see the module docstring for the exit status."""
    from qelv import runtime, warmup

    runtime.keep_freed_memory()
    try:
        if args.files:
            from qelv.batch import run_files

            return run_files(args, _file_overrides(args) | _write_options(args),
                             _use_thread_plan)
        from qelv.demo.run import run_demo

        return run_demo(args, _use_thread_plan(args, args.sweeps), _file_overrides(args))
    finally:
        warmup.thaw()


_caught: list[int] = []  # the Ctrl-Cs of this run


def _on_interrupt(signum, frame):
    """Python's own reaction to Ctrl-C, remembered: a library that swallows the
    KeyboardInterrupt (some do, while they import) fails later in a way of its own, and
    that failure is the interrupt's."""
    _caught.append(signum)
    raise KeyboardInterrupt


def _interrupted() -> int:
    """The one line of a Ctrl-C; any further Ctrl-C is ignored until the command exits."""
    try:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
    except ValueError:  # not the main thread
        pass
    sys.stdout.flush()
    print(f"{PROG}: interrupted", file=sys.stderr, flush=True)
    return 130


def main(argv: list[str] | None = None) -> int:
    """Run the command line.

    Parameters
    ----------
    argv : list of str, optional
        The arguments; default: the process's.

    Returns
    -------
    int
        The exit status (see the module docstring). A meaningless option exits at once
        with status 2 (`SystemExit`).
    """
    from qelv import feedback, params

    previous = signal.getsignal(signal.SIGINT)
    _caught.clear()
    if previous is signal.default_int_handler:
        try:
            signal.signal(signal.SIGINT, _on_interrupt)
        except ValueError:  # not the main thread
            pass
    debug = False
    try:
        try:
            args, p = parse(argv)
            debug = args.debug
            if args.print_params:
                sys.stdout.write(params.format_params(vars(args), p))
                return 0
            with feedback.configured(PROG, args.verbosity, args.debug):
                try:
                    return _run(args)
                except (InputError, OSError) as e:
                    log.error(str(e))
                    return 1
        except KeyboardInterrupt:
            return _interrupted()
        except Exception as e:
            if _caught:
                return _interrupted()
            if debug:
                raise
            # A fault of this program, not of an input: still one line.
            print(f"{PROG}: unexpected {type(e).__name__}: {' '.join(str(e).split())} "
                  "(--debug shows the traceback)", file=sys.stderr)
            return 1
    finally:
        try:
            if signal.getsignal(signal.SIGINT) in (signal.SIG_IGN, _on_interrupt):
                signal.signal(signal.SIGINT, previous)  # a caller that goes on
        except (ValueError, TypeError):
            pass


def console() -> None:
    """The entry point of `qelv-sweep`."""
    try:
        try:
            status = main()
        except KeyboardInterrupt:  # between the end of the work and here
            status = _interrupted()
        # The work is done and every file is complete: a Ctrl-C now would only turn the
        # exit (the libraries' clean-up at shutdown) into a traceback.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
    except KeyboardInterrupt:  # in the instant before the line above
        status = 130
        signal.signal(signal.SIGINT, signal.SIG_IGN)
    raise SystemExit(status)
