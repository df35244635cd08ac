// The function namespace's and the streaming object's native side. Both drive a member through
// the evaluator the registry builds, with the build's own block entry point (update_block over a
// StepBlock that BlockColumns derives), so a function's column is the build's column bit for bit.
//
// The streaming object keeps the inputs it has been fed: its pickled form is its name, its
// parameters and those inputs, and restoring replays them through a fresh evaluator. Members are
// deterministic, so the replayed state is the original one exactly; the cost is memory that grows
// with the steps fed (8 bytes a close, 16 a pair, 48 a candle) and a restore that runs them again.

#include "python-module/indicator_module.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "feature-store-core/feeds.h"
#include "feature-store-core/json_reader.h"
#include "feature-store-core/universe.h"
#include "ostrel-core/evaluator.h"
#include "ostrel-core/indicator_text.h"
#include "ostrel-core/registry.h"
#include "python-module/guarded.h"

namespace ostrel::module {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

PyObject* text(std::string_view s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

void raise_text(PyObject* type, std::string_view s) {
  PyObject* msg = text(s);
  if (!msg) return;
  PyErr_SetObject(type, msg);
  Py_DECREF(msg);
}

// The input columns a step of each kind is made of, in the order update() takes them.
enum Column : std::size_t { kClose, kOpen, kHigh, kLow, kVolume, kReference, kTs, kColumns };

constexpr const char* kColumnNames[kColumns] = {"close",  "open",      "high", "low",
                                                "volume", "reference", "ts"};

// How many numbers one step of a kind takes (the ts of a candle included), or 0 for the kinds
// the streaming object does not take one number at a time.
std::size_t stride(InputKind k) {
  switch (k) {
    case InputKind::Close:
      return 1;
    case InputKind::Pair:
      return 2;
    case InputKind::Candle:
      return 6;
    default:
      return 0;
  }
}

// One step as the streaming object records it: for a close member the close; for a pair
// member the close and the reference; for a candle member open, high, low, close, volume and the
// bits of ts.
Candle candle_of(InputKind k, const double* x) {
  Candle c;
  if (k == InputKind::Candle) {
    std::int64_t ts = 0;
    std::memcpy(&ts, &x[5], sizeof ts);
    c = {ts, x[0], x[1], x[2], x[3], x[4]};
  } else {
    // Close and pair members read only the close; the other fields make a valid candle.
    c = {0, x[0], x[0], x[0], x[0], 0.0};
  }
  return c;
}

std::optional<double> step_once(Evaluator& ev, InputKind k, const double* x) {
  const Candle c = candle_of(k, x);
  StepContext s;
  s.candle = &c;
  if (k == InputKind::Pair) s.reference = x[1];
  return ev.update(s);
}

// Input buffers held for the length of a call.
class Buffers {
 public:
  Buffers() = default;
  Buffers(const Buffers&) = delete;
  Buffers& operator=(const Buffers&) = delete;
  ~Buffers() {
    for (Py_buffer& b : held_) PyBuffer_Release(&b);
  }

  // A C-contiguous buffer of `count` items of `format` ('d' float64, 'q' int64), or null with a
  // TypeError / ValueError naming `what`. count < 0 takes the buffer's own length.
  void* get(PyObject* obj, const char* what, char format, Py_ssize_t* count, bool writable) {
    held_.emplace_back();
    Py_buffer& b = held_.back();
    const int flags = PyBUF_FORMAT | PyBUF_C_CONTIGUOUS | (writable ? PyBUF_WRITABLE : 0);
    if (PyObject_GetBuffer(obj, &b, flags) != 0) {
      held_.pop_back();
      return nullptr;
    }
    const char* f = b.format ? b.format : "B";
    if (f[0] == '<' || f[0] == '=' || f[0] == '@') ++f;
    constexpr Py_ssize_t item = 8;
    const bool int64 = format == 'q' && (f[0] == 'q' || f[0] == 'l') && f[1] == '\0';
    if ((format == 'd' && std::strcmp(f, "d") != 0) || (format == 'q' && !int64) ||
        b.itemsize != item) {
      PyErr_Format(PyExc_TypeError, "%s: expected a %s buffer, got format '%s'", what,
                   format == 'd' ? "float64" : "int64", f);
      return nullptr;
    }
    const Py_ssize_t n = b.len / item;
    if (*count >= 0 && n != *count) {
      PyErr_Format(PyExc_ValueError, "%s: expected %zd values, got %zd", what, *count, n);
      return nullptr;
    }
    *count = n;
    return b.buf;
  }

 private:
  std::vector<Py_buffer> held_;
};

[[nodiscard]] Result<EvaluatorPtr, EngineError> build_evaluator(std::string_view name,
                                                                std::span<const double> params) {
  return Registry::instance().build(name, params);
}

// Reads a str argument; a TypeError naming the argument otherwise.
bool name_arg(PyObject* obj, std::string_view* out) {
  if (!PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "name: expected str");
    return false;
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(obj, &n);
  if (!s) return false;
  *out = std::string_view(s, static_cast<std::size_t>(n));
  return true;
}

// Reads a sequence of numbers; a TypeError otherwise.
bool params_arg(PyObject* obj, std::vector<double>* out) {
  PyObject* seq = PySequence_Fast(obj, "params: expected a sequence of numbers");
  if (!seq) return false;
  const Py_ssize_t n = PySequence_Size(seq);
  bool ok = n >= 0;
  for (Py_ssize_t i = 0; ok && i < n; ++i) {
    PyObject* item = PySequence_GetItem(seq, i);
    if (!item) {
      ok = false;
      break;
    }
    const double v = PyBool_Check(item) ? -1.0 : PyFloat_AsDouble(item);
    if (PyBool_Check(item) || (v == -1.0 && PyErr_Occurred())) {
      PyErr_Clear();
      PyObject* type_name = PyType_GetName(Py_TYPE(item));
      if (type_name) {
        PyErr_Format(PyExc_TypeError, "parameter #%zd: expected a number, got %U", i, type_name);
        Py_DECREF(type_name);
      }
      ok = false;
    } else {
      out->push_back(v);
    }
    Py_DECREF(item);
  }
  Py_DECREF(seq);
  return ok;
}

// A close or pair member reads nothing of a step but its close (and reference) and the
// acceptance flag of its kind: the block points straight at the caller's columns, and only the
// flags are derived, as BlockColumns derives them. The candles and contexts the block also
// carries are valid placeholders that these members never read.
void run_closes(Evaluator& ev, bool pair, const double* close, const double* reference,
                std::size_t n, double* out, double* extras, std::size_t n_extras,
                std::vector<double>* record) {
  constexpr std::size_t kBlock = BlockColumns::kMax;
  constexpr double kMaxFinite = std::numeric_limits<double>::max();
  static const std::array<Candle, kBlock> kNoCandles{};
  std::array<StepContext, kBlock> contexts;
  for (std::size_t j = 0; j < kBlock; ++j) contexts[j].candle = &kNoCandles[j];
  std::array<std::uint8_t, kBlock> close_ok, pair_ok;
  for (std::size_t b0 = 0; b0 < n; b0 += kBlock) {
    const std::size_t len = std::min(kBlock, n - b0);
    const double* c = close + b0;
    for (std::size_t j = 0; j < len; ++j) close_ok[j] = std::fabs(c[j]) <= kMaxFinite ? 1 : 0;
    const double* r = pair ? reference + b0 : nullptr;
    if (pair)
      for (std::size_t j = 0; j < len; ++j)
        pair_ok[j] = static_cast<std::uint8_t>((std::fabs(r[j]) <= kMaxFinite) & close_ok[j]);
    StepBlock block;
    block.steps = std::span<const StepContext>(contexts.data(), len);
    block.candles = {kNoCandles.data(), c, c, c, c, c};
    block.close_ok = close_ok.data();
    block.candle_ok = close_ok.data();
    block.reference = r;
    block.pair_ok = pair ? pair_ok.data() : nullptr;
    ev.update_block(block, out + b0, n_extras ? extras + b0 * n_extras : nullptr, n_extras);
    if (record) {
      for (std::size_t j = 0; j < len; ++j) {
        if (pair) {
          record->insert(record->end(), {c[j], r[j]});
        } else {
          record->push_back(c[j]);
        }
      }
    }
  }
}

// Runs `ev` over n steps of the given columns with the build's block entry point, writing each
// step's value to out[j] and its extras to extras[j * n_extras + k] (NaN where a step yields
// none). When `record` is set every step is appended to it as the streaming object keeps it.
void run_columns(Evaluator& ev, InputKind kind, const double* const* col, const std::int64_t* ts,
                 std::size_t n, double* out, double* extras, std::size_t n_extras,
                 std::vector<double>* record) {
  constexpr std::size_t kBlock = BlockColumns::kMax;
  if (kind != InputKind::Candle) {
    run_closes(ev, kind == InputKind::Pair, col[kClose], col[kReference], n, out, extras, n_extras,
               record);
    return;
  }
  auto columns = std::make_unique<BlockColumns>();
  std::array<Candle, kBlock> candles;
  std::array<StepContext, kBlock> contexts;
  for (std::size_t b0 = 0; b0 < n; b0 += kBlock) {
    const std::size_t len = std::min(kBlock, n - b0);
    for (std::size_t j = 0; j < len; ++j) {
      const std::size_t i = b0 + j;
      candles[j] = {ts ? ts[i] : 0, col[kOpen][i],  col[kHigh][i],
                    col[kLow][i],   col[kClose][i], col[kVolume][i]};
      contexts[j].candle = &candles[j];
    }
    const StepBlock block = columns->fill(std::span<const StepContext>(contexts.data(), len));
    ev.update_block(block, out + b0, n_extras ? extras + b0 * n_extras : nullptr, n_extras);
    if (record) {
      for (std::size_t j = 0; j < len; ++j) {
        const Candle& c = candles[j];
        double bits = 0;
        std::memcpy(&bits, &c.ts, sizeof bits);
        record->insert(record->end(), {c.open, c.high, c.low, c.close, c.volume, bits});
      }
    }
  }
}

// Which columns a kind reads.
std::array<bool, kColumns> columns_of(InputKind k) {
  std::array<bool, kColumns> need{};
  need[kClose] = true;
  if (k == InputKind::Candle) need[kOpen] = need[kHigh] = need[kLow] = need[kVolume] = true;
  if (k == InputKind::Pair) need[kReference] = true;
  return need;
}

// Shared by ta's functions and Indicator.update_many: the seven input objects (None where not
// given) in kColumns order, the output buffers, and the evaluator to run.
PyObject* run_objects(Evaluator& ev, PyObject* const* inputs, PyObject* out_obj,
                      PyObject* extras_obj, std::vector<double>* record) {
  const InputKind kind = ev.input_kind();
  if (stride(kind) == 0) {
    PyErr_SetString(PyExc_TypeError, "this member reads feeds: pass them through a build");
    return nullptr;
  }
  const std::array<bool, kColumns> need = columns_of(kind);
  Buffers held;
  Py_ssize_t n = -1;
  double* out = static_cast<double*>(held.get(out_obj, "out", 'd', &n, true));
  if (!out) return nullptr;
  std::array<const double*, kColumns> col{};
  for (std::size_t c = 0; c < kTs; ++c) {
    if (!need[c]) continue;
    if (inputs[c] == Py_None) {
      PyErr_Format(PyExc_TypeError, "missing input `%s`", kColumnNames[c]);
      return nullptr;
    }
    col[c] = static_cast<const double*>(held.get(inputs[c], kColumnNames[c], 'd', &n, false));
    if (!col[c]) return nullptr;
  }
  const std::int64_t* ts = nullptr;
  if (inputs[kTs] != Py_None) {
    ts = static_cast<const std::int64_t*>(held.get(inputs[kTs], "ts", 'q', &n, false));
    if (!ts) return nullptr;
  }
  std::size_t nx = 0;
  double* extras = nullptr;
  if (extras_obj != Py_None) {
    Py_ssize_t m = -1;
    extras = static_cast<double*>(held.get(extras_obj, "extras", 'd', &m, true));
    if (!extras) return nullptr;
    if (n > 0) nx = static_cast<std::size_t>(m / n);
    if (n > 0 && static_cast<Py_ssize_t>(nx) * n != m) {
      PyErr_SetString(PyExc_ValueError, "extras: not a whole number of rows");
      return nullptr;
    }
  }
  if (record) record->reserve(record->size() + static_cast<std::size_t>(n) * stride(kind));
  const auto len = static_cast<std::size_t>(n);
  if (record) {
    // A streaming object's evaluator: the interpreter lock keeps other threads out of it.
    run_columns(ev, kind, col.data(), ts, len, out, extras, nx, record);
  } else {
    // A function's own evaluator, which no other thread can reach. Nothing may leave the
    // block without retaking the lock.
    bool failed = false;
    Py_BEGIN_ALLOW_THREADS;
    try {
      run_columns(ev, kind, col.data(), ts, len, out, extras, nx, record);
    } catch (const std::bad_alloc&) {
      failed = true;
    }
    Py_END_ALLOW_THREADS;
    if (failed) return PyErr_NoMemory();
  }
  Py_RETURN_NONE;
}

// _ta_run(name, params, out, extras, close, open, high, low, volume, reference, ts)
PyObject* ta_run_impl(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 4 + static_cast<Py_ssize_t>(kColumns)) {
    PyErr_SetString(PyExc_TypeError, "_ta_run takes 11 arguments");
    return nullptr;
  }
  std::string_view name;
  std::vector<double> params;
  if (!name_arg(args[0], &name) || !params_arg(args[1], &params)) return nullptr;
  auto ev = build_evaluator(name, params);
  if (!ev) {
    raise_text(PyExc_ValueError, ev.error().display());
    return nullptr;
  }
  return run_objects(**ev, args + 4, args[2], args[3], nullptr);
}

PyObject* ta_run(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&] { return ta_run_impl(nullptr, args, nargs); });
}

