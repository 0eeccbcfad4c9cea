"""The data model: dimension names, missing values, fields and their attributes, file formats
and thresholds, and every attribute text the products carry, in one place. Every other
module takes these names from here.

The products follow the sweep group of the CfRadial 2 / FM301 data model as xradar holds it:
dimensions ``azimuth`` and ``range``. The field names and their ``standard_name`` and
``long_name`` are xradar's (`xradar.model.sweep_vars_mapping`) where xradar defines the
field; units are written the way UDUNITS reads them (xradar's tables say "unitless" for dB
and "meters per seconds" for m/s, which no unit parser takes). Our own fields (the spectral
ones, ``UVRADH`` and ``CMD``) follow the same pattern. The default fields (``DBZH``,
``VRADH``, ``WRADH``, ``ZDR``, ``RHOHV``) are clutter-corrected; ``DBTH``, ``UVRADH``,
``UWRADH``, ``UZDR`` and ``URHOHV`` are the same uncorrected.
"""

from __future__ import annotations

import numpy as np

# Dimensions of the products.
RAY_DIM = "azimuth"
RANGE_DIM = "range"
# Dimensions of an I/Q recording as this package writes one; a recording read from a file
# may name them otherwise (the reader takes them from its azimuth and range variables).
PULSE_DIM = "time"
GATE_DIM = "gates"

# The missing-value marker of the I/Q layout and of the product files (float32 in files).
MISSING = -9999.0
FILL_VALUE = np.float32(MISSING)

# The radar a chain or a synthetic sweep assumes where nothing says otherwise.
DEFAULT_PRF_HZ = 1000.0
DEFAULT_WAVELENGTH_M = 0.1
DEFAULT_PULSES_PER_RADIAL = 64
# The demo's synthetic sweep where nothing says otherwise (the command line shows them).
DEFAULT_DEMO_RADIALS = 360
DEFAULT_DEMO_GATES = 500
DEFAULT_DEMO_GATE_SPACING_KM = 0.25
DEFAULT_DEMO_SEED = 0


def ray_dim(sweep_mode: str) -> str:
    """The dimension a sweep's rays run along: ``elevation`` in an RHI, else ``azimuth``.

    Parameters
    ----------
    sweep_mode : str
        The products' ``sweep_mode`` (``"rhi"``) or the recording's
        (``"azimuth_surveillance"``, ``"sector"``, ``"rhi"``).
    """
    return "elevation" if str(sweep_mode).strip().lower() == "rhi" else RAY_DIM


# Product file formats and the suffix of each.
FORMATS = {"cfradial1": ".nc", "odim": ".h5"}

# Below this signal-to-noise ratio (dB) a gate holds noise, not echo: the detection maps
# that are scored leave it blank.
DETECTION_SNR_DB = 3.0

# Censoring of the products: a gate is kept where its SNR (dB) and its signal quality index
# (SQI = |R1| / R0, the lag-1 coherence) both reach these. Receiver noise alone gives an SQI
# of about sqrt(pi / (4 (M - 1))), 0.11 for M = 64 pulses, and an SNR estimate within a few
# tenths of a dB of zero; weather at 10 dB SNR has an SQI above 0.8 for any width up to a
# quarter of the Nyquist velocity.
CENSOR_SNR_DB = 3.0
CENSOR_SQI = 0.3
# Fields kept at every gate, so that users can censor again with thresholds of their own.
UNCENSORED_FIELDS = ("SNRH", "SQIH")

# Range window of the least-squares slope of the differential phase that gives KDP (km).
KDP_WINDOW_KM = 5.0
# The differential phase is followed along range through weather only: a high copolar
# correlation, and a phase that changes smoothly from gate to gate (its circular standard
# deviation over 5 gates, in degrees). Clutter and noise have a phase of their own, which
# would offset the rest of the ray.
PHIDP_MIN_RHOHV = 0.9
PHIDP_MAX_TEXTURE_DEG = 20.0
PHIDP_TEXTURE_GATES = 5

