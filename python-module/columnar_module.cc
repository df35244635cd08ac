// The columnar door's Python glue. Input columns arrive as buffer-protocol objects (numpy
// arrays; no copy) or as Arrow C data interface capsules; the result is a native table that
// hands its columns out as buffers and as an Arrow stream, both without a copy. The interpreter
// lock is released while the universe is read and built.

#include "python-module/columnar_module.h"

#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "feature-store-core/arrow_abi.h"
#include "feature-store-core/arrow_check.h"
#include "feature-store-core/build.h"
#include "feature-store-core/columnar.h"
#include "feature-store-core/render.h"
#include "feature-store-core/spec.h"
#include "feature-store-core/universe.h"
#include "ostrel-core/registry.h"
#include "python-module/columnar_input.h"

namespace ostrel::module {

using store::BuildProgress;
using store::ColumnarTable;
using store::InputColumn;
using store::StoreError;
using store::Universe;

namespace {

// Runs f with the interpreter lock released, turning C++ failures into Python exceptions once
// the lock is back. f returns false with `error` set for a store error.
template <class F>
bool without_gil(F&& f) {
  std::exception_ptr failure;
  bool ok = false;
  // Py_BEGIN_ALLOW_THREADS opens a block that Py_END_ALLOW_THREADS closes, so no C++ exception may
  // leave it before the thread state is restored. The exception is caught here and kept in
  // `failure`, and it is turned into a Python error only after the lock is back, because the
  // PyErr_* calls need the interpreter lock.
  Py_BEGIN_ALLOW_THREADS try { ok = f(); } catch (...) {
    failure = std::current_exception();
  }
  // Once the lock is held again, the stored exception is rethrown only to sort it by type.
  // Allocation failures (bad_alloc, length_error) become MemoryError and anything else becomes
  // RuntimeError. In every such case the function returns false, whatever f had returned.
  Py_END_ALLOW_THREADS if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
    } catch (const std::length_error&) {
      PyErr_NoMemory();
    } catch (const std::exception& e) {
      PyErr_Format(PyExc_RuntimeError, "internal error: %s", e.what());
    } catch (...) {
      PyErr_SetString(PyExc_RuntimeError, "internal error");
    }
    return false;
  }
  return ok;
}

// Leaves 0 in *out for a missing or None argument, so the build picks its own thread count. Values
// of 1 or more are capped at 1024, so 5000 gives 1024 and 3 gives 3. Zero, negatives and non-ints
// raise.
bool threads_arg(PyObject* obj, unsigned* out) {
  *out = 0;
  if (obj == nullptr || obj == Py_None) return true;
  if (!PyLong_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "argument 'threads': expected int or None");
    return false;
  }
  const long n = PyLong_AsLong(obj);
  // PyLong_AsLong returns -1 both for a real -1 and for an overflow. Only PyErr_Occurred tells the
  // two apart, and a real -1 falls through to the "at least 1" check.
  if (n == -1 && PyErr_Occurred()) return false;
  if (n < 1) {
    PyErr_SetString(PyExc_ValueError, "threads must be at least 1");
    return false;
  }
  *out = static_cast<unsigned>(std::min<long>(n, 1024));
  return true;
}

// Returns nullptr for None. When the capsule's name is not "ostrel_build_progress",
// PyCapsule_GetPointer also returns nullptr but sets an exception, so every caller checks
// PyErr_Occurred right after this call.
BuildProgress* progress_arg(PyObject* obj) {
  if (obj == nullptr || obj == Py_None) return nullptr;
  return static_cast<BuildProgress*>(PyCapsule_GetPointer(obj, "ostrel_build_progress"));
}

// ---------------------------------------------------------------------------------------------
// The result table

PyTypeObject* g_table_type = nullptr;
PyTypeObject* g_view_type = nullptr;

// The table is held through a heap-allocated shared_ptr so that views and Arrow streams can share
// ownership of it. The Python object's memory is raw, so C++ members are reached through pointers
// and deleted in table_dealloc.
struct PyTable {
  PyObject ob_base;
  std::shared_ptr<const ColumnarTable>* table;
  std::string* ts_format;
};