// ---------------------------------------------------------------------------------------------
// The streaming object.

struct PyIndicator {
  PyObject ob_base;
  Evaluator* ev;               // owned
  Evaluator* scratch;          // owned, lazily made: the evaluator a peek runs on
  std::vector<double>* steps;  // owned: every step fed, stride(kind) numbers each
  std::vector<double>* params;
  std::vector<std::string>* texts;  // owned: a feed member's steps, one JSON text each
  PyObject* name;                   // the name as given (str)
  InputKind kind;
  std::size_t stride;
};

// A new object of `type` that owns nothing yet (dealloc-safe), or null with an exception set.
PyIndicator* alloc_indicator(PyTypeObject* type) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* obj = alloc(type, 0);
  if (!obj) return nullptr;
  auto* self = reinterpret_cast<PyIndicator*>(obj);
  self->ev = self->scratch = nullptr;
  self->steps = self->params = nullptr;
  self->texts = nullptr;
  self->name = nullptr;
  return self;
}

void indicator_clear(PyIndicator* self) {
  delete self->ev;
  delete self->scratch;
  delete self->steps;
  delete self->params;
  delete self->texts;
  self->ev = self->scratch = nullptr;
  self->steps = self->params = nullptr;
  self->texts = nullptr;
  Py_CLEAR(self->name);
}

