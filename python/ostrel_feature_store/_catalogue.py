"""The indicator catalogue: what every accepted name computes, its parameters, its warm-up, the
feed it needs; plus help that points at the fix when a specification names an indicator wrongly.

The text comes from the native module (one table beside the registry), so the catalogue, the
README, docs/indicators.md and `help()` cannot drift apart.
"""

from __future__ import annotations

import difflib
import functools
import re
from typing import Literal, Optional, TypedDict, cast, get_args

from . import _ostrel_feature_store as _native

#: Parameter kinds as the registry reads them.
KINDS = {
    "N": "positive integer",
    "F": "finite number",
    "I": "32-bit signed integer",
    "U": "32-bit unsigned integer",
}


InputKind = Literal[
    "close", "candle", "pair", "derivatives", "book", "trades", "trades_with_book",
    "cross_section",
]


Kind = Literal["N", "F", "I", "U"]


class Parameter(TypedDict):
    """One parameter: its kind (N, F, I or U) and its meaning in a few words."""

    kind: Kind
    meaning: str


class Indicator(TypedDict):
    """One accepted indicator name as `indicators()` describes it."""

    name: str
    family: str
    input: InputKind
    params: list[Parameter]
    extras: list[str]
    example: list[float]
    warmup: Optional[int]
    feed: Optional[str]
    description: str
    alias: bool
    alias_of: Optional[str]


@functools.lru_cache(maxsize=1)
def _records() -> tuple[Indicator, ...]:
    out = []
    for (name, family, input_kind, signature, meanings, extras, example, warmup, feed, alias_of,
         description) in _native._indicators():
        words = [] if meanings == "none" else meanings.split("; ")
        out.append(Indicator(
            name=name,
            family=family,
            input=cast(InputKind, input_kind),
            params=[
                Parameter(kind=cast(Kind, k), meaning=m) for k, m in zip(signature, words)
            ],
            extras=list(extras),
            example=[int(x) if float(x).is_integer() else x for x in example],
            warmup=warmup,
            feed=feed or None,
            description=description,
            alias=bool(alias_of),
            alias_of=alias_of or None,
        ))
    return tuple(out)


def indicators(family: Optional[str] = None, input: Optional[str] = None) -> list[Indicator]:
    """One record (a dict) per accepted indicator name, sorted by name.

    Keys: `name`, `family`, `input` (the input kind: close, candle, pair, derivatives, book,
    trades, trades_with_book, cross_section), `params` (a list of {`kind`, `meaning`} in order;
    kinds N positive integer, F finite number, I 32-bit signed, U 32-bit unsigned), `extras`
    (names a feature selects with `field`, in order), `example` (a parameter list that builds),
    `warmup` (steps until the first value with the example parameters), `feed` (the feed a build
    must supply: None, "reference", "derivs", "books", "trades", "trades and books",
    "sections"), `description`, `alias` and `alias_of`. `family` and `input` filter.

    `pandas.DataFrame(indicators())` gives a table of the catalogue. A family or input kind
    that no name has is a `ValueError` listing the known ones; case, spaces and hyphens are
    not significant ("Moving averages" is `moving_averages`).
    """
    family = _known_value("family", family, families())
    input = _known_value("input", input, list(INPUT_KINDS))
    return [
        _copy(r) for r in _records()
        if (family is None or r["family"] == family) and (input is None or r["input"] == input)
    ]


INPUT_KINDS: tuple[str, ...] = get_args(InputKind)


def _known_value(what: str, value: Optional[str], known: list[str]) -> Optional[str]:
    """`value` as the catalogue spells it, or a `ValueError` naming the close and known ones."""
    if value is None or value in known:
        return value
    key = str(value).strip().lower().replace(" ", "_").replace("-", "_")
    if key in known:
        return key
    near = difflib.get_close_matches(key, known, n=3, cutoff=0.6)
    hint = f"did you mean {', '.join(near)}? " if near else ""
    raise ValueError(f"unknown {what} {value!r}: {hint}known: {', '.join(known)}")


def _copy(r: Indicator) -> Indicator:
    c = Indicator(**r)
    c["params"] = [Parameter(**p) for p in r["params"]]
    c["extras"] = list(r["extras"])
    c["example"] = list(r["example"])
    return c


def _by_name() -> dict[str, Indicator]:
    return {r["name"]: r for r in _records()}


def families() -> list[str]:
    """The family names, in catalogue order of first appearance sorted alphabetically."""
    return sorted({r["family"] for r in _records()})


def closest_names(name: str, n: int = 3) -> list[str]:
    """The registered names most like `name` (case-insensitive), best first."""
    names = [r["name"] for r in _records()]
    lower = {x.lower(): x for x in names}
    if name.lower() in lower and lower[name.lower()] != name:
        return [lower[name.lower()]]
    hits = difflib.get_close_matches(name.lower(), list(lower), n=n, cutoff=0.6)
    return [lower[h] for h in hits]


def parameter_text(name: str) -> str:
    """The parameter list of a name as a user writes it: "[period (N), multiplier (F)]"."""
    r = _by_name().get(name)
    if r is None:
        return "[]"
    return "[" + ", ".join(f"{p['meaning']} ({p['kind']})" for p in r["params"]) + "]"


