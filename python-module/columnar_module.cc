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

namespace ostrel::module {

using store::BuildProgress;
using store::ColumnarTable;
using store::InputColumn;
using store::StoreError;
using store::Universe;

namespace {

void raise_store_error(const StoreError& e) {
  const std::string text = e.display();
  PyObject* msg =
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (!msg) return;
  PyErr_SetObject(PyExc_ValueError, msg);
  Py_DECREF(msg);
}

void raise_data_error(const std::string& text) { raise_store_error(StoreError::data(text)); }

// ---------------------------------------------------------------------------------------------
// Inputs

void release_nothing_schema(ArrowSchema* s) { s->release = nullptr; }
void release_nothing_array(ArrowArray* a) { a->release = nullptr; }

// An Arrow array made over memory someone else owns (a Python buffer, or strings copied here).
struct MadeArray {
  std::string format;
  ArrowSchema schema{};
  ArrowArray array{};
  const void* buffers[3] = {nullptr, nullptr, nullptr};
  // A dictionary's strings.
  std::vector<std::int32_t> offsets;
  std::string chars;
  std::unique_ptr<MadeArray> dictionary;

  void finish(std::int64_t length, std::int64_t null_count, std::int64_t n_buffers) {
    schema = ArrowSchema{format.c_str(),         nullptr, nullptr, 0, 0, nullptr, nullptr,
                         release_nothing_schema, nullptr};
    array = ArrowArray{
        length, null_count, 0, n_buffers, 0, buffers, nullptr, nullptr, release_nothing_array,
        nullptr};
    if (dictionary) {
      schema.dictionary = &dictionary->schema;
      array.dictionary = &dictionary->array;
    }
  }
};

// Everything the input columns point into, released with the interpreter lock held.
struct Inputs {
  std::deque<Py_buffer> buffers;
  std::deque<MadeArray> made;
  std::deque<ArrowSchema> schemas;
  std::deque<ArrowArray> arrays;
  std::deque<ArrowArrayStream> streams;
  std::vector<InputColumn> columns;
  std::string ts_format;

