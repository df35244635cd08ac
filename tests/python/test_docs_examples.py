"""Every code block of the README and of docs/ runs, page by page, in the order a reader pastes
them, and prints what the page shows after it (docs/hooks/blocks.py says how blocks are read).

New pages and blocks are picked up by themselves; a block that cannot run says why with
`<!-- docs-test: skip (reason) -->`.
"""

import glob
import importlib.util
import os
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OPTIONAL = {"numpy", "pandas", "pyarrow", "polars", "matplotlib", "dask", "distributed"}


def _blocks_module():
    spec = importlib.util.spec_from_file_location(
        "docs_blocks", os.path.join(ROOT, "docs", "hooks", "blocks.py"))
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module  # dataclasses look their module up
    spec.loader.exec_module(module)
    return module


blocks = _blocks_module()
PAGES = ["README.md"] + sorted(
    os.path.relpath(p, ROOT) for p in glob.glob(os.path.join(ROOT, "docs", "**", "*.md"),
                                                recursive=True)
)


@pytest.mark.parametrize("page", PAGES)
def test_page_runs_and_prints_what_it_shows(page, tmp_path):
    try:
        problems = blocks.run_page(os.path.join(ROOT, page), str(tmp_path), ROOT)
    except RuntimeError as e:
        missing = getattr(e.__cause__, "name", None)
        if isinstance(e.__cause__, ModuleNotFoundError) and missing in OPTIONAL:
            pytest.skip(f"{page} needs {missing}")
        raise
    assert not problems, "\n\n".join(problems)


def test_pages_have_runnable_blocks_and_rare_skips():
    counts = {"run": 0, "skip": 0}
    for page in PAGES:
        with open(os.path.join(ROOT, page), encoding="utf-8") as f:
            for b in blocks.parse(f.read()):
                if b.lang in ("python", "sh"):
                    counts["skip" if b.skip else "run"] += 1
    assert counts["run"] >= 20
    assert counts["skip"] * 3 <= counts["run"], counts


@pytest.mark.parametrize(
    "text, expect",
    [
        ("```python\nprint(1)\n```\n\n```text\n1\n```\n", [("python", None, "1\n")]),
        ("<!-- docs-test: skip (installs) -->\n```sh\npip install x\n```\n",
         [("sh", "installs", None)]),
        ("```text\nshown\n```\n", [("text", None, None)]),
        # An output block belongs only to the block right before it.
        ("```python\nx = 1\n```\nprose\n```text\n1\n```\n",
         [("python", None, None), ("text", None, None)]),
        ("```json\n{}\n```\n```text\n{}\n```\n", [("json", None, None), ("text", None, None)]),
    ],
    ids=["output", "skip-marker", "display-only", "prose-between", "json-not-run"],
)
def test_blocks_are_read_as_a_reader_sees_them(text, expect):
    assert [(b.lang, b.skip, b.expected) for b in blocks.parse(text)] == expect


def test_a_block_printing_something_else_is_reported(tmp_path):
    page = tmp_path / "page.md"
    page.write_text("```python\nprint(2)\n```\n\n```text\n1\n```\n")
    assert blocks.run_page(str(page), str(tmp_path))
    page.write_text("```python\nraise KeyError('x')\n```\n")
    with pytest.raises(RuntimeError, match="page.md:1: the python block failed: KeyError"):
        blocks.run_page(str(page), str(tmp_path))
