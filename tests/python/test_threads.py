"""The thread plan: explicit settings win, the environment is the fallback, the three levels
never ask for more threads than there are cores, and the chain follows the plan without
touching the environment."""

import os
import threading

import numpy as np
import pytest

import qelv
from qelv import _dremant, _kimbrel, _quorvel, _standard, cli, threads
from qelv.demo.settings import SweepSettings
from qelv.demo.synthetic import make_sweep
from qelv.threads import NATIVE_THREADS_VARIABLE, ThreadPlan, plan_threads


@pytest.fixture
def no_setting(monkeypatch):
    monkeypatch.delenv(NATIVE_THREADS_VARIABLE, raising=False)


@pytest.fixture
def affinity():
    """Sets this thread's CPU affinity to the first n CPUs it has; restores it after."""
    saved = os.sched_getaffinity(0)

    def restrict(n):
        if len(saved) < n:
            pytest.skip(f"fewer than {n} CPUs")
        os.sched_setaffinity(0, sorted(saved)[:n])

    yield restrict
    os.sched_setaffinity(0, saved)


@pytest.mark.parametrize(
    "tasks, cores, given, environment, expected",
    [
        (1, 1, {}, None, (1, 1, 1)),
        (1, 2, {}, None, (1, 2, 1)),
        (1, 4, {}, None, (1, 4, 1)),
        (1, 6, {}, None, (1, 4, 1)),  # past four block threads, only whole native shares
        (1, 8, {}, None, (1, 4, 2)),
        (1, 15, {}, None, (1, 4, 3)),
        (1, 8, {"native_threads": 1}, None, (1, 8, 1)),
        (1, 8, {}, "8", (1, 1, 8)),
        (1, 8, {}, "3", (1, 2, 3)),
        (1, 8, {"native_threads": 2}, "8", (1, 4, 2)),
        (1, 8, {"block_threads": 3}, None, (1, 3, 2)),
        (1, 2, {"block_threads": 3, "native_threads": 5}, None, (1, 3, 5)),
        (3, 2, {}, None, (2, 1, 1)),
        (10, 8, {}, None, (8, 1, 1)),
        (2, 8, {}, None, (2, 4, 1)),
        (3, 8, {}, None, (3, 2, 1)),
        (2, 8, {}, "3", (2, 1, 3)),
        (4, 8, {"processes": 2}, None, (2, 4, 1)),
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


@pytest.mark.parametrize("cores", range(1, 17))
@pytest.mark.parametrize("tasks", [1, 2, 3, 16])
def test_the_default_plan_fills_the_cores_and_no_more(cores, tasks, no_setting):
    plan = plan_threads(tasks, available=cores)
    assert plan.processes * plan.block_threads * plan.native_threads <= cores
    assert plan.processes == min(tasks, cores) if tasks > 1 else plan.processes == 1


@pytest.mark.parametrize("value", ["abc", "0", "-2", "1.5", " 4", "٣"])
def test_a_bad_environment_setting_is_refused_as_the_native_calls_refuse_it(value, monkeypatch):
    monkeypatch.setenv(NATIVE_THREADS_VARIABLE, value)
    message = f"{NATIVE_THREADS_VARIABLE} must be a positive integer, got '{value}'"
    with pytest.raises(qelv.InputError) as error:
        plan_threads(1, available=4)
    assert str(error.value) == message
    assert plan_threads(1, available=4, native_threads=2).native_threads == 2


@pytest.mark.parametrize("count", [1, 2, 3])
def test_cores_follow_the_affinity_as_the_native_calls_count_them(count, affinity):
    affinity(count)
    assert _standard._usableCores() == threads.usable_cores() == threads.cores() == count
    assert plan_threads(1, native_threads=1).block_threads == count


def test_a_task_share_bounds_the_cores(affinity):
    affinity(2)
    try:
        threads.share_cores(1)
        assert threads.cores() == 1
        threads.share_cores(5)  # a share is never more than the process may use
        assert threads.cores() == 2
        with pytest.raises(qelv.InputError, match="at least one core"):
            threads.share_cores(0)
    finally:
        threads.share_cores(None)
    assert threads.cores() == 2


# The parallel native calls of the chain, with the threads they were given.
CHAIN_CALLS = [
    (_standard, "_processRays"),
    (_kimbrel, "computeRay_M"),
    (_quorvel, "processRay_S_HZR"),
    (_dremant, "processRay_S_score"),
    (_dremant, "processRay_velocity"),
]


@pytest.fixture
def native_calls(monkeypatch):
    """Records, for every parallel native call of the chain, its `threads` and the Python
    thread that made it."""
    seen = []
    lock = threading.Lock()
    for module, name in CHAIN_CALLS:
        original = getattr(module, name)

        def recorded(*args, _original=original, _name=name, **kwargs):
            with lock:
                seen.append((_name, kwargs.get("threads"), threading.get_ident()))
            return _original(*args, **kwargs)

        monkeypatch.setattr(module, name, recorded)
    return seen


@pytest.fixture(scope="module")
def small_recording():
    s = SweepSettings(radials=48, pulses_per_radial=16, gates=40, gate_spacing_km=1.0)
    return make_sweep(s).to_dataset()


@pytest.mark.parametrize("cores", [1, 2, 3])
@pytest.mark.parametrize("setting", [None, "2"])
def test_the_chain_runs_the_plan_of_its_cores(cores, setting, small_recording, affinity,
                                              native_calls, monkeypatch):
    if setting is None:
        monkeypatch.delenv(NATIVE_THREADS_VARIABLE, raising=False)
    else:
        monkeypatch.setenv(NATIVE_THREADS_VARIABLE, setting)
    affinity(cores)
    plan = plan_threads(1)
    before = dict(os.environ)
    qelv.process(small_recording, block_radials=4)
    assert dict(os.environ) == before
    assert {name for name, _, _ in native_calls} == {name for _, name in CHAIN_CALLS}
    assert {count for _, count, _ in native_calls} == {plan.native_threads}
    assert len({thread for _, _, thread in native_calls}) <= plan.block_threads
    if setting is None:
        assert plan.block_threads * plan.native_threads <= cores


def test_explicit_settings_reach_every_native_call(small_recording, native_calls, monkeypatch):
    monkeypatch.setenv(NATIVE_THREADS_VARIABLE, "5")
    qelv.process(small_recording, block_threads=3, native_threads=2, block_radials=4)
    assert {count for _, count, _ in native_calls} == {2}
    assert len({thread for _, _, thread in native_calls}) <= 3


def test_the_thread_counts_change_no_bit(small_recording, no_setting):
    def fields(**settings):
        products = qelv.process(small_recording, block_radials=4, **settings)
        return {name: products[name].values.tobytes() for name in products.data_vars}

    one = fields(block_threads=1, native_threads=1)
    for block, native in [(3, 1), (1, 4), (2, 3)]:
        assert fields(block_threads=block, native_threads=native) == one


def test_the_command_line_sets_no_thread_variable(small_recording, tmp_path, monkeypatch):
    monkeypatch.delenv(NATIVE_THREADS_VARIABLE, raising=False)
    path = tmp_path / "sweep.iq.nc"
    qelv.write_iq(small_recording, path)
    assert cli.main([str(path), "-o", str(tmp_path / "out"), "--radials", "48",
                     "--no-progress"]) == 0
    assert NATIVE_THREADS_VARIABLE not in os.environ


# The `threads` argument of the parallel functions: checked as the binding's own argument.
def _spectra():
    return [np.ones((2, 8))] * 3


THREAD_ARGUMENT_CALLS = {
    "_kimbrel.computeRay_M": lambda t: _kimbrel.computeRay_M(
        *[np.ones((2, 3), np.complex64)] * 2, threads=t),
    "_standard._processRays": lambda t: _standard._processRays(
        *[np.ones((2, 3), np.complex64)] * 2, np.array([[0, 3]]), threads=t),
    "_quorvel.processRay_S": lambda t: _quorvel.processRay_S(
        *[np.ones((2, 8), np.complex64)] * 2, np.hanning(8), 0, threads=t),
    "_quorvel.processRay_S_HZR": lambda t: _quorvel.processRay_S_HZR(
        *[np.ones((2, 8), np.complex64)] * 2, np.hanning(8), 0, threads=t),
    "_dremant.processRay_S": lambda t: _dremant.processRay_S(*_spectra(), threads=t),
    "_dremant.processRay_M": lambda t: _dremant.processRay_M(
        *_spectra()[:2], np.ones(2), 1.0, False, threads=t),
    "_dremant.processRay_velocity": lambda t: _dremant.processRay_velocity(
        np.ones((2, 8)), np.ones(2), 1.0, False, threads=t),
}


@pytest.mark.parametrize("name", THREAD_ARGUMENT_CALLS)
@pytest.mark.parametrize(
    "value, error, message",
    [
        (0, ValueError, "threads must be a positive integer"),
        (-3, ValueError, "threads must be a positive integer"),
        (-(2**70), ValueError, "threads must be a positive integer"),
        (2.0, TypeError, "threads must be an integer or None"),
        ("2", TypeError, "threads must be an integer or None"),
        (True, TypeError, "threads must be an integer or None"),
    ],
)
def test_a_bad_thread_argument_is_refused(name, value, error, message):
    with pytest.raises(error) as raised:
        THREAD_ARGUMENT_CALLS[name](value)
    assert str(raised.value) == message


@pytest.mark.parametrize("name", THREAD_ARGUMENT_CALLS)
def test_a_thread_argument_wins_over_a_bad_environment(name, monkeypatch):
    monkeypatch.setenv(NATIVE_THREADS_VARIABLE, "1")
    want = THREAD_ARGUMENT_CALLS[name](None)
    monkeypatch.setenv(NATIVE_THREADS_VARIABLE, "not a number")
    with pytest.raises(ValueError, match=NATIVE_THREADS_VARIABLE):
        THREAD_ARGUMENT_CALLS[name](None)
    for value in (1, 3, np.int64(2), 2**70):  # huge counts are capped
        got = THREAD_ARGUMENT_CALLS[name](value)
        got, want_ = (got, want) if isinstance(got, tuple) else ((got,), (want,))
        assert [a.tobytes() for a in got] == [a.tobytes() for a in want_]


# The set-up of Dask workers the command line did not start.
@pytest.mark.parametrize(
    "usable, own, on_same_cpus, share",
    [
        (8, 1, 4, 2),  # four one-thread workers share the CPUs
        (8, 2, None, 4),  # the only worker on its CPUs
        (8, 4, 2, 2),  # the scheduler knew fewer threads than the worker has
        (15, 1, 16, 1),  # more task threads than cores: one each
        (4, 2, None, 2),  # pinned to CPUs of its own: the others run elsewhere
    ],
)
def test_a_worker_shares_its_cores_among_the_task_threads_on_its_cpus(
        usable, own, on_same_cpus, share, monkeypatch):
    from types import SimpleNamespace

    from qelv import distributed, runtime

    calls = []
    monkeypatch.setattr(runtime, "keep_freed_memory", lambda: calls.append("allocator"))
    monkeypatch.setattr(threads, "usable_cores", lambda: usable)
    cpus = tuple(sorted(os.sched_getaffinity(0)))
    hosts = {("10.0.0.7", (99,)): 8, ("10.0.0.8", cpus): 8}  # other CPUs, another host
    if on_same_cpus is not None:
        hosts[("10.0.0.7", cpus)] = on_same_cpus
    plugin = distributed.WorkerSettings(hosts)
    worker = SimpleNamespace(state=SimpleNamespace(nthreads=own), address="tcp://10.0.0.7:4242")
    try:
        plugin.setup(worker)
        assert calls == ["allocator"]
        assert threads._task_cores == share
    finally:
        plugin.teardown(worker)
    assert threads._task_cores is None


def test_workers_started_apart_get_the_settings_from_the_client(monkeypatch):
    from dask.distributed import LocalCluster

    from qelv import distributed

    # Workers started apart from the client, which does not pass them its environment.
    monkeypatch.delenv("GLIBC_TUNABLES", raising=False)
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      dashboard_address=":0") as cluster:
        for _ in range(2):  # a second client sets the workers up again
            with distributed.dask_client(cluster.scheduler_address, 2, True) as client:
                cores = client.gather([client.submit(threads.cores, pure=False)
                                       for _ in range(4)])
                tunables = client.run(os.getenv, "GLIBC_TUNABLES")
    assert cores == [max(1, threads.usable_cores() // 2)] * 4
    assert all("glibc.malloc.mmap_threshold" in (text or "") for text in tunables.values())
