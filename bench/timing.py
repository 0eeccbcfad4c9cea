"""Interleaved timing of native calls against NumPy computations and floors.

Every candidate of a comparison is run once per round, in turn, so that the machine's
drift (frequency, other load) falls on all of them alike; the figures are medians.
The processor time of each candidate is printed beside its wall time: on a loaded machine
the wall time also holds the waits for a core, which the scheduler shortens for code that
sleeps and wakes threads often.
"""

from __future__ import annotations

import time
from dataclasses import dataclass
from typing import Callable

import numpy as np


@dataclass
class Comparison:
    """Candidates timed together; the first is the one the ratios are taken of.

    `repeat` calls of a candidate follow each other within a round, each timed: with more
    than one, the medians are those of calls whose data the previous call left in cache (as
    a loop over the same ray), where one call per round meets caches the others emptied.
    """

    title: str
    candidates: dict[str, Callable[[], object]]
    rounds: int = 30
    repeat: int = 1

    def run(self) -> dict[str, float]:
        """Median wall times; the median processor times are left in `cpu`."""
        names = list(self.candidates)
        for name in names:  # warm caches, pages and lazy imports
            self.candidates[name]()
        samples: dict[str, list[float]] = {name: [] for name in names}
        cpu: dict[str, list[float]] = {name: [] for name in names}
        for _ in range(self.rounds):
            for name in names:
                for _ in range(self.repeat):
                    start, start_cpu = time.perf_counter(), time.process_time()
                    self.candidates[name]()
                    samples[name].append(time.perf_counter() - start)
                    cpu[name].append(time.process_time() - start_cpu)
        self.cpu = {name: float(np.median(cpu[name])) for name in names}
        return {name: float(np.median(samples[name])) for name in names}


def report(comparison: Comparison) -> dict[str, float]:
    """Runs a comparison and prints each median and its ratio to the first candidate."""
    medians = comparison.run()
    names = list(medians)
    first = medians[names[0]]
    print(f"\n{comparison.title}")
    for name in names:
        ratio = medians[name] / first
        cpu = comparison.cpu[name]
        print(
            f"  {name:<44} {medians[name] * 1e3:10.3f} ms   {ratio:7.2f}x of {names[0]}"
            f"   (processor {cpu * 1e3:.3f} ms, {cpu / comparison.cpu[names[0]]:.2f}x)"
        )
    return medians


def check_close(native, reference, rtol: float = 1e-10, atol: float = 0.0) -> None:
    """Refuses to time two computations that do not agree."""
    np.testing.assert_allclose(native, reference, rtol=rtol, atol=atol)