# The clutter decision (`qelv.chain.clutter`, where the choice of each is measured): a gate has
# clutter where its H spectrum has a narrow zero-velocity peak, standing CLUTTER_CONTRAST_DB
# above the bins 3 and 4 away and CLUTTER_PEAK_SNR_DB above the noise, that does not look
# like weather: a weather score of its bins below CLUTTER_WEATHER_SCORE, or a time-domain
# rhoHV below CLUTTER_RHOHV; or a peak so narrow (CLUTTER_CONTRAST_STRONG_DB) that no
# weather has one, whatever its polarimetry (strong fixed targets look like weather there).
# Without V, a contrast of CLUTTER_CONTRAST_H_ONLY_DB decides.
CLUTTER_CONTRAST_DB = 10.0
CLUTTER_CONTRAST_STRONG_DB = 30.0
CLUTTER_CONTRAST_H_ONLY_DB = 20.0
CLUTTER_PEAK_SNR_DB = 10.0
CLUTTER_WEATHER_SCORE = 0.5
CLUTTER_RHOHV = 0.95
# The clutter notch grows while its next bin stands this many times above the noise.
CLUTTER_NOTCH_LEVEL = 2.0

# Sweep modes of the products, from the recording's scan mode.
SWEEP_MODES = {"sur": "azimuth_surveillance", "sec": "sector", "rhi": "rhi"}

# Antenna angles as recordings give them (degrees, lower bound included, upper excluded):
# azimuth in 0…360, −180…180 or one turn further; elevation within a turn either way. A
# sample outside is no angle but a dropout (1e6, 3e38, a flag), and is interpolated over.
AZIMUTH_RANGE_DEG = (-360.0, 720.0)
ELEVATION_RANGE_DEG = (-360.0, 360.0)

# What a recording's radar parameters can physically be: a value outside is refused at the
# check, before any processing, rather than turned into a Nyquist velocity of 1e28 m/s.
PRT_RANGE_S = (1e-5, 0.1)  # 10 Hz to 100 kHz
WAVELENGTH_RANGE_M = (1e-3, 10.0)  # W band to VHF
BEAMWIDTH_RANGE_DEG = (0.01, 90.0)
RADIAL_WIDTH_RANGE_DEG = (0.01, 90.0)
# Sweep and volume numbers are int32 in both product formats.
NUMBER_RANGE = (0, 2**31 - 1)
# A dimension whose variables would hold more than this many times the bytes of the file
# is a damaged or hostile header: deflate, the usual filter, compresses by at most ~1032.
MAX_EXPANSION = 1032

# Long dwells: past this many pulses per radial, the exhaustive spectral estimator gives way
# to the bootstrap with a fixed number of replicas. The exhaustive one takes every shift of
# the window up to a fifth of it either way (a Hann window: 2 round(0.19 M) - 1 replicas,
# 197 at 512 pulses), so its cost per pulse grows with the pulses; those shifts overlap so
# much that 100 random ones give the gate means of the spectral fields within 0.003 dB
# (spectra within 0.25 dB per bin) at 512 to 4,096 pulses, at a cost per pulse that grows
# only with the FFT's logarithm.
LONG_DWELL_PULSES = 512
LONG_DWELL_BOOTSTRAPS = 100
# Pulses per radial derived from the antenna rate are moved to the nearest FFT length
# whose prime factors are all at most this (a large prime factor makes the FFT several
# times slower).
FFT_MAX_PRIME = 11

# Pulsing schemes, by the name the products give them (CfRadial's ``prt_mode``), and the
# ratios T1 / T2 of the short to the long PRT of a stagger that the chain handles.
PRT_MODES = ("fixed", "staggered", "dual")
STAGGER_RATIOS = ((2, 3), (3, 4), (4, 5))
# Two PRTs closer than this fraction are one (float32 values, timing jitter); a stagger's
# ratio is its nominal one within this fraction.
PRT_TOLERANCE = 1e-3
STAGGER_RATIO_TOLERANCE = 0.01
# Fewest pulses of one PRT in a block of dual-PRF pulses (blocks cut by the ends of the
# recording excepted).
DUAL_PRF_MIN_BLOCK = 4
# A block of dual-PRF pulses longer than this many times the median block of its PRT is a
# stretch of fixed PRT in the sweep.
DUAL_PRF_MAX_BLOCK_RATIO = 1.5

# Speed of light (m/s), for the frequency and the unambiguous range.
SPEED_OF_LIGHT = 299_792_458.0

# Units of distances, written in full like the other units of the files.
METERS = "meters"


def _field(units: str, long_name: str, standard_name: str | None = None) -> dict[str, str]:
    attrs = {"units": units, "long_name": long_name}
    if standard_name is not None:
        attrs["standard_name"] = standard_name
    return attrs


_VELOCITY = "radial_velocity_of_scatterers_away_from_instrument_h"

