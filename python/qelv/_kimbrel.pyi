import numpy as np
import numpy.typing as npt

def computeRay_M(
    X1: npt.NDArray[np.complex64], X2: npt.NDArray[np.complex64], lag: int = 0
) -> npt.NDArray[np.complex128]:
    """Lag-`lag` correlation per range gate: mean of X1[m, n + lag] * conj(X2[m, n])."""
