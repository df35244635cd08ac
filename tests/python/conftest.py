"""Shared specifications and probes for the store tests."""

import json

import pytest

from ostrel_feature_store import FeatureStore

PRICE_SPEC = {"universe": ["A"], "features": [{"kind": "price", "field": "close"}]}


def spec_text(**changes):
    spec = dict(PRICE_SPEC)
    spec.update(changes)
    return json.dumps(spec)


def make_store(**changes):
    return FeatureStore(spec_text(**changes))


def error_of(fn, *args, **kwargs):
    """The ValueError text raised by fn (fails the test when nothing is raised)."""
    with pytest.raises(ValueError) as info:
        fn(*args, **kwargs)
    return str(info.value)


CANDLES = [[1, 10, 11, 9, 10.5, 100], [2, 10.5, 12, 10, 11, 120], [3, 11, 11.5, 10.5, 11.2, 90]]
