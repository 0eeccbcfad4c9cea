import numpy as np
import numpy.typing as npt

def _computeSingleSpectrum(
    VH: npt.NDArray[np.complex64],
    VV: npt.NDArray[np.complex64],
    w: npt.NDArray[np.float64],
    M: int,
    NFT: int,
    B: float,
    r: float,
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64], npt.NDArray[np.complex128]]:
    """Bootstrap (B >= 1) or exhaustive (B = 0 or inf) spectra (sHH, sVV, sHV) of one gate,
    NFT bins each, zero Doppler at NFT // 2."""

def _computeMultipleSpectra(
    VH: npt.NDArray[np.complex64],
    VV: npt.NDArray[np.complex64],
    w: npt.NDArray[np.float64],
    NK: int,
    M: int,
    NFT: int,
    B: float,
    r: float,
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64], npt.NDArray[np.complex128]]:
    """_computeSingleSpectrum of every row (range gate) of VH and VV, stacked as (NK, NFT)."""

def processRay_S(
    iqh: npt.NDArray[np.complex64],
    iqv: npt.NDArray[np.complex64],
    window: npt.NDArray[np.float64],
    nBootstraps: float,
    K: int = 1,
    NFT: int = 1,
) -> tuple[
    npt.NDArray[np.float64],
    npt.NDArray[np.float64],
    npt.NDArray[np.float64],
    npt.NDArray[np.float64],
]:
    """(sHHdB, sVVdB, sZDRdB, sRhoHV) of groups of K gates, shape (gates // K, NFTe) with
    NFTe = NFT if NFT >= 2 else the number of pulses."""
