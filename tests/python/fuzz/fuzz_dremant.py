import numpy as np
from harness import ODD_FLOATS, Mode, arrays, call, is_array, is_tuple, python_objects
from hypothesis import given
from hypothesis import strategies as st

from qelv import _dremant

FLOATS = [np.dtype(np.float32), np.dtype(np.float64)]
# RuntimeError only as the binding's cast failure of a scalar (checked by the harness).
ERRORS = (TypeError, ValueError, IndexError, MemoryError, RuntimeError)
ODD_INTS = st.one_of(st.sampled_from([2**31, 2**62, 2**63 - 1, -(2**63), -9]), python_objects())
ODD_SCALARS = st.one_of(st.sampled_from(ODD_FLOATS), python_objects())


def fields(mode, names, ndims=(2,)):
    """Arrays of one float dtype and one shape, with dB-like and ratio-like data."""
    draw = mode.draw
    dtype = draw(st.sampled_from(FLOATS))
    ndim = draw(st.sampled_from(ndims))
    shape = tuple(draw(st.integers(0, 6)) for _ in range(ndim))
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    out = {}
    for name in names:
        values = mode.values(dtype, shape, rng)
        if draw(st.booleans()):
            values = (np.abs(values) / 10).astype(dtype)
        out[name] = mode.hostile(mode.array(values, arrays(FLOATS, ndims=ndims, max_side=4)))
    return out


def scalar(mode):
    return mode.hostile(mode.pick(st.one_of(st.floats(-20, 20), st.integers(-3, 3)), ODD_SCALARS))


def integer(mode, valid):
    return mode.hostile(mode.pick(valid, ODD_INTS))


def same_as(arg, count=1):
    def check(args, result):
        a = args[arg]
        if count > 1:
            is_tuple(result, count)
        for r in (result if count > 1 else [result]):
            is_array(r, a.dtype, a.shape)
    return check


def positional(mode, args):
    return mode.draw(st.integers(0, len(args)))


@given(st.data())
def test_calc_variance(data):
    mode = Mode(data.draw)
    args = fields(mode, ["field"])
    if data.draw(st.booleans()):
        args["pts"] = integer(mode, st.integers(-2, 12))
    call(_dremant.calcVariance, args, errors=ERRORS, check=same_as("field"),
         positional=positional(mode, args))


@given(st.data())
def test_membership_fn_line(data):
    mode = Mode(data.draw)
    args = fields(mode, ["x"], ndims=(1, 2) if mode.valid else (0, 1, 2, 3))
    args.update(x1=scalar(mode), x2=scalar(mode), sign=integer(mode, st.integers(-2, 2)))
    call(_dremant._membershipFnLine, args, errors=ERRORS, check=same_as("x"),
         positional=positional(mode, args))


@given(st.data())
def test_membership(data):
    mode = Mode(data.draw)
    args = fields(mode, ["x"])
    args.update(scattererClass=integer(mode, st.integers(0, 1) if mode.valid else st.integers(-1, 2)),
                field=integer(mode, st.integers(0, 3) if mode.valid else st.integers(-1, 4)))
    call(_dremant._membership, args, errors=ERRORS, check=same_as("x"),
         positional=positional(mode, args))


@given(st.data())
def test_calc_aggregation(data):
    mode = Mode(data.draw)
    args = fields(mode, ["sZDR", "sRHOHV", "sZDRv", "sRHOHVv", "PSDH"])
    if data.draw(st.booleans()):
        args["filterStrength"] = scalar(mode)
    call(_dremant.calcAggregation, args, errors=ERRORS, check=same_as("sZDR", 3),
         positional=positional(mode, args))


@given(st.data())
def test_process_ray_s(data):
    mode = Mode(data.draw)
    args = fields(mode, ["PSDH", "sZDR", "sRHOHV"])
    if data.draw(st.booleans()):
        args["pts"] = integer(mode, st.integers(-2, 12))
        if data.draw(st.booleans()):
            args["filterStrength"] = scalar(mode)
    call(_dremant.processRay_S, args, errors=ERRORS, check=same_as("PSDH", 5),
         positional=positional(mode, args))


@given(st.data())
def test_db_to_linear_2d(data):
    mode = Mode(data.draw)
    args = fields(mode, ["arr"])

    def check(args, result):
        is_array(result, np.float64, args["arr"].shape)

    call(_dremant.db_to_linear_2d, args, errors=ERRORS, check=check,
         positional=positional(mode, args))


def velocity_arguments(draw, mode, spectra):
    """The spectra named, then vACF, va and flipVel; the first spectrum decides the dtype."""
    args = fields(mode, spectra)
    psdf = args[spectra[0]]
    rows = psdf.shape[0] if isinstance(psdf, np.ndarray) and psdf.ndim == 2 else 3
    dtype = psdf.dtype if isinstance(psdf, np.ndarray) and psdf.dtype in FLOATS else FLOATS[0]
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    length = rows if mode.valid else max(rows + draw(st.sampled_from([0, 0, -1, 1])), 0)
    args["vACF"] = mode.hostile(mode.array(mode.values(dtype, (length,), rng),
                                           arrays(FLOATS, ndims=(1,))))
    args["va"] = mode.hostile(mode.pick(st.sampled_from([8.0, 25.0, 3]), st.one_of(
        st.sampled_from([0.0, -8.0]), ODD_SCALARS)))
    args["flipVel"] = mode.pick(st.booleans(), st.one_of(st.none(), python_objects()))
    return args


@given(st.data())
def test_process_ray_m(data):
    draw, mode = data.draw, Mode(data.draw)
    args = velocity_arguments(draw, mode, ["PSDHFdb", "PSDHdb"])

    def check(args, result):
        is_tuple(result, 2)
        a = args["PSDHFdb"]
        for r in result:
            is_array(r, a.dtype, (a.shape[0],))

    call(_dremant.processRay_M, args, errors=ERRORS, check=check,
         positional=positional(mode, args))


@given(st.data())
def test_process_ray_velocity(data):
    draw, mode = data.draw, Mode(data.draw)
    args = velocity_arguments(draw, mode, ["PSDdb"])

    def check(args, result):
        is_array(result, args["PSDdb"].dtype, (args["PSDdb"].shape[0],))

    call(_dremant.processRay_velocity, args, errors=ERRORS, check=check,
         positional=positional(mode, args))