void indicator_dealloc(PyObject* obj) {
  auto* self = reinterpret_cast<PyIndicator*>(obj);
  PyTypeObject* type = Py_TYPE(obj);
  indicator_clear(self);
  auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free(obj);
  Py_DECREF(type);
}

// Builds the evaluator of name/params into self; false with an exception set.
bool indicator_setup(PyIndicator* self, PyObject* name_obj, std::vector<double> params) {
  std::string_view name;
  if (!name_arg(name_obj, &name)) return false;
  auto ev = build_evaluator(name, params);
  if (!ev) {
    raise_text(PyExc_ValueError, ev.error().display());
    return false;
  }
  const InputKind kind = (*ev)->input_kind();
  try {
    self->steps = new std::vector<double>();
    self->params = new std::vector<double>(std::move(params));
    self->texts = new std::vector<std::string>();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
  self->ev = ev->release();
  self->kind = kind;
  self->stride = stride(kind);
  self->name = Py_NewRef(name_obj);
  return true;
}

PyObject* indicator_new_impl(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  if (kwargs && PyDict_Size(kwargs) > 0) {
    PyErr_SetString(PyExc_TypeError, "Indicator(name, *params) takes no keyword arguments");
    return nullptr;
  }
  const Py_ssize_t n = PyTuple_Size(args);
  if (n < 1) {
    PyErr_SetString(PyExc_TypeError, "Indicator(name, *params): missing the indicator name");
    return nullptr;
  }
  std::vector<double> params;
  PyObject* rest = PyTuple_GetSlice(args, 1, n);
  if (!rest) return nullptr;
  const bool ok = params_arg(rest, &params);
  Py_DECREF(rest);
  if (!ok) return nullptr;
  PyIndicator* self = alloc_indicator(type);
  if (!self) return nullptr;
  auto* obj = reinterpret_cast<PyObject*>(self);
  PyObject* name = PyTuple_GetItem(args, 0);
  if (!name || !indicator_setup(self, name, std::move(params))) {
    Py_DECREF(obj);
    return nullptr;
  }
  return obj;
}

PyObject* indicator_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&] { return indicator_new_impl(type, args, kwargs); });
}

