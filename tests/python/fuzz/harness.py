"""Hostile arguments and the checks every fuzzed call must pass.

The fuzz modules (fuzz_<module>.py) run in a child interpreter started by test_fuzz.py.
Before every call the child writes a description of the arguments to the file named by
QELV_FUZZ_LAST_CALL, so that a crash that kills the child is still reported with the
arguments that caused it.
"""

import atexit
import json
import math
import os
import re

import numpy as np
from hypothesis import strategies as st

CAST_MESSAGE = re.compile(r"^Unable to cast Python instance")

# Every dtype NumPy has, by kind: the numeric ones get real data and every layout, the
# others only plain layouts.
NUMERIC_DTYPES = [np.dtype(t) for t in (
    np.bool_, np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64,
    np.uint64, np.longlong, np.ulonglong, np.float16, np.float32, np.float64, np.longdouble,
    np.complex64, np.complex128, np.clongdouble)]
OTHER_DTYPES = [np.dtype(t) for t in (
    "M8[ns]", "m8[s]", object, "U3", "S3", "V4", [("a", "<f4"), ("b", "<i4")])]
ALL_DTYPES = NUMERIC_DTYPES + OTHER_DTYPES

LAYOUTS = ("c", "fortran", "reversed", "strided", "broadcast", "swapped", "field",
           "field_misaligned", "misaligned")

HUGE_INTS = [2**31 - 1, -(2**31), 2**31, 2**32, 2**62, 2**63 - 1, -(2**63), 2**63,
             -(2**63) - 1, 2**64, 2**200]
ODD_FLOATS = [math.nan, math.inf, -math.inf, 0.0, -0.0, 1e308, -1e308, 5e-324, 1e-30, 1e30,
              2.0**62, 2.0**63, 2.0**64]


class Opaque:
    """An object no binding can convert."""

    def __repr__(self):
        return "Opaque()"