// A zero-copy view of one of the table's arrays, for the buffer protocol.
struct PyView {
  PyObject ob_base;
  // Heap-allocated for the same reason as PyTable's members. The shared_ptr keeps the table whose
  // cells `data` points into alive for as long as this view lives.
  std::shared_ptr<const void>* keep;  // whatever owns the memory viewed
  void* data;
  // shape and strides live inside the object, so a Py_buffer can point at them directly for the
  // view's lifetime.
  Py_ssize_t shape[2];
  Py_ssize_t strides[2];
  int ndim;
  const char* format;
  Py_ssize_t itemsize;
};

// Instances of a type made by PyType_FromSpec hold a reference to their type, so freeing one must
// also drop that reference. Otherwise the type would never be collected.
void free_object(PyObject* obj) {
  PyTypeObject* tp = Py_TYPE(obj);
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_slot(obj);
  Py_DECREF(tp);
}

// Dropping this shared_ptr frees the table only when no view or exported stream still shares it.
void table_dealloc(PyObject* obj) {
  auto* self = reinterpret_cast<PyTable*>(obj);
  delete self->table;
  delete self->ts_format;
  free_object(obj);
}

void view_dealloc(PyObject* obj) {
  delete reinterpret_cast<PyView*>(obj)->keep;
  free_object(obj);
}

// Every request gets the same description whatever the flags: full shape and strides, the format
// string and the item size. The byte length is itemsize times every dimension, so a (2, 3) float64
// view has len 8*2*3 = 48.
int view_getbuffer(PyObject* obj, Py_buffer* view, int flags) {
  auto* self = reinterpret_cast<PyView*>(obj);
  (void)flags;
  Py_ssize_t len = self->itemsize;
  for (int i = 0; i < self->ndim; ++i) len *= self->shape[i];
  view->buf = self->data;
  // The Py_buffer holds a new reference to the view, which holds the table, so a consumer's buffer
  // keeps the cells alive after the view object is dropped.
  view->obj = Py_NewRef(obj);
  view->len = len;
  view->readonly = 0;
  view->itemsize = self->itemsize;
  view->format = const_cast<char*>(self->format);
  view->ndim = self->ndim;
  view->shape = self->shape;
  view->strides = self->strides;
  view->suboffsets = nullptr;
  view->internal = nullptr;
  return 0;
}

// Nothing was allocated per request, so there is nothing to undo; the reference in view->obj is
// dropped by Python itself.
void view_releasebuffer(PyObject*, Py_buffer*) {}

}  // namespace

// The owner is taken as shared_ptr<const void> so that any owner type can keep the memory alive. A
// shared_ptr<const ColumnarTable> converts to it and still shares the same count.
PyObject* make_view(std::shared_ptr<const void> owner, const void* data, Py_ssize_t rows,
                    Py_ssize_t cols, const char* format, Py_ssize_t itemsize) {
  // Instances are allocated through the type's tp_alloc slot, which zero-fills the object. keep is
  // therefore nullptr until set, and the Py_DECREF on the failure path below deletes nothing.
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(g_view_type, Py_tp_alloc));
  auto* v = reinterpret_cast<PyView*>(alloc(g_view_type, 0));
  if (!v) return nullptr;
  v->keep = new (std::nothrow) std::shared_ptr<const void>(std::move(owner));
  if (!v->keep) {
    Py_DECREF(v);
    return PyErr_NoMemory();
  }
  // The cells belong to the caller once handed out; the table itself never reads them again
  // except to export them.
  v->data = const_cast<void*>(data);
  v->format = format;
  v->itemsize = itemsize;
  // A column count of 0 with a non-double format means a flat per-row array, such as ts or the
  // symbol codes, of shape (rows,). Float cells are always two-dimensional, even with no columns.
  if (cols == 0 && format[0] != 'd') {
    v->ndim = 1;
    v->shape[0] = rows;
    v->strides[0] = itemsize;
  } else {
    // The cells are stored column after column. With rows=3, cols=2 and itemsize 8 this gives
    // shape (2, 3) and strides (24, 8), so item [c][r] sits at byte c*24 + r*8.
    v->ndim = 2;
    v->shape[0] = cols;
    v->shape[1] = rows;
    v->strides[0] = rows * itemsize;
    v->strides[1] = itemsize;
  }
  return reinterpret_cast<PyObject*>(v);
}

