import numpy as np

from qelv.scan_example import ScanSettings, radial_moments, synthetic_scan


def test_example_recovers_power_and_velocity_of_the_synthetic_scan():
    settings = ScanSettings(gates=3, snr_db=20.0)
    azimuth, iqh, iqv, true_velocity = synthetic_scan(settings)
    centers, boundaries, power_db, velocity = radial_moments(azimuth, iqh, iqv, settings)
    assert len(centers) == len(boundaries) == power_db.shape[0] == velocity.shape[0]
    truth = np.array([true_velocity[a : b + 1].mean() for a, b in boundaries])
    full = (boundaries[:, 1] - boundaries[:, 0]) > 32
    assert np.abs(velocity[full].mean(axis=1) - truth[full]).max() < 0.5
    # echo power 20 dB above unit noise: about 10 * log10(101)
    assert abs(np.median(power_db) - 10 * np.log10(101)) < 0.3
