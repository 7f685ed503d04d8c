# SPDX-License-Identifier: MIT
"""The package's face: documented names, help(yakv2) as a manual page, how
the library is found."""

from __future__ import annotations

import inspect
import os
import pydoc
import subprocess
import sys

import pytest

import yakv2
import yakv2.aio
import yakv2.testing

CONSTANTS = {"YAK10_MAX_PAYLOAD", "LUX_MAX_PAYLOAD", "__version__"}


def public_objects():
    for module in (yakv2, yakv2.aio, yakv2.testing):
        for name in module.__all__:
            if name in CONSTANTS:
                continue
            obj = getattr(module, name)
            yield f"{module.__name__}.{name}", obj
            if inspect.isclass(obj):
                for attr, member in vars(obj).items():
                    if not attr.startswith("_") and (callable(member) or isinstance(member,
                                                                                    property)):
                        yield f"{module.__name__}.{name}.{attr}", member


@pytest.mark.parametrize("name,obj", list(public_objects()), ids=lambda v: v
                         if isinstance(v, str) else "")
def test_documented(name, obj):
    assert inspect.getdoc(obj), f"{name} has no docstring"


def test_help_reads_like_a_manual_page():
    text = pydoc.render_doc(yakv2, renderer=pydoc.plaintext)
    for heading in ("SYNOPSIS", "DESCRIPTION", "ERRORS", "THREADS", "ENVIRONMENT", "SEE ALSO"):
        assert f"\n    {heading}\n" in text, heading
    assert "py.typed" in os.listdir(os.path.dirname(yakv2.__file__))


def load(library: str) -> subprocess.CompletedProcess:
    env = dict(os.environ, YAKV2_LIBRARY=library, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, "-c", "import yakv2; print(yakv2.library_path())"],
                          capture_output=True, text=True, env=env, timeout=30)


def test_library_from_a_build_directory():
    loaded = yakv2.library_path()
    got = load(os.path.dirname(loaded))
    assert got.stdout.strip() == loaded, got.stderr


def test_missing_library_says_what_to_do(tmp_path):
    got = load(str(tmp_path / "libyakv2.so.1"))
    assert got.returncode != 0
    assert "ImportError: cannot load libyakv2.so.1 (install libyakv2-1" in got.stderr