// Reads one step's numbers from the call's arguments; false with a TypeError.
bool read_step(const PyIndicator* self, const char* method, PyObject* const* args, Py_ssize_t nargs,
               double* x) {
  if (self->stride == 0) {
    PyErr_Format(PyExc_TypeError, "%s: %U reads feeds: pass them by name", method, self->name);
    return false;
  }
  const std::size_t want = self->kind == InputKind::Candle ? 5 : self->stride;
  const bool with_ts = self->kind == InputKind::Candle && nargs == 6;
  if (static_cast<std::size_t>(nargs) != want && !with_ts) {
    const char* form = self->kind == InputKind::Close  ? "(close)"
                       : self->kind == InputKind::Pair ? "(close, reference)"
                                                       : "(open, high, low, close, volume[, ts])";
    PyErr_Format(PyExc_TypeError, "%s%s: %U takes %zd number%s, got %zd", method, form, self->name,
                 static_cast<Py_ssize_t>(want), want == 1 ? "" : "s", nargs);
    return false;
  }
  for (std::size_t i = 0; i < want; ++i) {
    PyObject* a = args[i];
    const double v = PyFloat_AsDouble(a);
    if (v == -1.0 && PyErr_Occurred()) return false;
    x[i] = v;
  }
  if (self->kind == InputKind::Candle) {
    std::int64_t ts = 0;
    if (with_ts) {
      long long t = PyLong_AsLongLong(args[5]);
      if (t == -1 && PyErr_Occurred()) return false;
      ts = t;
    }
    // The candle's numbers in the recorded order: open, high, low, close, volume, ts bits.
    std::memcpy(&x[5], &ts, sizeof ts);
  }
  return true;
}

