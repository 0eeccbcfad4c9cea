"""Masked gathers and scatters on 2-D float arrays, NaN-aware arg extrema.

float32 or float64; arrays are never copied or converted, the setters write through any
writable strided view and leave `arr` untouched when a check fails.
"""

from typing import Any, SupportsIndex, TypeVar

import numpy as np
import numpy.typing as npt

_F = TypeVar("_F", np.float32, np.float64)

def unwrap_i64(opt: SupportsIndex | None, default: int) -> int:
    """An optional integer, or a default.

    Parameters
    ----------
    opt : int or None
        Any integer-like object that fits a signed 64-bit integer; floats are refused.
    default : int
        Returned when `opt` is None.

    Returns
    -------
    int

    Raises
    ------
    TypeError
        `opt` is a float or another non-integer, or does not fit 64 bits.

    Examples
    --------
    >>> from qelv import _pavrend
    >>> _pavrend.unwrap_i64(None, 64), _pavrend.unwrap_i64(7, 64)
    (64, 7)
    """

def get_masked_float2d(arr: npt.NDArray[_F], mask: npt.NDArray[np.bool_]) -> npt.NDArray[_F]:
    """``arr[mask]``: the masked elements in row-major order.

    Parameters
    ----------
    arr : numpy.ndarray
        float32 or float64, 2-D, any strides.
    mask : numpy.ndarray
        bool, 2-D, the shape of `arr`.

    Returns
    -------
    numpy.ndarray
        1-D, the dtype of `arr`.

    Raises
    ------
    TypeError
        `arr` is not float32/float64 or `mask` not bool.
    ValueError
        An array is not 2-D, or the shapes differ.

    Examples
    --------
    >>> import numpy as np
    >>> from qelv import _pavrend
    >>> arr = np.array([[1.0, 2.0], [3.0, 4.0]])
    >>> _pavrend.get_masked_float2d(arr, arr > 1.5)
    array([2., 3., 4.])
    """

def set_masked_float2d_scalar(
    arr: npt.NDArray[np.float32] | npt.NDArray[np.float64],
    mask: npt.NDArray[np.bool_],
    val: Any,
) -> None:
    """``arr[mask] = val``, in place.

    Parameters
    ----------
    arr : numpy.ndarray
        Writable, float32 or float64, 2-D, any strides.
    mask : numpy.ndarray
        bool, 2-D, the shape of `arr`.
    val : float
        Converted to the dtype of `arr`.

    Returns
    -------
    None

    Raises
    ------
    TypeError
        Wrong dtypes, or `val` is not a number.
    ValueError
        `arr` is read-only, an array is not 2-D, or the shapes differ.

    Examples
    --------
    >>> import numpy as np
    >>> from qelv import _pavrend
    >>> arr = np.zeros((2, 2), np.float32)
    >>> _pavrend.set_masked_float2d_scalar(arr, np.eye(2, dtype=bool), np.nan)
    >>> arr
    array([[nan,  0.],
           [ 0., nan]], dtype=float32)
    """

def set_masked_float2d_array(
    arr: npt.NDArray[_F], mask: npt.NDArray[np.bool_], val: npt.NDArray[_F]
) -> None:
    """``arr[mask] = val[:mask.sum()]``, in place.

    Parameters
    ----------
    arr : numpy.ndarray
        Writable, float32 or float64, 2-D, any strides.
    mask : numpy.ndarray
        bool, 2-D, the shape of `arr`.
    val : numpy.ndarray
        1-D, the dtype of `arr`, at least as many values as `mask` has True elements (later
        ones are ignored).

    Returns
    -------
    None

    Raises
    ------
    TypeError
        Wrong dtypes.
    ValueError
        `arr` is read-only, an array has the wrong number of dimensions, the shapes differ, or
        `val` is too short.

    Examples
    --------
    >>> import numpy as np
    >>> from qelv import _pavrend
    >>> arr = np.zeros((2, 2))
    >>> _pavrend.set_masked_float2d_array(arr, np.eye(2, dtype=bool), np.array([5.0, 6.0, 7.0]))
    >>> arr
    array([[5., 0.],
           [0., 6.]])
    """

def nanargmax(arr: npt.NDArray[np.float32] | npt.NDArray[np.float64]) -> int:
    """Index of the first largest non-NaN element.

    Parameters
    ----------
    arr : numpy.ndarray
        float32 or float64, 1-D, any stride.

    Returns
    -------
    int

    Raises
    ------
    TypeError
        `arr` is not float32 or float64.
    ValueError
        `arr` is not 1-D, or holds no non-NaN element.

    Examples
    --------
    >>> import numpy as np
    >>> from qelv import _pavrend
    >>> _pavrend.nanargmax(np.array([np.nan, 3.0, 1.0, 3.0]))
    1
    """

def nanargmin(arr: npt.NDArray[np.float32] | npt.NDArray[np.float64]) -> int:
    """Index of the first smallest non-NaN element.

    Parameters
    ----------
    arr : numpy.ndarray
        float32 or float64, 1-D, any stride.

    Returns
    -------
    int

    Raises
    ------
    TypeError
        `arr` is not float32 or float64.
    ValueError
        `arr` is not 1-D, or holds no non-NaN element.

    Examples
    --------
    >>> import numpy as np
    >>> from qelv import _pavrend
    >>> _pavrend.nanargmin(np.array([2.0, np.nan, -1.0, -1.0]))
    2
    """
