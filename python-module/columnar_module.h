#pragma once
// The columnar door's Python glue: input columns from buffers and Arrow capsules, the native
// result table with its Arrow stream, and the store's columnar build and push.

#define PY_SSIZE_T_CLEAN
#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030B0000
#endif
#include <Python.h>

#include <memory>
#include <string>
#include <vector>

#include "feature-store-core/columnar.h"
#include "feature-store-core/store.h"

namespace ostrel::module {

// Raises the store's error as a ValueError with its message (for every file of the module).
void raise_store_error(const store::StoreError& e);

// A buffer-protocol view of memory that `owner` keeps alive: `cols` x `rows` items of `format`
// (each column's rows consecutive), or `rows` items when `cols` is 0 and the items are not
// float64.
PyObject* make_view(std::shared_ptr<const void> owner, const void* data, Py_ssize_t rows,
                    Py_ssize_t cols, const char* format, Py_ssize_t itemsize);
// The strings as a list of str.
PyObject* string_list(const std::vector<std::string>& v);

// Adds the result type and the module-level columnar functions; false with an exception set.
bool add_columnar(PyObject* module);

// A columnar table as the module's result type, its `ts` of the Arrow type `ts_format` (empty:
// int64); null with an exception set.
PyObject* table_object(store::ColumnarTable&& table, const std::string& ts_format);

// FeatureStore.build_table(*, threads=None): the store's universe as a native table.
PyObject* store_build_table(store::FeatureStore& store, PyObject* args, PyObject* kwargs);
// FeatureStore.latest(): the newest row of every symbol of build_table(), as a native table.
PyObject* store_latest(store::FeatureStore& store, PyObject* args, PyObject* kwargs);
// FeatureStore.push_table(data): appends the rows of a table to the universe.
PyObject* store_push_table(store::FeatureStore& store, PyObject* args, PyObject* kwargs);

inline constexpr const char* kBuildTableDoc =
    "build_table($self, /, *, threads=None, progress=None)\n--\n\n"
    "Build the streaming universe as a columnar table (Arrow, pandas, Polars, numpy).";
inline constexpr const char* kLatestDoc =
    "latest($self, /)\n--\n\n"
    "The newest row of every symbol of build_table(), for a live loop: each build feeds only "
    "the steps pushed since the previous one.";
inline constexpr const char* kPushTableDoc =
    "push_table($self, /, data, forming=False)\n--\n\n"
    "Append the rows of a long-form table (pandas, Polars, Arrow, dict of numpy arrays) to the "
    "streaming universe. With forming=True the last row of each symbol in the table is its "
    "forming (not yet closed) bar: the symbol's next push replaces it when it has the same ts "
    "and commits it otherwise.";

}  // namespace ostrel::module
