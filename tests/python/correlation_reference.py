"""Independent NumPy statement of the lagged correlation used by the correlation tests."""

import numpy as np


def lagged_correlation(x1: np.ndarray, x2: np.ndarray, lag: int) -> np.ndarray:
    """Per row: (1/N) * sum of x1[n + lag] * conj(x2[n]) over the overlapping n, summed in
    increasing n (cumsum is sequential, unlike sum) in double precision."""
    gates, pulses = x1.shape
    if abs(lag) >= pulses:
        return np.zeros(gates, np.complex128)
    a = x1.astype(np.complex128)
    b = x2.astype(np.complex128)
    if lag >= 0:
        terms = a[:, lag:] * np.conj(b[:, : pulses - lag])
    else:
        terms = a[:, : pulses + lag] * np.conj(b[:, -lag:])
    if terms.shape[1] == 0:
        return np.zeros(gates, np.complex128)
    result = np.empty(gates, np.complex128)
    # Each part divided on its own: NumPy's complex division would round differently.
    result.real = np.cumsum(terms.real, axis=1)[:, -1] / pulses
    result.imag = np.cumsum(terms.imag, axis=1)[:, -1] / pulses
    return result


def random_iq(rng: np.random.Generator, shape) -> np.ndarray:
    return (rng.standard_normal(shape) + 1j * rng.standard_normal(shape)).astype(np.complex64)