namespace {

// Wraps an already built table as a Python Table. ts_format is the Arrow format the ts column
// should be reported in, as returned by the ts_format getter.
PyObject* new_table(std::shared_ptr<const ColumnarTable> table, std::string ts_format) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(g_table_type, Py_tp_alloc));
  auto* t = reinterpret_cast<PyTable*>(alloc(g_table_type, 0));
  if (!t) return nullptr;
  t->table = new (std::nothrow) std::shared_ptr<const ColumnarTable>(std::move(table));
  t->ts_format = new (std::nothrow) std::string(std::move(ts_format));
  // On a partial allocation failure, Py_DECREF runs table_dealloc. Deleting the member that is
  // still nullptr (the object was zero-filled) is a no-op.
  if (!t->table || !t->ts_format) {
    Py_DECREF(t);
    return PyErr_NoMemory();
  }
  return reinterpret_cast<PyObject*>(t);
}

// Valid only for objects of the Table type; callers are the Table's own slots and methods.
const ColumnarTable& table_of(PyObject* obj) { return **reinterpret_cast<PyTable*>(obj)->table; }

}  // namespace

// Invalid UTF-8 bytes are replaced, not rejected, so a stray byte in a symbol never makes the
// getter raise. PyList_SetItem takes over the string's reference, so s is not decref'd here.
PyObject* string_list(const std::vector<std::string>& v) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(v.size()));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < v.size(); ++i) {
    PyObject* s =
        PyUnicode_DecodeUTF8(v[i].data(), static_cast<Py_ssize_t>(v[i].size()), "replace");
    if (!s) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), s);
  }
  return list;
}

namespace {

PyObject* table_columns(PyObject* self, void*) { return string_list(table_of(self).columns); }
PyObject* table_symbols(PyObject* self, void*) { return string_list(table_of(self).symbols); }
// PyLong_FromSize_t takes the row count without narrowing it.
PyObject* table_rows(PyObject* self, void*) { return PyLong_FromSize_t(table_of(self).rows); }
PyObject* table_ts_format(PyObject* self, void*) {
  const std::string& f = *reinterpret_cast<PyTable*>(self)->ts_format;
  return PyUnicode_FromStringAndSize(f.data(), static_cast<Py_ssize_t>(f.size()));
}

// The view shares ownership of the table through t, a shared_ptr, so calling values() twice yields
// two views over the same memory and no copy.
PyObject* table_values(PyObject* self, PyObject*) {
  const auto& t = *reinterpret_cast<PyTable*>(self)->table;
  return make_view(t, t->values.data(), static_cast<Py_ssize_t>(t->rows),
                   static_cast<Py_ssize_t>(t->columns.size()), "d", 8);
}
PyObject* table_ts(PyObject* self, PyObject*) {
  const auto& t = *reinterpret_cast<PyTable*>(self)->table;
  // ts is passed with 0 columns and format "q", so it comes out as a flat int64 array of length
  // rows.
  return make_view(t, t->ts.data(), static_cast<Py_ssize_t>(t->rows), 0, "q", 8);
}
PyObject* table_codes(PyObject* self, PyObject*) {
  const auto& t = *reinterpret_cast<PyTable*>(self)->table;
  // Format "I" with itemsize 4 matches the uint32 codes described in the method's docstring.
  return make_view(t, t->symbol_of.data(), static_cast<Py_ssize_t>(t->rows), 0, "I", 4);
}

// This is the capsule destructor, which cannot raise. A wrong name makes GetPointer set an error,
// and that error is cleared. A consumer that takes the stream over sets its release callback to
// null under the Arrow C stream protocol, so release is called only when the stream was never
// consumed.
void release_stream_capsule(PyObject* capsule) {
  auto* s = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, "arrow_array_stream"));
  if (!s) {
    PyErr_Clear();
    return;
  }
  if (s->release) s->release(s);
  delete s;
}

