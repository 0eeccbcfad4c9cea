"""Batches of recordings for the command line: every file checked once, then processed, one
line for each.

A run goes in three steps. First every input is parsed once into its `qelv.io.Recording`
and checked, cheaply, for everything processing will need (`qelv.preparation.prepare`: its
layout, settings, angles, times and calibration), and where its products will go is
settled (`qelv.outputs`): a name from the template, a folder made and written to once,
never over an input, never two inputs to one file. Then the good files' recordings are
processed, one in this process or several on Dask (a recording travels as its metadata and
its file's path: the samples are read where it is processed); a file that fails
while it is processed is reported like a refused one, and the others go on. Whatever
happens to one file becomes one line: an unexpected Python exception too (``--debug``
shows its traceback). Last, whatever the run made and did not finish is removed, Ctrl-C
included: temporary files, and output folders it created that stayed empty.
"""

from __future__ import annotations

import logging
import os
import sys
import time
import traceback
import warnings
from dataclasses import dataclass, field
from pathlib import Path

from qelv.errors import InputError
from qelv.outputs import (DEFAULT_NAME, OutputFolders, common_folder, name_fields,
                          output_path, unique_inputs)

PROG = "qelv-sweep"
log = logging.getLogger(__name__)

@dataclass
class FileOutcome:
    """What became of one recording: its products' figures, or the error that stopped it."""

    source: str
    output: str
    error: str | None = None
    warnings: tuple[str, ...] = ()
    sweeps: int = 0
    radials: int = 0
    gates: int = 0
    duration_s: float = 0.0
    processing_s: float = 0.0
    total_s: float = 0.0
    picture: str | None = None
    picture_s: float = 0.0

    def lines(self) -> list[tuple[str, bool]]:
        """The lines the command prints for it, each with whether it is a problem (stderr).

        Returns
        -------
        list of (str, bool)
        """
        out = [(f"warning: {text}", True) for text in self.warnings]
        if self.error is not None:
            return [*out, (self.error, True)]
        sweeps = f"{self.sweeps} sweeps, " if self.sweeps > 1 else ""
        picture = (f"; picture {self.picture} {self.picture_s:.2f} s, not counted"
                   if self.picture else "")
        return [*out, (
            f"{self.output}: {sweeps}{self.radials} radials x {self.gates} gates, "
            f"{self.duration_s:.2f} s of radar time; processing {self.processing_s:.2f} s "
            f"({self.duration_s / self.processing_s:.1f} x real time), with I/O "
            f"{self.total_s:.2f} s ({self.duration_s / self.total_s:.1f} x){picture}", False)]


def _unexpected(source, error: Exception, debug: bool) -> str:
    """One line for an exception no check foresaw; its traceback with `debug`."""
    text = " ".join(str(error).split())
    line = f"{source}: unexpected {type(error).__name__}" + (f": {text}" if text else "")
    if debug:
        return line + "\n" + "".join(traceback.format_exception(error)).rstrip()
    return line + " (--debug shows the traceback)"


@dataclass
class CheckedFile:
    """A recording that passed the checks: what processing it takes.

    Attributes
    ----------
    recording : qelv.io.Recording
        Parsed once: `process_file` takes it.
    fields : dict
        Its `qelv.outputs.NAME_FIELDS`.
    radials : int
        About how many radials it will give.
    """

    recording: object
    fields: dict
    radials: int


def check_file(source: str, settings: dict, index: int = 1) -> CheckedFile:
    """Check one recording before any processing.

    Parameters
    ----------
    source : str
    settings : dict
        `qelv.process` settings.
    index : int
        Its position in the batch, for the name template.

    Returns
    -------
    CheckedFile

    Raises
    ------
    InputError
        Why it cannot be processed, in one line.
    OSError
        It cannot be read.
    """
    from qelv.io import open_recording
    from qelv.preparation import estimated_radials, prepare

    settings, _ = _split_write_options(settings)
    recording = open_recording(source)
    ready, _ = prepare(recording, **settings)
    return CheckedFile(recording, name_fields(Path(source), ready, index),
                       estimated_radials(ready))


def _split_write_options(settings: dict) -> tuple[dict, dict]:
    """`settings` split into those of processing and those of writing."""
    from qelv.model import WRITE_OPTIONS

    return ({k: v for k, v in settings.items() if k not in WRITE_OPTIONS},
            {k: v for k, v in settings.items() if k in WRITE_OPTIONS})


