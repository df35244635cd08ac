// The columnar door's inputs (see columnar_input.h).

#include "python-module/columnar_input.h"

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "feature-store-core/arrow_check.h"

namespace ostrel::module {

using store::InputColumn;
using store::StoreError;

void raise_store_error(const StoreError& e) {
  const std::string text = e.display();
  PyObject* msg =
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (!msg) return;
  PyErr_SetObject(PyExc_ValueError, msg);
  Py_DECREF(msg);
}

namespace {

void raise_data_error(const std::string& text) { raise_store_error(StoreError::data(text)); }

}  // namespace

void release_nothing_schema(ArrowSchema* s) { s->release = nullptr; }
void release_nothing_array(ArrowArray* a) { a->release = nullptr; }

Inputs::~Inputs() {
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

namespace {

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
  dict->format.push_back('u');  // not `= "u"`, which GCC 12 wrongly warns about (-Wrestrict)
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

}  // namespace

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

}  // namespace ostrel::module
