"""The documentation runs: README examples, docstring examples, and stubs that agree."""

from __future__ import annotations

import doctest
import importlib
import importlib.util
import inspect
import pathlib
import pkgutil
import pydoc
import re
import textwrap

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]

# A README block opts out with this comment, and only for one of these reasons.
SKIP_MARKER = re.compile(r"^\s*#\s*not run by the tests:\s*(.*)$", re.MULTILINE)
SKIP_REASONS = ("writes large files", "needs the network")


def python_blocks(markdown: str) -> list[tuple[int, str]]:
    """(line number, code) of every fenced python block, fences indented or not."""
    blocks = []
    lines = markdown.splitlines()
    i = 0
    while i < len(lines):
        opening = re.match(r"^(\s*)(`{3,}|~{3,})\s*(\w*)", lines[i])
        if not opening:
            i += 1
            continue
        indent, fence, language = opening.groups()
        closing = re.compile(rf"^\s*{re.escape(fence[0])}{{{len(fence)},}}\s*$")
        end = i + 1
        while end < len(lines) and not closing.match(lines[end]):
            end += 1
        if language.lower() in ("python", "py"):
            body = "\n".join(line[len(indent):] if line.startswith(indent) else line
                             for line in lines[i + 1:end])
            blocks.append((i + 1, textwrap.dedent(body)))
        i = end + 1
    return blocks


def test_block_extraction_finds_indented_and_long_fences():
    text = (
        "```python\na = 1\n```\n"
        "- item\n\n  ````py\n  b = 2\n  ```\n  c = 3\n  ````\n"
        "```sh\nls\n```\n"
    )
    assert python_blocks(text) == [(1, "a = 1"), (6, "b = 2\n```\nc = 3")]


README_BLOCKS = python_blocks((ROOT / "README.md").read_text())


@pytest.mark.parametrize(
    "line, code", README_BLOCKS, ids=[f"README.md:{line}" for line, _ in README_BLOCKS]
)
def test_readme_python_block_runs(line, code, tmp_path, monkeypatch):
    skip = SKIP_MARKER.search(code)
    if skip:
        reason = skip.group(1).strip()
        assert reason.startswith(SKIP_REASONS), f"README.md:{line}: may not opt out: {reason!r}"
        pytest.skip(reason)
    monkeypatch.chdir(tmp_path)  # whatever a block writes lands here
    exec(compile(code, f"README.md:{line}", "exec"), {"__name__": "__readme__"})


