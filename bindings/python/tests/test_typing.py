"""The package, its examples and its build backend are checked by mypy as
Python 3.9 code (Debian has no interpreter older than 3.11 to run them on):
an API of 3.10 or later, or syntax such as `match`, fails here."""

import os
import subprocess
import sys
from pathlib import Path

import mypy.version
import pytest

ROOT = Path(__file__).resolve().parents[1]
# The keyword options are typed with Unpack (PEP 692), which mypy checks
# by default from 1.7 on and only when asked before (Debian 12 has 1.0).
MYPY = tuple(int(part) for part in mypy.version.__version__.split(".")[:2])
UNPACK = ["--enable-incomplete-feature=Unpack"] if MYPY < (1, 7) else []


@pytest.mark.parametrize("target", ["src", "examples", "backend"])
def test_it_is_strictly_typed_python_3_9(target, tmp_path):
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--python-version", "3.9", "--cache-dir", str(tmp_path),
         "--no-error-summary", *UNPACK, target],
        cwd=ROOT, env={**os.environ, "MYPYPATH": str(ROOT / "src")}, capture_output=True, text=True)
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