def process_file(recording, output: str, fmt: str, settings: dict, picture: bool = False,
                 debug: bool = False, bar=None) -> FileOutcome:
    """Process one recording, write its products (and their picture).

    Never raises but for Ctrl-C: a problem is reported in the outcome, so that one bad
    file stops neither the others nor a Dask worker. Warnings become lines of the outcome.

    Parameters
    ----------
    recording : qelv.io.Recording
        As `check_file` parsed it: its samples are read here, from its file.
    output : str
        Its product file.
    fmt : {"cfradial1", "odim"}
    settings : dict
        `qelv.process` settings, and the keywords of `qelv.write_products` named in
        `qelv.model.WRITE_OPTIONS`.
    picture : bool
        Also draw the quick-look picture beside the product file (`qelv.quicklook`).
    debug : bool
        Put the traceback of an unexpected exception into the outcome.
    bar : qelv.feedback.Progress, optional
        Advanced by the radials done.

    Returns
    -------
    FileOutcome
    """
    from qelv.preparation import estimated_radials, prepare
    from qelv.products import non_finite_note, noise_notes, notes, process_sweep
    from qelv.writers import write_products

    start = time.perf_counter()
    source = recording.source
    outcome = FileOutcome(source, output)
    settings, writing = _split_write_options(settings)
    skipped: list[InputError] = []
    found: list[str] = []  # notes of the checks and of the samples
    problem = None
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("default")
        try:
            try:
                ready, skipped = prepare(recording, **settings)
                if bar is not None:
                    bar.set_total(estimated_radials(ready))
                found += notes(ready)
                advance = None if bar is None else bar.advance
                done = [process_sweep(sweep, progress=advance) for sweep in ready]
                results = [r for _, r in done]
                found += [*non_finite_note(source, results), *noise_notes(results)]
            finally:
                recording.samples.close()
            products = [p for p, _ in done]
            write_products(products, output, format=fmt, inputs=[source], **writing)
        except (InputError, OSError) as e:
            outcome.error = str(e)
        except Exception as e:  # noqa: BLE001  (one bad file never stops the batch)
            outcome.error = _unexpected(source, e, debug)
        else:
            outcome.total_s = time.perf_counter() - start
            if picture:
                outcome.picture, outcome.picture_s, problem = _picture(products, output)
    from qelv.feedback import warning_line

    # A picture that fails leaves the products as they are: a warning, not a failure.
    outcome.warnings = tuple([f"{line}: sweep skipped" for line in skipped] + found
                             + list(dict.fromkeys(warning_line(w.message, w.category)
                                                  for w in caught))
                             + ([problem] if picture and outcome.error is None and problem
                                else []))
    if outcome.error is None:
        _count(outcome, done)
    return outcome


def _count(outcome: FileOutcome, done) -> None:
    """The figures of the processed sweeps, (products, result) each, into `outcome`."""
    results = [result for _, result in done]
    outcome.sweeps = len(done)
    outcome.radials = sum(r.boundaries.shape[0] for r in results)
    outcome.gates = int(done[0][0].sizes["range"])
    outcome.duration_s = sum(r.duration_s for r in results)
    outcome.processing_s = sum(r.processing_s for r in results)


def _picture(products, output: str):
    """Draw the quick-look beside `output`: (path, seconds, problem)."""
    from qelv.quicklook import quicklook_path, save_quicklook

    start = time.perf_counter()
    try:
        path = save_quicklook(products, quicklook_path(output))
    except (InputError, OSError) as e:
        return None, 0.0, f"{output}: no picture: {e}"
    return str(path), time.perf_counter() - start, None


PROGRESS_TOPIC = "qelv-radials"


class WorkerProgress:
    """What a Dask task tells the client of its progress: the radials of each block done,
    as events of `PROGRESS_TOPIC`. It takes the place of a progress bar in `process_file`."""

    def set_total(self, total: int) -> None:
        """The client knows the totals from the checks: nothing to tell.

        Parameters
        ----------
        total : int
        """

    def advance(self, count: int) -> None:
        """Tell the client that `count` more radials are done.

        Parameters
        ----------
        count : int
        """
        try:
            from distributed import get_worker

            get_worker().log_event(PROGRESS_TOPIC, count)
        except (ImportError, ValueError):  # not in a worker: nobody to tell
            pass


@dataclass
class _Plan:
    """The jobs of a run and the problems found while settling them."""

    jobs: list[tuple[str, str]] = field(default_factory=list)
    problems: list[str] = field(default_factory=list)
    shown: dict[str, str] = field(default_factory=dict)  # each output as the lines name it
    radials: int = 0  # about how many the jobs will give
    recordings: dict = field(default_factory=dict)  # each job's, parsed by its check


