"""Splitting a pulse stream into radials from the antenna angles.

Angles are degrees, one per pulse, in pulse order. The modules take no position on where
0 degrees is or which way azimuth turns: use the radar's own angles (azimuth is usually
clockwise from north, as in ``qelv.synthetic``); the direction of the scan is read from the
angles.
"""

import numpy as np
import numpy.typing as npt

def inDegreeRange(val: float, low: float, high: float) -> bool:
    """Whether an angle lies strictly inside a sector that may wrap through 0 degrees.

    Parameters
    ----------
    val, low, high : float
        Degrees.

    Returns
    -------
    bool
        ``low < val < high`` when low < high; otherwise (the sector wraps through 0, or
        low == high) ``val > low or val < high``. A NaN `val` is never inside.

    Examples
    --------
    >>> from qelv import _zentor
    >>> _zentor.inDegreeRange(10.0, 350.0, 20.0), _zentor.inDegreeRange(20.0, 10.0, 20.0)
    (True, False)
    """

def findPulseBoundaries(
    angle: npt.NDArray[np.float32], pixelWidthDeg: float, beamOverlapDeg: float
) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float32]]:
    """Splits a pulse stream into radials by antenna angle.

    Parameters
    ----------
    angle : numpy.ndarray
        float32, 1-D, any stride: the angle of every pulse, degrees.
    pixelWidthDeg : float
        Radial width, degrees.
    beamOverlapDeg : float
        Extra width added on both sides of every radial's sector, degrees.

    Returns
    -------
    boundaries : numpy.ndarray
        int64, shape (R, 2): ``[first, last]`` pulse of each radial, last inclusive, rows in the
        order in which the radials first occur along the pulses (not sorted by angle). A radial
        that no pulse enters keeps ``[0, 0]``.
    centers : numpy.ndarray
        float32, shape (R,): each radial's centre, degrees in [0, 360).

    Raises
    ------
    TypeError
        `angle` is not float32.
    ValueError
        `angle` is not 1-D, or empty ("angle must contain at least one pulse").

    Notes
    -----
    The two widths: a radial's sector is ``pixelWidthDeg + 2 * beamOverlapDeg`` wide, and the
    centres lie on a grid of half that width (pulses snap to the nearest grid point, offset by
    a quarter width). Consecutive sectors therefore overlap by half and share pulses. Asking
    for 1 degree with no overlap gives 0.5-degree steps: 720 sectors of 1 degree around the
    circle, plus one row when the scan comes back to its first centre, so 721 rows for one
    revolution starting at 0 degrees. To tile the circle without shared pulses keep every
    other row (as ``qelv.chain`` does). A beam overlap widens every sector and the grid step
    with it: 1 degree with 0.5 degree overlap gives 2-degree sectors 1 degree apart.

    A radial records only its first run of pulses in the scan's direction (a second revolution
    is ignored). The direction is that of most steps between consecutive angles; both
    directions give first <= last. Each row is inclusive, while ``_standard._processRays``
    reads column 1 as one past the last pulse.

    Examples
    --------
    >>> import numpy as np
    >>> from qelv import _zentor
    >>> angle = np.array([0.0, 0.4, 0.8, 1.2, 1.6, 2.0], np.float32)
    >>> boundaries, centers = _zentor.findPulseBoundaries(angle, 1.0, 0.0)
    >>> boundaries.tolist()
    [[0, 1], [1, 3], [2, 4], [4, 5], [5, 5]]
    >>> centers
    array([0.25, 0.75, 1.25, 1.75, 2.25], dtype=float32)
    >>> scan = (np.arange(23040) * (360 / 23040)).astype(np.float32)   # one revolution
    >>> len(_zentor.findPulseBoundaries(scan, 1.0, 0.0)[0])
    721
    """

def trimSurveillance(angle: npt.NDArray[np.float32]) -> int:
    """Number of leading pulses that make up the first full revolution.

    Parameters
    ----------
    angle : numpy.ndarray
        float32, 1-D, any stride: degrees, one per pulse.

    Returns
    -------
    int
        k such that pulse k is the first a full turn past pulse 0, in the scan's direction; the
        number of pulses when the scan never completes a turn or does not move.

    Raises
    ------
    TypeError
        `angle` is not float32.
    ValueError
        `angle` is not 1-D, or holds a NaN or an infinity (with two or more pulses).

    Examples
    --------
    >>> import numpy as np
    >>> from qelv import _zentor
    >>> _zentor.trimSurveillance(np.array([0, 90, 180, 270, 0, 90], np.float32))
    4
    """
