from typing import Any

import numpy as np
import numpy.typing as npt

def _processRays(
    iqh: npt.NDArray[np.complex64],
    iqv: npt.NDArray[np.complex64],
    pulseBoundaries: npt.NDArray[np.int64],
    lags: Any = None,
) -> tuple[npt.NDArray[np.complex128], npt.NDArray[np.complex128], npt.NDArray[np.complex128]]:
    """Per radial r and gate m: RH[k, r, m] the H autocorrelation at lags[k] (int32, default
    [0, 1]), RV[r, m] the V power and RX[r, m] the mean of H * conj(V), over the pulses
    pulseBoundaries[r, 0] ... pulseBoundaries[r, 1] - 1."""