def _settle(args, sources: list[Path], settings: dict, folders: OutputFolders) -> _Plan:
    """Check every recording and settle where its products go."""
    from qelv.writers import check_destination
    from qelv.files import same_file
    from qelv.model import FORMATS

    plan = _Plan()
    outdir = Path(os.path.abspath(args.output))
    common = common_folder(sources)
    taken: dict[Path, Path] = {}
    template = getattr(args, "name", None) or DEFAULT_NAME
    for index, source in enumerate(sources, start=1):
        try:
            checked = check_file(str(source), settings, index)
        except (InputError, OSError) as e:
            plan.problems.append(str(e))
            continue
        except Exception as e:  # noqa: BLE001  (one bad file never stops the batch)
            if args.debug:
                raise
            plan.problems.append(_unexpected(source, e, False))
            continue
        values = checked.fields
        folder = outdir
        if getattr(args, "folder_per_input", False):
            folder = outdir / source.resolve().parent.relative_to(common)
        output = output_path(template, values, folder, FORMATS[args.format])
        if output in taken:
            plan.problems.append(f"{source}: same output {output} as {taken[output]}; "
                                 "give --name a template that tells them apart (e.g. "
                                 "'{radar}_{time:%Y%m%d_%H%M%S}'), or --folder-per-input")
            continue
        if same_file(output, source):
            plan.problems.append(f"{source}: its products would overwrite it; choose another -o")
            continue
        try:
            folders.make(output.parent)
            check_destination(output, args.format, [str(s) for s in sources])
        except (InputError, IsADirectoryError) as e:
            plan.problems.append(str(e))
            continue
        # Any other OSError goes on: the output folder is the run's, not this file's.
        taken[output] = source
        log.info("%s: checked, %d sweep(s); products to %s", source, values["sweeps"], output)
        # Absolute paths, which mean the same to a Dask worker started elsewhere; the lines
        # name the files as the command line did.
        shown = output if Path(args.output).is_absolute() else Path(
            os.path.relpath(output))
        plan.jobs.append((os.path.abspath(source), str(output)))
        plan.recordings[os.path.abspath(source)] = checked.recording
        plan.radials += checked.radials
        plan.shown[str(output)] = str(shown)
        plan.shown[os.path.abspath(source)] = str(source)
    return plan


def run_files(args, settings: dict, use_thread_plan) -> int:
    """Check every recording, then process the good ones and report each.

    Parameters
    ----------
    args : argparse.Namespace
        The command line's options.
    settings : dict
        `qelv.process` settings of the command line, and its write options.
    use_thread_plan : callable(args, tasks) -> ThreadPlan
        Plans the threads of the files that passed.

    Returns
    -------
    int
        The exit status.
    """
    # Imported before anything can be interrupted: an import in the clean-up could fail on
    # what the interrupt left half imported (Dask, cut short in the warm-up), and leave the
    # folders behind.
    from qelv.interrupts import interrupts_ignored

    sources = unique_inputs(args.files)
    folders = OutputFolders()
    plan = _Plan()
    try:
        plan = _settle(args, sources, settings, folders)
        for problem in plan.problems:
            log.error(problem)
        outcomes, notes = _run_jobs(args, plan, settings, use_thread_plan)
    finally:
        with interrupts_ignored():
            folders.tidy([output for _, output in plan.jobs])
    quiet = args.verbosity < 0
    for outcome in outcomes:
        outcome.output = plan.shown.get(outcome.output, outcome.output)
        if outcome.error is not None:
            outcome.error = outcome.error.replace(outcome.source,
                                                  plan.shown.get(outcome.source, outcome.source))
        for line, problem in outcome.lines():
            if problem:
                (log.warning if line.startswith("warning: ") else log.error)(
                    line.removeprefix("warning: "))
            elif not quiet:
                print(line)
    if not quiet:
        for note in notes:
            print(note)
    failed = len(plan.problems) + sum(o.error is not None for o in outcomes)
    if len(sources) > 1 and (failed or not quiet):
        print(f"{len(sources) - failed} of {len(sources)} files processed, {failed} failed",
              file=sys.stderr if failed else sys.stdout)
    return 1 if failed else 0


def _run_jobs(args, plan: _Plan, settings: dict, use_thread_plan):
    """The outcomes of the jobs (one in this process, several on Dask), and notes to print
    after them."""
    from qelv.feedback import Progress
    from qelv.warmup import warm_up

    jobs, radials = plan.jobs, plan.radials

    if not jobs:
        return [], []
    # Threads for the files that passed: a refused file takes no share of the cores.
    threads = use_thread_plan(args, len(jobs))
    settings = settings | {"block_threads": threads.block_threads,
                           "native_threads": threads.native_threads}
    if args.scheduler is not None:
        # The workers' own cores decide what is not given (see qelv.distributed).
        settings |= {"block_threads": args.block_threads, "native_threads": args.native_threads}
    picture = args.picture is not None
    show = not args.no_progress and args.verbosity >= 0
    if len(jobs) == 1 and args.scheduler is None:
        source, output = jobs[0]
        with Progress(None, Path(source).name, "radials", enabled=show) as bar:
            start = time.perf_counter()
            warm_up(args.format)
            setup_s = time.perf_counter() - start
            outcome = process_file(plan.recordings[source], output, args.format, settings,
                                   picture, args.debug, bar)
        return [outcome], [f"not counted: set-up {setup_s:.2f} s (first-use imports, once "
                           "per process)"]
    from qelv.distributed import map_tasks

    # The workers tell the radials they have done, for one bar of the whole batch.
    tasks = [(plan.recordings[source], output, args.format, settings, picture, args.debug,
              WorkerProgress() if show else None) for source, output in jobs]
    def failed(task, error):  # the worker died (killed, out of memory): not the task
        source = task[0].source
        return FileOutcome(source, task[1], error=_unexpected(source, error, args.debug))

    with Progress(radials, f"{len(jobs)} files", "radials", enabled=show) as bar:
        return map_tasks(process_file, tasks, scheduler=args.scheduler, workers=threads.processes,
                         processes=not args.dask_threads, progress=False, failed=failed,
                         events={PROGRESS_TOPIC: lambda event: bar.advance(event[1])}), []
