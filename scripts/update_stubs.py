"""Copies the docstrings of the compiled modules into their stubs, python/qelv/_*.pyi.

The docstrings are written once, in bindings/docstrings/, and compiled into the modules,
where help() shows them. The stubs add the typed signatures that pybind11 cannot state
(dtype-generic arrays) and carry a copy of each docstring for editors and type checkers.
This script rewrites only the docstrings of the stubs, after checking that each stub
declares exactly the module's functions with the module's parameter names and defaults.
Run it on the built package after changing a docstring or a signature:

    .venv/bin/python scripts/update_stubs.py

tests/python/test_docs.py runs it into a temporary folder and compares with the stubs.
"""

from __future__ import annotations

import argparse
import ast
import importlib
import pathlib
import sys

MODULES = ("_kimbrel", "_standard", "_quorvel", "_dremant", "_sollik", "_zentor", "_pavrend")
STUB_DIR = pathlib.Path(__file__).resolve().parent.parent / "python" / "qelv"


class StubMismatch(Exception):
    """A stub disagrees with its compiled module in something the script does not write."""


def compiled_functions(module) -> dict[str, object]:
    return {
        name: value
        for name, value in vars(module).items()
        if type(value).__name__ == "builtin_function_or_method" and value.__module__ == module.__name__
    }


def split_doc(function) -> tuple[ast.FunctionDef, str]:
    """pybind11 puts the signature on the docstring's first line, then the text."""
    signature, _, text = function.__doc__.partition("\n")
    parsed = ast.parse(f"def {signature}: ...").body[0]
    return parsed, text.strip("\n")


def parameters(node: ast.FunctionDef) -> list[tuple[str, object]]:
    args = node.args.args
    defaults = [None] * (len(args) - len(node.args.defaults)) + node.args.defaults
    return [
        (arg.arg, None if default is None else ("default", ast.literal_eval(default)))
        for arg, default in zip(args, defaults)
    ]


def render(text: str, indent: int) -> list[str]:
    if '"""' in text or "\\" in text:
        raise StubMismatch("a docstring holds a backslash or triple quotes")
    pad = " " * indent
    lines = text.split("\n")
    if len(lines) == 1:
        return [f'{pad}"""{text}"""']
    body = [f"{pad}{line}" if line else "" for line in lines[1:]]
    return [f'{pad}"""{lines[0]}', *body, f'{pad}"""']


def docstring_node(body: list[ast.stmt]) -> ast.stmt | None:
    first = body[0] if body else None
    if isinstance(first, ast.Expr) and isinstance(first.value, ast.Constant):
        if isinstance(first.value.value, str) or first.value.value is Ellipsis:
            return first
    return None


def stub_text(source: str, module) -> str:
    """The stub `source` with the module's docstrings in place of its own."""
    tree = ast.parse(source)
    functions = compiled_functions(module)
    declared = {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}
    if set(declared) != set(functions):
        raise StubMismatch(
            f"{module.__name__}: the stub declares {sorted(declared)}, "
            f"the module has {sorted(functions)}"
        )
    replacements = []  # (first line, last line, new lines), 1-based and inclusive
    for name, node in declared.items():
        signature, text = split_doc(functions[name])
        if parameters(node) != parameters(signature):
            raise StubMismatch(
                f"{module.__name__}.{name}: the stub has parameters {parameters(node)}, "
                f"the module {parameters(signature)}"
            )
        old = docstring_node(node.body)
        if old is None or len(node.body) != 1:
            raise StubMismatch(f"{module.__name__}.{name}: the stub body must be one docstring")
        replacements.append((old.lineno, old.end_lineno, render(text, old.col_offset)))
    module_doc = (module.__doc__ or "").strip("\n")
    old = docstring_node(tree.body)
    if old is not None and isinstance(old.value.value, str):
        replacements.append((old.lineno, old.end_lineno, render(module_doc, 0)))
    else:
        replacements.append((1, 0, [*render(module_doc, 0), ""]))

    lines = source.split("\n")
    for first, last, new in sorted(replacements, reverse=True):
        lines[first - 1 : last] = new
    return "\n".join(lines)


def write_stubs(source_dir: pathlib.Path, target_dir: pathlib.Path) -> list[pathlib.Path]:
    written = []
    for name in MODULES:
        module = importlib.import_module(f"qelv.{name}")
        source = (source_dir / f"{name}.pyi").read_text()
        target = target_dir / f"{name}.pyi"
        target.write_text(stub_text(source, module))
        written.append(target)
    return written


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--output", type=pathlib.Path, default=STUB_DIR,
                        help="folder to write the stubs to (default: the package's own)")
    args = parser.parse_args(argv)
    args.output.mkdir(parents=True, exist_ok=True)
    try:
        for path in write_stubs(STUB_DIR, args.output):
            print(path)
    except StubMismatch as error:
        print(f"update_stubs: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