# Attributes of every product field, in the order the products hold them.
FIELDS: dict[str, dict[str, str]] = {
    "DBZH": _field("dBZ", "Equivalent reflectivity factor H",
                   "radar_equivalent_reflectivity_factor_h"),
    "DBTH": _field("dBZ", "Total power H (uncorrected reflectivity)",
                   "radar_equivalent_reflectivity_factor_h"),
    "SNRH": _field("dB", "Signal Noise Ratio H", "signal_noise_ratio_h"),
    "ZDR": _field("dB", "Log differential reflectivity H/V",
                  "radar_differential_reflectivity_hv"),
    "UZDR": _field("dB", "Log differential reflectivity H/V",
                   "radar_differential_reflectivity_hv"),
    "RHOHV": _field("1", "Correlation coefficient HV", "radar_correlation_coefficient_hv"),
    "URHOHV": _field("1", "Correlation coefficient HV", "radar_correlation_coefficient_hv"),
    "PHIDP": _field("degrees", "Differential phase HV", "radar_differential_phase_hv"),
    "VRADH": _field("m/s", "Radial velocity of scatterers away from instrument H", _VELOCITY),
    "UVRADH": _field("m/s", "Radial velocity of scatterers away from instrument H, "
                     "uncorrected", _VELOCITY),
    "WRADH": _field("m/s", "Doppler spectrum width H", "radar_doppler_spectrum_width_h"),
    "UWRADH": _field("m/s", "Doppler spectrum width H", "radar_doppler_spectrum_width_h"),
    "VRADH_SPEC": _field("m/s", "Spectral mean radial velocity away from instrument H, "
                         "uncorrected", _VELOCITY),
    "WSCORE": _field("1", "Weather score of the spectral polarimetry"),
    "ZDR_SPEC": _field("dB", "Spectral differential reflectivity H/V, averaged over the "
                       "spectrum"),
    "RHOHV_SPEC": _field("1", "Spectral correlation coefficient HV, averaged over the "
                         "spectrum"),
    "KDP": _field("degrees/km", "Specific differential phase HV",
                  "radar_specific_differential_phase_hv"),
    "SQIH": _field("1", "Signal Quality H", "signal_quality_index_h"),
    "CMD": _field("1", "Clutter mitigation decision: 1 where clutter was removed"),
    "CCORH": _field("dB", "Clutter Correction H", "clutter_correction_h"),
}

# Variables of the I/Q layout: (long_name, standard_name, units).
IQ_VARIABLES: dict[str, tuple[str, str | None, str]] = {
    "IHc": ("in-phase sample, horizontal co-polar channel", None, "scaled ADC units"),
    "QHc": ("quadrature sample, horizontal co-polar channel", None, "scaled ADC units"),
    "IVc": ("in-phase sample, vertical co-polar channel", None, "scaled ADC units"),
    "QVc": ("quadrature sample, vertical co-polar channel", None, "scaled ADC units"),
    "range": ("range to the centre of the gate", "projection_range_coordinate", METERS),
    "azimuth": ("antenna azimuth, clockwise from north", "ray_azimuth_angle", "degrees"),
    "elevation": ("antenna elevation above the horizon", "ray_elevation_angle", "degrees"),
    "fixed_angle": ("target angle of the sweep", "target_fixed_angle", "degrees"),
    "time_offset": ("time of the pulse since base_time", "time", "seconds"),
    "base_time": ("start of the file", "time", "seconds since 1970-01-01T00:00:00Z"),
    "prt": ("pulse repetition time", "pulse_repetition_time", "seconds"),
    "pulse_width": ("transmitted pulse width", "pulse_width", "microseconds"),
    "antenna_transition": ("1 while the antenna moves between sweeps", None, "1"),
    "n_gates_ray": ("number of gates recorded for this pulse", None, "1"),
}

