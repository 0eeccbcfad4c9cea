from types import SimpleNamespace

import numpy as np
import pytest

from qelv import plots
from sweep_products import products

SPECTRAL = {
    "DBZH": ("dBZ", "reflectivity", None),
    "DBZH_CF": ("dBZ", "reflectivity, clutter filtered", None),
    "VRADH_SPEC": ("m s-1", "spectral velocity", None),
    "VRADH_CF": ("m s-1", "spectral velocity, clutter filtered", None),
    "ZDR": ("dB", "differential reflectivity", None),
    "RHOHV": ("1", "copolar correlation", None),
    "WSCORE": ("1", "weather score", None),
}
H_ONLY = {
    "SNRH": ("dB", "signal-to-noise ratio", None),
    "SNRH_CF": ("dB", "signal-to-noise ratio, clutter filtered", None),
    "VRADH": ("m s-1", "radial velocity", None),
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
    return [ax for ax in fig.axes if ax.get_xlabel().startswith("east")]


def test_picture_of_a_filtered_sweep_with_example_gates():
    sweep = products(fields=SPECTRAL)
    sweep["nyquist_velocity"] = 16.0
    sweep["RHOHV"].values[:] = np.clip(sweep["RHOHV"].values / 20.0, 0.0, 1.0)
    truth = np.full((36, 20), 3.0)
    examples = {"clutter only": example(95.0, 1.2), "weather and clutter": example(200.0, 3.4)}
    fig = plots.draw(sweep, examples, truth)

    titles = [ax.get_title() for ax in maps(fig)]
    assert titles[:3] == ["reflectivity before filtering", "reflectivity after filtering",
                          "true radial velocity (aliased)"]
    rhohv = maps(fig)[titles.index("copolar correlation")]
    assert rhohv.collections[0].get_clim() == (0.8, 1.0)
    velocity = maps(fig)[titles.index("spectral velocity after filtering")]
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
    fig = plots.draw(sweep)
    titles = [ax.get_title() for ax in maps(fig)]
    assert titles == ["SNR before filtering", "SNR after filtering",
                      "radial velocity (pulse pair)", "spectrum width"]
    assert len([ax for ax in fig.axes if not ax.axison]) == 2  # the rest of the grid
    path = plots.save_figure(sweep, tmp_path / "new" / "sweep.png")
    assert path == tmp_path / "new" / "sweep.png"
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize(
    ("name", "written"), [("p.svg", "p.svg"), ("p.PDF", "p.PDF"), ("pic", "pic.png")]
)
def test_picture_format_follows_the_suffix(tmp_path, name, written):
    path = plots.save_figure(products(rays=8, gates=4, fields=H_ONLY), tmp_path / name)
    assert path == tmp_path / written and path.stat().st_size > 0


def test_unknown_picture_format_is_refused_before_drawing(tmp_path):
    with pytest.raises(ValueError, match=r"p.xyz: unknown picture format '.xyz'; use one of"):
        plots.picture_path(tmp_path / "p.xyz")