def describe(name: str) -> str:
    """A few lines on one indicator: what it computes, its parameters, extras, warm-up, feed."""
    r = _by_name().get(name)
    if r is None:
        hint = closest_names(name)
        raise ValueError(
            f"unknown indicator: {name}" + (f" (did you mean {', '.join(hint)}?)" if hint else "")
        )
    lines = [f"{r['name']} ({r['family']}, input {r['input']})", f"  {r['description']}"]
    if r["alias_of"]:
        lines.append(f"  alias of {r['alias_of']}")
    if r["params"]:
        lines.append("  parameters:")
        for i, p in enumerate(r["params"]):
            lines.append(f"    #{i} {p['meaning']} ({p['kind']}: {KINDS[p['kind']]})")
    else:
        lines.append("  parameters: none")
    if r["extras"]:
        lines.append(f"  extras (select with \"field\"): {', '.join(r['extras'])}")
    lines.append(f"  needs the {r['feed']} feed" if r["feed"] else "  needs: candles only")
    example = ", ".join(str(x) for x in r["example"])
    if r["warmup"] is not None:
        lines.append(f"  example: params [{example}], first value at step {r['warmup']}")
    lines.append(
        f'  in a spec: {{"kind": "indicator", "name": "{r["name"]}", "params": [{example}]}}'
    )
    return "\n".join(lines)


def listing(family: Optional[str] = None, input: Optional[str] = None) -> str:
    """One line per name: name, input, parameters and the description."""
    rows = indicators(family, input)
    width = max((len(r["name"]) for r in rows), default=0)
    return "\n".join(
        f"{r['name']:<{width}}  {r['input']:<13}  {''.join(p['kind'] for p in r['params']) or '-':<9}"
        f"  {r['description']}"
        for r in rows
    )


def docs_markdown() -> str:
    """docs/indicators.md: one section per family, one entry per name."""
    out = [
        "# Indicator catalogue",
        "",
        "Generated by `scripts/catalogue.py` from the package; the same",
        "text is in `ostrel_feature_store.indicators()`, `ostrel-feature-store describe NAME` and",
        "`help(ostrel_feature_store)`. Parameter kinds: N positive integer, F finite number,",
        "I 32-bit signed integer, U 32-bit unsigned integer. Warm-up is the step of the first value",
        "with the example parameters.",
        "",
    ]
    for fam in families():
        rows = indicators(family=fam)
        out += [f"## {fam.replace('_', ' ').capitalize()}", ""]
        out += ["| name | input | parameters | extras | example | warm-up | description |",
                "|---|---|---|---|---|---|---|"]
        for r in rows:
            params = ", ".join(f"{p['kind']} {p['meaning']}" for p in r["params"]) or "none"
            example = ", ".join(str(x) for x in r["example"])
            warm = "" if r["warmup"] is None else str(r["warmup"])
            feed = f" (needs {r['feed']})" if r["feed"] else ""
            out.append(
                f"| `{r['name']}` | {r['input']}{feed} | {params} | {', '.join(r['extras'])} | "
                f"[{example}] | {warm} | {r['description']} |"
            )
        out.append("")
    return "\n".join(out)


def help_text() -> str:
    """The catalogue as `help(ostrel_feature_store)` shows it: names by family."""
    out = ["Indicators (ostrel_feature_store.indicators() has every detail):", ""]
    for fam in families():
        out.append(f"{fam}:")
        for r in indicators(family=fam):
            out.append(f"    {r['name']}{parameter_text(r['name'])}: {r['description']}")
        out.append("")
    return "\n".join(out)


_UNKNOWN = re.compile(r"unknown indicator type: (\S+)")
_BAD_PARAMS = re.compile(r"invalid parameters for indicator (\S+): ")
_VARIANT = re.compile(r"unknown variant `([^`]*)`, expected (.*?)(?: at line \d+ column \d+)?$")


def add_hint(error: BaseException) -> BaseException:
    """Adds a note to a store `ValueError` that names an indicator: the closest registered names
    for an unknown one, the parameter list for a parameter error; for a misspelt enumeration
    value (`kind`, `warmup`, ...), the closest one. The message is unchanged."""
    if not isinstance(error, ValueError) or not error.args:
        return error
    text = str(error.args[0])
    if (m := _UNKNOWN.search(text)) is not None:
        hint = closest_names(m.group(1))
        if hint:
            error.add_note(f"did you mean: {', '.join(hint)}?")
        else:
            error.add_note("`ostrel-feature-store list` shows every indicator name")
    elif (m := _BAD_PARAMS.search(text)) is not None and m.group(1) in _by_name():
        name = m.group(1)
        error.add_note(f"{name} takes params {parameter_text(name)}")
    elif (m := _VARIANT.search(text)) is not None:
        known = re.findall(r"`([^`]*)`", m.group(2))
        near = difflib.get_close_matches(m.group(1).lower(), known, n=1, cutoff=0.5)
        if near:
            error.add_note(f"did you mean `{near[0]}`?")
    return error