# Product files
# -------------
# The ODIM_H5 quantity of each product field that ODIM defines: the uncorrected
# reflectivities are ODIM's total powers TH and TV; the corrected fields and the uncorrected
# ones ODIM names with a U (UVRADH, UZDR, ...) pass through under their own names. A field
# not in this table is one of ours: it is written under its own name, after the standard
# quantities, with its units and long name in its ``how`` group.
ODIM_QUANTITIES: dict[str, str] = {
    "DBTH": "TH", "DBTV": "TV",
    **{name: name for name in (
        "DBZH", "DBZV", "ZDR", "UZDR", "RHOHV", "URHOHV", "PHIDP", "UPHIDP", "KDP",
        "VRADH", "UVRADH", "WRADH", "UWRADH", "SQIH", "USQIH", "SNRH", "USNRH", "CCORH")},
}
# ODIM marks a gate that was measured but held no echo (below the censoring thresholds)
# with `undetect`, and one that was not measured with `nodata`. Float data use these values;
# packed data the codes 0 (undetect) and the largest code (nodata).
ODIM_UNDETECT = -8888.0
ODIM_DTYPES = ("float32", "uint16", "uint8")
# The options of the product files that are keywords of `qelv.write_products`, not
# settings of the processing.
WRITE_OPTIONS = ("odim_source", "odim_dtype")
# Nominal ranges of packed ODIM quantities (gain and offset are chosen to cover them, and
# widened to cover the data where they reach beyond); velocities cover the sweep's Nyquist
# interval, and quantities without a nominal range the range of their data.
ODIM_PACKED_RANGES: dict[str, tuple[float, float]] = {
    "TH": (-32.0, 95.5), "TV": (-32.0, 95.5), "DBZH": (-32.0, 95.5), "DBZV": (-32.0, 95.5),
    "ZDR": (-8.0, 12.0), "UZDR": (-8.0, 12.0), "RHOHV": (0.0, 1.1), "URHOHV": (0.0, 1.1),
    "PHIDP": (-180.0, 360.0), "UPHIDP": (-180.0, 360.0), "KDP": (-2.0, 20.0),
    "SQIH": (0.0, 1.0), "USQIH": (0.0, 1.0), "SNRH": (-10.0, 90.0), "USNRH": (-10.0, 90.0),
    "CCORH": (0.0, 90.0),
}
ODIM_VELOCITIES = ("VRADH", "UVRADH")
# ODIM ``how/polmode`` of each CfRadial ``polarization_mode``.
ODIM_POLMODES = {"hv_sim": "simultaneous-dual", "horizontal": "single-H",
                 "vertical": "single-V", "hv_alt": "switched-dual"}

# Deflate level of the product files' fields (zlib, with the byte shuffle before it): on the
# demo's sweep, level 1 makes the CfRadial file 0.25 times its uncompressed size; levels 4
# and 6 gain 3 and 4 % more at 1.3 and 2.3 times the compression time.
DEFLATE_LEVEL = 1

# The calibration of a recording as the products carry it, with its CfRadial 1.4 names
# (``r_calib_`` and these) and attributes; a value the recording lacks is left out.
RADAR_CALIBRATION: dict[str, dict[str, str]] = {
    "noise_hc": {"units": "dBm", "long_name": "calibrated radar noise H copolar channel"},
    "noise_vc": {"units": "dBm", "long_name": "calibrated radar noise V copolar channel"},
    "receiver_gain_hc": {"units": "dB", "long_name": "calibrated radar receiver gain H "
                         "copolar channel"},
    "receiver_gain_vc": {"units": "dB", "long_name": "calibrated radar receiver gain V "
                         "copolar channel"},
    "base_dbz_1km_hc": {"units": "dBZ", "long_name": "radar reflectivity at 1 km at zero "
                        "SNR H copolar channel"},
    "base_dbz_1km_vc": {"units": "dBZ", "long_name": "radar reflectivity at 1 km at zero "
                        "SNR V copolar channel"},
    "radar_constant_h": {"units": "dB", "long_name": "calibrated radar constant H channel"},
    "radar_constant_v": {"units": "dB", "long_name": "calibrated radar constant V channel"},
    "zdr_correction": {"units": "dB", "long_name": "calibrated radar ZDR correction"},
    "system_phidp": {"units": "degrees", "long_name": "calibrated radar system PHIDP"},
}

# Metadata of the products
# ------------------------
# Every attribute text the products carry, in their Dataset and in both file formats alike:
# the writers take a variable's attributes from the Dataset, and these where a Dataset made
# elsewhere lacks them.

