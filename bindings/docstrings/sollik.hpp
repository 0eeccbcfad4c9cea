#pragma once
// Docstrings of _sollik. The stub python/qelv/_sollik.pyi carries copies of them, written by
// scripts/update_stubs.py; tests/python/test_docs.py checks that the two agree.

namespace qelv::docstrings::sollik {

inline constexpr const char* kModule = "Python bindings for the native Eigen IQ subsetting API.";

inline constexpr const char* kRangeSubsetIQ =
    R"doc(Gathers K neighbouring gates per output gate into a caller's array.

Parameters
----------
iq : numpy.ndarray
    complex64 or complex128, 2-D (gates, pulses), any strides.
result : numpy.ndarray
    Writable, the dtype of `iq`, 2-D with at least K * NR rows and ``lp - fp + 1`` columns.
K : int
    Gates per group, >= 0.
Koffset : int
    Shift of every group, in gates.
NR : int
    Output gates, >= 0.
startRange : int
    First output gate.
fp, lp : int
    First and last pulse, inclusive (``lp = fp - 1`` is an empty interval).

Returns
-------
None
    Row ``i * K + j`` of `result` receives ``iq[g, fp:lp + 1]`` with
    ``g = startRange + Koffset - K // 2 + i + j`` clamped to the gates of `iq`; rows from
    K * NR on are left untouched.

Raises
------
TypeError
    `iq` is not complex64 or complex128, or `result` has another dtype.
ValueError
    An array is not 2-D, `result` is read-only, K or NR is negative, or `result` has an
    incompatible shape.
IndexError
    The pulse interval lies outside `iq`, or `iq` has no gates.

Notes
-----
Every check runs before the first write: on error `result` is unchanged.

Examples
--------
>>> import numpy as np
>>> from qelv import _sollik
>>> iq = (np.arange(4)[:, None] + np.zeros((4, 3))).astype(np.complex64)  # gate g holds g
>>> result = np.empty((2 * 3, 3), np.complex64)
>>> _sollik._rangeSubsetIQ(iq, result, 3, 0, 2, 0, 0, 2)
>>> result[:, 0].real            # gates -1, 0, 1 and 0, 1, 2, clamped to 0
array([0., 0., 1., 0., 1., 2.], dtype=float32)
)doc";

inline constexpr const char* kAzSubsetIQ =
    R"doc(Gathers one pulse window per radial for every gate into a caller's array.

Parameters
----------
iq : numpy.ndarray
    complex64 or complex128, 2-D (gates, pulses), any strides.
result : numpy.ndarray
    Writable, the dtype of `iq`, 2-D with at least n * NR rows (n windows).
NR : int
    Gates to gather, >= 0.
startRange : int
    First gate.
fps, lps : numpy.ndarray
    int64, 1-D, equal lengths: first and last pulse of each window, inclusive; every window
    is ``result.shape[1]`` pulses wide.

Returns
-------
None
    Row ``i * n + j`` of `result` receives ``iq[startRange + i, fps[j]:lps[j] + 1]``; rows
    from n * NR on are left untouched.

Raises
------
TypeError
    An array has the wrong dtype.
ValueError
    An array has the wrong number of dimensions, `result` is read-only, `fps` and `lps`
    differ in length, `result` has an incompatible shape, or a window lies outside the
    pulses or is not as wide as `result`.
IndexError
    The gates lie outside `iq`.

Notes
-----
Every check runs before the first write: on error `result` is unchanged.

Examples
--------
>>> import numpy as np
>>> from qelv import _sollik
>>> iq = (10 * np.arange(2)[:, None] + np.arange(6)).astype(np.complex128)
>>> result = np.empty((4, 2), np.complex128)
>>> _sollik._azSubsetIQ(iq, result, 2, 0, np.array([0, 4]), np.array([1, 5]))
>>> result.real
array([[ 0.,  1.],
       [ 4.,  5.],
       [10., 11.],
       [14., 15.]])
)doc";

inline constexpr const char* kSubsetIQnative =
    R"doc(A swath of I/Q around one radial, laid out for averaging in range or azimuth.

Parameters
----------
iq : numpy.ndarray
    complex64 or complex128, 2-D (gates, pulses of the whole sweep), any strides.
iaz : int
    The radial (row of `pulseBoundaries`); negative counts from the end.
naz : int
    Number of radials that azimuth averaging may reach (>= 1 in that mode).
azIncreasing : bool
    True when azimuth grows with the radial index; sets the side of the K neighbours.
pulseBoundaries : numpy.ndarray
    int64, 2-D, >= 2 columns: first and last pulse of each radial, inclusive, as
    ``_zentor.findPulseBoundaries`` returns them.
iranges : numpy.ndarray
    int64, 1-D: first and last gate, inclusive.
swathPulses : int, default -1
    Window length in pulses; below 2 the radial's own pulse count (in azimuth mode the
    smallest of the K radials).
K : int, default 1
    Rows per group to be averaged, >= 1.
KOffset : int, default 0
    0 or 1: which neighbour the group leans towards when K is even.
avgStrat : int, default 1
    0 range averaging (K neighbouring gates), 1 azimuth averaging (K neighbouring radials).
shapeOnly : bool, default False
    Compute only the dimensions.

Returns
-------
swath : numpy.ndarray
    Shape (ngates * K, npulses), the dtype of `iq`; (0, 0) with `shapeOnly`. Rows
    ``i * K ... i * K + K - 1`` are the group of gate ``iranges[0] + i``.
ngates : int
    ``iranges[1] - iranges[0] + 1``.
npulses : int
    Pulses per row: the window, clipped (never shifted) at the ends of the pulse axis.

Raises
------
TypeError
    An array has the wrong dtype.
ValueError
    Bad K, KOffset, avgStrat or naz, `pulseBoundaries` with fewer than two columns,
    `iranges` with fewer than two values or a negative span, or a centre pulse outside
    `iq`.
IndexError
    `iaz` outside the radials, or gates outside `iq`.
MemoryError
    The swath cannot be allocated.

Notes
-----
Windows are centred on the radial's centre pulse, first + (last - first + 1) // 2.
Neighbouring gates are clamped to the matrix and neighbouring radials to [0, naz): the
edges repeat rather than wrap.

Examples
--------
>>> import numpy as np
>>> from qelv import _sollik
>>> iq = np.zeros((500, 640), np.complex64)                 # gates x pulses
>>> firsts = np.arange(10) * 64
>>> boundaries = np.stack([firsts, firsts + 63], axis=1)    # ten radials of 64 pulses
>>> swath, ngates, npulses = _sollik.subsetIQnative(
...     iq, 4, 10, True, boundaries, np.array([0, 499]), K=3)
>>> swath.shape, ngates, npulses
((1500, 64), 500, 64)
>>> averaged = swath.reshape(ngates, 3, npulses).mean(axis=1)   # over radials 3, 4, 5
)doc";

}  // namespace qelv::docstrings::sollik
