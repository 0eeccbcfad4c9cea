import numpy as np
from harness import Mode, arrays, call, is_array, is_tuple, python_objects
from hypothesis import given
from hypothesis import strategies as st

from qelv import _standard

C64 = np.dtype(np.complex64)


@given(st.data())
def test_process_rays(data):
    draw, mode = data.draw, Mode(data.draw)
    # Enough gates for whole vectors and a tail, enough pulses for several windows of them.
    gates, pulses = draw(st.integers(0, 20)), draw(st.integers(1, 40))
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    radials = draw(st.integers(0, 4))
    firsts = rng.integers(0, pulses, radials)
    stops = firsts + 1 + rng.integers(0, pulses - firsts + 0, radials) if radials else firsts
    columns = 2 if mode.valid else draw(st.sampled_from([2, 2, 2, 1, 3]))
    bounds = np.stack([firsts, stops, rng.integers(-9, 9, radials)], axis=1)[:, :columns]
    if not mode.valid:
        bounds = bounds + rng.integers(-1, 2, bounds.shape) * draw(st.integers(0, 1))
    args = {"iqh": mode.array(mode.values(C64, (gates, pulses), rng)),
            "iqv": mode.array(mode.values(C64, (gates, pulses), rng)),
            "pulseBoundaries": mode.array(bounds.astype(np.int64),
                                          arrays([np.int64], ndims=(2,), max_side=3))}
    if draw(st.booleans()):
        lags = rng.integers(-pulses - 2, pulses + 2, draw(st.integers(0, 4))).astype(np.int32)
        if not mode.valid and draw(st.booleans()):
            lags[:1] = draw(st.sampled_from([-(2**31), 2**31 - 1]))
        args["lags"] = draw(st.one_of(st.just(None), st.just(lags))) if mode.valid else \
            draw(st.one_of(st.just(lags), arrays([np.int32], ndims=(1,)), st.just(None),
                           st.lists(st.integers(-3, 3), max_size=3), python_objects()))
    args = {k: mode.hostile(v) for k, v in args.items()}

    def check(args, result):
        is_tuple(result, 3)
        lags = args.get("lags")
        k = 2 if lags is None else len(np.asarray(lags))
        r, m = args["pulseBoundaries"].shape[0], args["iqh"].shape[0]
        is_array(result[0], np.complex128, (k, r, m))
        is_array(result[1], np.complex128, (r, m))
        is_array(result[2], np.complex128, (r, m))
        # I/Q are read in whatever layout they come (broadcast, reversed, strided, Fortran):
        # the bits are those of the same values C-ordered.
        again = _standard._processRays(np.ascontiguousarray(args["iqh"]),
                                       np.ascontiguousarray(args["iqv"]),
                                       args["pulseBoundaries"], lags)
        for got, want in zip(result, again):
            assert got.tobytes() == want.tobytes(), "the layout of the I/Q changed the result"

    # NumPy's own errors from turning `lags` into an array are documented as passing through.
    call(_standard._processRays, args,
         errors=(TypeError, ValueError, IndexError, MemoryError, OverflowError), check=check,
         positional=draw(st.integers(0, len(args))))