PyObject* value_object(const std::optional<double>& v) {
  if (!v) Py_RETURN_NONE;
  return PyFloat_FromDouble(*v);
}

PyObject* indicator_update_impl(PyObject* obj, PyObject* const* args, Py_ssize_t nargs) {
  auto* self = reinterpret_cast<PyIndicator*>(obj);
  double x[6];
  if (!read_step(self, "update", args, nargs, x)) return nullptr;
  try {
    self->steps->insert(self->steps->end(), x, x + self->stride);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  return value_object(step_once(*self->ev, self->kind, x));
}

PyObject* indicator_update(PyObject* obj, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&] { return indicator_update_impl(obj, args, nargs); });
}

// The scratch evaluator given the committed state, made on the first peek; null with an
// exception set when the member's state cannot be copied.
Evaluator* scratch_of(PyIndicator* self) {
  try {
    if (self->scratch == nullptr) {
      self->scratch = self->ev->clone().release();
      if (self->scratch) return self->scratch;
    } else if (self->scratch->assign(*self->ev)) {
      return self->scratch;
    }
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return nullptr;
  }
  PyErr_SetString(PyExc_TypeError, "this member's state cannot be copied");
  return nullptr;
}

PyObject* indicator_peek_impl(PyObject* obj, PyObject* const* args, Py_ssize_t nargs) {
  auto* self = reinterpret_cast<PyIndicator*>(obj);
  double x[6];
  if (!read_step(self, "peek", args, nargs, x)) return nullptr;
  Evaluator* s = scratch_of(self);
  if (!s) return nullptr;
  return value_object(step_once(*s, self->kind, x));
}

PyObject* indicator_peek(PyObject* obj, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&] { return indicator_peek_impl(obj, args, nargs); });
}

// A new tuple of floats, or null with an exception set.
PyObject* float_tuple(std::span<const double> xs) {
  PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(xs.size()));
  for (std::size_t k = 0; t && k < xs.size(); ++k) {
    PyObject* v = PyFloat_FromDouble(xs[k]);
    if (!v) {
      Py_CLEAR(t);
      break;
    }
    PyTuple_SetItem(t, static_cast<Py_ssize_t>(k), v);
  }
  return t;
}

// The latest extras of a step with a value, as a tuple (empty for a member without extras).
PyObject* indicator_extra_values(PyObject* obj, PyObject*) {
  return float_tuple(reinterpret_cast<PyIndicator*>(obj)->ev->extras());
}

// _update_block(out, extras, close, open, high, low, volume, reference, ts)
PyObject* indicator_update_block_impl(PyObject* obj, PyObject* const* args, Py_ssize_t nargs) {
  auto* self = reinterpret_cast<PyIndicator*>(obj);
  if (nargs != 2 + static_cast<Py_ssize_t>(kColumns)) {
    PyErr_SetString(PyExc_TypeError, "_update_block takes 9 arguments");
    return nullptr;
  }
  return run_objects(*self->ev, args + 2, args[0], args[1], self->steps);
}

PyObject* indicator_update_block(PyObject* obj, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&] { return indicator_update_block_impl(obj, args, nargs); });
}

// One step of a feed member from its JSON text: {"candle": [ts, open, high, low, close,
// volume] or null, "feeds": the step feeds as the push command reads them}. The feeds are
// decoded and validated as a build does; a refused text raises ValueError and changes nothing.
// Runs on the scratch evaluator unless `commit`, in which case the text is also recorded.
PyObject* feed_step(PyIndicator* self, std::string_view text, bool commit, bool raise) {
  auto fail = [&](const std::string& message) -> PyObject* {
    if (raise) raise_text(PyExc_ValueError, message);
    return nullptr;
  };
  auto doc = store::JsonDocument::parse(text, store::Duplicates::LastWins);
  if (!doc) return fail("parse: " + doc.error());
  const store::JsonValue root = (*doc)->root();
  if (!root.is_object()) return fail("parse: a feed step must be an object");
  store::SymbolSeries series;
  std::optional<store::JsonValue> candle, feeds;
  for (std::size_t i = 0; i < root.size(); ++i) {
    if (root.key(i) == "candle" && !root.member(i).is_null()) candle = root.member(i);
    if (root.key(i) == "feeds") feeds = root.member(i);
  }
  Candle c{0, 1.0, 1.0, 1.0, 1.0, 0.0};
  if (candle) {
    auto decoded = store::decode_candle(*candle);
    if (!decoded) return fail("parse: " + decoded.error().message);
    c = *decoded;
  }
  series.append_candle(c);
  if (feeds) {
    auto f = store::decode_step_feeds(*feeds);
    if (!f) return fail("parse: " + f.error().message);
    if (f->reference) series.reference = std::vector<Candle>{{0, 0, 0, 0, *f->reference, 0}};
    if (f->deriv) series.derivs = std::vector<DerivativesTick>{*f->deriv};
    if (f->orderbook) series.books = std::vector<OrderBook>{std::move(*f->orderbook)};
    if (f->trades) series.trades = std::vector<std::vector<TradePrint>>{std::move(*f->trades)};
    if (f->cross_section) series.sections = std::vector<CrossSection>{std::move(*f->cross_section)};
  }
  const std::string_view who(PyUnicode_AsUTF8AndSize(self->name, nullptr));
  if (auto r = store::validate_feeds(who, series, 0); !r) return fail(r.error().display());
  Evaluator* ev = self->ev;
  if (!commit) {
    ev = scratch_of(self);
    if (!ev) return nullptr;
  } else {
    self->texts->emplace_back(text);
  }
  Candle step{};
  return value_object(ev->update(store::step_context(series, 0, step)));
}

