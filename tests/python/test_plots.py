from types import SimpleNamespace

import numpy as np
import pytest

from qelv.demo import picture
from sweep_products import products

SPECTRAL = {
    "DBTH": ("dBZ", "reflectivity, uncorrected", None),
    "DBZH": ("dBZ", "reflectivity, clutter corrected", None),
    "UVRADH": ("m s-1", "radial velocity, uncorrected", None),
    "VRADH": ("m s-1", "radial velocity, clutter corrected", None),
    "ZDR": ("dB", "differential reflectivity", None),
    "RHOHV": ("1", "copolar correlation", None),
    "WSCORE": ("1", "weather score", None),
}
H_ONLY = {
    "SNRH": ("dB", "signal-to-noise ratio", None),
    "UVRADH": ("m s-1", "radial velocity, uncorrected", None),
    "VRADH": ("m s-1", "radial velocity, clutter corrected", None),
    "WRADH": ("m s-1", "spectrum width", None),
}


def example(azimuth_deg, range_km):
    v = 25.0 - 50.0 * np.arange(16) / 16
    before = 10.0 + 30.0 * np.exp(-(v**2) / 8.0)
    after = before.copy()
    after[6:11] = np.nan  # bins the filter removed
    after[5] = -np.inf
    return SimpleNamespace(azimuth_deg=azimuth_deg, range_km=range_km, velocity_axis=v,
                           before_db=before, after_db=after, true_velocity=8.0,
                           velocity_after=7.5, snr_db=30.0, cnr_db=np.nan)


def maps(fig):
    return [ax for ax in fig.axes if ax.get_xlabel().startswith(("east", "ground range"))]


def panel(fig, title):
    return next(ax for ax in maps(fig) if ax.get_title() == title)


def rhi(rays=30):
    """An RHI sweep: rays by elevation, 0.5° to 30°, at one azimuth."""
    sweep = products(rays=rays, fields=SPECTRAL)
    sweep = sweep.assign_coords(
        elevation=("azimuth", np.linspace(0.5, 30.0, rays)),
        azimuth=("azimuth", np.full(rays, 120.0)),
    ).swap_dims({"azimuth": "elevation"})
    sweep["sweep_mode"] = "rhi"
    sweep["sweep_fixed_angle"] = 120.0
    return sweep


def ring_radii(ax):
    """Radii (km) of the range rings, circles and arcs alike."""
    return [patch.get_width() / 2.0 for patch in ax.patches]


def test_picture_of_a_filtered_sweep_with_example_gates():
    sweep = products(fields=SPECTRAL)
    sweep["nyquist_velocity"] = 16.0
    sweep["RHOHV"].values[:] = np.clip(sweep["RHOHV"].values / 20.0, 0.0, 1.0)
    truth = np.full((36, 20), 3.0)
    examples = {"clutter only": example(95.0, 1.2), "weather and clutter": example(200.0, 3.4)}
    fig = picture.draw(sweep, examples, truth)

    titles = [ax.get_title() for ax in maps(fig)]
    assert titles[:3] == ["reflectivity before filtering", "reflectivity after filtering",
                          "true radial velocity (aliased)"]
    rhohv = maps(fig)[titles.index("copolar correlation")]
    assert rhohv.collections[0].get_clim() == (0.8, 1.0)
    velocity = maps(fig)[titles.index("radial velocity after filtering")]
    assert velocity.collections[0].get_clim() == (-16.0, 16.0)
    heading = fig.get_suptitle()
    assert "2026-01-01 00:00:00 to 00:00:02 UTC" in heading and "elevation 0.5°" in heading
    for ax in maps(fig):
        assert [t.get_text() for t in ax.texts if t.get_text() in ("A", "B")] == ["A", "B"]
        assert any(t.get_text().endswith(" km") for t in ax.texts)  # range rings

    spectra = [ax for ax in fig.axes if ax.get_title().startswith("gate ")]
    assert [ax.get_title().split(",")[0] for ax in spectra] == [
        "gate A: clutter only", "gate B: weather and clutter"]
    for ax in spectra:
        assert "relative to the noise" in ax.get_ylabel()
        after = next(line for line in ax.lines if line.get_label() == "after filtering")
        # Removed bins lie on the floor of the axes: the line has no gaps.
        y = after.get_ydata()
        assert np.isfinite(y).all() and y.min() == ax.get_ylim()[0]


