"""The package's types: `mypy --strict` accepts a small user program."""

import os
import subprocess
import sys


HERE = os.path.dirname(os.path.abspath(__file__))


def test_mypy_strict_accepts_the_example():
    import mypy  # noqa: F401  (a missing checker is a failure, not a skip)
    out = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", os.devnull,
         os.path.join(HERE, "typing", "example.py")],
        capture_output=True, text=True, cwd=HERE,
    )
    assert out.returncode == 0, out.stdout + out.stderr
