"""Warnings for specifications that the store accepts but that are almost always a slip."""

from __future__ import annotations

import difflib
import json
from typing import Any, Union

from ._catalogue import _by_name, closest_names, parameter_text

SPEC_MEMBERS = (
    "universe", "timeframe", "features", "labels", "window", "output", "scaling", "warmup",
)
FEATURE_MEMBERS = {
    "indicator": ("kind", "name", "params", "field", "timeframe"),
    "price": ("kind", "field"),
    "microstructure": ("kind", "metric", "params", "timeframe"),
}
LABEL_MEMBERS = {
    "forward_return": ("kind", "horizon", "log"),
    "triple_barrier": ("kind", "horizon", "up", "down"),
}
# The enumerated values a feature spec may hold, as the store spells them.
ENUMS = {
    "output": ("json", "csv", "arrow", "parquet"),
    "scaling": ("z_score", "min_max"),
    "warmup": ("nan", "skip"),
}
PRICE_FIELDS = ("open", "high", "low", "close", "volume")


class Refused(str):
    """A finding the store refuses with an error of its own (the others it accepts silently)."""


def _unknown_value(where: str, what: str, value: object, known: tuple[str, ...]) -> str:
    """A value the store refuses, with the close names and the known ones."""
    near = difflib.get_close_matches(str(value).lower(), known, n=1, cutoff=0.5)
    hint = f" (did you mean `{near[0]}`?)" if near else ""
    return Refused(f"{where}: unknown {what} {json.dumps(value)}{hint}; known: {', '.join(known)}")


def _enum(where: str, what: str, entry: dict[str, Any], key: str,
          known: tuple[str, ...]) -> list[str]:
    if key not in entry:
        return [Refused(f"{where}: missing `{key}`; one of {', '.join(known)}")]
    value = entry[key]
    return [] if value in known else [_unknown_value(where, what, value, known)]


def _ignored(where: str, member: str, known: tuple[str, ...]) -> str:
    near = difflib.get_close_matches(member, known, n=1)
    hint = f" (did you mean `{near[0]}`?)" if near else ""
    return f"{where}: member `{member}` is ignored by the store{hint}"


def _check_indicator(where: str, f: dict[str, Any], name_key: str) -> list[str]:
    name = f.get(name_key)
    if not isinstance(name, str):
        return []
    row = _by_name().get(name)
    if row is None:
        near = closest_names(name)
        hint = f"; did you mean {', '.join(near)}?" if near else ""
        return [Refused(f"{where}: unknown indicator `{name}`{hint}")]
    out = []
    params = f.get("params", [])
    if isinstance(params, list) and len(params) > len(row["params"]):
        out.append(
            f"{where}: {name} takes {len(row['params'])} parameter(s) "
            f"{parameter_text(name)}; the {len(params) - len(row['params'])} after them "
            "are ignored"
        )
    field = f.get("field")
    if name_key == "name" and isinstance(field, str) and field not in row["extras"]:
        extras = ", ".join(row["extras"]) if row["extras"] else "none"
        out.append(
            f"{where}: {name} has no extra output `{field}` (its extras: {extras}); "
            "the column would be all missing"
        )
    return out


def check_spec(spec: Union[str, bytes, dict[str, Any]]) -> list[str]:
    """Warnings for what the store accepts silently but is almost always a mistake.

    Reports members the store ignores (a misspelt "univers", an unknown member of a feature or a
    label), an unknown indicator name with the closest registered names, surplus parameters (the
    store ignores them), a `field` that the indicator does not report (its column would be
    all missing), a feature `timeframe` without the spec's own (the rows' bar length), and a value the store refuses for `kind`, a price `field`, `output`, `scaling`
    or `warmup`, with the closest known value. `spec` is a dict or its JSON text. Returns an
    empty list for a clean spec; the store's own checks (and its behaviour) are unchanged.
    """
    return [str(x) for x in findings(spec)]


def findings(spec: Union[str, bytes, dict[str, Any]]) -> list[str]:
    """check_spec's findings, those the store refuses as `Refused`."""
    if isinstance(spec, (str, bytes)):
        spec = json.loads(spec)
    if not isinstance(spec, dict):
        return []
    out = [_ignored("spec", k, SPEC_MEMBERS) for k in spec if k not in SPEC_MEMBERS]
    for key, known in ENUMS.items():
        value = spec.get(key)
        if key in spec and value not in known and not (key == "scaling" and value is None):
            out.append(_unknown_value("spec", f"`{key}`", value, known))
    features = spec.get("features")
    for i, f in enumerate(features if isinstance(features, list) else []):
        if not isinstance(f, dict):
            continue
        where = f"features[{i}]"
        if bad := _enum(where, "feature kind", f, "kind", tuple(FEATURE_MEMBERS)):
            out += bad
            continue
        known = FEATURE_MEMBERS[f["kind"]]
        out += [_ignored(where, k, known) for k in f if k not in known]
        if f["kind"] == "price":
            out += _enum(where, "price field", f, "field", PRICE_FIELDS)
        elif f.get("kind") == "indicator":
            out += _check_indicator(where, f, "name")
        elif f.get("kind") == "microstructure":
            out += _check_indicator(where, f, "metric")
        if f["kind"] != "price" and isinstance(f.get("timeframe"), str) and not isinstance(
            spec.get("timeframe"), str
        ):
            out.append(
                f"{where}: without the spec's `timeframe` (the rows' bar length) a "
                f"{f['timeframe']} bar is read from the first row after it ends, not from its own "
                'last row; give it, for example "timeframe": "1h" for hourly rows'
            )
    labels = spec.get("labels")
    for i, lab in enumerate(labels if isinstance(labels, list) else []):
        if not isinstance(lab, dict):
            continue
        if bad := _enum(f"labels[{i}]", "label kind", lab, "kind", tuple(LABEL_MEMBERS)):
            out += bad
        else:
            known = LABEL_MEMBERS[lab["kind"]]
            out += [_ignored(f"labels[{i}]", k, known) for k in lab if k not in known]
    return out