def test_picture_of_uncalibrated_h_only_products_is_written(tmp_path):
    sweep = products(fields=H_ONLY)
    fig = picture.draw(sweep)
    titles = [ax.get_title() for ax in maps(fig)]
    assert titles == ["SNR before filtering", "radial velocity before filtering",
                      "radial velocity after filtering", "spectrum width"]
    assert len([ax for ax in fig.axes if not ax.axison]) == 2  # the rest of the grid
    path = picture.save_figure(sweep, tmp_path / "new" / "sweep.png")
    assert path == tmp_path / "new" / "sweep.png"
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize(
    ("name", "written"), [("p.svg", "p.svg"), ("p.PDF", "p.PDF"), ("pic", "pic.png")]
)
def test_picture_format_follows_the_suffix(tmp_path, name, written):
    path = picture.save_figure(products(rays=8, gates=4, fields=H_ONLY), tmp_path / name)
    assert path == tmp_path / written and path.stat().st_size > 0


def test_unknown_picture_format_is_refused_before_drawing(tmp_path):
    with pytest.raises(ValueError, match=r"p.xyz: unknown picture format '.xyz'; use one of"):
        picture.picture_path(tmp_path / "p.xyz")


@pytest.mark.parametrize(
    ("nyquist", "expected"),
    [(16.0, 16.0), (None, 30.0)],  # without it, the largest speed shown, rounded up
    ids=["nyquist velocity", "no nyquist velocity"],
)
def test_velocity_maps_diverge_from_zero_over_the_nyquist_interval(nyquist, expected):
    sweep = products(fields=SPECTRAL).drop_vars("nyquist_velocity", errors="ignore")
    sweep["VRADH"].values[0, 0] = -29.2
    if nyquist is not None:
        sweep["nyquist_velocity"] = ("azimuth", np.full(36, nyquist))
    fig = picture.draw(sweep, truth=np.zeros((36, 20)))
    for title in ("radial velocity before filtering", "radial velocity after filtering",
                  "true radial velocity (aliased)"):
        mesh = panel(fig, title).collections[0]
        assert mesh.get_clim() == (-expected, expected)
        # A diverging map: the lightest colour at the centre (0 m/s), darker at both ends.
        light = [np.dot(mesh.cmap(f)[:3], [0.299, 0.587, 0.114]) for f in (0.0, 0.5, 1.0)]
        assert light[1] > 0.85 and max(light[0], light[2]) < 0.5


def test_maps_show_censored_products_as_they_are_and_state_the_thresholds():
    sweep = products(fields=SPECTRAL | H_ONLY)
    sweep["SNRH"].values[:] = 0.0  # no gate above any detection threshold
    for key in ("snr_threshold_db", "sqi_threshold"):
        sweep.attrs.pop(key, None)
    fig = picture.draw(sweep)
    shown = panel(fig, "reflectivity before filtering").collections[0].get_array()
    np.testing.assert_array_equal(shown.mask, np.isnan(sweep["DBTH"].values))
    assert "censor" not in fig.get_suptitle()

    sweep.attrs.update(snr_threshold_db=3.0, sqi_threshold=0.35)
    assert "censored where SNR < 3 dB or SQI < 0.35" in picture.draw(sweep).get_suptitle()


def sector(first_deg, rays=12, step_deg=1.0):
    """A sector sweep of `rays` rays from azimuth `first_deg` on."""
    sweep = products(rays=rays, fields=SPECTRAL)
    return sweep.assign_coords(azimuth=("azimuth", (first_deg + step_deg * np.arange(rays)) % 360))


# The cells of every sweep here reach 5 km (last gate at 4.875 km); the sectors span 12°
# and the RHI's cells span -0.01° to 30.51° of elevation.
SIN6 = 5.0 * np.sin(np.deg2rad(6.0))
BOTTOM, TOP = np.deg2rad(0.5 - 29.5 / 29 / 2), np.deg2rad(30.0 + 29.5 / 29 / 2)