// Implements the Arrow PyCapsule protocol. The ArrowArrayStream struct is heap-allocated because
// the capsule, and later its consumer, own it past this call.
PyObject* table_arrow_c_stream(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"requested_schema", nullptr};
  PyObject* requested = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:__arrow_c_stream__",
                                   const_cast<char**>(kKeywords), &requested))
    return nullptr;
  // The requested schema is a hint; the table is offered in its own types.
  auto* stream = new (std::nothrow) ArrowArrayStream{};
  if (!stream) return PyErr_NoMemory();
  // Any exception from the export is reported as MemoryError, and the unfilled stream struct is
  // freed.
  try {
    store::export_stream(*reinterpret_cast<PyTable*>(self)->table,
                         *reinterpret_cast<PyTable*>(self)->ts_format, stream);
  } catch (...) {
    delete stream;
    return PyErr_NoMemory();
  }
  PyObject* capsule = PyCapsule_New(stream, "arrow_array_stream", release_stream_capsule);
  // When the capsule cannot be made, the stream was already filled, so it is released before its
  // struct is freed. PyCapsule_New has set the exception and capsule is nullptr.
  if (!capsule) {
    stream->release(stream);
    delete stream;
  }
  return capsule;
}

// The store's own text renderings of the table (one number formatter for every door).
PyObject* table_render(PyObject* self, PyObject* arg) {
  // Only the exact strings "json" and "csv" are accepted. A non-str raises TypeError and any other
  // string raises ValueError.
  if (!PyUnicode_Check(arg)) {
    PyErr_SetString(PyExc_TypeError, "format must be \"json\" or \"csv\"");
    return nullptr;
  }
  const char* fmt = PyUnicode_AsUTF8AndSize(arg, nullptr);
  if (!fmt) return nullptr;
  const bool csv = std::strcmp(fmt, "csv") == 0;
  if (!csv && std::strcmp(fmt, "json") != 0) {
    PyErr_SetString(PyExc_ValueError, "format must be \"json\" or \"csv\"");
    return nullptr;
  }
  std::string text;
  const ColumnarTable& t = table_of(self);
  // The table is turned into rows and rendered with the lock released. t refers to the const table
  // owned by self, which the caller holds for the whole call.
  if (!without_gil([&] {
        const store::FeatureTable rows = store::row_table(t);
        text = csv ? store::render_csv(rows) : store::render_json(rows);
        return true;
      }))
    return nullptr;
  // The rendered text is decoded with "replace", so bytes that are not valid UTF-8 cannot make
  // render() fail.
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// Conversions live in Python (they need the optional libraries); the methods only forward.
PyObject* forward(PyObject* self, const char* function) {
  // The module is imported on each call; after the first import this is served from sys.modules.
  // The function receives the Table itself as its only argument.
  PyObject* mod = PyImport_ImportModule("ostrel_feature_store._columnar");
  if (!mod) return nullptr;
  PyObject* r = PyObject_CallMethod(mod, function, "O", self);
  Py_DECREF(mod);
  return r;
}
PyObject* table_to_pandas(PyObject* self, PyObject*) { return forward(self, "to_pandas"); }
PyObject* table_to_polars(PyObject* self, PyObject*) { return forward(self, "to_polars"); }
PyObject* table_to_arrow(PyObject* self, PyObject*) { return forward(self, "to_arrow"); }
PyObject* table_to_numpy(PyObject* self, PyObject*) { return forward(self, "to_numpy"); }

// %zu matches the size_t fields rows, symbols.size() and columns.size().
PyObject* table_repr(PyObject* self) {
  const ColumnarTable& t = table_of(self);
  return PyUnicode_FromFormat("<Table: %zu rows, %zu symbols, %zu feature and label columns>",
                              t.rows, t.symbols.size(), t.columns.size());
}

// The setter slots are all nullptr, so every attribute is read-only.
PyGetSetDef kTableGetSet[] = {
    {"columns", table_columns, nullptr, "The feature and label column names, in order.", nullptr},
    {"symbols", table_symbols, nullptr, "The distinct symbols, in row order.", nullptr},
    {"rows", table_rows, nullptr, "The number of rows.", nullptr},
    {"ts_format", table_ts_format, nullptr,
     "The Arrow format of the `ts` column as it came in (empty: int64).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The double cast through void(*)() turns the three-argument function into PyCFunction without a
// direct function-type cast. METH_VARARGS | METH_KEYWORDS makes Python call it with args and
// kwargs.
PyMethodDef kTableMethods[] = {
    {"__arrow_c_stream__",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(table_arrow_c_stream)),
     METH_VARARGS | METH_KEYWORDS,
     "__arrow_c_stream__($self, /, requested_schema=None)\n--\n\n"
     "Export the table as an Arrow C stream (a PyCapsule); the feature columns are not copied."},
    {"values", table_values, METH_NOARGS,
     "values($self, /)\n--\n\nThe feature and label cells as a buffer of shape (columns, rows), "
     "float64, NaN for missing; shared with the table, not copied."},
    {"ts", table_ts, METH_NOARGS, "ts($self, /)\n--\n\nThe `ts` of every row as an int64 buffer."},
    {"symbol_codes", table_codes, METH_NOARGS,
     "symbol_codes($self, /)\n--\n\nPer row, the position of its symbol in `symbols` (uint32)."},
    {"render", table_render, METH_O,
     "render($self, format, /)\n--\n\nThe table as the store's JSON or CSV text (format \"json\" "
     "or \"csv\")."},
    {"to_pandas", table_to_pandas, METH_NOARGS,
     "to_pandas($self, /)\n--\n\nA pandas DataFrame (symbol, ts, then the columns)."},
    {"to_polars", table_to_polars, METH_NOARGS, "to_polars($self, /)\n--\n\nA Polars DataFrame."},
    {"to_arrow", table_to_arrow, METH_NOARGS, "to_arrow($self, /)\n--\n\nA pyarrow Table."},
    {"to_numpy", table_to_numpy, METH_NOARGS,
     "to_numpy($self, /)\n--\n\nA dict of numpy arrays: symbol, ts, then one per column."},
    {nullptr, nullptr, 0, nullptr},
};

// The type's behaviour comes only from these slots: deallocation, methods, getters and repr.
PyType_Slot kTableSlots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "A feature table built through the columnar interface: `symbol`, `ts`, then\n"
                    "the feature and label columns. Any Arrow consumer takes it through\n"
                    "`__arrow_c_stream__` without a copy of the feature columns.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(table_dealloc)},
    {Py_tp_methods, kTableMethods},
    {Py_tp_getset, kTableGetSet},
    {Py_tp_repr, reinterpret_cast<void*>(table_repr)},
    {0, nullptr},
};

// The basic size is sizeof(PyTable), so tp_alloc reserves room for the two member pointers.
PyType_Spec kTableSpec = {"_ostrel_feature_store.Table", static_cast<int>(sizeof(PyTable)), 0,
                          Py_TPFLAGS_DEFAULT, kTableSlots};

// With these buffer slots a view can be passed to numpy and memoryview; the view itself has no
// other methods.
PyType_Slot kViewSlots[] = {
    {Py_tp_doc, const_cast<char*>("A view of a table's array, for the buffer protocol.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(view_dealloc)},
    {Py_bf_getbuffer, reinterpret_cast<void*>(view_getbuffer)},
    {Py_bf_releasebuffer, reinterpret_cast<void*>(view_releasebuffer)},
    {0, nullptr},
};

// The basic size is sizeof(PyView), so shape and strides fit inside each instance.
PyType_Spec kViewSpec = {"_ostrel_feature_store.TableView", static_cast<int>(sizeof(PyView)), 0,
                         Py_TPFLAGS_DEFAULT, kViewSlots};

// ---------------------------------------------------------------------------------------------
// Builds

PyObject* finish_build(Result<ColumnarTable, StoreError>& built, const std::string& ts_format) {
  // A failed build is raised through raise_store_error, which turns the store's error into a
  // Python exception.
  if (!built) {
    raise_store_error(built.error());
    return nullptr;
  }
  std::shared_ptr<const ColumnarTable> table;
  try {
    // The built table is moved into shared ownership, so the Table, its views and its exported
    // streams share one copy.
    table = std::make_shared<const ColumnarTable>(std::move(*built));
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  return new_table(std::move(table), ts_format);
}

// _build_columns(spec_json, source, threads=None, progress=None)
PyObject* build_columns(PyObject*, PyObject* args, PyObject* kwargs) {
  // Calls into the store's columnar build. The spec text must be str (format "U"), and threads and
  // progress may come by position or keyword.
  static const char* kKeywords[] = {"spec_json", "source", "threads", "progress", nullptr};
  PyObject *spec_obj, *source, *threads_obj = nullptr, *progress_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "UO|OO:_build_columns",
                                   const_cast<char**>(kKeywords), &spec_obj, &source, &threads_obj,
                                   &progress_obj))
    return nullptr;
  unsigned threads = 0;
  if (!threads_arg(threads_obj, &threads)) return nullptr;
  BuildProgress* progress = progress_arg(progress_obj);
  // progress_arg signals a wrong capsule only through the error indicator, so the indicator is
  // checked here.
  if (PyErr_Occurred()) return nullptr;
  Py_ssize_t len = 0;
  // The UTF-8 text belongs to spec_obj, which args keep alive for the whole call.
  const char* spec_text = PyUnicode_AsUTF8AndSize(spec_obj, &len);
  if (!spec_text) return nullptr;
  try {
    auto spec = store::accept_spec(std::string_view(spec_text, static_cast<std::size_t>(len)));
    if (!spec) {
      raise_store_error(spec.error());
      return nullptr;
    }
    // `in` is declared inside the try. Its destructor runs at scope end with the lock held,
    // releasing the Python buffers and Arrow structs it holds after the build has finished reading
    // them.
    Inputs in;
    // Reading the source touches Python objects, so it must run before the lock is released.
    if (!read_source(in, source)) return nullptr;
    // built starts as an empty table because it is assigned inside the lambda. A universe error is
    // stored in it, not thrown, and finish_build raises it later.
    Result<ColumnarTable, StoreError> built = ColumnarTable{};
    if (!without_gil([&] {
          // The candles are read in place: `in` keeps the caller's columns alive.
          auto u = store::universe_from_columns(in.columns, true);
          if (!u) {
            built = std::move(u).error();
            return true;
          }
          built = store::build_columnar(std::move(*u), *spec, threads, progress);
          return true;
        }))
      return nullptr;
    // The input's ts format goes with the table, so ts_format reports what the caller gave.
    return finish_build(built, in.ts_format);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

// _build_json(spec_json, data_json, threads=None, progress=None)
PyObject* build_json(PyObject*, PyObject* args, PyObject* kwargs) {
  // Same flow as _build_columns, but the data is one JSON document (symbol to series) instead of
  // columns, so no buffers need to be held.
  static const char* kKeywords[] = {"spec_json", "data_json", "threads", "progress", nullptr};
  PyObject *spec_obj, *data_obj, *threads_obj = nullptr, *progress_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "UU|OO:_build_json", const_cast<char**>(kKeywords),
                                   &spec_obj, &data_obj, &threads_obj, &progress_obj))
    return nullptr;
  unsigned threads = 0;
  if (!threads_arg(threads_obj, &threads)) return nullptr;
  BuildProgress* progress = progress_arg(progress_obj);
  if (PyErr_Occurred()) return nullptr;
  Py_ssize_t slen = 0, dlen = 0;
  const char* spec_text = PyUnicode_AsUTF8AndSize(spec_obj, &slen);
  if (!spec_text) return nullptr;
  const char* data_text = PyUnicode_AsUTF8AndSize(data_obj, &dlen);
  if (!data_text) return nullptr;
  try {
    auto spec = store::accept_spec(std::string_view(spec_text, static_cast<std::size_t>(slen)));
    if (!spec) {
      raise_store_error(spec.error());
      return nullptr;
    }
    Result<ColumnarTable, StoreError> built = ColumnarTable{};
    // The view points into data_obj's cached UTF-8 text. data_obj stays alive through args while
    // the lambda reads it without the lock.
    const std::string_view data(data_text, static_cast<std::size_t>(dlen));
    if (!without_gil([&] {
          auto u = store::universe_from_json(data);
          if (!u) {
            built = std::move(u).error();
            return true;
          }
          built = store::build_columnar(std::move(*u), *spec, threads, progress);
          return true;
        }))
      return nullptr;
    // JSON input has no Arrow ts format, so the empty string is used, which the ts_format getter
    // describes as int64.
    return finish_build(built, "");
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

// The capsule owns the counter, and the counter is deleted when the capsule is collected. A build
// uses the raw pointer, so the capsule must outlive the build; the call's arguments hold it for
// that long.
void free_progress(PyObject* capsule) {
  delete static_cast<BuildProgress*>(PyCapsule_GetPointer(capsule, "ostrel_build_progress"));
}

PyObject* progress_new(PyObject*, PyObject*) {
  // The counter is created empty and is handed to a build through the progress argument.
  auto* p = new (std::nothrow) BuildProgress();
  if (!p) return PyErr_NoMemory();
  PyObject* c = PyCapsule_New(p, "ostrel_build_progress", free_progress);
  // Without a capsule nothing would own the counter, so it is freed here.
  if (!c) delete p;
  return c;
}

PyObject* progress_read(PyObject*, PyObject* capsule) {
  auto* p = static_cast<BuildProgress*>(PyCapsule_GetPointer(capsule, "ostrel_build_progress"));
  if (!p) return nullptr;
  // Each atomic is loaded separately, so done and total may come from slightly different moments
  // of a running build. "K" builds Python ints from unsigned long long.
  return Py_BuildValue("(KK)", static_cast<unsigned long long>(p->done.load()),
                       static_cast<unsigned long long>(p->total.load()));
}

// Every buildable name with its example parameters and extras names, for tests and tools.
PyObject* catalogue(PyObject*, PyObject*) {
  // Each entry yields one (name, list of example parameter floats, list of extras names) tuple.
  const auto entries = Registry::instance().entries();
  PyObject* list = PyList_New(0);
  if (!list) return nullptr;
  for (const FamilyEntry& e : entries) {
    PyObject* params = PyList_New(0);
    PyObject* extras = PyList_New(0);
    // ok turns false at the first failure. Every later step is then skipped, and the error set by
    // the failing call is what the caller sees.
    bool ok = params && extras;
    for (double x : e.example.values()) {
      PyObject* f = ok ? PyFloat_FromDouble(x) : nullptr;
      ok = f && PyList_Append(params, f) == 0;
      Py_XDECREF(f);
    }
    for (std::string_view x : e.extras) {
      PyObject* t =
          ok ? PyUnicode_FromStringAndSize(x.data(), static_cast<Py_ssize_t>(x.size())) : nullptr;
      ok = t && PyList_Append(extras, t) == 0;
      Py_XDECREF(t);
    }
    // "O" adds a reference to params and extras, so the local references are dropped just below
    // whether or not the row was built.
    PyObject* row = ok ? Py_BuildValue("(s#OO)", e.name.data(),
                                       static_cast<Py_ssize_t>(e.name.size()), params, extras)
                       : nullptr;
    Py_XDECREF(params);
    Py_XDECREF(extras);
    // A failed append or row drops the partial list. The exception set by the failing call
    // remains.
    if (!row || PyList_Append(list, row) != 0) {
      Py_XDECREF(row);
      Py_DECREF(list);
      return nullptr;
    }
    Py_DECREF(row);
  }
  return list;
}

// These are the module-level functions added by add_columnar next to the Table type.
PyMethodDef kFunctions[] = {
    {"_catalogue", catalogue, METH_NOARGS,
     "_catalogue()\n--\n\nEvery buildable indicator as (name, example parameters, extras names)."},
    {"_build_columns", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(build_columns)),
     METH_VARARGS | METH_KEYWORDS,
     "_build_columns(spec_json, source, threads=None, progress=None)\n--\n\n"
     "Build a long-form table given as (name, column) pairs or an Arrow stream."},
    {"_build_json", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(build_json)),
     METH_VARARGS | METH_KEYWORDS,
     "_build_json(spec_json, data_json, threads=None, progress=None)\n--\n\n"
     "Build a JSON data document (symbol -> series) into a columnar table."},
    {"_progress_new", progress_new, METH_NOARGS,
     "_progress_new()\n--\n\nA counter of replayed steps that a build updates as it runs."},
    {"_progress_read", progress_read, METH_O,
     "_progress_read(progress)\n--\n\nThe (done, total) steps of a progress counter."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Wraps an already built table the same way a build result is wrapped, so other code can return a
// Table without running a build here.
PyObject* table_object(ColumnarTable&& table, const std::string& ts_format) {
  Result<ColumnarTable, StoreError> built = std::move(table);
  return finish_build(built, ts_format);
}

bool add_columnar(PyObject* module) {
  // Each type is created at most once per process and reused if the module is set up again. The
  // global keeps its own reference to the type.
  if (!g_table_type) g_table_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&kTableSpec));
  if (!g_view_type) g_view_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&kViewSpec));
  if (!g_table_type || !g_view_type) return false;
  // PyModule_AddObjectRef does not steal a reference, so g_table_type keeps its own.
  if (PyModule_AddObjectRef(module, "Table", reinterpret_cast<PyObject*>(g_table_type)) != 0)
    return false;
  return PyModule_AddFunctions(module, kFunctions) == 0;
}