# Global attributes. `PRODUCT_TITLE` is that of qelv's products; `GLOBAL_DEFAULTS` is what a
# file says when the products do not (CfRadial requires these; text the products lack is
# left out rather than written as a placeholder).
SOFTWARE = "qelv"
CFRADIAL_CONVENTIONS = "CF/Radial"
CFRADIAL_VERSION = "1.4"
PRODUCT_TITLE = "Radar products from I/Q time series"
GLOBAL_DEFAULTS = {
    "title": "radar moments",
    "instrument_name": "unknown",
    "source": SOFTWARE,
    "history": SOFTWARE,
    "platform_is_mobile": "false",
}
# xradar writes V2_2, but the quantities SNRH, WRADH, SQIH, CCORH and the how attributes
# beamwH and beamwV are those of V2_3. (V2_4 would change the unit of where/rstart.)
ODIM_CONVENTIONS = "ODIM_H5/V2_3"
ODIM_VERSION = "H5rad 2.3"
# The censoring thresholds (global attributes of the products) and their ODIM ``how`` names.
ODIM_THRESHOLDS = {"snr_threshold_db": "S2N", "sqi_threshold": "SQI"}
# The radar's beam widths and their ODIM ``how`` names.
ODIM_BEAMWIDTHS = {"radar_beam_width_h": "beamwH", "radar_beam_width_v": "beamwV"}
# ODIM's ``what/object`` of a file and ``what/product`` of a sweep: one sweep, a volume of
# them, RHIs.
ODIM_OBJECTS = {"sweep": "SCAN", "volume": "PVOL", "rhi": "ELEV"}
ODIM_PRODUCTS = {"sweep": "SCAN", "rhi": "RHI"}
# Packed 8-bit fields are HDF5 images, as ODIM has them.
ODIM_IMAGE = {"CLASS": "IMAGE", "IMAGE_VERSION": "1.2"}

# Coordinates.
ANGLES: dict[str, dict[str, str]] = {
    name: {"units": "degrees", "standard_name": f"ray_{name}_angle", "long_name": long_name,
           "axis": f"radial_{name}_coordinate"}
    for name, long_name in (("azimuth", "azimuth_angle_from_true_north"),
                            ("elevation", "elevation_angle_from_horizontal_plane"))
}
RANGE = {"units": METERS, "standard_name": "projection_range_coordinate",
         "long_name": "range_to_measurement_volume", "axis": "radial_range_coordinate"}
RAY_TIME = {"standard_name": "time", "long_name": "time of the radial"}
SITE: dict[str, dict[str, str]] = {
    name: {"units": units, "standard_name": name, "long_name": name}
    for name, units in (("latitude", "degrees_north"), ("longitude", "degrees_east"),
                        ("altitude", METERS))
}
FIXED_ANGLE = {"units": "degrees"}
# The antenna's rate over each ray, a ray variable of CfRadial's own (not an instrument
# parameter).
SCAN_RATE = {"units": "degrees/s", "long_name": "antenna angle scan rate"}

# The instrument parameters of each ray (CfRadial's ``instrument_parameters``), with their
# type in the files. ``prt_ratio`` is the short over the long PRT of a stagger or a dual
# PRF, and ``nyquist_velocity_extended`` the interval dual-PRF velocities are unfolded to.
INSTRUMENT_PARAMETERS: dict[str, dict[str, str]] = {
    "nyquist_velocity": {"units": "m/s", "long_name": "unambiguous doppler velocity"},
    "prt": {"units": "seconds", "long_name": "pulse repetition time"},
    "unambiguous_range": {"units": METERS, "long_name": "unambiguous range"},
    "pulse_width": {"units": "seconds", "long_name": "transmitter pulse width"},
    "n_samples": {"units": "1", "long_name": "number of samples used to compute moments"},
    "prt_ratio": {"units": "1", "long_name": "pulse repetition time ratio"},
    "nyquist_velocity_extended": {"units": "m/s", "long_name": "extended unambiguous "
                                  "doppler velocity of the dual-PRF velocities"},
}
INSTRUMENT_DTYPES = {"n_samples": "int32"}  # the others are float32
# The radar's parameters, one value for the volume, and the CfRadial group of each.
RADAR_PARAMETERS: dict[str, dict[str, str]] = {
    "radar_beam_width_h": {"units": "degrees", "long_name": "Antenna beam width H"},
    "radar_beam_width_v": {"units": "degrees", "long_name": "Antenna beam width V"},
    "frequency": {"units": "s-1", "long_name": "Radiation frequency"},
}
META_GROUPS = {"radar_beam_width_h": "radar_parameters",
               "radar_beam_width_v": "radar_parameters",
               "frequency": "instrument_parameters"}

# The receiver noise of each ray, in the products' own variables (``noise_h``,
# ``calibrated_noise_h``, ... with the channel's letter for ``{channel}``).
_NOISE_COMMENT = "10 log10 of the noise power in squared I/Q sample units"
NOISE_VARIABLES: dict[str, dict[str, str]] = {
    "noise": {"units": "dB", "long_name": "receiver noise power {channel} measured from the "
              "data", "comment": _NOISE_COMMENT},
    "calibrated_noise": {"units": "dB", "long_name": "receiver noise power {channel} of the "
                         "calibration", "comment": _NOISE_COMMENT},
}