@pytest.mark.parametrize(
    ("sweep", "extent"),
    [
        (products(fields=SPECTRAL), (-5.0, 5.0, -5.0, 5.0)),
        (sector(84.5), (0.0, 5.0, -SIN6, SIN6)),
        # A sector across north must not be drawn as one wide ray round the back.
        (sector(354.5), (-SIN6, SIN6, 0.0, 5.0)),
        (rhi(), (0.0, 5.0, 5.0 * np.sin(BOTTOM), 5.0 * np.sin(TOP))),
    ],
    ids=["full circle", "sector", "sector across north", "rhi"],
)
def test_maps_frame_the_sweep_with_a_ring_at_the_last_gate(sweep, extent):
    x_extent, y_extent = extent[:2], extent[2:]
    fig = picture.draw(sweep)
    for ax in maps(fig):
        radii = ring_radii(ax)
        assert max(radii) == pytest.approx(4.875) and 4.875 not in radii[:-1]
        # Round-number rings are inside the last gate, none beyond it.
        frame = (ax.get_xlim(), ax.get_ylim())
        for (low, high), (lim0, lim1) in zip((x_extent, y_extent), frame, strict=True):
            assert lim0 <= low + 1e-6 and high - 1e-6 <= lim1
            assert (lim0 + lim1) / 2 == pytest.approx((low + high) / 2)
        side = max(np.ptp(x_extent), np.ptp(y_extent))
        assert max(np.ptp(frame[0]), np.ptp(frame[1])) <= 1.1 * side
        if ax.get_xlabel().startswith("east"):  # a square: east and north share a scale
            assert np.ptp(frame[0]) == pytest.approx(np.ptp(frame[1]))


def spectrum_gate(level_db):
    """A gate whose spectrum stands high across the whole velocity axis."""
    v = 25.0 - 50.0 * np.arange(64) / 64
    before = level_db + 20.0 * np.exp(-(v**2) / 20.0)
    return SimpleNamespace(azimuth_deg=10.0, range_km=2.0, velocity_axis=v, before_db=before,
                           after_db=before - 3.0, true_velocity=-20.0, velocity_after=20.0,
                           snr_db=level_db, cnr_db=np.nan)


@pytest.mark.parametrize("level_db", [0.0, 40.0, 90.0])
def test_spectrum_legend_leaves_the_curves_clear(level_db):
    fig = picture.draw(products(fields=SPECTRAL), {"broad": spectrum_gate(level_db)})
    fig.draw_without_rendering()
    ax = next(ax for ax in fig.axes if ax.get_title().startswith("gate "))
    box = ax.get_legend().get_window_extent().transformed(ax.transData.inverted())
    curves = [line.get_ydata() for line in ax.lines if line.get_label().endswith("filtering")]
    assert box.y0 > max(np.max(y) for y in curves)
    assert ax.get_xlim()[0] <= box.x0 < box.x1 <= ax.get_xlim()[1]  # within the panel
    assert box.y1 <= ax.get_ylim()[1]


def test_kdp_is_drawn_and_unfolded_phase_gets_its_own_range():
    sweep = products(fields=SPECTRAL)
    sweep["KDP"] = sweep["ZDR"] / 4.0
    ranges = np.linspace(0.0, 210.0, 20)  # unfolded: past 180 degrees by the last gate
    sweep["PHIDP"] = (("azimuth", "range"), np.broadcast_to(ranges, (36, 20)).copy())
    fig = picture.draw(sweep)
    kdp = panel(fig, "specific differential phase").collections[0]
    assert kdp.get_clim() == (-1.0, 5.0)
    assert kdp.colorbar.ax.get_ylabel() == "deg/km"
    low, high = panel(fig, "differential phase").collections[0].get_clim()
    assert low <= 0.0 and 210.0 <= high < 250.0


def test_rhi_sweep_is_drawn_as_range_height_maps(tmp_path):
    sweep = rhi()
    gate = example(azimuth_deg=120.0, range_km=3.0)
    gate.elevation_deg = 20.0
    fig = picture.draw(sweep, {"aloft": gate})
    ax = panel(fig, "reflectivity before filtering")
    assert ax.get_xlabel() == "ground range (km)"
    assert ax.get_ylabel() == "height above the radar (km)"
    corners = ax.collections[0].get_coordinates()  # (rays + 1, gates + 1, 2)
    np.testing.assert_allclose(corners[-1, -1], 5.0 * np.array([np.cos(TOP), np.sin(TOP)]))
    tag = next(t for t in ax.texts if t.get_text() == "A")
    np.testing.assert_allclose(tag.xy, 3.0 * np.array([np.cos(np.deg2rad(20.0)),
                                                        np.sin(np.deg2rad(20.0))]))
    assert "azimuth 120.0°" in fig.get_suptitle() and "30 rays × 20 gates" in fig.get_suptitle()
    assert picture.save_figure(sweep, tmp_path / "rhi.png").stat().st_size > 0
    # Every field of the shared RHI fixture, rays along elevation from the start.
    assert picture.save_figure(products(sweep_mode="rhi"), tmp_path / "all.png").exists()
