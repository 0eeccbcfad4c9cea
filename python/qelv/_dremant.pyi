from typing import SupportsFloat, TypeVar

import numpy as np
import numpy.typing as npt

_F = TypeVar("_F", np.float32, np.float64)

def calcVariance(field: npt.NDArray[_F], pts: int = 9) -> npt.NDArray[_F]:
    """NaN-aware sliding variance of each row over a `pts`-bin window (all NaN for pts <= 0)."""

def _membershipFnLine(
    x: npt.NDArray[_F], x1: SupportsFloat, x2: SupportsFloat, sign: int
) -> npt.NDArray[_F]:
    """Unclipped ramp (x - x1) / (x2 - x1) * sign, plus 1 for sign <= 0; 1-D or 2-D `x`."""

def _membership(x: npt.NDArray[_F], scattererClass: int, field: int) -> npt.NDArray[_F]:
    """Membership of class 0 (weather) or 1 (non-weather) for field 0 sZDR, 1 sRHOHV,
    2 sZDR texture, 3 sRHOHV texture."""

def calcAggregation(
    sZDR: npt.NDArray[_F],
    sRHOHV: npt.NDArray[_F],
    sZDRv: npt.NDArray[_F],
    sRHOHVv: npt.NDArray[_F],
    PSDH: npt.NDArray[_F],
    filterStrength: SupportsFloat = 8.0,
) -> tuple[npt.NDArray[_F], npt.NDArray[_F], npt.NDArray[_F]]:
    """(weather_score, weather_ratio, filtered_psd_db) of every spectral coefficient."""

def processRay_S(
    PSDH: npt.NDArray[_F],
    sZDR: npt.NDArray[_F],
    sRHOHV: npt.NDArray[_F],
    pts: int = 9,
    filterStrength: SupportsFloat = 8.0,
) -> tuple[
    npt.NDArray[_F], npt.NDArray[_F], npt.NDArray[_F], npt.NDArray[_F], npt.NDArray[_F]
]:
    """(zdr_texture, rhohv_texture, weather_score, weather_ratio, filtered_psd_db)."""

def db_to_linear_2d(arr: npt.NDArray[np.float32] | npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    """exp10(arr / 10) in double precision."""

def processRay_M(
    PSDHFdb: npt.NDArray[_F],
    PSDHdb: npt.NDArray[_F],
    vACF: npt.NDArray[_F],
    va: SupportsFloat,
    flipVel: bool | None,
) -> tuple[npt.NDArray[_F], npt.NDArray[_F]]:
    """(velocity, velocity_offset) per range gate: the spectral mean velocity of the filtered
    spectrum in [-va, va) and its offset from vACF, across the Nyquist wrap where it lies."""
