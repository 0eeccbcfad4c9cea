"""Python bindings for the native Eigen IQ subsetting API."""

import numpy as np
import numpy.typing as npt

_IQ = npt.NDArray[np.complex64] | npt.NDArray[np.complex128]

def _rangeSubsetIQ(
    iq: _IQ, result: _IQ, K: int, Koffset: int, NR: int, startRange: int, fp: int, lp: int
) -> None:
    """Row i*K + j of `result` receives iq[g, fp:lp + 1], where g = startRange + Koffset -
    K // 2 + i + j clamped to the gates of `iq`; rows beyond K*NR are left untouched."""

def _azSubsetIQ(
    iq: _IQ,
    result: _IQ,
    NR: int,
    startRange: int,
    fps: npt.NDArray[np.int64],
    lps: npt.NDArray[np.int64],
) -> None:
    """Row i*n + j of `result` receives iq[startRange + i, fps[j]:lps[j] + 1] for the n
    windows; every window must hold result.shape[1] pulses."""

def subsetIQnative(
    iq: _IQ,
    iaz: int,
    naz: int,
    azIncreasing: bool,
    pulseBoundaries: npt.NDArray[np.int64],
    iranges: npt.NDArray[np.int64],
    swathPulses: int = -1,
    K: int = 1,
    KOffset: int = 0,
    avgStrat: int = 1,
    shapeOnly: bool = False,
) -> tuple[_IQ, int, int]:
    """A swath around radial `iaz` for gates iranges[0] ... iranges[1]: (array of shape
    (ngates * K, npulses) in the precision of `iq`, ngates, npulses); with K > 1 each group
    of K rows is to be averaged (avgStrat 0: neighbouring gates, 1: neighbouring radials).
    With shapeOnly the array is empty (0, 0)."""
