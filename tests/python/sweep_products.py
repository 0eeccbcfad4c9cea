"""A small sweep of products in the shape the writers and the picture take."""

import numpy as np
import xarray as xr

FIELDS = {
    "DBZH": ("dBZ", "equivalent reflectivity factor, H", "equivalent_reflectivity_factor"),
    "SNRH": ("dB", "signal-to-noise ratio, H", None),
    "ZDR": ("dB", "differential reflectivity", "log_differential_reflectivity_hv"),
    "RHOHV": ("1", "copolar correlation coefficient", "cross_correlation_ratio_hv"),
    "VRADH": ("m s-1", "radial velocity, H",
              "radial_velocity_of_scatterers_away_from_instrument"),
    "WSCORE": ("1", "weather score of the clutter filter", None),
}


def products(rays=36, gates=20, seed=0, fields=None):
    """One sweep in the products' shape: rays by azimuth, recorded from ray 5 on, with
    missing gates."""
    rng = np.random.default_rng(seed)
    start = np.datetime64("2026-01-01T00:00:00", "ns")
    time = start + (np.roll(np.arange(rays), -5) * 64_000_000).astype("timedelta64[ns]")
    coords = {
        "azimuth": ("azimuth", ((np.arange(rays) + 0.5) * 360 / rays).astype(np.float32),
                    {"units": "degrees", "standard_name": "ray_azimuth_angle"}),
        "elevation": ("azimuth", rng.uniform(0.4, 0.6, rays).astype(np.float32),
                      {"units": "degrees", "standard_name": "ray_elevation_angle"}),
        "time": ("azimuth", time, {"standard_name": "time"}),
        "range": ("range", (125.0 + 250.0 * np.arange(gates)).astype(np.float32),
                  {"units": "meters", "standard_name": "projection_range_coordinate"}),
        "latitude": ((), 45.5, {"units": "degrees_north", "standard_name": "latitude"}),
        "longitude": ((), 7.25, {"units": "degrees_east", "standard_name": "longitude"}),
        "altitude": ((), 512.0, {"units": "meters", "standard_name": "altitude"}),
    }
    ds = xr.Dataset(coords=coords)
    ds["sweep_mode"] = "azimuth_surveillance"
    ds["sweep_number"] = 0
    ds["sweep_fixed_angle"] = ((), 0.5, {"units": "degrees"})
    ds["prt_mode"] = "fixed"
    ds["follow_mode"] = "none"
    for name, (units, long_name, standard_name) in (fields or FIELDS).items():
        values = rng.normal(10.0, 5.0, (rays, gates)).astype(np.float32)
        values[rng.random((rays, gates)) < 0.2] = np.nan
        attrs = {"units": units, "long_name": long_name}
        if standard_name:
            attrs["standard_name"] = standard_name
        ds[name] = (("azimuth", "range"), values, attrs)
    ds.attrs = {"Conventions": "Cf/Radial", "instrument_name": "TEST-1", "history": "made"}
    return ds
