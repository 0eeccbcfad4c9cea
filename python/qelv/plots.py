"""The picture of a processed sweep: plan-position views and the spectra of two gates."""

from __future__ import annotations

import numpy as np


def _grid(report):
    """Corners of the gate cells (x, y in km), (radials + 1, gates + 1) each."""
    s = report.settings
    centers = report.result.centers.astype(float)
    half = s.radial_width_deg / 2.0
    az_edges = np.deg2rad(np.append(centers - half, centers[-1] + half))
    r_edges = (np.arange(s.gates + 1) + 0.5) * s.gate_spacing_km
    return r_edges[None, :] * np.sin(az_edges)[:, None], r_edges[None, :] * np.cos(az_edges)[
        :, None
    ]


def _view_box(report, detected):
    """A square around every detected echo and the radar, with a margin."""
    x, y = _grid(report)
    xs, ys = x[:-1, :-1][detected], y[:-1, :-1][detected]
    lo = np.array([min(xs.min(initial=0.0), 0.0), min(ys.min(initial=0.0), 0.0)]) - 10.0
    hi = np.array([max(xs.max(initial=0.0), 0.0), max(ys.max(initial=0.0), 0.0)]) + 10.0
    side = (hi - lo).max()
    mid = (hi + lo) / 2.0
    return [(m - side / 2.0, m + side / 2.0) for m in mid]


def _ppi(ax, report, box, values, title, cmap, vmin, vmax, label):
    x, y = _grid(report)
    mesh = ax.pcolormesh(
        x,
        y,
        np.ma.masked_invalid(values),
        cmap=cmap,
        vmin=vmin,
        vmax=vmax,
        shading="flat",
        rasterized=True,
    )
    ax.set_aspect("equal")
    ax.set_xlim(*box[0])
    ax.set_ylim(*box[1])
    ax.set_title(title, fontsize=10)
    ax.tick_params(labelsize=8)
    ax.set_xlabel("east (km)", fontsize=8)
    ax.set_ylabel("north (km)", fontsize=8)
    bar = ax.figure.colorbar(mesh, ax=ax, shrink=0.85, pad=0.02)
    bar.set_label(label, fontsize=8)
    bar.ax.tick_params(labelsize=7)
    for ex in report.examples.values():
        az = np.deg2rad(ex.azimuth_deg)
        ax.plot(ex.range_km * np.sin(az), ex.range_km * np.cos(az), "o", mfc="none", mec="k", ms=7)


def _spectrum(ax, example, title, va):
    order = np.argsort(example.velocity_axis)
    v = example.velocity_axis[order]
    ax.plot(v, example.before_db[order], color="0.45", lw=1.5, label="before filtering")
    ax.plot(v, example.after_db[order], color="tab:red", lw=1.5, label="after filtering")
    if np.isfinite(example.true_velocity):
        ax.axvline(
            example.true_velocity, color="tab:blue", ls="--", lw=1, label="true weather velocity"
        )
    ax.axvline(
        example.velocity_after, color="tab:red", ls=":", lw=1, label="spectral velocity, filtered"
    )
    ax.set_xlim(-va, va)
    low = np.nanmin(example.before_db)
    ax.set_ylim(low - 30.0, np.nanmax(example.before_db) + 10.0)
    ax.set_xlabel("radial velocity (m/s)", fontsize=8)
    ax.set_ylabel("H power spectral density (dB)", fontsize=8)
    ax.tick_params(labelsize=8)
    ax.grid(alpha=0.3)
    snr = "none" if not np.isfinite(example.snr_db) else f"{example.snr_db:.0f} dB"
    cnr = "none" if not np.isfinite(example.cnr_db) else f"{example.cnr_db:.0f} dB"
    ax.set_title(
        f"{title}: az {example.azimuth_deg:.2f}°, {example.range_km:.1f} km\n"
        f"weather SNR {snr}, clutter CNR {cnr}",
        fontsize=9,
    )
    ax.legend(fontsize=7, loc="upper right")


def save_figure(report, path) -> str:
    """Write the PNG of one processed sweep (creating its folder) and return its path."""
    from pathlib import Path

    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    s = report.settings
    maps = report.result.maps
    va = s.nyquist_ms
    detect = report.result.chain.detection_snr_db
    r = s.ranges_km[None, :]

    def dbz(snr_db):
        with np.errstate(invalid="ignore"):
            return np.where(
                snr_db >= detect, snr_db + s.min_dbz_at_50km + 20.0 * np.log10(r / 50.0), np.nan
            )

    detected = maps["power_after_db"] >= detect
    box = _view_box(report, maps["power_before_db"] >= detect)
    fig, axes = plt.subplots(3, 3, figsize=(15, 13.5))
    _ppi(
        axes[0, 0],
        report,
        box,
        dbz(maps["power_before_db"]),
        "reflectivity before filtering",
        "turbo",
        -10,
        60,
        "dBZ",
    )
    _ppi(
        axes[0, 1],
        report,
        box,
        dbz(maps["power_after_db"]),
        "reflectivity after filtering",
        "turbo",
        -10,
        60,
        "dBZ",
    )
    _ppi(
        axes[0, 2],
        report,
        box,
        report.truth["velocity"],
        "true radial velocity (aliased)",
        "RdBu_r",
        -va,
        va,
        "m/s",
    )
    _ppi(
        axes[1, 0],
        report,
        box,
        np.where(maps["power_before_db"] >= detect, maps["velocity_before"], np.nan),
        "spectral velocity before filtering",
        "RdBu_r",
        -va,
        va,
        "m/s",
    )
    _ppi(
        axes[1, 1],
        report,
        box,
        np.where(detected, maps["velocity_after"], np.nan),
        "spectral velocity after filtering",
        "RdBu_r",
        -va,
        va,
        "m/s",
    )
    _ppi(
        axes[1, 2], report, box, maps["zdr_db"], "differential reflectivity", "viridis", -4, 6, "dB"
    )
    _ppi(axes[2, 0], report, box, maps["rhohv"], "copolar correlation", "magma", 0.5, 1.0, "ρHV")
    titles = {"clutter": "clutter gate", "weather": "weather + clutter gate"}
    for ax, name in zip(axes[2, 1:], ("clutter", "weather"), strict=True):
        if name in report.examples:
            _spectrum(ax, report.examples[name], titles[name], va)
        else:
            ax.set_axis_off()
    fig.suptitle(
        f"Synthetic sweep (seed {s.seed}): {report.result.boundaries.shape[0]} radials x "
        f"{s.gates} gates, PRF {s.prf_hz:g} Hz, Nyquist velocity {va:g} m/s; "
        "circles mark the two gates of the spectra",
        fontsize=11,
    )
    fig.tight_layout(rect=(0, 0, 1, 0.97))
    Path(path).parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=72)
    plt.close(fig)
    return str(path)