  Inputs() = default;
  Inputs(const Inputs&) = delete;
  Inputs& operator=(const Inputs&) = delete;
  ~Inputs() {
    // A producer's release may run Python code (a stream written in Python): the error being
    // raised must survive it, and an error of its own must not leak into a successful return.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    for (ArrowArray& a : arrays)
      if (a.release) a.release(&a);
    for (ArrowSchema& s : schemas)
      if (s.release) s.release(&s);
    for (ArrowArrayStream& s : streams)
      if (s.release) s.release(&s);
    for (Py_buffer& b : buffers) PyBuffer_Release(&b);
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
  }
};

// The Arrow format of a buffer's items, or empty when the column cannot be numbers.
std::string arrow_format(const Py_buffer& b) {
  std::string_view f = b.format ? b.format : "B";
  if (!f.empty() && (f[0] == '@' || f[0] == '=' || f[0] == '<')) f.remove_prefix(1);
  if (f.size() != 1) return {};
  switch (f[0]) {
    case 'd':
      return b.itemsize == 8 ? "g" : "";
    case 'f':
      return b.itemsize == 4 ? "f" : "";
    case 'b':
      return "c";
    case 'B':
      return "C";
    case 'h':
      return "s";
    case 'H':
      return "S";
    case 'i':
    case 'l':
    case 'q':
      return b.itemsize == 4 ? "i" : b.itemsize == 8 ? "l" : "";
    case 'I':
    case 'L':
    case 'Q':
      return b.itemsize == 4 ? "I" : b.itemsize == 8 ? "L" : "";
    default:
      return {};
  }
}

bool get_buffer(Inputs& in, PyObject* obj, const std::string& name, Py_buffer** out) {
  Py_buffer view;
  if (PyObject_GetBuffer(obj, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
    PyErr_Clear();
    raise_data_error("column `" + ostrel::bounded_name(name) +
                     "` is not a one-dimensional array of numbers");
    return false;
  }
  in.buffers.push_back(view);
  *out = &in.buffers.back();
  if ((*out)->ndim != 1) {
    raise_data_error("column `" + ostrel::bounded_name(name) + "` is not a one-dimensional array");
    return false;
  }
  return true;
}

std::int64_t buffer_length(const Py_buffer& b) {
  return b.itemsize > 0 ? static_cast<std::int64_t>(b.len / b.itemsize) : 0;
}

// Adds a chunk to its column; every chunk of a column must be read with the column's one type.
bool add_array(InputColumn& col, const ArrowSchema* schema, const ArrowArray* array) {
  if (col.schema == nullptr) {
    col.schema = schema;
  } else if (store::arrow_schema_problem(schema) || !store::same_layout(col.schema, schema)) {
    raise_data_error("column `" + ostrel::bounded_name(col.name) +
                     "` has chunks of different types");
    return false;
  }
  col.chunks.push_back(array);
  return true;
}

// A numeric buffer; with `bits`, a validity bitmap (one bit per row, least significant first);
// with `arrow_format`, the Arrow type of the values (a timestamp over int64 counts).
bool chunk_from_buffer(Inputs& in, PyObject* obj, PyObject* bits, const std::string& name,
                       InputColumn& col, const char* arrow_type = nullptr) {
  Py_buffer* b = nullptr;
  if (!get_buffer(in, obj, name, &b)) return false;
  std::string format = arrow_format(*b);
  if (arrow_type != nullptr) {
    if (format != "l") {
      raise_data_error("column `" + ostrel::bounded_name(name) +
                       "` holds date-times that are not 64-bit counts");
      return false;
    }
    format = arrow_type;
  }
  if (format.empty()) {
    raise_data_error("column `" + ostrel::bounded_name(name) +
                     "` must hold numbers, found buffer format '" +
                     std::string(b->format ? b->format : "") + "'");
    return false;
  }
  MadeArray& m = in.made.emplace_back();
  m.format = std::move(format);
  m.buffers[1] = b->buf;
  std::int64_t nulls = 0;
  const std::int64_t n = buffer_length(*b);
  if (bits && bits != Py_None) {
    Py_buffer* v = nullptr;
    if (!get_buffer(in, bits, name, &v)) return false;
    if (v->len * 8 < n) {
      raise_data_error("column `" + ostrel::bounded_name(name) +
                       "` has a validity bitmap shorter than its values");
      return false;
    }
    m.buffers[0] = v->buf;
    nulls = -1;
  }
  m.finish(n, nulls, 2);
  return add_array(col, &m.schema, &m.array);
}

// Integer codes into a list of str: a dictionary-encoded string column.
bool chunk_from_codes(Inputs& in, PyObject* codes, PyObject* names, const std::string& name,
                      InputColumn& col) {
  if (!PyList_Check(names)) {
    PyErr_SetString(PyExc_TypeError, "dictionary names must be a list of str");
    return false;
  }
  auto dict = std::make_unique<MadeArray>();
  dict->format = "u";
  const Py_ssize_t count = PyList_Size(names);
  dict->offsets.reserve(static_cast<std::size_t>(count) + 1);
  dict->offsets.push_back(0);
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = PyList_GetItem(names, i);
    if (!PyUnicode_Check(item)) {
      raise_data_error("column `" + ostrel::bounded_name(name) + "` must hold strings");
      return false;
    }
    Py_ssize_t len = 0;
    const char* s = PyUnicode_AsUTF8AndSize(item, &len);
    if (!s) return false;
    dict->chars.append(s, static_cast<std::size_t>(len));
    if (dict->chars.size() > 0x7fffffffu) {
      raise_data_error("column `" + ostrel::bounded_name(name) +
                       "` holds more than 2 GiB of distinct text");
      return false;
    }
    dict->offsets.push_back(static_cast<std::int32_t>(dict->chars.size()));
  }
  dict->buffers[1] = dict->offsets.data();
  dict->buffers[2] = dict->chars.data();
  dict->finish(count, 0, 3);

  Py_buffer* b = nullptr;
  if (!get_buffer(in, codes, name, &b)) return false;
  std::string format = arrow_format(*b);
  if (format.empty() || format == "f" || format == "g") {
    raise_data_error("column `" + ostrel::bounded_name(name) + "` must hold strings");
    return false;
  }
  MadeArray& m = in.made.emplace_back();
  m.format = std::move(format);
  m.buffers[1] = b->buf;
  m.dictionary = std::move(dict);
  m.finish(buffer_length(*b), 0, 2);
  return add_array(col, &m.schema, &m.array);
}

// Moves an Arrow struct out of its capsule, so this side owns (and releases) it.
template <class T>
T* take_capsule(Inputs& in, std::deque<T>& into, PyObject* capsule, const char* name) {
  if (!PyCapsule_IsValid(capsule, name)) {
    PyErr_Format(PyExc_TypeError, "expected a PyCapsule named '%s'", name);
    return nullptr;
  }
  auto* p = static_cast<T*>(PyCapsule_GetPointer(capsule, name));
  if (!p) return nullptr;
  (void)in;
  into.push_back(*p);
  p->release = nullptr;
  return &into.back();
}

bool chunk_from_arrow(Inputs& in, PyObject* obj, const std::string& name, InputColumn& col) {
  PyObject* pair = PyObject_CallMethod(obj, "__arrow_c_array__", nullptr);
  if (!pair) return false;
  bool ok = false;
  if (PyTuple_Check(pair) && PyTuple_Size(pair) == 2) {
    ArrowSchema* s = take_capsule(in, in.schemas, PyTuple_GetItem(pair, 0), "arrow_schema");
    ArrowArray* a =
        s ? take_capsule(in, in.arrays, PyTuple_GetItem(pair, 1), "arrow_array") : nullptr;
    if (a) ok = add_array(col, s, a);
  } else {
    PyErr_SetString(PyExc_TypeError, "__arrow_c_array__ must return a pair of capsules");
  }
  Py_DECREF(pair);
  (void)name;
  return ok;
}

// One chunk: a buffer, ("masked", values, bits), ("dict", codes, names),
// ("time", int64 counts, bits or None, Arrow timestamp format) or an Arrow array.
bool add_chunk(Inputs& in, PyObject* obj, const std::string& name, InputColumn& col) {
  if (PyTuple_Check(obj) && PyTuple_Size(obj) == 4 && PyUnicode_Check(PyTuple_GetItem(obj, 0)) &&
      PyUnicode_Check(PyTuple_GetItem(obj, 3))) {
    const char* tag = PyUnicode_AsUTF8AndSize(PyTuple_GetItem(obj, 0), nullptr);
    const char* type = PyUnicode_AsUTF8AndSize(PyTuple_GetItem(obj, 3), nullptr);
    if (!tag || !type) return false;
    if (std::strcmp(tag, "time") == 0)
      return chunk_from_buffer(in, PyTuple_GetItem(obj, 1), PyTuple_GetItem(obj, 2), name, col,
                               type);
  }
  if (PyTuple_Check(obj) && PyTuple_Size(obj) == 3 && PyUnicode_Check(PyTuple_GetItem(obj, 0))) {
    const char* tag = PyUnicode_AsUTF8AndSize(PyTuple_GetItem(obj, 0), nullptr);
    if (!tag) return false;
    if (std::strcmp(tag, "dict") == 0)
      return chunk_from_codes(in, PyTuple_GetItem(obj, 1), PyTuple_GetItem(obj, 2), name, col);
    if (std::strcmp(tag, "masked") == 0)
      return chunk_from_buffer(in, PyTuple_GetItem(obj, 1), PyTuple_GetItem(obj, 2), name, col);
  }
  if (PyObject_HasAttrString(obj, "__arrow_c_array__")) return chunk_from_arrow(in, obj, name, col);
  return chunk_from_buffer(in, obj, nullptr, name, col);
}

// The chunks of an Arrow stream, its columns taken from each record batch.
bool read_stream(Inputs& in, PyObject* obj) {
  PyObject* capsule = PyObject_CallMethod(obj, "__arrow_c_stream__", nullptr);
  if (!capsule) return false;
  ArrowArrayStream* stream = take_capsule(in, in.streams, capsule, "arrow_array_stream");
  Py_DECREF(capsule);
  if (!stream) return false;
  auto fail = [&](int code) {
    const char* msg = stream->get_last_error ? stream->get_last_error(stream) : nullptr;
    raise_data_error(std::string("cannot read the Arrow stream: ") +
                     (msg ? msg : ("error " + std::to_string(code)).c_str()));
    return false;
  };
  ArrowSchema& schema = in.schemas.emplace_back();
  schema.release = nullptr;
  if (int rc = stream->get_schema(stream, &schema); rc != 0) return fail(rc);
  if (PyErr_Occurred()) return false;
  if (std::string_view(schema.format ? schema.format : "") != "+s" ||
      store::arrow_schema_problem(&schema)) {
    raise_data_error("the Arrow stream does not hold a table (a struct of columns)");
    return false;
  }
  const auto ncols = static_cast<std::size_t>(schema.n_children);
  in.columns.resize(ncols);
  for (std::size_t c = 0; c < ncols; ++c) {
    in.columns[c].name = schema.children[c]->name ? schema.children[c]->name : "";
    in.columns[c].schema = schema.children[c];
  }
  for (;;) {
    ArrowArray& batch = in.arrays.emplace_back();
    batch.release = nullptr;
    const int rc = stream->get_next(stream, &batch);
    // A stream written in Python may have raised (an interrupt among others): that error is the
    // one to report, as itself.
    if (PyErr_Occurred()) return false;
    if (rc != 0) return fail(rc);
    if (batch.release == nullptr) {
      in.arrays.pop_back();
      break;
    }
    bool matches = batch.n_children == schema.n_children && batch.offset == 0 &&
                   batch.length >= 0 && (ncols == 0 || batch.children != nullptr);
    for (std::size_t c = 0; matches && c < ncols; ++c)
      matches = batch.children[c] != nullptr && batch.children[c]->length == batch.length;
    if (!matches) {
      raise_data_error("the Arrow stream sent a record batch that does not match its schema");
      return false;
    }
    for (std::size_t c = 0; c < ncols; ++c) in.columns[c].chunks.push_back(batch.children[c]);
    // A stream that never ends is read until the user interrupts it; what was read is released
    // on the way out.
    if (PyErr_CheckSignals() != 0) return false;
  }
  return true;
}

// A list of (name, column) pairs, each column one chunk or a list of chunks.
bool read_columns(Inputs& in, PyObject* list) {
  const Py_ssize_t n = PyList_Size(list);
  in.columns.resize(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyList_GetItem(list, i);
    if (!PyTuple_Check(pair) || PyTuple_Size(pair) != 2 ||
        !PyUnicode_Check(PyTuple_GetItem(pair, 0))) {
      PyErr_SetString(PyExc_TypeError, "columns must be (name, column) pairs");
      return false;
    }
    Py_ssize_t len = 0;
    const char* s = PyUnicode_AsUTF8AndSize(PyTuple_GetItem(pair, 0), &len);
    if (!s) return false;
    InputColumn& col = in.columns[static_cast<std::size_t>(i)];
    col.name.assign(s, static_cast<std::size_t>(len));
    PyObject* value = PyTuple_GetItem(pair, 1);
    if (PyList_Check(value)) {
      for (Py_ssize_t k = 0; k < PyList_Size(value); ++k)
        if (!add_chunk(in, PyList_GetItem(value, k), col.name, col)) return false;
    } else if (!add_chunk(in, value, col.name, col)) {
      return false;
    }
    if (!col.schema) {
      raise_data_error("column `" + ostrel::bounded_name(col.name) + "` has no data");
      return false;
    }
  }
  return true;
}

bool read_source(Inputs& in, PyObject* source) {
  bool ok = false;
  if (PyList_Check(source)) {
    ok = read_columns(in, source);
  } else if (PyObject_HasAttrString(source, "__arrow_c_stream__")) {
    ok = read_stream(in, source);
  } else {
    PyErr_SetString(PyExc_TypeError,
                    "data must expose __arrow_c_stream__ or be a list of (name, column) pairs");
  }
  // The result's `ts` comes back in the timestamp type it came in (any other type as int64).
  for (const InputColumn& c : in.columns)
    if (ok && c.name == "ts" && c.schema &&
        store::format_unit(c.schema->format) != store::TimeUnit::None)
      in.ts_format = c.schema->format;
  return ok;
}

// Runs f with the interpreter lock released, turning C++ failures into Python exceptions once
// the lock is back. f returns false with `error` set for a store error.
template <class F>
bool without_gil(F&& f) {
  std::exception_ptr failure;
  bool ok = false;
  Py_BEGIN_ALLOW_THREADS try { ok = f(); } catch (...) {
    failure = std::current_exception();
  }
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

bool threads_arg(PyObject* obj, unsigned* out) {
  *out = 0;
  if (obj == nullptr || obj == Py_None) return true;
  if (!PyLong_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "argument 'threads': expected int or None");
    return false;
  }
  const long n = PyLong_AsLong(obj);
  if (n == -1 && PyErr_Occurred()) return false;
  if (n < 1) {
    PyErr_SetString(PyExc_ValueError, "threads must be at least 1");
    return false;
  }
  *out = static_cast<unsigned>(std::min<long>(n, 1024));
  return true;
}

BuildProgress* progress_arg(PyObject* obj) {
  if (obj == nullptr || obj == Py_None) return nullptr;
  return static_cast<BuildProgress*>(PyCapsule_GetPointer(obj, "ostrel_build_progress"));
}

// ---------------------------------------------------------------------------------------------
// The result table

PyTypeObject* g_table_type = nullptr;
PyTypeObject* g_view_type = nullptr;

struct PyTable {
  PyObject ob_base;
  std::shared_ptr<const ColumnarTable>* table;
  std::string* ts_format;
};

// A zero-copy view of one of the table's arrays, for the buffer protocol.
struct PyView {
  PyObject ob_base;
  std::shared_ptr<const ColumnarTable>* keep;
  void* data;
  Py_ssize_t shape[2];
  Py_ssize_t strides[2];
  int ndim;
  const char* format;
  Py_ssize_t itemsize;
};

void free_object(PyObject* obj) {
  PyTypeObject* tp = Py_TYPE(obj);
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_slot(obj);
  Py_DECREF(tp);
}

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

int view_getbuffer(PyObject* obj, Py_buffer* view, int flags) {
  auto* self = reinterpret_cast<PyView*>(obj);
  (void)flags;
  Py_ssize_t len = self->itemsize;
  for (int i = 0; i < self->ndim; ++i) len *= self->shape[i];
  view->buf = self->data;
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

void view_releasebuffer(PyObject*, Py_buffer*) {}

PyObject* make_view(const std::shared_ptr<const ColumnarTable>& table, const void* data,
                    Py_ssize_t rows, Py_ssize_t cols, const char* format, Py_ssize_t itemsize) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(g_view_type, Py_tp_alloc));
  auto* v = reinterpret_cast<PyView*>(alloc(g_view_type, 0));
  if (!v) return nullptr;
  v->keep = new (std::nothrow) std::shared_ptr<const ColumnarTable>(table);
  if (!v->keep) {
    Py_DECREF(v);
    return PyErr_NoMemory();
  }
  // The cells belong to the caller once handed out; the table itself never reads them again
  // except to export them.
  v->data = const_cast<void*>(data);
  v->format = format;
  v->itemsize = itemsize;
  if (cols == 0 && format[0] != 'd') {
    v->ndim = 1;
    v->shape[0] = rows;
    v->strides[0] = itemsize;
  } else {
    v->ndim = 2;
    v->shape[0] = cols;
    v->shape[1] = rows;
    v->strides[0] = rows * itemsize;
    v->strides[1] = itemsize;
  }
  return reinterpret_cast<PyObject*>(v);
}

PyObject* new_table(std::shared_ptr<const ColumnarTable> table, std::string ts_format) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(g_table_type, Py_tp_alloc));
  auto* t = reinterpret_cast<PyTable*>(alloc(g_table_type, 0));
  if (!t) return nullptr;
  t->table = new (std::nothrow) std::shared_ptr<const ColumnarTable>(std::move(table));
  t->ts_format = new (std::nothrow) std::string(std::move(ts_format));
  if (!t->table || !t->ts_format) {
    Py_DECREF(t);
    return PyErr_NoMemory();
  }
  return reinterpret_cast<PyObject*>(t);
}

