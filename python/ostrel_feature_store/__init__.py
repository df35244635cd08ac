"""A feature store for financial market data, driven by JSON commands or by whole tables.

`FeatureStore` takes JSON command texts; `build(spec, data)` takes a table (pandas, Polars,
Arrow, numpy) and returns the feature table in the same kind, without any JSON text.
"""

from ._columnar import build
from ._ostrel_feature_store import FeatureStore, Table, __version__

__all__ = ["FeatureStore", "Table", "build", "__version__"]
