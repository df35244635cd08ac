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
    "indicator": ("kind", "name", "params", "field"),
    "price": ("kind", "field"),
    "microstructure": ("kind", "metric", "params"),
}
LABEL_MEMBERS = {
    "forward_return": ("kind", "horizon", "log"),
    "triple_barrier": ("kind", "horizon", "up", "down"),
}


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
        return [f"{where}: unknown indicator `{name}`{hint}"]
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
    store ignores them), and a `field` that the indicator does not report (its column would be
    all missing). `spec` is a dict or its JSON text. Returns an empty list for a clean spec; the
    store's own checks (and its behaviour) are unchanged.
    """
    if isinstance(spec, (str, bytes)):
        spec = json.loads(spec)
    if not isinstance(spec, dict):
        return []
    out = [_ignored("spec", k, SPEC_MEMBERS) for k in spec if k not in SPEC_MEMBERS]
    features = spec.get("features")
    for i, f in enumerate(features if isinstance(features, list) else []):
        if not isinstance(f, dict):
            continue
        where = f"features[{i}]"
        known = FEATURE_MEMBERS.get(f.get("kind"))  # type: ignore[arg-type]
        if known is None:
            continue
        out += [_ignored(where, k, known) for k in f if k not in known]
        if f.get("kind") == "indicator":
            out += _check_indicator(where, f, "name")
        elif f.get("kind") == "microstructure":
            out += _check_indicator(where, f, "metric")
    labels = spec.get("labels")
    for i, lab in enumerate(labels if isinstance(labels, list) else []):
        if isinstance(lab, dict) and (known := LABEL_MEMBERS.get(lab.get("kind"))):  # type: ignore[arg-type]
            out += [_ignored(f"labels[{i}]", k, known) for k in lab if k not in known]
    return out