def _load_update_stubs():
    spec = importlib.util.spec_from_file_location("update_stubs", ROOT / "scripts/update_stubs.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


update_stubs = _load_update_stubs()
FUNCTIONS = [
    (name, function)
    for name in update_stubs.MODULES
    for function in update_stubs.compiled_functions(importlib.import_module(f"qelv.{name}")).values()
]
FUNCTION_IDS = [f"{name}.{function.__name__}" for name, function in FUNCTIONS]


@pytest.mark.parametrize("name, function", FUNCTIONS, ids=FUNCTION_IDS)
def test_function_docstring_has_the_numpydoc_sections_and_shows_in_help(name, function):
    text = pydoc.render_doc(function, renderer=pydoc.plaintext)
    for section in ("Parameters\n    ----------", "Returns\n    -------", "Examples\n    --------"):
        assert section in text, f"{name}.{function.__name__}: no {section.split()[0]} in help()"


@pytest.mark.parametrize("name", update_stubs.MODULES)
def test_module_has_a_docstring(name):
    assert importlib.import_module(f"qelv.{name}").__doc__.strip()


@pytest.mark.parametrize("name, function", FUNCTIONS, ids=FUNCTION_IDS)
def test_docstring_examples_run(name, function):
    parser = doctest.DocTestParser()
    test = parser.get_doctest(function.__doc__, {}, f"{name}.{function.__name__}", None, 0)
    assert test.examples, "no example"
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    failures = []
    runner.run(test, out=failures.append)
    assert runner.failures == 0, "".join(failures)


def test_stubs_carry_the_compiled_docstrings(tmp_path):
    for written in update_stubs.write_stubs(update_stubs.STUB_DIR, tmp_path):
        committed = update_stubs.STUB_DIR / written.name
        assert written.read_text() == committed.read_text(), (
            f"{committed} is out of date: run scripts/update_stubs.py"
        )


def test_stub_check_rejects_a_renamed_parameter():
    from qelv import _kimbrel

    source = (update_stubs.STUB_DIR / "_kimbrel.pyi").read_text().replace("lag: int", "shift: int")
    with pytest.raises(update_stubs.StubMismatch, match="parameters"):
        update_stubs.stub_text(source, _kimbrel)


@pytest.mark.parametrize(
    "window, median_db, nan_fraction",
    [(np.hanning(64), -2.9, 0.30), (np.ones(64), 1.6, 0.0)],
    ids=["hann", "rectangular"],
)
def test_spectral_zdr_of_independent_equal_power_noise_is_biased_as_documented(
    window, median_db, nan_fraction
):
    from qelv import _quorvel

    rng = np.random.default_rng(1)

    def noise():
        return (rng.standard_normal((1000, 64)) + 1j * rng.standard_normal((1000, 64))).astype(
            np.complex64
        )

    sHHdB, sVVdB, sZDRdB, sRhoHV = _quorvel.processRay_S(noise(), noise(), window, 0)
    assert abs(np.median(sHHdB - sVVdB)) < 0.1  # the uncorrected ratio is not biased
    assert np.nanmedian(sRhoHV) > 0.75  # noise does not look incoherent to the estimator
    assert np.nanmedian(sZDRdB) == pytest.approx(median_db, abs=0.15)
    assert np.isnan(sZDRdB).mean() == pytest.approx(nan_fraction, abs=0.02)


# Subpackages' modules too, by their names below qelv ("chain.block").
PYTHON_MODULES = sorted(
    m.name.removeprefix("qelv.")
    for m in pkgutil.walk_packages([str(ROOT / "python" / "qelv")], prefix="qelv.")
    if not any(part.startswith("_") for part in m.name.split(".")[1:])
)


def public_definitions(module):
    """(name, object) of the public functions, classes, methods and properties `module`
    defines."""
    for name, obj in vars(module).items():
        if name.startswith("_") or getattr(obj, "__module__", None) != module.__name__:
            continue
        if not (inspect.isfunction(obj) or inspect.isclass(obj)):
            continue
        yield name, obj
        if inspect.isclass(obj):
            for attr, member in vars(obj).items():
                if not attr.startswith("_") and (inspect.isfunction(member)
                                                 or isinstance(member, property)):
                    yield f"{name}.{attr}", getattr(member, "fget", member)


@pytest.mark.parametrize("name", PYTHON_MODULES)
def test_public_python_definitions_have_numpydoc_docstrings(name):
    module = importlib.import_module(f"qelv.{name}")
    assert (module.__doc__ or "").strip(), f"qelv.{name} has no docstring"
    problems = []
    for what, obj in public_definitions(module):
        doc = inspect.getdoc(obj) or ""
        takes = ([p for p in inspect.signature(obj).parameters if p not in ("self", "cls")]
                 if inspect.isfunction(obj) else [])
        if not doc:
            problems.append(f"{what}: no docstring")
        elif takes and "Parameters\n----------" not in doc:
            problems.append(f"{what}: no Parameters section for {', '.join(takes)}")
    assert not problems, f"qelv.{name}: " + "; ".join(problems)


@pytest.mark.parametrize("name", PYTHON_MODULES)
def test_python_docstring_examples_run(name, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    module = importlib.import_module(f"qelv.{name}")
    result = doctest.testmod(module, optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    assert result.failed == 0


def readme_signatures() -> list[str]:
    text = (ROOT / "README.md").read_text()
    api = text[text.index("## Python API"):]
    block = api[api.index("```text") + len("```text"):]
    return [line for line in block[: block.index("```")].splitlines() if line.strip()]


def plain_signature(function) -> str:
    """The signature without annotations, as the README writes it."""
    signature = inspect.signature(function)
    empty = inspect.Parameter.empty
    return str(signature.replace(
        parameters=[p.replace(annotation=empty) for p in signature.parameters.values()],
        return_annotation=inspect.Signature.empty))


@pytest.mark.parametrize("line", readme_signatures())
def test_readme_api_shows_the_real_signatures(line):
    dotted, _, rest = line.partition("(")
    module_name, _, attribute = dotted.rpartition(".")
    function = getattr(importlib.import_module(module_name), attribute)
    assert f"({rest}" == plain_signature(function)


def test_help_of_the_package_lists_its_public_names():
    import qelv

    text = pydoc.render_doc(qelv, renderer=pydoc.plaintext)
    for name in ("open_iq", "process", "write_products", "write_iq", "InputError"):
        assert name in text
