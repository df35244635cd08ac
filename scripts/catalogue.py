"""Regenerates the indicator catalogue of README.md (between the catalogue markers) and
docs/indicators.md from the installed package, whose text is the one the catalogue serves.

    .venv/bin/python scripts/catalogue.py
"""

import os

from ostrel_feature_store import _catalogue, _ostrel_feature_store as native

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def main() -> None:
    readme = os.path.join(ROOT, "README.md")
    with open(readme, encoding="utf-8") as f:
        text = f.read()
    start, end = "<!-- catalogue:start -->\n", "<!-- catalogue:end -->"
    a, b = text.index(start) + len(start), text.index(end)
    with open(readme, "w", encoding="utf-8") as f:
        f.write(text[:a] + native._catalogue_markdown() + text[b:])
    os.makedirs(os.path.join(ROOT, "docs"), exist_ok=True)
    with open(os.path.join(ROOT, "docs", "indicators.md"), "w", encoding="utf-8") as f:
        f.write(_catalogue.docs_markdown())


if __name__ == "__main__":
    main()