const ColumnarTable& table_of(PyObject* obj) { return **reinterpret_cast<PyTable*>(obj)->table; }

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

PyObject* table_columns(PyObject* self, void*) { return string_list(table_of(self).columns); }
PyObject* table_symbols(PyObject* self, void*) { return string_list(table_of(self).symbols); }
PyObject* table_rows(PyObject* self, void*) { return PyLong_FromSize_t(table_of(self).rows); }
PyObject* table_ts_format(PyObject* self, void*) {
  const std::string& f = *reinterpret_cast<PyTable*>(self)->ts_format;
  return PyUnicode_FromStringAndSize(f.data(), static_cast<Py_ssize_t>(f.size()));
}

PyObject* table_values(PyObject* self, PyObject*) {
  const auto& t = *reinterpret_cast<PyTable*>(self)->table;
  return make_view(t, t->values.data(), static_cast<Py_ssize_t>(t->rows),
                   static_cast<Py_ssize_t>(t->columns.size()), "d", 8);
}
PyObject* table_ts(PyObject* self, PyObject*) {
  const auto& t = *reinterpret_cast<PyTable*>(self)->table;
  return make_view(t, t->ts.data(), static_cast<Py_ssize_t>(t->rows), 0, "q", 8);
}
PyObject* table_codes(PyObject* self, PyObject*) {
  const auto& t = *reinterpret_cast<PyTable*>(self)->table;
  return make_view(t, t->symbol_of.data(), static_cast<Py_ssize_t>(t->rows), 0, "I", 4);
}

