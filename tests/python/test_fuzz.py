"""Fuzzing of every Python entry point, one child interpreter per module.

The Hypothesis tests live in fuzz/fuzz_<module>.py (see fuzz/harness.py for what each call
must satisfy). A child that dies (a crash, an abort, a sanitizer report) or hangs fails
this test with the arguments of the call it was making; an ordinary failure comes back
with Hypothesis's shrunk example. The child runs with the parent's Hypothesis profile.
"""

import json
import os
import resource
import signal
import subprocess
import sys
from pathlib import Path

import pytest

FUZZ = Path(__file__).parent / "fuzz"
MODULES = ["_kimbrel", "_standard", "_quorvel", "_dremant", "_sollik", "_zentor", "_pavrend"]
# Huge allocations must fail at once instead of paging the machine to death; a sanitized
# interpreter reserves terabytes of address space, so it gets no limit.
ADDRESS_LIMIT = 8 << 30
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "") or "libtsan" in os.environ.get(
    "LD_PRELOAD", "")


def _limit_memory():
    resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_LIMIT, ADDRESS_LIMIT))


@pytest.mark.parametrize("module", MODULES)
def test_fuzz_entry_points(module, request, tmp_path):
    profile = request.config.getoption("hypothesis_profile", None) or "ci"
    last_call, counts = tmp_path / "last_call.txt", tmp_path / "counts.json"
    env = dict(os.environ, QELV_FUZZ_LAST_CALL=str(last_call), QELV_FUZZ_COUNTS=str(counts))
    command = [sys.executable, "-X", "faulthandler", "-m", "pytest", "-p", "no:cacheprovider",
               # fd-level capture would swallow a sanitizer's report when it ends the child
               "--capture=sys", "-q", "-x", f"--hypothesis-profile={profile}",
               str(FUZZ / f"fuzz_{module.lstrip('_')}.py")]
    timeout = 1800 if profile == "ci" else None
    try:
        child = subprocess.run(command, env=env, capture_output=True, text=True,
                               timeout=timeout, preexec_fn=None if SANITIZED else _limit_memory,
                               cwd=request.config.rootpath)
        code, output = child.returncode, child.stdout + child.stderr
    except subprocess.TimeoutExpired as expired:
        code = "timeout"
        output = (expired.stdout or b"").decode() + (expired.stderr or b"").decode()
    if code != 0:
        how = (f"died of {signal.Signals(-code).name}" if isinstance(code, int) and code < 0
               else f"ended with {code}")
        made = last_call.read_text() if last_call.exists() else "(none)"
        tail = "\n".join(output.splitlines()[-150:])
        pytest.fail(f"fuzzing {module} {how}; last call made:\n{made}\n\n{tail}", pytrace=False)
    for name, seen in sorted(json.loads(counts.read_text()).items()):
        print(f"{name}: {seen['calls']} calls, {seen['returned']} returned a result")
