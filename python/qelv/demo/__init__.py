"""The demo wing: synthetic sweeps with known truth, processed and scored, and the command
line's demo that runs one through the real file path.

`settings`, `scene` and `synthetic` generate a sweep and its truth, `job` processes and
scores one (or many on Dask), `scoring` holds the scores, `run` is the demo of the command
line and `picture` its picture. Processing files never imports this package, whose
generator needs SciPy's image filters.
"""
