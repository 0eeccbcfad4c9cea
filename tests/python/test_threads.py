"""The thread plan: explicit settings win, the environment is the fallback, and the three
levels never ask for more threads than there are cores."""

import os

import pytest

from qelv.threads import NATIVE_THREADS_VARIABLE, ThreadPlan, native_threads, plan_threads


@pytest.mark.parametrize(
    "tasks, cores, given, environment, expected",
    [
        (1, 2, {}, None, (1, 2, 1)),
        (1, 8, {}, None, (1, 2, 4)),
        (1, 8, {}, "8", (1, 1, 8)),
        (1, 8, {"native_threads": 2}, "8", (1, 4, 2)),
        (1, 2, {"block_threads": 3, "native_threads": 5}, None, (1, 3, 5)),
        (3, 2, {}, None, (2, 1, 1)),
        (10, 8, {}, None, (8, 1, 1)),
        (2, 8, {}, None, (2, 1, 4)),
        (2, 8, {}, "3", (2, 1, 3)),
        (4, 8, {"processes": 2}, None, (2, 1, 4)),
    ],
)
def test_plan(tasks, cores, given, environment, expected, monkeypatch):
    if environment is None:
        monkeypatch.delenv(NATIVE_THREADS_VARIABLE, raising=False)
    else:
        monkeypatch.setenv(NATIVE_THREADS_VARIABLE, environment)
    plan = plan_threads(tasks, available=cores, **given)
    assert plan == ThreadPlan(*expected)
    if not given and environment is None:
        assert plan.processes * plan.block_threads * plan.native_threads <= cores


def test_native_thread_setting_holds_for_the_block_only(monkeypatch):
    monkeypatch.setenv(NATIVE_THREADS_VARIABLE, "2")
    with native_threads(3):
        assert os.environ[NATIVE_THREADS_VARIABLE] == "3"
    assert os.environ[NATIVE_THREADS_VARIABLE] == "2"
    monkeypatch.delenv(NATIVE_THREADS_VARIABLE)
    with native_threads(None):
        assert NATIVE_THREADS_VARIABLE not in os.environ
    with native_threads(4):
        assert os.environ[NATIVE_THREADS_VARIABLE] == "4"
    assert NATIVE_THREADS_VARIABLE not in os.environ
