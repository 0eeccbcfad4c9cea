"""Where the chain's time goes: seconds per stage, over every thread."""

from __future__ import annotations

import threading
import time
from collections import defaultdict
from contextlib import contextmanager


class StageTimer:
    """Seconds per named stage, summed over repeated entries and over threads.

    Calling the timer with a stage name gives a context manager that adds the wall-clock time
    spent inside it to that stage; several threads may time stages at once.

    Attributes
    ----------
    seconds : dict of str to float
        Seconds per stage so far (a `defaultdict`: a stage not yet timed reads 0.0).
    """

    def __init__(self):
        self.seconds: dict[str, float] = defaultdict(float)
        self._lock = threading.Lock()

    @contextmanager
    def __call__(self, stage: str):
        """Time the body of a ``with`` statement as the stage `stage`.

        Parameters
        ----------
        stage : str
            Name of the stage; its time is added to ``seconds[stage]``, also when the body raises.

        Yields
        ------
        None
        """
        start = time.perf_counter()
        try:
            yield
        finally:
            elapsed = time.perf_counter() - start
            with self._lock:
                self.seconds[stage] += elapsed
