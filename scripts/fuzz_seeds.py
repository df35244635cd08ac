"""Seeds the fuzz corpus with what the Python tests hand to the store.

    PYTHONPATH=python python scripts/fuzz_seeds.py [pytest args...]

Runs the Python tests (the built module must be importable) with every `FeatureStore` replaced by
a recorder, and writes into build/fuzz/recorded/ one seed per store the tests created, in the fuzz
target's input format: byte 1, the spec, then each command the test sent to that store,
separated by NUL bytes (the longest ones are left out to keep seeds small). Each distinct command
also becomes a seed of its own (byte 0, the command), run on the fuzz target's standard store.
The test outcomes do not matter here: only the texts are kept. `scripts/fuzz.sh --merge-seeds`
then adds to the committed fuzz/seeds/ the recorded inputs that reach code the seeds do not.
"""

from __future__ import annotations

import argparse
import hashlib
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
MAX_SEED = 16 * 1024  # bytes per seed; the replay test runs every committed seed
MAX_COMMANDS = 8  # the fuzz target runs at most this many commands per input


def record(pytest_args: list[str]) -> list[tuple[str, list[str]]]:
    import pytest

    import ostrel_feature_store as pkg
    from ostrel_feature_store import _ostrel_feature_store as native

    real = native.FeatureStore
    flows: list[tuple[str, list[str]]] = []

    class Recorder:
        """Stands in for FeatureStore and keeps every text handed to it."""

        def __init__(self, spec_json):
            commands: list[str] = []
            if isinstance(spec_json, str):
                flows.append((spec_json, commands))
            self._commands = commands
            self._store = real(spec_json)

        def command(self, cmd_json):
            if isinstance(cmd_json, str):
                self._commands.append(cmd_json)
            return self._store.command(cmd_json)

        version = staticmethod(real.version)

        def __getattr__(self, name):
            return getattr(self._store, name)

    pkg.FeatureStore = Recorder
    native.FeatureStore = Recorder
    # Stores the tests drop on other threads report it; that must not stop the recording.
    try:
        pytest.main(["-q", "-p", "no:cacheprovider", "-p", "no:unraisableexception", *pytest_args])
    except Exception as e:  # noqa: BLE001 - the texts recorded so far are still good
        print(f"the test run ended early: {e}", file=sys.stderr)
    return flows


def seeds_of(flows: list[tuple[str, list[str]]]) -> dict[str, bytes]:
    out: dict[str, bytes] = {}

    def keep(data: bytes) -> None:
        if len(data) <= MAX_SEED:
            out[hashlib.sha1(data).hexdigest()[:16]] = data

    for spec, commands in flows:
        data = b"\x01" + spec.encode("utf-8", "surrogatepass")
        for cmd in commands[:MAX_COMMANDS]:
            part = cmd.encode("utf-8", "surrogatepass")
            if len(data) + 1 + len(part) <= MAX_SEED:
                data += b"\x00" + part
        keep(data)
        for cmd in commands:
            keep(b"\x00" + cmd.encode("utf-8", "surrogatepass"))
    return out


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=str(ROOT / "build" / "fuzz" / "recorded"))
    args, rest = parser.parse_known_args()
    flows = record(rest or [str(ROOT / "tests" / "python")])
    seeds = seeds_of(flows)
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    for name, data in seeds.items():
        (out / name).write_bytes(data)
    print(f"{len(flows)} stores recorded, {len(seeds)} seeds in {out}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
