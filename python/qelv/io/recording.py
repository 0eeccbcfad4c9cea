"""A recording as processing knows it, whatever the format it was read from.

A reader (one module of `qelv.io` per input format) parses a file once into a `Recording`:
the gates' geometry, the radar, its calibration, the scan with its sweeps as spans of
pulses, each sweep's per-pulse metadata and PRT, and a `PulseSource` that reads the
samples a block of pulses at a time. Every stage after the reader (the checks, the chain,
the products) takes it, not the file's own layout.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Protocol

import numpy as np

from qelv.model import ray_dim
from qelv.prt import PrtPattern


@dataclass(frozen=True)
class Geometry:
    """Where the gates are.

    Attributes
    ----------
    range_m : ndarray (gates,), float64
        Range of each gate's centre.
    start_range_m, gate_spacing_m : float or None
        As the recording states them (else from `range_m`); None when unknown.
    """

    range_m: np.ndarray
    start_range_m: float | None
    gate_spacing_m: float | None

    @property
    def gates(self) -> int:
        """Number of range gates."""
        return int(self.range_m.size)


@dataclass(frozen=True)
class Radar:
    """The radar and its site; None where the recording does not say.

    Attributes
    ----------
    name, site_name : str or None
    latitude_deg, longitude_deg, altitude_m : float or None
    wavelength_m : float or None
    beamwidth_deg, beamwidth_v_deg : float or None
        Half-power beam width of the H and V channels.
    """

    name: str | None = None
    site_name: str | None = None
    latitude_deg: float | None = None
    longitude_deg: float | None = None
    altitude_m: float | None = None
    wavelength_m: float | None = None
    beamwidth_deg: float | None = None
    beamwidth_v_deg: float | None = None


@dataclass(frozen=True)
class ChannelCalibration:
    """One receiver channel's calibration; None where unknown.

    Attributes
    ----------
    noise_dbm : float or None
        Receiver noise referred to the waveguide.
    receiver_gain_db : float or None
    base_dbz_1km : float or None
        Reflectivity of 0 dB SNR at 1 km.
    """

    noise_dbm: float | None = None
    receiver_gain_db: float | None = None
    base_dbz_1km: float | None = None

    @property
    def noise_power(self) -> float | None:
        """The noise power in sample units; None unless both noise and gain are known."""
        if self.noise_dbm is None or self.receiver_gain_db is None:
            return None
        return 10.0 ** ((self.noise_dbm + self.receiver_gain_db) / 10.0)


@dataclass(frozen=True)
class Calibration:
    """The calibration of both channels, and the polarimetric offsets.

    Attributes
    ----------
    h, v : ChannelCalibration
    zdr_correction_db, phidp_rot_deg : float or None
    """

    h: ChannelCalibration = ChannelCalibration()
    v: ChannelCalibration = ChannelCalibration()
    zdr_correction_db: float | None = None
    phidp_rot_deg: float | None = None


@dataclass(frozen=True)
class Pulses:
    """Per-pulse metadata of a sweep, as the recording holds it (angles in degrees, in the
    recording's own convention until the checks normalize them).

    Attributes
    ----------
    azimuth : ndarray (pulses,)
    elevation : ndarray (pulses,) or None
        None when the recording has none.
    fixed_angle : ndarray (pulses,) or None
    times : ndarray (pulses,), datetime64[ns]
        NaT where unknown.
    """

    azimuth: np.ndarray
    elevation: np.ndarray | None
    fixed_angle: np.ndarray | None
    times: np.ndarray

    def __len__(self) -> int:
        return int(self.azimuth.size)


@dataclass(frozen=True)
class Sweep:
    """One sweep: a span of the recording's pulses and what they say.

    Attributes
    ----------
    number : int
        In the volume.
    pulses : Pulses
        Its pulses' metadata (the pulses in antenna transition left out).
    span : slice or ndarray of int
        Which pulses of the recording's `PulseSource` are its own.
    prf_hz : float or None
        The chain's PRF: the mean of a staggered or dual-PRF sweep.
    prt_pattern : PrtPattern or None
        None without any PRT.
    fixed_angle_deg : float or None
        The angle the antenna holds.
    pulse_width_us : float or None
    sweep_mode : {"azimuth_surveillance", "sector", "rhi"} or None
        Settled by the checks; None until then.
    notes : tuple of str
        What the reader repaired, one line each.
    """

    number: int
    pulses: Pulses
    span: slice | np.ndarray
    prf_hz: float | None
    prt_pattern: PrtPattern | None
    fixed_angle_deg: float | None
    pulse_width_us: float | None
    sweep_mode: str | None = None
    notes: tuple[str, ...] = ()

    @property
    def scan_angle(self) -> str:
        """The angle the radials follow: ``"elevation"`` in an RHI, else ``"azimuth"``."""
        return ray_dim(self.sweep_mode or "")

    def angles(self, name: str) -> np.ndarray | None:
        """Per-pulse ``"azimuth"`` or ``"elevation"``.

        Parameters
        ----------
        name : {"azimuth", "elevation"}

        Returns
        -------
        ndarray (pulses,) or None
        """
        return getattr(self.pulses, name)


@dataclass(frozen=True)
class Scan:
    """What the antenna did.

    Attributes
    ----------
    mode : str
        The recording's scan mode in its own words ("" when it gives none).
    volume_number : int or None
    sweeps : tuple of Sweep
        In scan order.
    """

    mode: str
    volume_number: int | None
    sweeps: tuple[Sweep, ...]


class PulseSource(Protocol):
    """The samples of a recording, read a block of pulses at a time."""

    def sweep(self, span: slice | np.ndarray):
        """The chain's source of one sweep's pulses (see `qelv.chain.pulses.PulseSource`).

        Parameters
        ----------
        span : slice or ndarray of int
            `Sweep.span`.
        """

    def close(self) -> None:
        """Release the file, if one is open; a later read opens it again."""


@dataclass(frozen=True)
class Recording:
    """A recording, parsed once.

    Attributes
    ----------
    source : str or None
        The file; None for a recording built in memory.
    geometry : Geometry
    radar : Radar
    calibration : Calibration
    scan : Scan
    has_v : bool
        Whether it carries the V channel.
    samples : PulseSource
    first_channel : {"hv", "vh"} or None
        For alternating H/V transmission, the channel of each pair's first pulse (the
        pulses are the pairs); None when both channels come on every pulse.
    """

    source: str | None
    geometry: Geometry
    radar: Radar
    calibration: Calibration
    scan: Scan
    has_v: bool
    samples: PulseSource = field(repr=False, compare=False)
    first_channel: str | None = None

    @property
    def sweeps(self) -> tuple[Sweep, ...]:
        """`Scan.sweeps`."""
        return self.scan.sweeps
