"""Ctrl-C around the steps that must not be cut short."""

from __future__ import annotations

import signal
from collections.abc import Iterator
from contextlib import contextmanager


@contextmanager
def interrupts_ignored() -> Iterator[None]:
    """Ctrl-C ignored for the block (on the main thread; elsewhere signals never arrive), so
    that a second one cannot cut a shut-down short and leave workers or folders behind.

    Yields
    ------
    None

    Examples
    --------
    >>> with interrupts_ignored():
    ...     pass
    """
    try:
        previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    except ValueError:  # not the main thread
        previous = None
    try:
        yield
    finally:
        if previous is not None:
            signal.signal(signal.SIGINT, previous)
