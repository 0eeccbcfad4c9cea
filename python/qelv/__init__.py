"""Native signal processing for dual-polarization weather-radar I/Q time series.

The compiled modules are imported by name: ``from qelv import _kimbrel``.
"""
