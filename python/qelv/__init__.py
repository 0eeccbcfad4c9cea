"""Native signal processing for dual-polarization weather-radar I/Q time series.

The public surface:

- `open_iq` and `write_iq`: I/Q time-series NetCDF files;
- `process`: the radar products of a sweep, as an xarray Dataset, and `process_volume`:
  those of every sweep of a recording;
- `write_products`: the products as CfRadial 1 or ODIM_H5;
- `InputError`: what they raise for input that cannot be used, naming the file.

The compiled modules are imported by name: ``from qelv import _kimbrel``.
"""

from importlib.metadata import PackageNotFoundError, version

try:
    __version__ = version("qelv")
except PackageNotFoundError:  # running from a source tree that was never installed
    __version__ = "0+unknown"

__all__ = ["InputError", "__version__", "open_iq", "process", "process_volume", "write_iq",
           "write_products"]

# Where each public name lives. Imported on first use: the I/O and products pull in xarray,
# which the compiled modules alone do not need.
_HOMES = {
    "open_iq": "qelv.iq",
    "write_iq": "qelv.iq",
    "process": "qelv.products",
    "process_volume": "qelv.products",
    "write_products": "qelv.writers",
    "InputError": "qelv.errors",
}


def __getattr__(name):
    if name in _HOMES:
        from importlib import import_module

        return getattr(import_module(_HOMES[name]), name)
    raise AttributeError(f"module 'qelv' has no attribute {name!r}")


def __dir__():
    # help(qelv) and tab completion list the public names, not only what is loaded.
    return sorted(set(globals()) | set(__all__))