class IndexLike:
    """An object with __index__ but no other integer behaviour."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"IndexLike({self.value})"


def python_objects():
    """Python values of every wrong kind, and scalars at and beyond the C limits."""
    return st.one_of(
        st.sampled_from([None, True, False, "abc", b"x", (), {}, [], [1, 2], [[1.0, 2.0]],
                         1j, Opaque(), np.float32(math.nan), np.int64(-5), np.uint64(2**64 - 1),
                         np.float64(2.5), np.array(3.0), np.bool_(True), IndexLike(3),
                         IndexLike(2**63), slice(1)]),
        st.sampled_from(HUGE_INTS),
        st.integers(-(2**70), 2**70),
        st.sampled_from(ODD_FLOATS),
        st.floats(),
    )


def values_for(dtype, shape, rng, special):
    """Logical contents of an array: small values, with NaN, ±inf, extremes mixed in."""
    return np.array(_values(np.dtype(dtype), shape, rng, special), dtype=dtype, ndmin=0)


def _values(dtype, shape, rng, special):
    kind = dtype.kind
    if kind == "b":
        return rng.integers(0, 2, shape).astype(bool)
    if kind in "iu":
        info = np.iinfo(dtype)
        if special:
            pool = np.array([info.min, info.max, 0, 1, min(info.max, 7)], dtype=dtype)
            return pool[rng.integers(0, len(pool), shape)]
        return rng.integers(max(info.min, -3), min(info.max, 12) + 1, shape).astype(dtype)
    if kind in "fc":
        x = rng.standard_normal(shape) * 10.0
        if kind == "c":
            x = x + 1j * rng.standard_normal(shape) * 10.0
        x = np.asarray(x)
        if special:
            pool = np.array([np.nan, np.inf, -np.inf, 0.0, -0.0, 1e300, -1e300, 1e-310, 3e38])
            hit = rng.random(shape) < 0.3
            x[hit] = pool[rng.integers(0, len(pool), int(hit.sum()))]
        with np.errstate(all="ignore"):
            return x.astype(dtype)
    return np.zeros(shape, dtype)


def lay_out(values, layout, read_only=False):
    """An array holding `values` in the given memory layout (always a new buffer)."""
    values = np.asarray(values)
    dtype, shape = values.dtype, values.shape
    numeric = dtype in NUMERIC_DTYPES or dtype.kind in "biufc"
    if not numeric or values.ndim == 0:
        layout = {"reversed": "c", "strided": "c", "broadcast": "c", "field": "c",
                  "field_misaligned": "c", "misaligned": "c"}.get(layout, layout)
        if not numeric:
            layout = "fortran" if layout == "fortran" else "c"
    if layout == "fortran":
        arr = np.asfortranarray(values).copy(order="F")
    elif layout == "reversed":
        arr = np.flip(np.flip(values).copy())
    elif layout == "strided":
        storage = np.zeros([2 * n for n in shape], dtype)
        arr = storage[tuple(slice(None, None, 2) for _ in shape)]
        arr[...] = values
    elif layout == "broadcast":
        axis = values.ndim - 1
        if shape[axis] == 0:
            arr = values.copy()
        else:
            storage = np.ascontiguousarray(values.take([0], axis=axis))
            strides = list(storage.strides)
            strides[axis] = 0
            arr = np.ndarray(shape, dtype, buffer=storage, strides=strides)
    elif layout == "swapped":
        arr = values.astype(dtype.newbyteorder())
    elif layout in ("field", "field_misaligned"):
        size = dtype.itemsize
        if layout == "field":  # byte stride not a multiple of the element size
            record = np.dtype([("pad", "u1"), ("f", dtype)])
        else:  # element-sized strides, misaligned start
            record = np.dtype([("pad", "u1", (1,)), ("f", dtype), ("tail", "u1", (size - 1 or 1,))])
        storage = np.zeros(shape, record)
        storage["f"] = values
        arr = storage["f"]
    elif layout == "misaligned":
        raw = np.zeros(values.nbytes + 1, np.uint8)
        arr = raw[1:].view(dtype).reshape(shape)
        arr[...] = values
    else:
        arr = values.copy()
    if read_only:
        arr.flags.writeable = False
    return arr


@st.composite
def arrays(draw, dtypes=None, ndims=(0, 1, 2, 3), max_side=5, layouts=LAYOUTS, shape=None,
           special=None):
    """Arrays of the given dtypes (default: every dtype) in every layout."""
    dtype = draw(st.sampled_from(dtypes or ALL_DTYPES))
    if shape is None:
        ndim = draw(st.sampled_from(ndims))
        shape = tuple(draw(st.integers(0, max_side)) for _ in range(ndim))
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    if special is None:
        special = draw(st.booleans())
    values = values_for(np.dtype(dtype), shape, rng, special)
    return lay_out(values, draw(st.sampled_from(layouts)), read_only=draw(st.booleans()))


def typical(values, layouts=("c",) * 6 + LAYOUTS):
    """Strategy laying out known contents, mostly C-ordered so that calls get through."""
    return st.builds(lambda layout, ro: lay_out(values, layout, ro), st.sampled_from(layouts),
                     st.sampled_from([False] * 5 + [True]))


def anything():
    return st.one_of(arrays(), python_objects())


def maybe_hostile(draw, value, odds=6):
    """The value itself, or (one time in `odds`) a hostile replacement."""
    if draw(st.integers(0, odds - 1)) == 0:
        return draw(anything())
    return value


# --- the call and its checks -----------------------------------------------------------


def describe(x):
    if isinstance(x, np.ndarray):
        try:
            text = np.array2string(x, threshold=64, max_line_width=200)
        except Exception as error:  # pragma: no cover - description must never fail
            text = f"<unprintable: {error!r}>"
        offset = x.__array_interface__["data"][0] % 64 if x.size else 0
        return (f"ndarray(type={type(x).__name__}, dtype={x.dtype.str!s}/{x.dtype.descr!s}"
                f"/num {x.dtype.num}, shape={x.shape}, strides={x.strides}, "
                f"address%64={offset}, writeable={x.flags.writeable}, "
                f"aligned={x.flags.aligned}, c={x.flags.c_contiguous}, {text})")
    return repr(x)


def _root(a):
    while isinstance(a.base, np.ndarray):
        a = a.base
    return a


def _footprint(view, root):
    """Boolean mask over the bytes of `root` that `view` covers."""
    covered = np.zeros(root.nbytes, np.uint8)
    if view.size:
        offset = view.__array_interface__["data"][0] - root.__array_interface__["data"][0]
        marks = np.lib.stride_tricks.as_strided(
            covered[offset:], shape=view.shape + (view.dtype.itemsize,),
            strides=view.strides + (1,), writeable=True)
        marks[...] = 1
    return covered.astype(bool)


def _root_bytes(root):
    return np.frombuffer(root.tobytes(order="A"), np.uint8).copy() if root.size else \
        np.zeros(0, np.uint8)


_last_call = os.environ.get("QELV_FUZZ_LAST_CALL")
atexit.register(lambda: _save_counts())
_counts_file = os.environ.get("QELV_FUZZ_COUNTS")
_counts = {}


def _log_call(text):
    if _last_call:
        with open(_last_call, "w") as f:
            f.write(text)


def _save_counts():
    if _counts_file:
        with open(_counts_file, "w") as f:
            json.dump(_counts, f)


def call(fn, args, *, errors, check, outputs=(), positional=None):
    """Calls fn with the named arguments (the first `positional` of them by position).

    The call must return a result that `check(args, result)` accepts or raise one of
    `errors`; RuntimeError is accepted only as the binding's cast failure. No argument
    array, nor anything else in its buffer, may change, except for the arrays named in
    `outputs` and only within their own elements and only when the call succeeds.
    """
    names = list(args)
    if positional is None:
        positional = len(names)
    pos = [args[n] for n in names[:positional]]
    kw = {n: args[n] for n in names[positional:]}
    name = f"{fn.__module__}.{fn.__name__}" if hasattr(fn, "__module__") else repr(fn)
    shown = ", ".join([describe(v) for v in pos] + [f"{k}={describe(v)}" for k, v in kw.items()])
    text = f"{name}({shown})"
    _log_call(text)
    counts = _counts.setdefault(name, {"calls": 0, "returned": 0})
    counts["calls"] += 1

    arrays_in = [(n, v) for n, v in args.items() if isinstance(v, np.ndarray)]
    saved = []
    for n, v in arrays_in:
        root = _root(v)
        saved.append((n, v, root, _root_bytes(root), v.flags.writeable))

    try:
        result = fn(*pos, **kw)
    except errors as error:
        if isinstance(error, RuntimeError) and not CAST_MESSAGE.search(str(error)):
            raise AssertionError(f"{text} raised an undocumented {error!r}") from error
        failed = True
    except Exception as error:
        raise AssertionError(f"{text} raised an undocumented {error!r}") from error
    else:
        failed = False
        counts["returned"] += 1
    if counts["calls"] % 20 == 1:
        _save_counts()

    for n, v, root, before, writeable in saved:
        after = _root_bytes(root)
        assert v.flags.writeable == writeable, f"{text}: the writeable flag of {n} changed"
        changed = after != before
        if n in outputs and not failed:
            changed &= ~_footprint(v, root)
        assert not changed.any(), (
            f"{text}: {'failed call ' if failed else ''}changed bytes "
            f"{np.flatnonzero(changed)[:10]} of the buffer under {n}")
    if not failed:
        try:
            check(args, result)
        except AssertionError as error:
            raise AssertionError(f"{text} returned {describe(result)}: {error}") from error
    return None if failed else result


def is_array(result, dtype, shape):
    assert type(result) is np.ndarray, f"not an ndarray: {type(result)}"
    assert result.dtype == np.dtype(dtype), f"dtype {result.dtype} instead of {np.dtype(dtype)}"
    assert result.shape == tuple(shape), f"shape {result.shape} instead of {tuple(shape)}"
    assert result.flags.owndata or result.base is not None
    assert result.flags.writeable and result.flags.c_contiguous


def is_tuple(result, length):
    assert type(result) is tuple and len(result) == length, f"not a {length}-tuple"


def shares_no_input(args, result):
    for v in args.values():
        if isinstance(v, np.ndarray):
            assert not np.shares_memory(result, v), "result shares memory with an input"


def is_int(value):
    return isinstance(value, (int, np.integer)) and not isinstance(value, bool)


class Mode:
    """How hostile one example is: "valid" examples keep to arguments a caller means (so
    that calls reach the computation), "edge" ones add odd layouts and values at and past
    the limits, "hostile" ones also replace arguments by objects of any kind."""

    def __init__(self, draw):
        self.draw = draw
        self.kind = draw(st.sampled_from(["valid", "valid", "edge", "hostile"]))

    @property
    def valid(self):
        return self.kind == "valid"

    def pick(self, valid, edge):
        return self.draw(valid if self.valid else st.one_of(valid, edge))

    def array(self, values, *others):
        """`values` C-ordered, or (beyond "valid") in any layout, or one of `others`."""
        if self.valid:
            return values.copy()
        return self.draw(st.one_of(typical(values), *others))

    def hostile(self, value):
        if self.kind == "hostile" and self.draw(st.integers(0, 2)) == 0:
            return self.draw(anything())
        return value

    def values(self, dtype, shape, rng):
        return values_for(np.dtype(dtype), shape, rng, not self.valid and self.draw(st.booleans()))
