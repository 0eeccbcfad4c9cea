from typing import Any, SupportsIndex, TypeVar

import numpy as np
import numpy.typing as npt

_F = TypeVar("_F", np.float32, np.float64)

def unwrap_i64(opt: SupportsIndex | None, default: int) -> int:
    """opt as a signed 64-bit integer, or default when opt is None (floats are refused)."""

def get_masked_float2d(arr: npt.NDArray[_F], mask: npt.NDArray[np.bool_]) -> npt.NDArray[_F]:
    """arr[mask] for a 2-D float32/float64 arr and a 2-D bool mask of the same shape."""

def set_masked_float2d_scalar(
    arr: npt.NDArray[np.float32] | npt.NDArray[np.float64],
    mask: npt.NDArray[np.bool_],
    val: Any,
) -> None:
    """arr[mask] = val in place; val is converted to arr's element type."""

def set_masked_float2d_array(
    arr: npt.NDArray[_F], mask: npt.NDArray[np.bool_], val: npt.NDArray[_F]
) -> None:
    """arr[mask] = val[:mask.sum()] in place; val is 1-D of arr's dtype and may be longer."""

def nanargmax(arr: npt.NDArray[np.float32] | npt.NDArray[np.float64]) -> int:
    """Index of the first largest non-NaN element of a 1-D array."""

def nanargmin(arr: npt.NDArray[np.float32] | npt.NDArray[np.float64]) -> int:
    """Index of the first smallest non-NaN element of a 1-D array."""
