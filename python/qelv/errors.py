"""The one exception type for input a user can correct."""

from __future__ import annotations

import os


class InputError(ValueError):
    """Input that cannot be processed as given: a file, a dataset or a setting.

    Raised by the reader, the products and the writers, with the file named when there is
    one; the command line prints it as one line. A `ValueError`, so that code catching
    those keeps working.

    Parameters
    ----------
    path : str, os.PathLike or None
        The file the problem is in; None when the input is no file (an argument, a dataset
        built in memory).
    problem : str
        What is wrong, and where possible what to do about it.

    Examples
    --------
    >>> error = InputError("sweep.nc", "no IHc variable")
    >>> str(error), error.path
    ('sweep.nc: no IHc variable', 'sweep.nc')
    """

    def __init__(self, path: str | os.PathLike | None, problem: str):
        self.path = None if path is None else os.fspath(path)
        self.problem = problem
        super().__init__(problem if self.path is None else f"{self.path}: {problem}")

    def __reduce__(self):
        # Dask sends exceptions between processes: rebuild from both arguments.
        return type(self), (self.path, self.problem)
