import numpy as np
from harness import Mode, arrays, call, is_array, python_objects
from hypothesis import given
from hypothesis import strategies as st

from qelv import _kimbrel

C64 = np.dtype(np.complex64)


@given(st.data())
def test_compute_ray_m(data):
    draw, mode = data.draw, Mode(data.draw)
    rows, pulses = draw(st.integers(0, 5)), draw(st.integers(0, 8))
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    args = {"X1": mode.array(mode.values(C64, (rows, pulses), rng)),
            "X2": mode.array(mode.values(C64, (rows, pulses), rng), arrays([C64], ndims=(2,)))}
    if draw(st.booleans()):
        args["lag"] = mode.pick(st.integers(-pulses - 1, pulses + 1), python_objects())
    args = {k: mode.hostile(v) for k, v in args.items()}

    def check(args, result):
        is_array(result, np.complex128, (args["X1"].shape[0],))

    call(_kimbrel.computeRay_M, args, errors=(TypeError, ValueError, MemoryError), check=check,
         positional=draw(st.integers(0, len(args))))
