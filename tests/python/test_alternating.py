"""Alternating H/V recordings: read as H/V pairs, scored against their planted truth."""

import numpy as np
import pytest
import xarray as xr

import qelv
from qelv.chain.alternating import SPECTRAL_FIELDS
from qelv.model import MISSING
from qelv.products import process_iq
from qelv.demo.scene import ClutterField
from qelv.demo.settings import SweepSettings
from qelv.demo.synthetic import make_sweep

from test_noise import NearRain

SETTINGS = SweepSettings(radials=90, pulses_per_radial=64, gates=160, gate_spacing_km=0.25,
                         clutter_range_km=0.0)
TRUE_ZDR, TRUE_RHO = 1.5, 0.98


def alternating_dataset(sweep, first="hv"):
    """The sweep's pulses as one polarization per pulse: H of the even pulses and V of the
    odd ones (or the reverse), in the per-channel layout."""
    full = sweep.to_dataset()
    pairs = full.sizes["time"] // 2
    even, odd = 2 * np.arange(pairs), 2 * np.arange(pairs) + 1
    h, v = (even, odd) if first == "hv" else (odd, even)
    pulse, iq = ("time",), ("time", "gates")
    variables = {name: (iq, full[name].values[h]) for name in ("IHc", "QHc")}
    variables |= {name: (iq, full[name].values[v]) for name in ("IVc", "QVc")}
    for name in ("azimuth", "elevation", "time_offset"):
        variables[f"{name}_hc"] = (pulse, full[name].values[h], full[name].attrs)
        variables[f"{name}_vc"] = (pulse, full[name].values[v], full[name].attrs)
    for name in ("prt", "fixed_angle", "antenna_transition"):
        variables[name] = (pulse, full[name].values[h], full[name].attrs)
    variables["range"] = full["range"]
    variables["base_time"] = full["base_time"]
    attrs = {**full.attrs, "proc_xmit_rcv_mode": "dp_alt_hv_co_only"}
    return xr.Dataset(variables, attrs=attrs)


@pytest.fixture(scope="module")
def sweep():
    return make_sweep(SETTINGS, weather=NearRain(SETTINGS, TRUE_ZDR, TRUE_RHO),
                      clutter=ClutterField(SETTINGS))


@pytest.mark.parametrize("first, calibrated", [("hv", True), ("vh", True), ("hv", False)])
def test_alternating_pulses_give_the_true_zdr_and_rhohv(sweep, first, calibrated, tmp_path):
    ds = alternating_dataset(sweep, first)
    if not calibrated:  # each channel's noise measured from its own pulses
        ds.attrs |= {"cal_noise_dbm_hc": MISSING, "cal_noise_dbm_vc": MISSING}
    path = qelv.write_iq(ds, tmp_path / f"{first}.iq.nc")
    with qelv.open_iq(path) as iq:
        assert iq.sizes["time"] == sweep.azimuth.size // 2
        products, result = process_iq(iq)
    b = result.boundaries
    # Pair n holds the pulses 2n and 2n + 1 of the generated sweep.
    truth = sweep.truth(2 * b[:, 0], 2 * b[:, 1] + 1)
    rain, empty = truth["weather_power"] > 0, truth["weather_power"] == 0
    zdr, rho = products["ZDR"].values[rain], products["RHOHV"].values[rain]
    assert np.isfinite(zdr).mean() >= 0.95
    assert abs(np.nanmedian(zdr) - TRUE_ZDR) <= 0.2
    assert abs(np.nanmedian(rho) - TRUE_RHO) <= 0.01
    # Power from each channel's own pulses, velocity from same-polarization pairs, at the
    # Nyquist velocity of two PRTs.
    base = SETTINGS.min_dbz_at_50km - 20 * np.log10(50.0)
    with np.errstate(divide="ignore"):
        true_dbz = base + 10 * np.log10(truth["weather_power"]) + 20 * np.log10(
            SETTINGS.ranges_km)
    assert abs(np.nanmedian(products["DBZH"].values[rain] - true_dbz[rain])) <= 1.0
    assert abs(np.nanmedian(products["VRADH"].values[rain]) - 7.0) <= 0.5
    np.testing.assert_allclose(products["nyquist_velocity"], SETTINGS.nyquist_velocity / 2)
    np.testing.assert_allclose(products["prt"], 1 / SETTINGS.prf_hz)
    # ΦDP near the system phase (0 degrees in the file), whichever pulse comes first.
    assert abs(np.nanmedian(products["PHIDP"].values[rain])) < 5.0
    for name in ("DBZH", "ZDR", "RHOHV", "VRADH"):
        assert np.isnan(products[name].values[empty]).mean() >= 0.95, name
    assert not set(SPECTRAL_FIELDS) & set(products.data_vars)
    assert str(products["polarization_mode"].values) == "hv_alt"
    assert products.attrs["noise_source_v"] == ("calibration" if calibrated else "measured")


def test_the_prt_setting_is_the_radars_not_the_pairs(sweep):
    ds = alternating_dataset(sweep)
    given = qelv.process(ds, prt=0.5 / SETTINGS.prf_hz)
    np.testing.assert_allclose(given["prt"], 0.5 / SETTINGS.prf_hz)
    np.testing.assert_allclose(given["nyquist_velocity"], SETTINGS.nyquist_velocity)


def test_alternating_products_reach_the_cfradial_file(sweep, tmp_path):
    products = qelv.process(alternating_dataset(sweep))
    path = qelv.write_products(products, tmp_path / "alt.nc")
    with xr.open_dataset(path) as back:
        np.testing.assert_array_equal(back["ZDR"].values, products["ZDR"].values)
        assert "alternating H/V" in back.attrs["comment"]


def fewer_v_pulses(ds):
    """V on a pulse dimension of its own, three pulses short."""
    names = [n for n in ds.variables if n in ("IVc", "QVc") or n.endswith("_vc")]
    v = ds[names].isel(time=slice(0, -3)).rename_dims(time="time_v")
    return ds.drop_vars(names).merge(v)


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda ds: ds.drop_vars("azimuth_vc"), "alternating H/V recording without azimuth_vc"),
        (fewer_v_pulses, "H pulses and 2893 V pulses: they should alternate"),
        (lambda ds: ds.assign(IVc=ds["IVc"].rename(time="other")),
         "IVc has dimensions ('other', 'gates'), but azimuth_vc and range give"),
    ],
)
def test_broken_alternating_recordings_are_refused_by_name(sweep, tmp_path, change, message):
    path = qelv.write_iq(change(alternating_dataset(sweep)), tmp_path / "broken.nc")
    with pytest.raises(qelv.InputError, match="broken.nc: ") as info:
        qelv.open_iq(path)
    assert message in str(info.value)