// The store's builds go through its live cache, which feeds every symbol only the steps pushed
// since the previous build (the cache off, build_table replays as a batch build does).
PyObject* live_build(store::FeatureStore& fs, unsigned threads, BuildProgress* progress,
                     store::LiveRows rows) {
  Result<ColumnarTable, StoreError> built = ColumnarTable{};
  // The format is copied before the lock is released, so the lambda and finish_build both use this
  // snapshot.
  const std::string ts_format = fs.universe().ts_format();
  if (!without_gil([&] {
        // A full table with the live cache off is a plain batch build over the universe. Every
        // other case, including any Latest request, goes through the live cache with the chosen
        // rows.
        if (!fs.live().enabled() && rows == store::LiveRows::All) {
          built = store::build_columnar(fs.universe(), fs.spec(), threads, progress);
        } else {
          built = store::build_columnar_live(fs.universe(), fs.spec(), fs.live(), rows, threads,
                                             progress);
        }
        // The universe keeps milliseconds; rows go back in the unit the table came in.
        if (built) store::millis_to_unit(built->ts, store::format_unit(ts_format.c_str()));
        return true;
      }))
    return nullptr;
  return finish_build(built, ts_format);
}

// Format "|$OO" makes threads and progress optional and keyword-only.
PyObject* store_build_table(store::FeatureStore& fs, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"threads", "progress", nullptr};
  PyObject *threads_obj = nullptr, *progress_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$OO:build_table", const_cast<char**>(kKeywords),
                                   &threads_obj, &progress_obj))
    return nullptr;
  unsigned threads = 0;
  if (!threads_arg(threads_obj, &threads)) return nullptr;
  BuildProgress* progress = progress_arg(progress_obj);
  if (PyErr_Occurred()) return nullptr;
  return live_build(fs, threads, progress, store::LiveRows::All);
}

