"""Interleaved timing of native calls against NumPy computations and floors.

Every candidate of a comparison is run once per round, in turn, so that the machine's
drift (frequency, other load) falls on all of them alike; the figures are medians.
"""

from __future__ import annotations

import time
from dataclasses import dataclass
from typing import Callable

import numpy as np


@dataclass
class Comparison:
    """Candidates timed together; the first is the one the ratios are taken of."""

    title: str
    candidates: dict[str, Callable[[], object]]
    rounds: int = 30

    def run(self) -> dict[str, float]:
        names = list(self.candidates)
        for name in names:  # warm caches, pages and lazy imports
            self.candidates[name]()
        samples: dict[str, list[float]] = {name: [] for name in names}
        for _ in range(self.rounds):
            for name in names:
                start = time.perf_counter()
                self.candidates[name]()
                samples[name].append(time.perf_counter() - start)
        return {name: float(np.median(samples[name])) for name in names}


def report(comparison: Comparison) -> dict[str, float]:
    """Runs a comparison and prints each median and its ratio to the first candidate."""
    medians = comparison.run()
    names = list(medians)
    first = medians[names[0]]
    print(f"\n{comparison.title}")
    for name in names:
        ratio = medians[name] / first
        print(f"  {name:<44} {medians[name] * 1e3:10.3f} ms   {ratio:7.2f}x of {names[0]}")
    return medians


def check_close(native, reference, rtol: float = 1e-10, atol: float = 0.0) -> None:
    """Refuses to time two computations that do not agree."""
    np.testing.assert_allclose(native, reference, rtol=rtol, atol=atol)
