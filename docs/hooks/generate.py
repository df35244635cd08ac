"""MkDocs hook: the pages and figures the documentation build makes from the installed package.

- One page per indicator family (`indicators/<family>.md`), from the package's catalogue: what
  each indicator computes, its parameters, extras, which values it gives without `field`, its
  warm-up, the feed it needs and an example feature.
- The figures of the pages that draw them (`charts.md`): the page's own code blocks are run on the
  repository's sample data, and what they write under `figures/` becomes part of the site.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile
from typing import Any

from mkdocs.structure.files import File

sys.path.insert(0, os.path.dirname(__file__))
import blocks  # noqa: E402  (beside this file)

FIGURE_PAGES = ("charts.md",)
KIND_WORDS = {"N": "positive integer", "F": "finite number", "I": "32-bit signed integer",
              "U": "32-bit unsigned integer"}


def _package() -> Any:
    try:
        import ostrel_feature_store
    except ImportError as e:  # pragma: no cover - a build without the package cannot document it
        raise SystemExit(f"the documentation build needs ostrel_feature_store installed: {e}")
    return ostrel_feature_store


def _title(family: str) -> str:
    return family.replace("_", " ").capitalize()


def _root(config: Any) -> str:
    return os.path.dirname(os.path.abspath(config.config_file_path))


def on_config(config: Any) -> Any:
    ofs = _package()
    from ostrel_feature_store import _catalogue

    families = [{_title(f): f"indicators/{f}.md"} for f in _catalogue.families()]
    nav = config.nav or []
    for entry in nav:
        if isinstance(entry, dict) and "Indicators" in entry:
            entry["Indicators"] = list(entry["Indicators"]) + families
            break
    config.nav = nav
    del ofs
    return config


def _sample_document(root: str, workdir: str) -> str:
    """The sample data of the repository: one symbol, 400 bars, every feed it writes."""
    out = os.path.join(workdir, "sample.json")
    subprocess.run([sys.executable, os.path.join(root, "examples", "make_sample.py"), out,
                    "--symbols", "1", "--bars", "400"], check=True, capture_output=True)
    with open(out, encoding="utf-8") as f:
        doc = json.load(f)
    return json.dumps({"S": next(iter(doc.values()))})


def _main_value_notes(records: list, data: str) -> dict:
    """For each name with extras: the extra whose values the main output repeats, or "" when it
    repeats none, found by building the sample (names whose feed the sample lacks are left out)."""
    from ostrel_feature_store import FeatureStore

    notes = {}
    for r in records:
        if not r["extras"] or r["alias_of"]:
            continue
        base = {"kind": "indicator", "name": r["name"], "params": r["example"]}
        features = [base] + [{**base, "field": e} for e in r["extras"]]
        try:
            store = FeatureStore(json.dumps({"universe": ["S"], "features": features}))
            table = json.loads(store.command('{"cmd":"build_batch","data":' + data + "}"))
        except ValueError:
            continue
        columns = list(zip(*table["data"])) if table["data"] else []
        if not columns or all(v is None for v in columns[0]):
            continue
        same = [e for e, col in zip(r["extras"], columns[1:]) if col == columns[0]]
        notes[r["name"]] = same[0] if same else ""
    return notes


def _entry(r: dict, note: Any) -> list[str]:
    example = ", ".join(str(x) for x in r["example"])
    key = f"{r['name']}({','.join(str(x) for x in r['example'])})"
    feature = json.dumps({"kind": "indicator", "name": r["name"], "params": r["example"]})
    out = [f"## {r['name']}", ""]
    if r["alias_of"]:
        target = r["alias_of"]
        out += [f"Another name for [`{target}`](#{target.lower()}): the same evaluator, "
                "parameters and extras.", ""]
    else:
        out += [r["description"], ""]
    rows = [("input", r["input"])]
    if r["params"]:
        rows.append(("parameters", "<br>".join(
            f"{i}: {p['meaning']} ({p['kind']}, {KIND_WORDS[p['kind']]})"
            for i, p in enumerate(r["params"]))))
    else:
        rows.append(("parameters", "none"))
    if r["extras"]:
        rows.append(("extras (`field`)", ", ".join(f"`{e}`" for e in r["extras"])))
        if note:
            rows.append(("without `field`", f"the main value, the same values as `{note}`"))
        elif note == "":
            rows.append(("without `field`", "the main value (none of the extras)"))
    if r["warmup"] is not None:
        rows.append(("warm-up", f"first value at step {r['warmup']} with params [{example}]"))
    rows.append(("feed", f"needs the {r['feed']} feed" if r["feed"] else "candles only"))
    rows.append(("example", f"`{feature}` gives the column `{key}`"))
    if r["extras"]:
        rows.append(("an extra", f"`\"field\": \"{r['extras'][-1]}\"` gives `{key}.{r['extras'][-1]}`"))
    out += ["| | |", "|---|---|"] + [f"| {a} | {b} |" for a, b in rows] + [""]
    return out


def _family_pages(root: str) -> dict:
    from ostrel_feature_store import _catalogue

    records = _catalogue.indicators()
    with tempfile.TemporaryDirectory() as tmp:
        data = _sample_document(root, tmp)
    notes = _main_value_notes(records, data)
    pages = {}
    for fam in _catalogue.families():
        rows = [r for r in records if r["family"] == fam]
        text = [f"# {_title(fam)}", "",
                f"{len(rows)} names. Parameters are positional numbers of the kinds N (positive "
                "integer), F (finite number), I (32-bit signed) and U (32-bit unsigned). The "
                "warm-up is the step of the first value with the example parameters. Every "
                "name of every family: [All indicators](../indicators.md).", ""]
        for r in rows:
            text += _entry(r, notes.get(r["name"]))
        pages[f"indicators/{fam}.md"] = "\n".join(text)
    return pages


def _figures(config: Any, root: str) -> dict:
    figures = {}
    for page in FIGURE_PAGES:
        with tempfile.TemporaryDirectory() as tmp:
            problems = blocks.run_page(os.path.join(config.docs_dir, page), tmp, root)
            if problems:
                raise SystemExit("\n".join(problems))
            fig_dir = os.path.join(tmp, "figures")
            for name in sorted(os.listdir(fig_dir)) if os.path.isdir(fig_dir) else []:
                with open(os.path.join(fig_dir, name), "rb") as f:
                    figures[f"figures/{name}"] = f.read()
    return figures


def on_files(files: Any, config: Any) -> Any:
    root = _root(config)
    for uri, text in _family_pages(root).items():
        files.append(File.generated(config, uri, content=text))
    for uri, content in _figures(config, root).items():
        files.append(File.generated(config, uri, content=content))
    return files