PyObject* store_latest(store::FeatureStore& fs, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {nullptr};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, ":latest", const_cast<char**>(kKeywords)))
    return nullptr;
  // Latest builds run on a single thread and take no progress counter.
  return live_build(fs, 1, nullptr, store::LiveRows::Latest);
}

PyObject* store_push_table(store::FeatureStore& fs, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"data", "forming", nullptr};
  PyObject* data = nullptr;
  int forming = 0;
  // Format "p" takes any truthy object, so forming becomes 0 or 1.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|p:push_table", const_cast<char**>(kKeywords),
                                   &data, &forming))
    return nullptr;
  // Frames and dicts are turned into columns by the Python layer; Arrow streams and prepared
  // column lists come through as they are.
  PyObject* source = nullptr;
  // A list is taken as an already prepared (name, chunks) list. Anything else is converted by the
  // Python helper source_of, which reads_source then consumes.
  if (PyList_Check(data)) {
    source = Py_NewRef(data);
  } else {
    PyObject* mod = PyImport_ImportModule("ostrel_feature_store._columnar");
    if (!mod) return nullptr;
    source = PyObject_CallMethod(mod, "source_of", "O", data);
    Py_DECREF(mod);
    if (!source) return nullptr;
  }
  // result stays nullptr on every failure path, each of which leaves a Python exception set, and
  // becomes None only after the append.
  PyObject* result = nullptr;
  try {
    Inputs in;
    if (read_source(in, source)) {
      Result<Universe, StoreError> steps = Universe{};
      // Only the conversion of columns to steps runs without the lock. The append to the store and
      // the format update run with the lock held again.
      if (without_gil([&] {
            steps = store::universe_from_columns(in.columns);
            return true;
          })) {
        if (!steps) {
          raise_store_error(steps.error());
        } else {
          fs.universe().append(std::move(*steps), forming != 0);
          // The format is replaced on every push, so the last pushed table's ts format is the one
          // later builds report.
          fs.universe().set_ts_format(std::move(in.ts_format));
          result = Py_NewRef(Py_None);
        }
      }
    }
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  }
  // source is dropped on every path: success, store error, read failure and MemoryError.
  Py_DECREF(source);
  return result;
}

}  // namespace ostrel::module