// _feed_step(text, commit)
PyObject* indicator_feed_step_impl(PyObject* obj, PyObject* const* args, Py_ssize_t nargs) {
  auto* self = reinterpret_cast<PyIndicator*>(obj);
  if (nargs != 2 || !PyUnicode_Check(args[0])) {
    PyErr_SetString(PyExc_TypeError, "_feed_step(text, commit)");
    return nullptr;
  }
  if (self->stride != 0) {
    PyErr_Format(PyExc_TypeError, "%U reads no feeds", self->name);
    return nullptr;
  }
  Py_ssize_t n = 0;
  const char* text = PyUnicode_AsUTF8AndSize(args[0], &n);
  if (!text) return nullptr;
  const int commit = PyObject_IsTrue(args[1]);
  if (commit < 0) return nullptr;
  return feed_step(self, std::string_view(text, static_cast<std::size_t>(n)), commit != 0, true);
}

PyObject* indicator_feed_step(PyObject* obj, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&] { return indicator_feed_step_impl(obj, args, nargs); });
}

PyObject* new_like(PyIndicator* self) {
  PyIndicator* c = alloc_indicator(Py_TYPE(reinterpret_cast<PyObject*>(self)));
  if (!c) return nullptr;
  auto* obj = reinterpret_cast<PyObject*>(c);
  c->name = Py_NewRef(self->name);
  c->kind = self->kind;
  c->stride = self->stride;
  return obj;
}

PyObject* indicator_copy_impl(PyObject* obj, PyObject*) {
  auto* self = reinterpret_cast<PyIndicator*>(obj);
  PyObject* out = new_like(self);
  if (!out) return nullptr;
  auto* c = reinterpret_cast<PyIndicator*>(out);
  try {
    c->ev = self->ev->clone().release();
    c->steps = new std::vector<double>(*self->steps);
    c->params = new std::vector<double>(*self->params);
    c->texts = new std::vector<std::string>(*self->texts);
  } catch (const std::bad_alloc&) {
    Py_DECREF(out);
    return PyErr_NoMemory();
  }
  if (c->ev == nullptr) {
    Py_DECREF(out);
    PyErr_SetString(PyExc_TypeError, "this member's state cannot be copied");
    return nullptr;
  }
  return out;
}

PyObject* indicator_copy(PyObject* obj, PyObject*) {
  return guarded([&] { return indicator_copy_impl(obj, nullptr); });
}

PyObject* indicator_reset_impl(PyObject* obj, PyObject*) {
  auto* self = reinterpret_cast<PyIndicator*>(obj);
  const char* name = PyUnicode_AsUTF8AndSize(self->name, nullptr);
  if (!name) return nullptr;
  auto ev = build_evaluator(name, *self->params);
  if (!ev) {  // it was built from these once: only a failed allocation can land here
    raise_text(PyExc_MemoryError, ev.error().display());
    return nullptr;
  }
  delete self->ev;
  self->ev = ev->release();
  self->steps->clear();
  self->steps->shrink_to_fit();
  self->texts->clear();
  self->texts->shrink_to_fit();
  Py_RETURN_NONE;
}

PyObject* indicator_reset(PyObject* obj, PyObject*) {
  return guarded([&] { return indicator_reset_impl(obj, nullptr); });
}

// The pickled state: "OFSI", the format version (u32), the name's length (u32) and bytes, the
// parameter count (u32) and parameters (f64), the step count (u64) and every step's numbers
// (f64, stride per step). Little-endian as the machine writes it; a restore checks all of it.
constexpr char kMagic[4] = {'O', 'F', 'S', 'I'};
constexpr std::uint32_t kFormat = 1;

