#pragma once
// A live tick without text: steps pushed from Python numbers, sequences and numpy arrays, and
// the newest row of every symbol read back as numpy arrays or a dict of floats.

#define PY_SSIZE_T_CLEAN
#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030B0000
#endif
#include <Python.h>

#include "feature-store-core/store.h"

namespace ostrel::module {

// FeatureStore.push_step(symbol, ts, open, high, low, close, volume, *, reference=None)
PyObject* store_push_step(store::FeatureStore& store, PyObject* args, PyObject* kwargs);
// FeatureStore.push_steps(symbols, ts, open, high, low, close, volume, *, reference=None)
PyObject* store_push_steps(store::FeatureStore& store, PyObject* args, PyObject* kwargs);
// FeatureStore.latest_values() -> (symbols, ts, values)
PyObject* store_latest_values(store::FeatureStore& store, PyObject* args, PyObject* kwargs);
// FeatureStore.latest_dict() -> {symbol: {column: value}}
PyObject* store_latest_dict(store::FeatureStore& store, PyObject* args, PyObject* kwargs);
// FeatureStore.columns: the feature and label column names of the current specification.
PyObject* store_columns(const store::FeatureStore& store);

inline constexpr const char* kPushStepDoc =
    "push_step($self, /, symbol, ts, open, high, low, close, volume, *, reference=None, "
    "forming=False)\n--\n\n"
    "Append one step of one symbol from Python numbers: `ts` an int (milliseconds, as the "
    "JSON door takes it), a datetime or a numpy.datetime64 (read as milliseconds, floored); "
    "`reference` the step's reference value. A bad value is refused with the JSON door's "
    "message for the same candle and nothing is appended. With `forming`, the step is the "
    "symbol's forming (not yet closed) bar: its next push replaces it when it has the same ts "
    "and commits it otherwise.";
inline constexpr const char* kPushStepsDoc =
    "push_steps($self, /, symbols, ts, open, high, low, close, volume, *, reference=None, "
    "forming=False)\n--\n\n"
    "Append one step per row from sequences or numpy arrays of equal length; a scalar (a single "
    "symbol, one ts for the whole tick) is repeated on every row. Rows of one symbol are "
    "appended in order. All or nothing: a bad row refuses the whole call with the JSON door's "
    "message for that candle. With `forming`, every row is its symbol's forming bar, as in "
    "push_step.";
inline constexpr const char* kLatestValuesDoc =
    "latest_values($self, /)\n--\n\n"
    "The newest row of every symbol, as latest() gives it, read into numpy: (symbols, ts, "
    "values), `symbols` a tuple of str, `ts` one per symbol, `values` a float64 array of shape "
    "(symbols, columns) in the order of `columns`, NaN for missing.";
inline constexpr const char* kLatestDictDoc =
    "latest_dict($self, /)\n--\n\n"
    "The newest row of every symbol as {symbol: {column: value}} (floats, NaN for missing); "
    "needs no table library.";

}  // namespace ostrel::module
