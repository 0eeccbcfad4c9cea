"""Native signal processing for dual-polarization weather-radar I/Q time series.

The public surface: `open_iq` and `write_iq` (I/Q time-series NetCDF), `process` (radar
products of a sweep) and `write_products` (CfRadial 1 or ODIM_H5). The compiled modules
are imported by name: ``from qelv import _kimbrel``.
"""

from importlib.metadata import PackageNotFoundError, version

try:
    __version__ = version("qelv")
except PackageNotFoundError:  # running from a source tree that was never installed
    __version__ = "0+unknown"

__all__ = ["__version__", "open_iq", "process", "write_iq", "write_products"]


def __getattr__(name):
    # Imported on first use: the I/O and products pull in xarray, which the compiled
    # modules alone do not need.
    if name in ("open_iq", "write_iq"):
        from qelv import iq

        return getattr(iq, name)
    if name == "process":
        from qelv.products import process

        return process
    if name == "write_products":
        from qelv.export import write_products

        return write_products
    raise AttributeError(f"module 'qelv' has no attribute {name!r}")
