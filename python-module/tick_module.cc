// A live tick without text (see tick_module.h). Pushing reads every argument into plain arrays
// and checks every row before the first step is appended, so a refused call appends nothing; a
// refused row is turned into the candle the JSON door would have been given and read by the
// JSON door's own decoder, so both doors refuse it with one message.

#include "python-module/tick_module.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "feature-store-core/arrow_check.h"
#include "feature-store-core/build.h"
#include "feature-store-core/feeds.h"
#include "feature-store-core/json_reader.h"
#include "feature-store-core/universe.h"
#include "python-module/columnar_module.h"

namespace ostrel::module {

using store::StoreError;
using store::TimeUnit;

namespace {

// numpy.asarray(view), and the view dropped.
PyObject* to_numpy(PyObject* numpy, PyObject* view) {
  if (!view) return nullptr;
  PyObject* out = PyObject_CallMethod(numpy, "asarray", "O", view);
  Py_DECREF(view);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Reading arguments

// Python's and numpy's booleans, which JSON keeps apart from numbers.
bool is_bool(PyObject* o) {
  if (PyBool_Check(o)) return true;
  PyObject* name = PyType_GetName(Py_TYPE(o));
  if (!name) {
    PyErr_Clear();
    return false;
  }
  const bool b = PyUnicode_CompareWithASCIIString(name, "bool_") == 0 ||
                 PyUnicode_CompareWithASCIIString(name, "bool") == 0;
  Py_DECREF(name);
  return b;
}

// The number a price cell holds, or false where the JSON door refuses the value (a boolean,
// null, text, a container, anything that is not a number).
bool read_f64(PyObject* o, double* out) {
  if (PyFloat_Check(o)) {
    *out = PyFloat_AsDouble(o);
    return true;
  }
  if (PyLong_Check(o) && !PyBool_Check(o)) {
    *out = PyLong_AsDouble(o);
    if (*out == -1.0 && PyErr_Occurred()) {  // beyond the range of a double
      PyErr_Clear();
      return false;
    }
    return true;
  }
  if (o == Py_None || PyUnicode_Check(o) || PyBytes_Check(o) || is_bool(o)) return false;
  const double v = PyFloat_AsDouble(o);  // numeric scalars (numpy, Decimal, Fraction)
  if (v == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  *out = v;
  return true;
}

struct Times {
  PyObject* datetime_type = nullptr;  // datetime.datetime
  PyObject* naive_epoch = nullptr;
  PyObject* aware_epoch = nullptr;
};

// The datetime module's pieces, looked up on the first date-time seen.
const Times* times() {
  static Times t;
  if (t.datetime_type) return &t;
  PyObject* mod = PyImport_ImportModule("datetime");
  if (!mod) return nullptr;
  PyObject* type = PyObject_GetAttrString(mod, "datetime");
  PyObject* tz = PyObject_GetAttrString(mod, "timezone");
  PyObject* utc = tz ? PyObject_GetAttrString(tz, "utc") : nullptr;
  PyObject* naive = type ? PyObject_CallFunction(type, "iii", 1970, 1, 1) : nullptr;
  PyObject* aware = nullptr;
  if (type && utc) {
    PyObject* args = Py_BuildValue("(iii)", 1970, 1, 1);
    PyObject* kw = args ? Py_BuildValue("{sO}", "tzinfo", utc) : nullptr;
    aware = kw ? PyObject_Call(type, args, kw) : nullptr;
    Py_XDECREF(args);
    Py_XDECREF(kw);
  }
  Py_DECREF(mod);
  Py_XDECREF(tz);
  Py_XDECREF(utc);
  if (!naive || !aware) {
    Py_XDECREF(type);
    Py_XDECREF(naive);
    Py_XDECREF(aware);
    return nullptr;
  }
  t = {type, naive, aware};
  return &t;
}

bool long_attr(PyObject* o, const char* name, long long* out) {
  PyObject* v = PyObject_GetAttrString(o, name);
  if (!v) return false;
  *out = PyLong_AsLongLong(v);
  Py_DECREF(v);
  return !(*out == -1 && PyErr_Occurred());
}

// A datetime as milliseconds since the epoch, floored (naive ones are UTC, as numpy reads them).
// False without an exception when it is not one; with an exception on a failure.
bool datetime_millis(PyObject* o, std::int64_t* out, bool* is_datetime) {
  *is_datetime = false;
  const Times* t = times();
  if (!t) return false;
  const int is = PyObject_IsInstance(o, t->datetime_type);
  if (is <= 0) return is == 0;
  *is_datetime = true;
  PyObject* delta = PyNumber_Subtract(o, t->naive_epoch);
  if (!delta && PyErr_ExceptionMatches(PyExc_TypeError)) {  // an aware date-time
    PyErr_Clear();
    delta = PyNumber_Subtract(o, t->aware_epoch);
  }
  if (!delta) return false;
  // A timedelta is normalised: seconds and microseconds are never negative.
  long long days = 0, seconds = 0, micros = 0;
  const bool ok = long_attr(delta, "days", &days) && long_attr(delta, "seconds", &seconds) &&
                  long_attr(delta, "microseconds", &micros);
  Py_DECREF(delta);
  if (!ok) return false;
  *out = static_cast<std::int64_t>(days * 86'400'000LL + seconds * 1000LL + micros / 1000);
  return true;
}

// numpy's date-time units the columnar door keeps as Arrow timestamps; others become
// milliseconds first.
TimeUnit unit_of(std::string_view dtype_str, char* arrow_unit) {
  const auto open = dtype_str.find('[');
  const std::string_view u =
      open == std::string_view::npos ? "" : dtype_str.substr(open + 1, dtype_str.size() - open - 2);
  if (u == "s") return *arrow_unit = 's', TimeUnit::Second;
  if (u == "ms") return *arrow_unit = 'm', TimeUnit::Milli;
  if (u == "us") return *arrow_unit = 'u', TimeUnit::Micro;
  if (u == "ns") return *arrow_unit = 'n', TimeUnit::Nano;
  return TimeUnit::None;
}

// Whether `o` (a numpy datetime64 scalar or array) holds date-times; if so, `raw` becomes its
// int64 counts (a new reference) in `unit`, converted to milliseconds first where numpy's unit
// is none of s, ms, us, ns.
bool numpy_datetimes(PyObject* o, PyObject** raw, TimeUnit* unit, char* arrow_unit) {
  *raw = nullptr;
  PyObject* dtype = PyObject_GetAttrString(o, "dtype");
  if (!dtype) {
    PyErr_Clear();
    return false;
  }
  PyObject* str = PyObject_GetAttrString(dtype, "str");
  Py_DECREF(dtype);
  if (!str) {
    PyErr_Clear();
    return false;
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_Check(str) ? PyUnicode_AsUTF8AndSize(str, &n) : nullptr;
  const std::string text = s ? std::string(s, static_cast<std::size_t>(n)) : std::string();
  Py_DECREF(str);
  PyErr_Clear();
  if (text.size() < 3 || text[1] != 'M') return false;
  *unit = unit_of(text, arrow_unit);
  PyObject* src = Py_NewRef(o);
  if (*unit == TimeUnit::None) {
    PyObject* ms = PyObject_CallMethod(src, "astype", "s", "datetime64[ms]");
    Py_DECREF(src);
    src = ms;
    *unit = TimeUnit::Milli;
    *arrow_unit = 'm';
  }
  if (src) {
    *raw = PyObject_CallMethod(src, "astype", "s", "int64");
    Py_DECREF(src);
  }
  return true;
}

// A timestamp: an int, a datetime or a numpy datetime64; false where the JSON door refuses it
// (a float, a boolean, null, text; NaT is null). `arrow_unit` is set for a date-time.
bool read_i64(PyObject* o, std::int64_t* out, char* arrow_unit) {
  if (PyLong_Check(o) && !PyBool_Check(o)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow || (v == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      return false;
    }
    *out = v;
    return true;
  }
  if (PyFloat_Check(o) || o == Py_None || PyUnicode_Check(o) || is_bool(o)) return false;
  bool is_datetime = false;
  if (!datetime_millis(o, out, &is_datetime)) {
    PyErr_Clear();
    return false;
  }
  if (is_datetime) {
    *arrow_unit = 'u';  // numpy reads a datetime as microseconds
    return true;
  }
  PyObject* raw = nullptr;
  TimeUnit unit = TimeUnit::None;
  char au = 0;
  if (numpy_datetimes(o, &raw, &unit, &au)) {
    long long v = raw ? PyLong_AsLongLong(raw) : -1;
    Py_XDECREF(raw);
    std::int64_t ms = 0;
    if (PyErr_Occurred() || v == std::numeric_limits<std::int64_t>::min() ||
        !store::to_millis(v, unit, &ms)) {
      PyErr_Clear();
      return false;
    }
    *out = ms;
    *arrow_unit = au;
    return true;
  }
  PyObject* index = PyNumber_Index(o);  // numpy integer scalars
  if (!index) {
    PyErr_Clear();
    return false;
  }
  const bool ok = read_i64(index, out, arrow_unit);
  Py_DECREF(index);
  return ok;
}

// One argument: a scalar repeated on every row, or one value per row.
struct Arg {
  const char* name = nullptr;
  PyObject* obj = nullptr;    // borrowed
  Py_ssize_t len = -1;        // -1 for a scalar
  PyObject* items = nullptr;  // owned: a column's values as a tuple, once read one by one

  Arg() = default;
  Arg(const Arg&) = delete;
  Arg& operator=(const Arg&) = delete;
  ~Arg() { Py_XDECREF(items); }

  // Makes the values reachable one by one (a column read in place never needs it); false with an
  // exception set. A tuple of them: a list could change under a value's own conversion code.
  bool load() {
    if (len < 0 || items) return true;
    items = PySequence_Tuple(obj);
    if (items && PyTuple_Size(items) != len) {
      PyErr_Format(PyExc_ValueError, "argument '%s' changed its length while read", name);
      Py_CLEAR(items);
    }
    return items != nullptr;
  }
  // Borrowed, as the tuple holds it.
  PyObject* at(Py_ssize_t i) const { return len < 0 ? obj : PyTuple_GetItem(items, i); }
};

// Text and bytes are single values; anything with a length is a column of values: its length,
// or -1 for a single value.
Py_ssize_t column_length(PyObject* o) {
  if (PyUnicode_Check(o) || PyBytes_Check(o) || PyDict_Check(o) || !PySequence_Check(o)) return -1;
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0) PyErr_Clear();  // a 0-d numpy array
  return n;
}

// A C-contiguous one-dimensional buffer of 8-byte items of `format` ('d', or 'q' for int64).
// Series of pandas and Polars hand out their values as a numpy array (`__array__`), not as a
// buffer of their own.
bool fast_buffer(PyObject* o, char format, Py_ssize_t n, void* out) {
  PyObject* holder = nullptr;
  if (!PyObject_CheckBuffer(o)) {
    if (!PyObject_HasAttrString(o, "__array__")) return false;
    holder = PyObject_CallMethod(o, "__array__", nullptr);
    if (!holder || !PyObject_CheckBuffer(holder)) {
      PyErr_Clear();
      Py_XDECREF(holder);
      return false;
    }
    o = holder;
  }
  Py_buffer b;
  const int got = PyObject_GetBuffer(o, &b, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS);
  Py_XDECREF(holder);  // the buffer keeps what it views alive
  if (got != 0) {
    PyErr_Clear();
    return false;
  }
  const char* f = b.format ? b.format : "B";
  if (f[0] == '<' || f[0] == '=' || f[0] == '@') ++f;
  const bool match = b.itemsize == 8 && b.ndim == 1 && b.len == n * 8 && f[1] == '\0' &&
                     (format == 'd' ? f[0] == 'd' : (f[0] == 'q' || f[0] == 'l'));
  if (match) std::memcpy(out, b.buf, static_cast<std::size_t>(b.len));
  PyBuffer_Release(&b);
  return match;
}

// Reads a price column into out[0, n); returns the first row it refuses (n when none), or -1
// with an exception set.
// A scalar is read once, into out[0] (the caller repeats it).
Py_ssize_t read_prices(Arg& a, Py_ssize_t n, double* out) {
  if (a.len >= 0 && fast_buffer(a.obj, 'd', n, out)) return n;
  if (!a.load()) return -1;
  for (Py_ssize_t i = 0; i < (a.len < 0 ? std::min<Py_ssize_t>(n, 1) : n); ++i)
    if (!read_f64(a.at(i), &out[i])) return i;
  return n;
}

// Reads the timestamp column into out[0, n), in milliseconds for date-times (a scalar once,
// into out[0]); returns the first row it refuses (n when none), or -1 with an exception set.
Py_ssize_t read_times(Arg& a, Py_ssize_t n, std::int64_t* out, char* arrow_unit) {
  if (a.len >= 0) {
    if (fast_buffer(a.obj, 'q', n, out)) return n;
    PyObject* raw = nullptr;
    TimeUnit unit = TimeUnit::None;
    if (numpy_datetimes(a.obj, &raw, &unit, arrow_unit)) {
      if (!raw) return -1;
      const bool read = fast_buffer(raw, 'q', n, out);
      Py_DECREF(raw);
      if (!read) {
        PyErr_SetString(PyExc_TypeError, "argument 'ts': expected one date-time per row");
        return -1;
      }
      for (Py_ssize_t i = 0; i < n; ++i)
        if (out[i] == std::numeric_limits<std::int64_t>::min() ||
            !store::to_millis(out[i], unit, &out[i]))
          return i;
      return n;
    }
  }
  if (!a.load()) return -1;
  for (Py_ssize_t i = 0; i < (a.len < 0 ? std::min<Py_ssize_t>(n, 1) : n); ++i)
    if (!read_i64(a.at(i), &out[i], arrow_unit)) return i;
  return n;
}

// ---------------------------------------------------------------------------------------------
// A refused row, as the JSON door reads it

// The value as JSON takes it for a refused cell: NaN, NaT and out-of-range date-times are null.
PyObject* json_cell(PyObject* o, bool is_ts) {
  if (is_bool(o)) return PyBool_FromLong(PyObject_IsTrue(o));
  if (PyFloat_Check(o)) {
    const double v = PyFloat_AsDouble(o);
    if (v - v != 0) return Py_NewRef(Py_None);  // NaN or infinite: no JSON number
    return PyFloat_FromDouble(v);
  }
  if (PyLong_Check(o) || o == Py_None || PyUnicode_Check(o)) return Py_NewRef(o);
  // The reader names a container by its kind only, whatever it holds.
  if (PyList_Check(o) || PyTuple_Check(o)) return PyList_New(0);
  if (PyDict_Check(o)) return PyDict_New();
  if (is_ts) {
    PyObject* index = PyNumber_Index(o);  // a numpy integer beyond the signed range
    if (index) return index;
    PyErr_Clear();
    // NaT, or a date-time beyond the range of milliseconds: no value, as a NaT is a null in a
    // table's date-time column.
    PyObject* name = PyType_GetName(Py_TYPE(o));
    const bool datetime64 = name && PyUnicode_CompareWithASCIIString(name, "datetime64") == 0;
    Py_XDECREF(name);
    PyErr_Clear();
    if (datetime64) return Py_NewRef(Py_None);
  }
  return nullptr;
}

// Raises the JSON door's error for row r: the row is written as the `push` command it would be
// and read with that command's decoders, cells that were read fine standing in as 0.
void raise_row_error(const Arg* args, std::size_t nargs, Py_ssize_t r) {
  PyObject* json = PyImport_ImportModule("json");
  if (!json) return;
  PyObject* candle = PyList_New(6);
  PyObject* cmd = PyDict_New();
  bool ok = candle && cmd;
  PyObject* reference = nullptr;
  for (std::size_t k = 0; ok && k < nargs; ++k) {
    const Arg& a = args[k];
    PyObject* o = a.at(r);
    PyObject* cell = nullptr;
    if (k == 0) {  // symbol
      cell = PyUnicode_Check(o) ? Py_NewRef(o) : Py_NewRef(Py_None);
    } else {
      double d = 0;
      std::int64_t t = 0;
      char unit = 0;
      const bool fine =
          k == 1 ? read_i64(o, &t, &unit) : (k == 7 && o == Py_None) || read_f64(o, &d);
      cell = fine ? PyLong_FromLong(0) : json_cell(o, k == 1);
      if (!cell && !PyErr_Occurred()) {
        PyObject* type_name = PyType_GetName(Py_TYPE(o));
        if (type_name) {
          PyErr_Format(PyExc_TypeError, "argument '%s': expected a %s, got %U", a.name,
                       k == 1 ? "timestamp" : "number", type_name);
          Py_DECREF(type_name);
        }
      }
    }
    if (!cell) {
      ok = false;
    } else if (k == 0) {
      ok = PyDict_SetItemString(cmd, "symbol", cell) == 0;
      Py_DECREF(cell);
    } else if (k <= 6) {
      PyList_SetItem(candle, static_cast<Py_ssize_t>(k - 1), cell);
    } else {
      reference = cell;
    }
  }
  ok = ok && PyDict_SetItemString(cmd, "candle", candle) == 0;
  if (ok && reference) {
    PyObject* feeds = Py_BuildValue("{sO}", "reference", reference);
    ok = feeds && PyDict_SetItemString(cmd, "feeds", feeds) == 0;
    Py_XDECREF(feeds);
  }
  PyObject* text = ok ? PyObject_CallMethod(json, "dumps", "O", cmd) : nullptr;
  Py_XDECREF(reference);
  Py_XDECREF(candle);
  Py_XDECREF(cmd);
  Py_DECREF(json);
  if (!text) return;
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(text, &n);
  if (!s) {
    Py_DECREF(text);
    return;
  }
  std::optional<StoreError> error;
  auto doc = store::JsonDocument::parse(std::string_view(s, static_cast<std::size_t>(n)),
                                        store::Duplicates::LastWins);
  Py_DECREF(text);
  if (!doc) {
    // A number JSON cannot hold (an int beyond the range of a double): the reader's message
    // without the position, which would point into a text the caller never wrote.
    std::string message = doc.error();
    if (const auto at = message.rfind(" at line "); at != std::string::npos) message.resize(at);
    error = StoreError::parse(std::move(message));
  } else {
    // The push command's reading, in its order: symbol, candle, feeds.
    const store::JsonValue root = (*doc)->root();
    if (auto symbol = store::string_arg(root, "symbol"); !symbol) {
      error = symbol.error();
    } else if (auto c = store::decode_candle(*root.field("candle")); !c) {
      error = StoreError::parse(c.error().message);
    } else if (auto f = root.field("feeds"); f && !f->is_null()) {
      if (auto decoded = store::decode_step_feeds(*f); !decoded)
        error = StoreError::parse(decoded.error().message);
    }
  }
  if (error) {
    raise_store_error(*error);
  } else {
    PyErr_SetString(PyExc_ValueError, "a value of this row cannot be pushed");
  }
}

// ---------------------------------------------------------------------------------------------
// Pushing

PyObject* push(store::FeatureStore& fs, PyObject* args, PyObject* kwargs, bool one) {
  static const char* kKeywords[] = {"symbol", "ts",     "open",      "high",    "low",
                                    "close",  "volume", "reference", "forming", nullptr};
  static const char* kKeywordsMany[] = {"symbols", "ts",     "open",      "high",    "low",
                                        "close",   "volume", "reference", "forming", nullptr};
  constexpr std::size_t kArgs = 8;
  Arg a[kArgs];
  PyObject* obj[kArgs] = {};
  // With `forming`, each row is its symbol's forming bar, revised or committed by the next push.
  int forming = 0;
  if (!PyArg_ParseTupleAndKeywords(
          args, kwargs, one ? "OOOOOOO|$Op:push_step" : "OOOOOOO|$Op:push_steps",
          const_cast<char**>(one ? kKeywords : kKeywordsMany), &obj[0], &obj[1], &obj[2], &obj[3],
          &obj[4], &obj[5], &obj[6], &obj[7], &forming))
    return nullptr;
  const bool has_reference = obj[7] != nullptr && obj[7] != Py_None;
  const std::size_t nargs = has_reference ? kArgs : kArgs - 1;
  // The rows: the common length of the columns given, one when every argument is a scalar.
  Py_ssize_t n = -1;
  const char* first = nullptr;
  for (std::size_t k = 0; k < nargs; ++k) {
    a[k].name = (one ? kKeywords : kKeywordsMany)[k];
    a[k].obj = obj[k];
    if (one) continue;
    a[k].len = column_length(obj[k]);
    if (a[k].len < 0) continue;
    if (n < 0) {
      n = a[k].len;
      first = a[k].name;
    } else if (a[k].len != n) {
      PyErr_Format(PyExc_ValueError, "push_steps: `%s` has %zd values, `%s` has %zd", a[k].name,
                   a[k].len, first, n);
      return nullptr;
    }
  }
  if (n < 0) n = 1;
  const auto rows = static_cast<std::size_t>(n);

  // Everything is read and checked before the first step is appended.
  std::vector<std::string_view> symbols(rows);
  std::vector<std::int64_t> ts(rows);
  std::vector<double> prices(rows * 5);
  std::vector<double> reference(has_reference ? rows : 0);
  std::vector<std::uint8_t> has_ref(has_reference ? rows : 0, 1);
  Py_ssize_t bad = n;
  if (!a[0].load()) return nullptr;
  for (Py_ssize_t i = 0; i < n && bad == n; ++i) {
    PyObject* s = a[0].at(i);
    Py_ssize_t len = 0;
    const char* text = PyUnicode_Check(s) ? PyUnicode_AsUTF8AndSize(s, &len) : nullptr;
    if (!text) {
      if (PyErr_Occurred()) return nullptr;  // a str that is not UTF-8 (lone surrogates)
      bad = i;
      break;
    }
    symbols[static_cast<std::size_t>(i)] = std::string_view(text, static_cast<std::size_t>(len));
    if (a[0].len < 0) {  // one symbol for every row
      for (auto& v : symbols) v = symbols[0];
      break;
    }
  }
  char arrow_unit = 0;
  const Py_ssize_t bad_ts = read_times(a[1], n, ts.data(), &arrow_unit);
  if (bad_ts < 0) return nullptr;
  bad = std::min(bad, bad_ts);
  for (std::size_t k = 2; k < 7; ++k) {
    const Py_ssize_t b = read_prices(a[k], n, prices.data() + (k - 2) * rows);
    if (b < 0) return nullptr;
    bad = std::min(bad, b);
  }
  if (has_reference) {
    // A null reference is no reference for that step, as in the JSON door.
    Arg& ra = a[7];
    if (ra.len < 0 || !fast_buffer(ra.obj, 'd', n, reference.data())) {
      if (!ra.load()) return nullptr;
      for (Py_ssize_t i = 0; i < (ra.len < 0 ? std::min<Py_ssize_t>(n, 1) : n); ++i) {
        PyObject* o = ra.at(i);
        if (o == Py_None) {
          has_ref[static_cast<std::size_t>(i)] = 0;
        } else if (!read_f64(o, &reference[static_cast<std::size_t>(i)])) {
          bad = std::min(bad, i);
          break;
        }
      }
    }
  }
  // A scalar timestamp or price is the same on every row.
  if (a[1].len < 0 && bad_ts == n)
    for (std::size_t i = 1; i < rows; ++i) ts[i] = ts[0];
  for (std::size_t k = 2; k < 7; ++k)
    if (a[k].len < 0)
      for (std::size_t i = 1; i < rows; ++i) prices[(k - 2) * rows + i] = prices[(k - 2) * rows];
  if (has_reference && a[7].len < 0)
    for (std::size_t i = 1; i < rows; ++i) {
      reference[i] = reference[0];
      has_ref[i] = has_ref[0];
    }
  if (bad < n) {
    for (std::size_t k = 0; k < nargs; ++k)
      if (!a[k].load()) return nullptr;
    raise_row_error(a, nargs, bad);
    if (PyErr_Occurred() && PyErr_ExceptionMatches(PyExc_ValueError) && !one) {
      // Which row it was: the store's message stays as the JSON door gives it.
      PyObject *type, *value, *tb;
      PyErr_Fetch(&type, &value, &tb);
      PyErr_NormalizeException(&type, &value, &tb);
      PyObject* note = PyUnicode_FromFormat("in row %zd of push_steps", bad);
      if (note) {
        PyObject* r = PyObject_CallMethod(value, "add_note", "O", note);
        Py_XDECREF(r);
        Py_DECREF(note);
      }
      PyErr_Clear();
      PyErr_Restore(type, value, tb);
    }
    return nullptr;
  }

  store::Universe& u = fs.universe();
  // One feeds record for every row: it carries no list, so passing it on copies a few flags, where
  // a fresh one per row would be cleared and read back at once (a stall on every row).
  store::StepFeeds feeds;
  for (std::size_t i = 0; i < rows; ++i) {
    const Candle c{ts[i],
                   prices[i],
                   prices[rows + i],
                   prices[2 * rows + i],
                   prices[3 * rows + i],
                   prices[4 * rows + i]};
    if (has_reference) {
      feeds.reference.reset();
      if (has_ref[i]) feeds.reference = reference[i];
    }
    u.push(symbols[i], c, feeds, forming != 0);
  }
  // Tables give `ts` back as it came in: integers, or date-times of the unit numpy would give.
  if (rows != 0) u.set_ts_format(arrow_unit ? std::string("ts") + arrow_unit + ":" : std::string());
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------------------------
// Reading the newest rows

// The last symbols tuple handed out: a tick usually reads the same symbols as the one before,
// and a tuple of a thousand strings costs more than the rest of the read.
struct SymbolCache {
  std::vector<std::string> names;
  PyObject* tuple = nullptr;
};

PyObject* symbols_tuple(const std::vector<std::string>& names) {
  static SymbolCache cache;
  if (cache.tuple && cache.names == names) return Py_NewRef(cache.tuple);
  PyObject* list = string_list(names);
  if (!list) return nullptr;
  PyObject* t = PyList_AsTuple(list);
  Py_DECREF(list);
  if (!t) return nullptr;
  cache.names = names;
  Py_XDECREF(cache.tuple);
  cache.tuple = Py_NewRef(t);
  return t;
}

Result<store::FeatureTable, StoreError> latest_rows(store::FeatureStore& fs) {
  return store::build_live(fs.universe(), fs.spec(), fs.live(), store::LiveRows::Latest);
}

}  // namespace

PyObject* store_push_step(store::FeatureStore& fs, PyObject* args, PyObject* kwargs) {
  return push(fs, args, kwargs, true);
}

PyObject* store_push_steps(store::FeatureStore& fs, PyObject* args, PyObject* kwargs) {
  return push(fs, args, kwargs, false);
}

PyObject* store_latest_values(store::FeatureStore& fs, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {nullptr};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, ":latest_values", const_cast<char**>(kKeywords)))
    return nullptr;
  PyObject* numpy = PyImport_ImportModule("numpy");
  if (!numpy) return nullptr;
  auto table = latest_rows(fs);
  if (!table) {
    Py_DECREF(numpy);
    raise_store_error(table.error());
    return nullptr;
  }
  const std::size_t rows = table->rows, cols = table->columns.size();
  auto ts = std::make_shared<std::vector<std::int64_t>>(rows);
  for (std::size_t r = 0; r < rows; ++r) (*ts)[r] = table->index[r].ts;
  // The universe keeps milliseconds; `ts` goes back in the unit it came in, as latest() gives it.
  const std::string& format = fs.universe().ts_format();
  store::millis_to_unit(*ts, store::format_unit(format.c_str()));
  // The build's rows, row-major, become the values array as they are: (symbols, columns).
  auto cells = std::make_shared<std::vector<double>>(std::move(table->cells));
  const auto n = static_cast<Py_ssize_t>(rows);
  PyObject* ts_array = make_view(ts, ts->data(), n, 0, "q", 8);
  PyObject* values = make_view(cells, cells->data(), static_cast<Py_ssize_t>(cols), n, "d", 8);
  PyObject* ts_out = to_numpy(numpy, ts_array);
  if (ts_out && format.size() >= 4 && format[0] == 't' && format[1] == 's' && format[3] == ':') {
    const char* unit = format[2] == 's'   ? "datetime64[s]"
                       : format[2] == 'm' ? "datetime64[ms]"
                       : format[2] == 'u' ? "datetime64[us]"
                                          : "datetime64[ns]";
    PyObject* times = PyObject_CallMethod(ts_out, "view", "s", unit);
    Py_DECREF(ts_out);
    ts_out = times;
  }
  PyObject* values_out = to_numpy(numpy, values);
  PyObject* symbols = symbols_tuple(table->symbols);
  Py_DECREF(numpy);
  PyObject* out = nullptr;
  if (ts_out && values_out && symbols) out = PyTuple_Pack(3, symbols, ts_out, values_out);
  Py_XDECREF(ts_out);
  Py_XDECREF(values_out);
  Py_XDECREF(symbols);
  return out;
}

PyObject* store_latest_dict(store::FeatureStore& fs, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {nullptr};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, ":latest_dict", const_cast<char**>(kKeywords)))
    return nullptr;
  auto table = latest_rows(fs);
  if (!table) {
    raise_store_error(table.error());
    return nullptr;
  }
  const std::size_t cols = table->columns.size();
  PyObject* names = string_list(table->columns);
  PyObject* out = names ? PyDict_New() : nullptr;
  for (std::size_t r = 0; out && r < table->rows; ++r) {
    PyObject* row = PyDict_New();
    bool ok = row != nullptr;
    for (std::size_t c = 0; ok && c < cols; ++c) {
      PyObject* v = PyFloat_FromDouble(table->cells[r * cols + c]);
      ok = v && PyDict_SetItem(row, PyList_GetItem(names, static_cast<Py_ssize_t>(c)), v) == 0;
      Py_XDECREF(v);
    }
    const std::string& s = table->symbol_of(r);
    PyObject* key =
        ok ? PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace") : nullptr;
    ok = key && PyDict_SetItem(out, key, row) == 0;
    Py_XDECREF(key);
    Py_XDECREF(row);
    if (!ok) Py_CLEAR(out);
  }
  Py_XDECREF(names);
  return out;
}

PyObject* store_columns(const store::FeatureStore& fs) {
  std::vector<std::string> names;
  for (const auto& f : fs.spec().features) names.push_back(f.column);
  for (const auto& l : fs.spec().labels) names.push_back(l.column);
  return string_list(names);
}

}  // namespace ostrel::module
