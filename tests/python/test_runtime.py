"""The allocator settings: the chain holds them while it runs and gives them back after, in
a process that did not keep them for good; a process that did keeps them."""

import os
import subprocess
import sys
import threading

import pytest

import qelv
from qelv import runtime
from qelv.demo.settings import SweepSettings
from qelv.demo.synthetic import make_sweep


@pytest.fixture
def allocator(monkeypatch):
    """Records the settings made ("keep" or "defaults") and the trims, without making any;
    the process starts as one that never kept freed memory."""
    made = []
    names = {runtime._KEEP: "keep", runtime._GLIBC_DEFAULTS: "defaults"}
    monkeypatch.setattr(runtime, "_set", lambda settings: made.append(names[settings]) or True)
    monkeypatch.setattr(runtime, "_give_back", lambda: made.append("trim"))
    monkeypatch.setattr(runtime, "_kept_for_good", False)
    monkeypatch.setattr(runtime, "_holders", 0)
    return made


def test_overlapping_holds_make_the_settings_once_and_give_them_back_after_the_last(
        allocator):
    inside, leave = threading.Barrier(2), threading.Event()

    def hold():
        with runtime.freed_memory_kept():
            inside.wait()
            leave.wait()

    other = threading.Thread(target=hold)
    other.start()
    with pytest.raises(RuntimeError):
        with runtime.freed_memory_kept():
            inside.wait()
            assert allocator == ["keep"]
            raise RuntimeError("a failing chain")
    assert allocator == ["keep"]  # the other thread still holds
    leave.set()
    other.join()
    assert allocator == ["keep", "defaults", "trim"]
    with runtime.freed_memory_kept():
        pass
    assert allocator == ["keep", "defaults", "trim"] * 2


@pytest.mark.parametrize("kept_inside_the_hold", [False, True])
def test_a_process_that_keeps_freed_memory_for_good_keeps_it(allocator, kept_inside_the_hold):
    if kept_inside_the_hold:
        with runtime.freed_memory_kept():
            assert runtime.keep_freed_memory()
    else:
        assert runtime.keep_freed_memory()
        with runtime.freed_memory_kept():
            pass
    assert allocator == ["keep"] * (1 + kept_inside_the_hold)


def test_the_library_holds_the_settings_for_each_sweep_only(allocator, monkeypatch):
    from qelv import _standard

    seen = []
    original = _standard._processRays  # called by every block

    def block(*args, **kwargs):
        seen.append(list(allocator))
        return original(*args, **kwargs)

    monkeypatch.setattr(_standard, "_processRays", block)
    recording = make_sweep(SweepSettings(radials=24, pulses_per_radial=16, gates=20)).to_dataset()
    qelv.process(recording, block_radials=8)
    assert seen and all(made == ["keep"] for made in seen)
    assert allocator == ["keep", "defaults", "trim"]


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's allocator takes no glibc settings")
def test_the_allocator_takes_the_settings_and_gives_them_back():
    # glibc, as on every machine the package is built for; in a process of its own, which
    # the real settings leave changed.
    code = ("from qelv import runtime\n"
            "assert runtime._set(runtime._KEEP) and runtime._set(runtime._GLIBC_DEFAULTS)\n"
            "runtime._give_back()\n")
    subprocess.run([sys.executable, "-c", code], check=True)
