// Resampling's Python glue: the columnar door reads the table (trades arrive as candles of one
// price: open, high, low and close the trade's price, volume its size), the core cuts it into
// bars, and the bars leave as the door's result table.

#include "python-module/resample_module.h"

#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "feature-store-core/arrow_check.h"
#include "feature-store-core/columnar.h"
#include "feature-store-core/resample.h"
#include "feature-store-core/timeframe.h"
#include "python-module/columnar_input.h"
#include "python-module/guarded.h"

namespace ostrel::module {

namespace {

using store::StoreError;

PyObject* value_error(const std::string& text) {
  PyErr_SetString(PyExc_ValueError, text.c_str());
  return nullptr;
}

// The unit the caller's `ts` counts in: a date-time column's own, else `unit`.
Result<store::TsUnit, std::string> ts_unit(const std::string& ts_format, std::string_view unit) {
  switch (store::format_unit(ts_format.c_str())) {
    case store::TimeUnit::Second:
      return store::TsUnit::Second;
    case store::TimeUnit::Milli:
      return store::TsUnit::Milli;
    case store::TimeUnit::Micro:
      return store::TsUnit::Micro;
    case store::TimeUnit::Nano:
      return store::TsUnit::Nano;
    case store::TimeUnit::None:
      break;
  }
  return store::parse_unit(unit);
}

// _resample(source, timeframe, offset, unit, trades) -> (Table, bytes of int64 step counts)
PyObject* resample(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"source", "timeframe", "offset", "unit", "trades", nullptr};
  PyObject* source = nullptr;
  const char *timeframe = nullptr, *offset = nullptr, *unit = nullptr;
  int trades = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Oszsp:_resample", const_cast<char**>(kKeywords),
                                   &source, &timeframe, &offset, &unit, &trades))
    return nullptr;
  return guarded([&]() -> PyObject* {
    auto tf = store::parse_timeframe(timeframe);
    if (!tf) return value_error(tf.error());
    std::int64_t shift = tf->offset;
    if (offset) {
      auto d = store::parse_duration(offset);
      if (!d) return value_error(d.error());
      shift = *d;
    }
    Inputs in;
    if (!read_source(in, source)) return nullptr;
    auto u = ts_unit(in.ts_format, unit);
    if (!u) return value_error(u.error());
    auto bucket = store::in_unit(tf->length, shift, *u);
    if (!bucket) return value_error(bucket.error());
    Result<store::Resampled, StoreError> out = store::Resampled{};
    std::exception_ptr failure;
    Py_BEGIN_ALLOW_THREADS try {
      // The caller's columns are read in place: `in` keeps them alive.
      auto universe = store::universe_from_columns(in.columns, true);
      if (universe)
        out = store::resample(*universe, *bucket, trades != 0);
      else
        out = std::move(universe).error();
    } catch (...) {
      failure = std::current_exception();
    }
    Py_END_ALLOW_THREADS if (failure) std::rethrow_exception(failure);
    if (!out) {
      raise_store_error(out.error());
      return nullptr;
    }
    const std::vector<std::int64_t>& counts = out->counts;
    PyObject* count_bytes =
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(counts.data()),
                                  static_cast<Py_ssize_t>(counts.size() * sizeof(std::int64_t)));
    if (!count_bytes) return nullptr;
    PyObject* table = table_object(std::move(out->table), in.ts_format);
    if (!table) {
      Py_DECREF(count_bytes);
      return nullptr;
    }
    PyObject* pair = PyTuple_Pack(2, table, count_bytes);
    Py_DECREF(table);
    Py_DECREF(count_bytes);
    return pair;
  });
}

PyMethodDef kFunctions[] = {
    {"_resample", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(resample)),
     METH_VARARGS | METH_KEYWORDS,
     "_resample(source, timeframe, offset, unit, trades)\n--\n\n"
     "Bars of `timeframe` from a long-form table of candles (or of trades given as candles of "
     "one price), with the number of steps in each bar."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool add_resample(PyObject* module) { return PyModule_AddFunctions(module, kFunctions) == 0; }

}  // namespace ostrel::module