PyObject* indicator_state(PyObject* obj, PyObject*) {
  auto* self = reinterpret_cast<PyIndicator*>(obj);
  Py_ssize_t name_len = 0;
  const char* name = PyUnicode_AsUTF8AndSize(self->name, &name_len);
  if (!name) return nullptr;
  const std::uint32_t nlen = static_cast<std::uint32_t>(name_len);
  const std::uint32_t np = static_cast<std::uint32_t>(self->params->size());
  const bool feeds = self->stride == 0;
  const std::uint64_t steps = feeds ? self->texts->size() : self->steps->size() / self->stride;
  std::size_t body = 8 * self->steps->size();
  if (feeds)
    for (const std::string& t : *self->texts) body += 4 + t.size();
  const std::size_t size = 4 + 4 + 4 + nlen + 4 + 8 * std::size_t{np} + 8 + body;
  PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
  if (!bytes) return nullptr;
  char* p = PyBytes_AsString(bytes);
  auto put = [&p](const void* src, std::size_t n) {
    if (n) std::memcpy(p, src, n);
    p += n;
  };
  put(kMagic, 4);
  put(&kFormat, 4);
  put(&nlen, 4);
  put(name, nlen);
  put(&np, 4);
  put(self->params->data(), 8 * std::size_t{np});
  put(&steps, 8);
  put(self->steps->data(), 8 * self->steps->size());
  if (feeds) {
    for (const std::string& t : *self->texts) {
      const auto len = static_cast<std::uint32_t>(t.size());
      put(&len, 4);
      put(t.data(), t.size());
    }
  }
  return bytes;
}

// _restore(bytes): a new Indicator of the state; ValueError for anything but a state this
// format wrote. Sizes are checked against the bytes before anything is allocated, so no field
// can make the restore allocate more than the bytes hold.
PyObject* indicator_restore_impl(PyObject* cls, PyObject* arg) {
  if (!PyBytes_Check(arg)) {
    PyErr_SetString(PyExc_TypeError, "Indicator state: expected bytes");
    return nullptr;
  }
  const char* p = PyBytes_AsString(arg);
  const Py_ssize_t total = PyBytes_Size(arg);
  if (!p || total < 0) return nullptr;
  std::size_t left = static_cast<std::size_t>(total);
  auto take = [&](void* dst, std::size_t n) {
    if (n > left) return false;
    if (n) std::memcpy(dst, p, n);
    p += n;
    left -= n;
    return true;
  };
  auto damaged = [](const char* what) {
    PyErr_Format(PyExc_ValueError, "Indicator state is damaged: %s", what);
    return nullptr;
  };
  char magic[4];
  std::uint32_t format = 0, nlen = 0, np = 0;
  if (!take(magic, 4) || std::memcmp(magic, kMagic, 4) != 0)
    return damaged("not an Indicator state");
  if (!take(&format, 4)) return damaged("truncated");
  if (format != kFormat)
    return PyErr_Format(PyExc_ValueError,
                        "Indicator state has format version %u; this library reads version %u",
                        format, kFormat);
  if (!take(&nlen, 4) || nlen > left) return damaged("truncated name");
  PyObject* name = PyUnicode_DecodeUTF8(p, static_cast<Py_ssize_t>(nlen), "strict");
  if (!name) {
    PyErr_Clear();
    return damaged("the name is not UTF-8");
  }
  p += nlen;
  left -= nlen;
  std::vector<double> params;
  std::uint64_t steps = 0;
  const bool sizes_ok = take(&np, 4) && 8 * std::size_t{np} <= left;
  if (sizes_ok) {
    params.resize(np);
    take(params.data(), 8 * std::size_t{np});
  }
  if (!sizes_ok || !take(&steps, 8)) {
    Py_DECREF(name);
    return damaged("truncated parameters");
  }
  PyIndicator* self = alloc_indicator(reinterpret_cast<PyTypeObject*>(cls));
  if (!self) {
    Py_DECREF(name);
    return nullptr;
  }
  auto* obj = reinterpret_cast<PyObject*>(self);
  const bool built = indicator_setup(self, name, std::move(params));
  Py_DECREF(name);
  if (!built) {
    Py_DECREF(obj);
    return nullptr;
  }
  const std::size_t s = self->stride;
  if (s == 0) {
    // A feed member's steps: a length and a JSON text each, replayed as they were committed.
    for (std::uint64_t i = 0; i < steps; ++i) {
      std::uint32_t len = 0;
      if (!take(&len, 4) || len > left) {
        Py_DECREF(obj);
        return damaged("the steps do not match its length");
      }
      PyObject* v = feed_step(self, std::string_view(p, len), true, false);
      if (!v) {
        Py_DECREF(obj);
        if (PyErr_Occurred()) return nullptr;
        return damaged("a step is not a feed step");
      }
      Py_DECREF(v);
      p += len;
      left -= len;
    }
    if (left != 0) {
      Py_DECREF(obj);
      return damaged("the steps do not match its length");
    }
    return obj;
  }
  if (steps > left / (8 * s) || left != static_cast<std::size_t>(steps) * 8 * s) {
    Py_DECREF(obj);
    return damaged("the steps do not match its length");
  }
  try {
    self->steps->resize(static_cast<std::size_t>(steps) * s);
  } catch (const std::bad_alloc&) {
    Py_DECREF(obj);
    return PyErr_NoMemory();
  }
  take(self->steps->data(), left);
  const double* x = self->steps->data();
  for (std::uint64_t i = 0; i < steps; ++i, x += s) (void)step_once(*self->ev, self->kind, x);
  return obj;
}

