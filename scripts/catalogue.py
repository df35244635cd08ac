"""Regenerates docs/indicators.md from the installed package, whose text is the one the
catalogue serves (the documentation site's per-family pages are made by its build).

    .venv/bin/python scripts/catalogue.py
"""

import os

from ostrel_feature_store import _catalogue

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def main() -> None:
    os.makedirs(os.path.join(ROOT, "docs"), exist_ok=True)
    with open(os.path.join(ROOT, "docs", "indicators.md"), "w", encoding="utf-8") as f:
        f.write(_catalogue.docs_markdown())


if __name__ == "__main__":
    main()
