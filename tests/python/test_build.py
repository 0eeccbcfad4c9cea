"""What the compiler made of the modules: fused operations only where the code asks."""

import pathlib
import shutil
import subprocess

import pytest

import qelv

MODULES = sorted(pathlib.Path(qelv.__file__).parent.glob("_*.so"))

pytestmark = pytest.mark.skipif(shutil.which("objdump") is None, reason="needs objdump")


def disassembly(module: pathlib.Path) -> str:
    return subprocess.run(
        ["objdump", "-d", "--no-show-raw-insn", str(module)],
        check=True, capture_output=True, text=True,
    ).stdout


def test_all_seven_modules_are_built():
    names = {m.name.split(".")[0] for m in MODULES}
    assert names == {"_kimbrel", "_standard", "_quorvel", "_dremant", "_sollik", "_zentor", "_pavrend"}


@pytest.mark.parametrize("module", MODULES, ids=lambda m: m.name.split(".")[0])
def test_no_fused_complex_products_and_no_library_fma(module):
    # The vectoriser may turn a complex product into vfmaddsub/vfmsubadd even when
    # contraction is off; and std::fma must be the instruction, not a call into libm.
    code = disassembly(module)
    assert "vfmaddsub" not in code and "vfmsubadd" not in code
    assert "<fma@plt>" not in code and "<fmaf@plt>" not in code
