"""The code blocks of a Markdown page, run in order as a reader pastes them.

Used by the documentation build (to draw the figures a page shows with the page's own code) and by
tests/python/test_docs_examples.py (every block of the README and of docs/ must run and print
what its page says).

- A `python` block runs in one namespace per page; a `sh` block runs in bash. Both run in one
  scratch directory, with the interpreter's scripts directory first on PATH (so `python` and
  `ostrel-feature-store` are the ones of the running interpreter) and `examples/` of the source
  tree linked in when it exists.
- A `text` block right after a runnable block is the output that block must print.
- `<!-- docs-test: skip (reason) -->` on the line before a block keeps it from running; the reason
  is required. Other languages (and bare fences) are shown, never run.
"""

from __future__ import annotations

import contextlib
import dataclasses
import gc
import io
import os
import re
import subprocess
import sys
from typing import Optional

RUNNABLE = {"python": "python", "py": "python", "pycon": None, "sh": "sh", "bash": "sh",
            "console": "sh", "shell": "sh"}
SKIP = re.compile(r"<!--\s*docs-test:\s*skip\s*\((?P<reason>[^)]+)\)\s*-->\s*$")
FENCE = re.compile(r"^(?P<indent> {0,3})(?P<fence>`{3,}|~{3,})\s*(?P<info>[^\s`]*)")


@dataclasses.dataclass
class Block:
    lang: str              # "python", "sh", or the fence's own info word
    code: str
    line: int              # 1-based line of the opening fence
    skip: Optional[str] = None        # the reason, when marked to be skipped
    expected: Optional[str] = None    # the text block that follows it, if any
    end: int = 0           # 0-based line after the closing fence

    @property
    def runnable(self) -> bool:
        return self.lang in ("python", "sh") and self.skip is None


def parse(text: str) -> list[Block]:
    """The fenced blocks of `text`, each runnable block with the `text` block that follows it."""
    lines = text.splitlines()
    blocks: list[Block] = []
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            i += 1
            continue
        fence, info, start = m.group("fence"), m.group("info").lower(), i
        indent = len(m.group("indent"))  # a block inside a list item: its lines share the indent
        body = []
        i += 1
        while i < len(lines) and not lines[i].strip().startswith(fence):
            line = lines[i]
            body.append(line[min(indent, len(line) - len(line.lstrip(" "))):])
            i += 1
        i += 1
        prev = next((lines[k] for k in range(start - 1, -1, -1) if lines[k].strip()), "")
        skip = SKIP.search(prev)
        lang = RUNNABLE.get(info) or info or "text"
        block = Block(lang, "\n".join(body) + "\n", start + 1,
                      skip.group("reason") if skip else None, end=i)
        # An output block belongs to the runnable block just before it (blank lines between).
        if lang == "text" and blocks and blocks[-1].runnable and blocks[-1].expected is None \
                and not any(lines[k].strip() for k in range(blocks[-1].end, start)):
            blocks[-1].expected = block.code
            continue
        blocks.append(block)
    return blocks


def environment(workdir: str, source_root: Optional[str]) -> dict:
    env = dict(os.environ)
    env["PATH"] = os.path.dirname(sys.executable) + os.pathsep + env.get("PATH", "")
    env["MPLBACKEND"] = "Agg"
    examples = os.path.join(source_root, "examples") if source_root else None
    link = os.path.join(workdir, "examples")
    if examples and os.path.isdir(examples) and not os.path.exists(link):
        os.symlink(examples, link)
    return env


def run_block(block: Block, namespace: dict, workdir: str, env: dict) -> str:
    """Runs one block in `workdir` and returns what it printed (stdout)."""
    if block.lang == "sh":
        # `python` is the running interpreter even where the scripts directory has no such name.
        script = f'python() {{ "{sys.executable}" "$@"; }}\nset -eu\n{block.code}'
        done = subprocess.run(["bash", "-c", script], cwd=workdir, env=env, text=True,
                              capture_output=True)
        if done.returncode != 0:
            raise RuntimeError(f"shell block failed ({done.returncode}):\n{done.stderr}")
        return done.stdout
    out = io.StringIO()
    here = os.getcwd()
    saved = {k: os.environ.get(k) for k in ("PATH", "MPLBACKEND")}
    os.chdir(workdir)
    os.environ.update({k: env[k] for k in saved})
    try:
        with contextlib.redirect_stdout(out):
            exec(compile(block.code, f"<block at line {block.line}>", "exec"), namespace)
    finally:
        os.chdir(here)
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v
    return out.getvalue()


def normalise(text: str) -> str:
    """Output compared line by line, without trailing blanks."""
    return "\n".join(line.rstrip() for line in text.rstrip("\n").splitlines())


def run_page(path: str, workdir: str, source_root: Optional[str] = None) -> list[str]:
    """Runs every runnable block of the page at `path` in order; returns the mismatches found
    between what a block printed and the output its page shows (a failing block raises)."""
    with open(path, encoding="utf-8") as f:
        blocks = parse(f.read())
    env = environment(workdir, source_root)
    namespace: dict = {"__name__": "__main__"}
    problems = []
    for block in blocks:
        if not block.runnable:
            continue
        try:
            printed = run_block(block, namespace, workdir, env)
        except Exception as e:
            raise RuntimeError(f"{path}:{block.line}: the {block.lang} block failed: "
                               f"{type(e).__name__}: {e}") from e
        if block.expected is not None and normalise(printed) != normalise(block.expected):
            problems.append(f"{path}:{block.line}: printed\n{printed}\ninstead of\n"
                            f"{block.expected}")
    # A store must be released on the thread that made it: not later, by a collection that
    # happens to run on some library's worker thread.
    namespace.clear()
    gc.collect()
    return problems
