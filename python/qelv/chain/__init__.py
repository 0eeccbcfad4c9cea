"""The processing chain of one sweep, through the seven native modules.

1. Radials: the first full revolution of the pulse stream (`_zentor.trimSurveillance`) is
   split into radials as the antenna angles define them: the pulses within one cell of a
   grid of `radial_width_deg` (offset by `radial_offset_deg`) form a radial centred on the
   cell, so pulses spanning [k, k + 1) degrees give a radial centred on k + 0.5. The radials
   tile the circle without sharing pulses, and a radial cut short by the seam of the sweep
   is dropped.
2. The radials are processed in blocks of `block_radials`. A block reads only the pulses
   its radials and their spectral windows span, so memory is bounded by the block size
   whatever the length of the recording. Within a block each module is called once, on
   the block's radials stacked along the gate axis: the modules treat gates independently,
   so a stacked call gives what one call per radial would, and the per-call costs are paid
   once per block instead of once per radial. Blocks run concurrently on `block_threads`
   Python threads (every native call releases the interpreter lock, and so do NumPy's
   loops); `qelv.threads` decides how many by default. The last blocks are half as large, so
   that the threads finish together. Results do not depend on the block size or the thread
   counts.
   - Standard moments (`_standard`): per radial, over its own pulses, the H
     autocorrelation at lags 0, 1 and 2, the V power and the H-V cross-correlation.
   - Spectral window (`_sollik._azSubsetIQ`): exactly `pulses_per_radial` pulses centred
     on each radial (the later middle pulse of an even count; an even window has its
     extra pulse before the centre), moved inside the recording at its ends.
   - Lag-1 velocity of the window (`_kimbrel.computeRay_M`): the reference velocity
     `vACF` of the spectral moments.
   - Spectra, spectral ZDR and spectral rhoHV (`_quorvel.processRay_S_HZR`: those of
     `processRay_S` without the V spectrum; exhaustive estimator by default, so results
     are deterministic).
   - Weather score of the fuzzy-logic filter (`_dremant.processRay_S_score`, the score of
     `processRay_S` without the filter's spectrum): how much each bin
     looks like weather by its spectral polarimetry.
   - Spectral mean velocity of the spectrum (`_dremant.processRay_velocity`: the velocity
     of `processRay_M` without its offset), and its power.
   - Clutter (`qelv.chain.clutter`): the clutter decision of every gate, and at the gates where
     clutter is decided, its removal from Blackman periodograms of the spectral window
     (notch and Gaussian refill) and the corrected lag estimates. Everywhere else the
     corrected estimates are the uncorrected ones, to the bit.
3. Masks (`_pavrend`): the detection maps used for scoring are NaN below the detection
   threshold.

Doppler sign: a target moving away shifts the phase by -pi*v/va per pulse (see
`qelv.demo.synthetic`), so v = -va/pi * arg(R1): positive away from the radar. The centred
spectrum (zero Doppler at bin NFT // 2) runs from +va down to -va, the direction of the
velocity axis of `processRay_velocity` with `flipVel` false. That axis has both ends included,
one bin more than the FFT's, which cover [-va, va) with spacing 2*va/NFT: the velocity is
asked for on the FFT's own bins (``fftBins``), so every bin sits at its exact velocity and
the spectra are not copied.

Powers are in sample units. The power of a spectrum is the mean of its linear bins,
10 ** (dB / 10); a bin that the filter leaves without a value (NaN) carries no power.

The modules, in the order a sweep meets them: `settings` (`ChainSettings`, the tapers),
`pulses` (where the I/Q come from), `radials` (the radial grid and spectral windows),
`run` (the sweep's blocks on threads, the detection maps, `SweepResult`), `block` (one
block's estimates), `spectra` (the spectral moments), `correction` (a block's clutter
correction, with `clutter`), `estimates` (their names and the noise-corrected moments),
`noise` (noise measured from the data) and `fields` (the product fields, with `phidp`);
`timer` times the stages. The transmission modes other than a fixed PRT have theirs:
`staggered`, `dualprf` and `alternating`.
"""