PyObject* indicator_restore(PyObject* cls, PyObject* arg) {
  return guarded([&] { return indicator_restore_impl(cls, arg); });
}

PyObject* indicator_name(PyObject* obj, void*) {
  return Py_NewRef(reinterpret_cast<PyIndicator*>(obj)->name);
}

PyObject* indicator_params(PyObject* obj, void*) {
  return float_tuple(*reinterpret_cast<PyIndicator*>(obj)->params);
}

PyObject* indicator_warmup(PyObject* obj, void*) {
  return PyLong_FromSize_t(reinterpret_cast<PyIndicator*>(obj)->ev->warmup_period());
}

PyObject* indicator_input(PyObject* obj, void*) {
  return text(input_kind_name(reinterpret_cast<PyIndicator*>(obj)->kind));
}

PyObject* indicator_steps(PyObject* obj, void*) {
  auto* self = reinterpret_cast<PyIndicator*>(obj);
  return PyLong_FromSize_t(self->stride == 0 ? self->texts->size()
                                             : self->steps->size() / self->stride);
}

PyMethodDef kIndicatorMethods[] = {
    {"update", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(indicator_update)),
     METH_FASTCALL,
     "update($self, /, *step)\n--\n\nFeed one step (a close; open, high, low, close, volume[, "
     "ts]; or close, reference) and return its value, or None while warming up or when the step "
     "yields none."},
    {"peek", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(indicator_peek)),
     METH_FASTCALL,
     "peek($self, /, *step)\n--\n\nThe value update() would return for this step, without "
     "committing it: the state is unchanged afterwards."},
    {"_update_block",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(indicator_update_block)),
     METH_FASTCALL, nullptr},
    {"_feed_step", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(indicator_feed_step)),
     METH_FASTCALL, nullptr},
    {"extra_values", indicator_extra_values, METH_NOARGS,
     "extra_values($self, /)\n--\n\nThe extras of the latest step that returned a value, in the "
     "order of `extras` (empty for a member without extras)."},
    {"copy", indicator_copy, METH_NOARGS,
     "copy($self, /)\n--\n\nAn independent Indicator with this one's state."},
    {"reset", indicator_reset, METH_NOARGS,
     "reset($self, /)\n--\n\nStart over, as a freshly built Indicator."},
    {"_state", indicator_state, METH_NOARGS, nullptr},
    {"_restore", indicator_restore, METH_O | METH_CLASS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kIndicatorGetSet[] = {
    {"name", indicator_name, nullptr, "The indicator name as given.", nullptr},
    {"params", indicator_params, nullptr, "The parameters as given, as floats.", nullptr},
    {"warmup_period", indicator_warmup, nullptr,
     "Accepted steps up to and including the one that yields the first value.", nullptr},
    {"input", indicator_input, nullptr, "The member's input kind: close, candle or pair.", nullptr},
    {"steps", indicator_steps, nullptr, "How many steps have been committed.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kIndicatorSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(indicator_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(indicator_dealloc)},
    {Py_tp_methods, kIndicatorMethods},
    {Py_tp_getset, kIndicatorGetSet},
    {0, nullptr},
};

PyType_Spec kIndicatorSpec = {
    "_ostrel_feature_store._Indicator",
    static_cast<int>(sizeof(PyIndicator)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    kIndicatorSlots,
};

PyMethodDef kFunctions[] = {
    {"_ta_run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(ta_run)), METH_FASTCALL,
     "_ta_run(name, params, out, extras, close, open, high, low, volume, reference, ts)\n--\n\n"
     "Run one member over whole columns with the build's block loop."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool add_indicator(PyObject* module) {
  PyObject* type = PyType_FromSpec(&kIndicatorSpec);
  const bool ok = type && PyModule_AddObjectRef(module, "_Indicator", type) == 0 &&
                  PyModule_AddFunctions(module, kFunctions) == 0;
  Py_XDECREF(type);
  return ok;
}

}  // namespace ostrel::module
