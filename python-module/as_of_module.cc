// The point-in-time join's Python glue: the key columns of both sides come in through the
// columnar door's readers, the matched row numbers go back as an int64 buffer.

#include "python-module/as_of_module.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <span>

#include "feature-store-core/as_of.h"
#include "python-module/columnar_input.h"
#include "python-module/guarded.h"

namespace ostrel::module {

namespace {

// The key columns of a source: [symbol,] ts, in that order.
bool keys_of(Inputs& in, PyObject* source, bool has_symbol, const char* side,
             std::optional<store::JoinKeys>* out) {
  if (!read_source(in, source)) return false;
  const std::size_t want = has_symbol ? 2 : 1;
  if (in.columns.size() != want) {
    PyErr_Format(PyExc_TypeError, "%s: expected %zu key columns, got %zu", side, want,
                 in.columns.size());
    return false;
  }
  auto keys = store::read_join_keys(has_symbol ? &in.columns[0] : nullptr, in.columns.back(), side);
  if (!keys) {
    raise_store_error(keys.error());
    return false;
  }
  out->emplace(std::move(*keys));
  return true;
}

// _as_of_rows(events, features, has_symbol, strict, tolerance, tolerance_is_duration)
PyObject* as_of_rows(PyObject*, PyObject* args) {
  PyObject *events, *features, *tolerance_obj;
  int has_symbol = 1, strict = 0, is_duration = 0;
  if (!PyArg_ParseTuple(args, "OOppOp:_as_of_rows", &events, &features, &has_symbol, &strict,
                        &tolerance_obj, &is_duration))
    return nullptr;
  store::AsOfOptions options;
  options.strict = strict != 0;
  options.tolerance_is_duration = is_duration != 0;
  if (tolerance_obj != Py_None) {
    const long long t = PyLong_AsLongLong(tolerance_obj);
    if (t == -1 && PyErr_Occurred()) return nullptr;
    options.tolerance = static_cast<std::int64_t>(t);
  }
  return guarded([&]() -> PyObject* {
    Inputs ev_in, ft_in;
    std::optional<store::JoinKeys> ev, ft;
    if (!keys_of(ev_in, events, has_symbol != 0, "events", &ev)) return nullptr;
    if (!keys_of(ft_in, features, has_symbol != 0, "features", &ft)) return nullptr;
    const auto n = static_cast<Py_ssize_t>(ev->ts.size());
    PyObject* out = PyByteArray_FromStringAndSize(nullptr, n * 8);
    if (!out) return nullptr;
    std::span<std::int64_t> rows(reinterpret_cast<std::int64_t*>(PyByteArray_AsString(out)),
                                 static_cast<std::size_t>(n));
    std::optional<Status<store::StoreError>> done;
    std::exception_ptr failure;
    // The bytearray is new and not yet shared, so it is filled without the interpreter lock.
    Py_BEGIN_ALLOW_THREADS try {
      done.emplace(store::as_of_rows(*ev, *ft, options, rows));
    } catch (...) {
      failure = std::current_exception();
    }
    Py_END_ALLOW_THREADS if (failure) {
      Py_DECREF(out);
      std::rethrow_exception(failure);
    }
    if (!*done) {
      Py_DECREF(out);
      raise_store_error(done->error());
      return nullptr;
    }
    return out;
  });
}

PyMethodDef kFunctions[] = {
    {"_as_of_rows", as_of_rows, METH_VARARGS,
     "_as_of_rows(events, features, has_symbol, strict, tolerance, tolerance_is_duration)\n--\n\n"
     "Per event, the row of the features to join (int64, -1 for none); each side is its key "
     "columns ([symbol,] ts) as (name, column) pairs or an Arrow stream."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool add_as_of(PyObject* module) { return PyModule_AddFunctions(module, kFunctions) == 0; }

}  // namespace ostrel::module
