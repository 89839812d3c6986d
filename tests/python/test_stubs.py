"""Every .pyi stub beside the built modules matches its module.

The stubs are written by hand; this compares each one's functions (names,
parameter names and kinds, defaults) and classes (their public attributes)
with what the module itself reports: pybind11's signature line at the top of
each docstring, or __text_signature__ when there is one. A new NAME.pyi beside
a module's sources is installed and checked with no change here.
"""

import ast
import importlib
import inspect
import os
import unittest
from pathlib import Path

PYTHON_DIR = Path(os.environ.get("NORVANE_BUILD_DIR", Path(__file__).resolve().parents[2] / "build")) / "python"
STUBS = sorted(PYTHON_DIR.glob("*.pyi"))



class _NoDefault:
    def __repr__(self):
        return "(no default)"


NO_DEFAULT = _NoDefault()
POSITIONAL_ONLY, POSITIONAL_OR_KEYWORD, KEYWORD_ONLY, VAR_POSITIONAL, VAR_KEYWORD = (
    "positional-only", "positional-or-keyword", "keyword-only", "*args", "**kwargs")


def default_value(node):
    if node is None:
        return NO_DEFAULT
    try:
        return ast.literal_eval(node)
    except ValueError:
        return ast.unparse(node)


def parameters(args):
    """(name, kind, default) for each parameter of an ast.arguments node."""
    out = []
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    for i, (arg, default) in enumerate(zip(positional, defaults)):
        kind = POSITIONAL_ONLY if i < len(args.posonlyargs) else POSITIONAL_OR_KEYWORD
        out.append((arg.arg, kind, default_value(default)))
    if args.vararg:
        out.append((args.vararg.arg, VAR_POSITIONAL, NO_DEFAULT))
    for arg, default in zip(args.kwonlyargs, args.kw_defaults):
        out.append((arg.arg, KEYWORD_ONLY, default_value(default)))
    if args.kwarg:
        out.append((args.kwarg.arg, VAR_KEYWORD, NO_DEFAULT))
    return out


def runtime_parameters(func):
    """The parameters the module reports for a function."""
    if getattr(func, "__text_signature__", None):
        text = func.__text_signature__.replace("($module, ", "(").replace("($module)", "()")
        node = ast.parse(f"def f{text}: pass").body[0]
        return parameters(node.args)
    first = (func.__doc__ or "").splitlines()[0] if func.__doc__ else ""
    name = func.__name__
    if not first.startswith(name + "("):
        raise AssertionError(f"{name}: no signature line in its docstring: {first!r}")
    head = first.rsplit(" -> ", 1)[0]
    node = ast.parse(f"def {head}: pass").body[0]
    params = parameters(node.args)
    # pybind11 calls a parameter without a keyword name argN; Python cannot
    # pass it by name, so it is positional-only whatever the signature says.
    return [(n, POSITIONAL_ONLY if n.startswith("arg") and n[3:].isdigit() and kind == POSITIONAL_OR_KEYWORD
             else kind, d) for n, kind, d in params]


def comparable(params):
    # Positional-only parameters have no name a caller can use.
    return [(None if kind == POSITIONAL_ONLY else name, kind, default) for name, kind, default in params]


def public(names):
    return {n for n in names if not n.startswith("_")}


class StubsMatchModules(unittest.TestCase):
    def test_there_are_stubs(self):
        self.assertTrue(STUBS, f"no .pyi files in {PYTHON_DIR}")

    def test_functions_and_classes(self):
        for stub in STUBS:
            module = importlib.import_module(stub.stem)
            tree = ast.parse(stub.read_text(), filename=str(stub))
            functions = {n.name: n for n in tree.body if isinstance(n, ast.FunctionDef)}
            classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
            runtime_functions = {n for n in public(dir(module)) if inspect.isbuiltin(getattr(module, n))}
            runtime_classes = {n for n in public(dir(module)) if inspect.isclass(getattr(module, n))}
            with self.subTest(stub=stub.name, what="function names"):
                self.assertEqual(public(functions), runtime_functions)
            with self.subTest(stub=stub.name, what="class names"):
                self.assertEqual(public(classes), runtime_classes)
            for name in sorted(public(functions) & runtime_functions):
                with self.subTest(stub=stub.name, function=name):
                    self.assertEqual(comparable(parameters(functions[name].args)),
                                     comparable(runtime_parameters(getattr(module, name))))
            for name in sorted(public(classes) & runtime_classes):
                with self.subTest(stub=stub.name, cls=name):
                    declared = {n.name for n in classes[name].body if isinstance(n, ast.FunctionDef)}
                    declared |= {t.id for n in classes[name].body if isinstance(n, ast.AnnAssign)
                                 for t in [n.target] if isinstance(t, ast.Name)}
                    cls = getattr(module, name)
                    self.assertEqual(public(declared), public(vars(cls)))


if __name__ == "__main__":
    unittest.main()