void release_stream_capsule(PyObject* capsule) {
  auto* s = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, "arrow_array_stream"));
  if (!s) {
    PyErr_Clear();
    return;
  }
  if (s->release) s->release(s);
  delete s;
}

PyObject* table_arrow_c_stream(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"requested_schema", nullptr};
  PyObject* requested = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:__arrow_c_stream__",
                                   const_cast<char**>(kKeywords), &requested))
    return nullptr;
  // The requested schema is a hint; the table is offered in its own types.
  auto* stream = new (std::nothrow) ArrowArrayStream{};
  if (!stream) return PyErr_NoMemory();
  try {
    store::export_stream(*reinterpret_cast<PyTable*>(self)->table,
                         *reinterpret_cast<PyTable*>(self)->ts_format, stream);
  } catch (...) {
    delete stream;
    return PyErr_NoMemory();
  }
  PyObject* capsule = PyCapsule_New(stream, "arrow_array_stream", release_stream_capsule);
  if (!capsule) {
    stream->release(stream);
    delete stream;
  }
  return capsule;
}

// The store's own text renderings of the table (one number formatter for every door).
PyObject* table_render(PyObject* self, PyObject* arg) {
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
  if (!without_gil([&] {
        const store::FeatureTable rows = store::row_table(t);
        text = csv ? store::render_csv(rows) : store::render_json(rows);
        return true;
      }))
    return nullptr;
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// Conversions live in Python (they need the optional libraries); the methods only forward.
PyObject* forward(PyObject* self, const char* function) {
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

PyObject* table_repr(PyObject* self) {
  const ColumnarTable& t = table_of(self);
  return PyUnicode_FromFormat("<Table: %zu rows, %zu symbols, %zu feature and label columns>",
                              t.rows, t.symbols.size(), t.columns.size());
}

PyGetSetDef kTableGetSet[] = {
    {"columns", table_columns, nullptr, "The feature and label column names, in order.", nullptr},
    {"symbols", table_symbols, nullptr, "The distinct symbols, in row order.", nullptr},
    {"rows", table_rows, nullptr, "The number of rows.", nullptr},
    {"ts_format", table_ts_format, nullptr,
     "The Arrow format of the `ts` column as it came in (empty: int64).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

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

PyType_Spec kTableSpec = {"_ostrel_feature_store.Table", static_cast<int>(sizeof(PyTable)), 0,
                          Py_TPFLAGS_DEFAULT, kTableSlots};

PyType_Slot kViewSlots[] = {
    {Py_tp_doc, const_cast<char*>("A view of a table's array, for the buffer protocol.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(view_dealloc)},
    {Py_bf_getbuffer, reinterpret_cast<void*>(view_getbuffer)},
    {Py_bf_releasebuffer, reinterpret_cast<void*>(view_releasebuffer)},
    {0, nullptr},
};

PyType_Spec kViewSpec = {"_ostrel_feature_store.TableView", static_cast<int>(sizeof(PyView)), 0,
                         Py_TPFLAGS_DEFAULT, kViewSlots};

// ---------------------------------------------------------------------------------------------
// Builds

PyObject* finish_build(Result<ColumnarTable, StoreError>& built, const std::string& ts_format) {
  if (!built) {
    raise_store_error(built.error());
    return nullptr;
  }
  std::shared_ptr<const ColumnarTable> table;
  try {
    table = std::make_shared<const ColumnarTable>(std::move(*built));
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  return new_table(std::move(table), ts_format);
}

// _build_columns(spec_json, source, threads=None, progress=None)
PyObject* build_columns(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"spec_json", "source", "threads", "progress", nullptr};
  PyObject *spec_obj, *source, *threads_obj = nullptr, *progress_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "UO|OO:_build_columns",
                                   const_cast<char**>(kKeywords), &spec_obj, &source, &threads_obj,
                                   &progress_obj))
    return nullptr;
  unsigned threads = 0;
  if (!threads_arg(threads_obj, &threads)) return nullptr;
  BuildProgress* progress = progress_arg(progress_obj);
  if (PyErr_Occurred()) return nullptr;
  Py_ssize_t len = 0;
  const char* spec_text = PyUnicode_AsUTF8AndSize(spec_obj, &len);
  if (!spec_text) return nullptr;
  try {
    auto spec = store::accept_spec(std::string_view(spec_text, static_cast<std::size_t>(len)));
    if (!spec) {
      raise_store_error(spec.error());
      return nullptr;
    }
    Inputs in;
    if (!read_source(in, source)) return nullptr;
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
    return finish_build(built, in.ts_format);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

// _build_json(spec_json, data_json, threads=None, progress=None)
PyObject* build_json(PyObject*, PyObject* args, PyObject* kwargs) {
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
    return finish_build(built, "");
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

void free_progress(PyObject* capsule) {
  delete static_cast<BuildProgress*>(PyCapsule_GetPointer(capsule, "ostrel_build_progress"));
}

PyObject* progress_new(PyObject*, PyObject*) {
  auto* p = new (std::nothrow) BuildProgress();
  if (!p) return PyErr_NoMemory();
  PyObject* c = PyCapsule_New(p, "ostrel_build_progress", free_progress);
  if (!c) delete p;
  return c;
}

PyObject* progress_read(PyObject*, PyObject* capsule) {
  auto* p = static_cast<BuildProgress*>(PyCapsule_GetPointer(capsule, "ostrel_build_progress"));
  if (!p) return nullptr;
  return Py_BuildValue("(KK)", static_cast<unsigned long long>(p->done.load()),
                       static_cast<unsigned long long>(p->total.load()));
}

// Every buildable name with its example parameters and extras names, for tests and tools.
PyObject* catalogue(PyObject*, PyObject*) {
  const auto entries = Registry::instance().entries();
  PyObject* list = PyList_New(0);
  if (!list) return nullptr;
  for (const FamilyEntry& e : entries) {
    PyObject* params = PyList_New(0);
    PyObject* extras = PyList_New(0);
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
    PyObject* row = ok ? Py_BuildValue("(s#OO)", e.name.data(),
                                       static_cast<Py_ssize_t>(e.name.size()), params, extras)
                       : nullptr;
    Py_XDECREF(params);
    Py_XDECREF(extras);
    if (!row || PyList_Append(list, row) != 0) {
      Py_XDECREF(row);
      Py_DECREF(list);
      return nullptr;
    }
    Py_DECREF(row);
  }
  return list;
}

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

bool add_columnar(PyObject* module) {
  if (!g_table_type) g_table_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&kTableSpec));
  if (!g_view_type) g_view_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&kViewSpec));
  if (!g_table_type || !g_view_type) return false;
  if (PyModule_AddObjectRef(module, "Table", reinterpret_cast<PyObject*>(g_table_type)) != 0)
    return false;
  return PyModule_AddFunctions(module, kFunctions) == 0;
}

// The store's builds go through its live cache, which feeds every symbol only the steps pushed
// since the previous build (the cache off, build_table replays as a batch build does).
PyObject* live_build(store::FeatureStore& fs, unsigned threads, BuildProgress* progress,
                     store::LiveRows rows) {
  Result<ColumnarTable, StoreError> built = ColumnarTable{};
  const std::string ts_format = fs.universe().ts_format();
  if (!without_gil([&] {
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
  return live_build(fs, 1, nullptr, store::LiveRows::Latest);
}

PyObject* store_push_table(store::FeatureStore& fs, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"data", nullptr};
  PyObject* data = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:push_table", const_cast<char**>(kKeywords),
                                   &data))
    return nullptr;
  // Frames and dicts are turned into columns by the Python layer; Arrow streams and prepared
  // column lists come through as they are.
  PyObject* source = nullptr;
  if (PyList_Check(data)) {
    source = Py_NewRef(data);
  } else {
    PyObject* mod = PyImport_ImportModule("ostrel_feature_store._columnar");
    if (!mod) return nullptr;
    source = PyObject_CallMethod(mod, "source_of", "O", data);
    Py_DECREF(mod);
    if (!source) return nullptr;
  }
  PyObject* result = nullptr;
  try {
    Inputs in;
    if (read_source(in, source)) {
      Result<Universe, StoreError> steps = Universe{};
      if (without_gil([&] {
            steps = store::universe_from_columns(in.columns);
            return true;
          })) {
        if (!steps) {
          raise_store_error(steps.error());
        } else {
          fs.universe().append(std::move(*steps));
          fs.universe().set_ts_format(std::move(in.ts_format));
          result = Py_NewRef(Py_None);
        }
      }
    }
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  }
  Py_DECREF(source);
  return result;
}

}  // namespace ostrel::module
