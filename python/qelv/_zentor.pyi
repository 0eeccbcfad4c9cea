import numpy as np
import numpy.typing as npt

def inDegreeRange(val: float, low: float, high: float) -> bool:
    """True when low < val < high; when low >= high the sector wraps through 0 degrees and
    val is inside when val > low or val < high."""

def findPulseBoundaries(
    angle: npt.NDArray[np.float32], pixelWidthDeg: float, beamOverlapDeg: float
) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float32]]:
    """Splits a pulse stream into radials by antenna angle (degrees, one per pulse).

    Returns (boundaries, centers): boundaries[r] = [first, last] pulse (inclusive) of
    radial r, in the order the radials first occur; centers[r] its centre in [0, 360).
    Centres lie half a sector apart, a sector being pixelWidthDeg + 2 * beamOverlapDeg wide.
    """

def trimSurveillance(angle: npt.NDArray[np.float32]) -> int:
    """Number of leading pulses that make up the first full revolution (len(angle) when the
    scan never completes one)."""
