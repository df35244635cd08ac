// The Python face of the store: string conversion, thread binding, exclusive access, and the
// store's errors as ValueError. No feature logic lives here.

// Built against the stable ABI (3.11 and later), so one wheel serves every newer interpreter.
#define PY_SSIZE_T_CLEAN
#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030B0000
#endif
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "feature-store-core/build.h"
#include "feature-store-core/snapshot.h"
#include "feature-store-core/store.h"
#include "feature-store-core/universe.h"
#include "python-module/as_of_module.h"
#include "python-module/catalogue_module.h"
#include "python-module/columnar_module.h"
#include "python-module/guarded.h"
#include "python-module/indicator_module.h"
#include "python-module/resample_module.h"
#include "python-module/tick_module.h"

namespace {

using ostrel::module::raise_store_error;
using ostrel::store::FeatureStore;
using ostrel::store::StoreError;

constexpr const char* kQualName = "_ostrel_feature_store::PyFeatureStore";

// Raised for a call from a thread other than the creator. It derives from BaseException so that
// `except Exception` cannot swallow a program error of this kind.
PyObject* g_foreign_thread_error = nullptr;

// A thread's identity for the binding: unlike the interpreter's thread identifiers, which the
// system reuses once a thread has ended, these are never handed out twice, so a store created on
// a finished thread cannot be taken over by a later thread that happens to get the same number.
std::uint64_t current_thread() {
  static std::atomic<std::uint64_t> next{1};
  thread_local const std::uint64_t id = next.fetch_add(1, std::memory_order_relaxed);
  return id;
}

struct PyFeatureStore {
  PyObject ob_base;     // what PyObject_HEAD expands to
  FeatureStore* store;  // owned; null only while construction has not finished
  std::uint64_t owner;  // current_thread() of the creating thread
  bool borrowed;        // a method of this object is running
};

// Converts a str argument to UTF-8 text; anything else is a TypeError naming the argument.
bool text_arg(PyObject* obj, const char* name, std::string_view* out) {
  if (!PyUnicode_Check(obj)) {
    PyObject* type_name =
        PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__");
    if (!type_name) return false;
    PyErr_Format(PyExc_TypeError, "argument '%s': expected str, got %U", name, type_name);
    Py_DECREF(type_name);
    return false;
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(obj, &n);
  if (!s) return false;  // e.g. lone surrogates: the UnicodeEncodeError stands
  *out = std::string_view(s, static_cast<std::size_t>(n));
  return true;
}

using ostrel::module::guarded;

// A Python object of `type` owning the store, bound to the calling thread.
PyObject* adopt(PyTypeObject* type, FeatureStore&& made) {
  auto* store = new FeatureStore(std::move(made));
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  auto* self = reinterpret_cast<PyFeatureStore*>(alloc(type, 0));
  if (!self) {
    delete store;
    return nullptr;
  }
  self->store = store;
  self->owner = current_thread();
  self->borrowed = false;
  return reinterpret_cast<PyObject*>(self);
}

PyObject* store_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"spec_json", nullptr};
  PyObject* spec_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:FeatureStore", const_cast<char**>(kKeywords),
                                   &spec_obj))
    return nullptr;
  std::string_view spec;
  if (!text_arg(spec_obj, "spec_json", &spec)) return nullptr;
  return guarded([&]() -> PyObject* {
    auto created = FeatureStore::create(spec);
    if (!created) {
      raise_store_error(created.error());
      return nullptr;
    }
    return adopt(type, std::move(*created));
  });
}

void store_dealloc(PyObject* obj) {
  auto* self = reinterpret_cast<PyFeatureStore*>(obj);
  if (self->store && current_thread() != self->owner) {
    // Released on another thread: the binding is broken, so it is reported. The object itself
    // is not named: it is already dying and must not be revived by a repr.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_Format(PyExc_RuntimeError, "%s is unsendable, but is being dropped on another thread",
                 kQualName);
    PyErr_WriteUnraisable(nullptr);
    PyErr_Restore(type, value, tb);
  }
  // The store is freed on whichever thread drops the last reference. Nothing can reach it any
  // more (a running method holds a reference to the object), this thread holds the interpreter
  // lock, and the store keeps no per-thread state, so freeing it here touches memory no other
  // thread can be using. Giving it up instead would leak a whole universe per dropped handle.
  delete self->store;
  self->store = nullptr;
  PyTypeObject* tp = Py_TYPE(obj);
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_slot(obj);
  Py_DECREF(tp);  // instances of a heap type hold a reference to it
}

// Refuses a call from a thread other than the creator, without touching the store.
bool check_thread(PyFeatureStore* self) {
  const std::uint64_t here = current_thread();
  if (here == self->owner) return true;
  PyErr_Format(
      g_foreign_thread_error,
      "%s is unsendable, but sent to another thread (owner thread %llu, calling thread %llu)",
      kQualName, static_cast<unsigned long long>(self->owner),
      static_cast<unsigned long long>(here));
  return false;
}

PyObject* store_command(PyObject* obj, PyObject* args, PyObject* kwargs) {
  auto* self = reinterpret_cast<PyFeatureStore*>(obj);
  static const char* kKeywords[] = {"cmd_json", nullptr};
  PyObject* cmd_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:command", const_cast<char**>(kKeywords),
                                   &cmd_obj))
    return nullptr;
  if (!check_thread(self)) return nullptr;
  if (self->borrowed) {
    PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
    return nullptr;
  }
  self->borrowed = true;
  PyObject* result = nullptr;
  std::string_view cmd;
  if (text_arg(cmd_obj, "cmd_json", &cmd)) {
    result = guarded([&]() -> PyObject* {
      auto response = self->store->handle_command(cmd);
      if (!response) {
        raise_store_error(response.error());
        return nullptr;
      }
      return PyUnicode_DecodeUTF8(response->data(), static_cast<Py_ssize_t>(response->size()),
                                  "replace");
    });
  }
  self->borrowed = false;
  return result;
}

// The columnar methods share the command's guards: owner thread, then exclusive access.
template <class F>
PyObject* with_store(PyObject* obj, F&& f) {
  auto* self = reinterpret_cast<PyFeatureStore*>(obj);
  if (!check_thread(self)) return nullptr;
  if (self->borrowed) {
    PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
    return nullptr;
  }
  self->borrowed = true;
  PyObject* result = guarded([&]() -> PyObject* { return f(*self->store); });
  self->borrowed = false;
  return result;
}

PyObject* store_build_table(PyObject* obj, PyObject* args, PyObject* kwargs) {
  return with_store(
      obj, [&](FeatureStore& s) { return ostrel::module::store_build_table(s, args, kwargs); });
}

PyObject* store_latest(PyObject* obj, PyObject* args, PyObject* kwargs) {
  return with_store(obj,
                    [&](FeatureStore& s) { return ostrel::module::store_latest(s, args, kwargs); });
}

PyObject* store_push_table(PyObject* obj, PyObject* args, PyObject* kwargs) {
  return with_store(
      obj, [&](FeatureStore& s) { return ostrel::module::store_push_table(s, args, kwargs); });
}

// A refused snapshot is a ValueError; a failed file operation an OSError of its errno (so a
// missing file is a FileNotFoundError, a folder an IsADirectoryError) naming the file.
void raise_snapshot_error(const ostrel::store::SnapshotError& e) {
  if (e.os_error == 0) {
    PyErr_SetString(PyExc_ValueError, e.message.c_str());
    return;
  }
  PyObject* path =
      PyUnicode_DecodeFSDefaultAndSize(e.path.data(), static_cast<Py_ssize_t>(e.path.size()));
  if (!path) return;
  PyObject* exc = PyObject_CallFunction(PyExc_OSError, "isO", e.os_error, e.message.c_str(), path);
  Py_DECREF(path);
  if (!exc) return;
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
  Py_DECREF(exc);
}

// Runs f without the interpreter lock: file and snapshot work touches no Python object.
template <class F>
void unlocked(F&& f) {
  PyThreadState* saved = PyEval_SaveThread();
  try {
    f();
  } catch (...) {
    PyEval_RestoreThread(saved);
    throw;
  }
  PyEval_RestoreThread(saved);
}

// With evaluators, the state of the store's live build (a build runs first); empty otherwise.
// False with an exception set where it cannot be had.
bool evaluator_state(FeatureStore& s, bool evaluators, std::vector<std::uint8_t>& out) {
  if (!evaluators) return true;
  ostrel::Result<std::vector<std::uint8_t>, ostrel::store::StoreError> state =
      std::vector<std::uint8_t>{};
  unlocked([&] { state = ostrel::store::live_state(s); });
  if (!state) {
    raise_store_error(state.error());
    return false;
  }
  out = std::move(*state);
  return true;
}

PyObject* store_snapshot(PyObject* obj, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"evaluators", nullptr};
  int evaluators = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$p:snapshot", const_cast<char**>(kKeywords),
                                   &evaluators))
    return nullptr;
  return with_store(obj, [&](FeatureStore& s) -> PyObject* {
    std::vector<std::uint8_t> live;
    if (!evaluator_state(s, evaluators != 0, live)) return nullptr;
    std::size_t size = 0;
    unlocked([&] { size = ostrel::store::snapshot_size(s, live); });
    PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (!out) return nullptr;
    auto* p = reinterpret_cast<unsigned char*>(PyBytes_AsString(out));
    try {
      unlocked([&] { ostrel::store::write_snapshot(s, std::span(p, size), live); });
    } catch (...) {
      Py_DECREF(out);
      throw;
    }
    return out;
  });
}

// A restored store keeps no evaluator state, so where the retention had dropped steps its first
// build cannot continue as the original would have: it says so as the package's DataWarning
// (false when the warning is raised as an error).
bool warn_replay_of_retained_steps() {
  PyObject* conventions = PyImport_ImportModule("ostrel_feature_store._conventions");
  PyObject* category = conventions ? PyObject_GetAttrString(conventions, "DataWarning") : nullptr;
  Py_XDECREF(conventions);
  if (!category) return false;
  const int r = PyErr_WarnEx(category,
                             "the retention had dropped steps of this store: its first build "
                             "replays only the retained steps, so recursive members restart "
                             "from the oldest of them instead of continuing as the saved store "
                             "would have",
                             1);
  Py_DECREF(category);
  return r == 0;
}

// A new store of type `cls` from make() (a restore or a load), run without the interpreter lock.
template <class F>
PyObject* restored(PyObject* cls, F&& make) {
  return guarded([&]() -> PyObject* {
    ostrel::Result<FeatureStore, ostrel::store::SnapshotError> made =
        ostrel::store::SnapshotError{};
    unlocked([&] { made = make(); });
    if (!made) {
      raise_snapshot_error(made.error());
      return nullptr;
    }
    const bool trimmed = made->universe().trimmed() && !made->live().resumes();
    PyObject* store = adopt(reinterpret_cast<PyTypeObject*>(cls), std::move(*made));
    if (store && trimmed && !warn_replay_of_retained_steps()) Py_CLEAR(store);
    return store;
  });
}

PyObject* store_restore(PyObject* cls, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"data", nullptr};
  Py_buffer view;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*:restore", const_cast<char**>(kKeywords),
                                   &view))
    return nullptr;
  PyObject* result = restored(cls, [&] {
    return ostrel::store::restore(
        std::span(static_cast<const unsigned char*>(view.buf), static_cast<std::size_t>(view.len)));
  });
  PyBuffer_Release(&view);
  return result;
}

// The one `path` argument (str, bytes or os.PathLike) of save and load, as the file system's
// bytes; `format` names the method in messages ("O:save"). With `evaluators`, also that flag
// (keyword only).
bool path_arg(PyObject* args, PyObject* kwargs, const char* format, std::string* out,
              bool* evaluators = nullptr) {
  static const char* kKeywords[] = {"path", nullptr};
  static const char* kWithFlag[] = {"path", "evaluators", nullptr};
  PyObject* obj = nullptr;
  int flag = 0;
  const bool parsed =
      evaluators
          ? PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(kWithFlag), &obj,
                                        &flag)
          : PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(kKeywords), &obj);
  if (!parsed) return false;
  if (evaluators) *evaluators = flag != 0;
  PyObject* bytes = nullptr;
  if (!PyUnicode_FSConverter(obj, &bytes)) return false;
  char* p = nullptr;
  Py_ssize_t n = 0;
  const bool ok = PyBytes_AsStringAndSize(bytes, &p, &n) == 0;
  if (ok) out->assign(p, static_cast<std::size_t>(n));
  Py_DECREF(bytes);
  return ok;
}

PyObject* store_save(PyObject* obj, PyObject* args, PyObject* kwargs) {
  std::string path;
  bool evaluators = false;
  if (!path_arg(args, kwargs, "O|$p:save", &path, &evaluators)) return nullptr;
  return with_store(obj, [&](FeatureStore& s) -> PyObject* {
    std::vector<std::uint8_t> live;
    if (!evaluator_state(s, evaluators, live)) return nullptr;
    ostrel::Status<ostrel::store::SnapshotError> saved = ostrel::Ok{};
    unlocked([&] { saved = ostrel::store::save(s, path, live); });
    if (!saved) {
      raise_snapshot_error(saved.error());
      return nullptr;
    }
    Py_RETURN_NONE;
  });
}

PyObject* store_load(PyObject* cls, PyObject* args, PyObject* kwargs) {
  std::string path;
  if (!path_arg(args, kwargs, "O:load", &path)) return nullptr;
  return restored(cls, [&] { return ostrel::store::load(path); });
}

PyObject* store_push_step(PyObject* obj, PyObject* args, PyObject* kwargs) {
  return with_store(
      obj, [&](FeatureStore& s) { return ostrel::module::store_push_step(s, args, kwargs); });
}

PyObject* store_push_steps(PyObject* obj, PyObject* args, PyObject* kwargs) {
  return with_store(
      obj, [&](FeatureStore& s) { return ostrel::module::store_push_steps(s, args, kwargs); });
}

PyObject* store_latest_values(PyObject* obj, PyObject* args, PyObject* kwargs) {
  return with_store(
      obj, [&](FeatureStore& s) { return ostrel::module::store_latest_values(s, args, kwargs); });
}

PyObject* store_latest_dict(PyObject* obj, PyObject* args, PyObject* kwargs) {
  return with_store(
      obj, [&](FeatureStore& s) { return ostrel::module::store_latest_dict(s, args, kwargs); });
}

PyObject* store_columns(PyObject* obj, void*) {
  return with_store(obj, [&](FeatureStore& s) { return ostrel::module::store_columns(s); });
}

PyObject* store_version(PyObject*, PyObject*) {
  return PyUnicode_FromStringAndSize(ostrel::store::kVersion.data(),
                                     static_cast<Py_ssize_t>(ostrel::store::kVersion.size()));
}

PyMethodDef kMethods[] = {
    {"command", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(store_command)),
     METH_VARARGS | METH_KEYWORDS,
     "command($self, cmd_json)\n--\n\nApply a command JSON and return the resulting response "
     "JSON."},
    {"version", store_version, METH_NOARGS | METH_STATIC, "version()\n--\n\nThe library version."},
    {"build_table", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(store_build_table)),
     METH_VARARGS | METH_KEYWORDS, ostrel::module::kBuildTableDoc},
    {"latest", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(store_latest)),
     METH_VARARGS | METH_KEYWORDS, ostrel::module::kLatestDoc},
    {"push_table", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(store_push_table)),
     METH_VARARGS | METH_KEYWORDS, ostrel::module::kPushTableDoc},
    {"snapshot", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(store_snapshot)),
     METH_VARARGS | METH_KEYWORDS,
     "snapshot($self, *, evaluators=False)\n--\n\nThe store (feature spec, settings, every "
     "pushed step) as bytes that FeatureStore.restore turns back into an equal store. With "
     "evaluators=True (a build runs first) they also carry the evaluators' state, so the restored "
     "store continues without replaying its history, even where the retention dropped steps."},
    {"restore", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(store_restore)),
     METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     "restore($cls, data)\n--\n\nA store rebuilt from the bytes of snapshot(); a damaged or "
     "foreign snapshot raises ValueError saying what is wrong."},
    {"save", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(store_save)),
     METH_VARARGS | METH_KEYWORDS,
     "save($self, path, *, evaluators=False)\n--\n\nWrite snapshot(evaluators=evaluators) to a "
     "file, atomically: path holds either its previous content or the whole new snapshot."},
    {"load", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(store_load)),
     METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     "load($cls, path)\n--\n\nA store rebuilt from a file written by save()."},
    {"push_step", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(store_push_step)),
     METH_VARARGS | METH_KEYWORDS, ostrel::module::kPushStepDoc},
    {"push_steps", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(store_push_steps)),
     METH_VARARGS | METH_KEYWORDS, ostrel::module::kPushStepsDoc},
    {"latest_values",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(store_latest_values)),
     METH_VARARGS | METH_KEYWORDS, ostrel::module::kLatestValuesDoc},
    {"latest_dict", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(store_latest_dict)),
     METH_VARARGS | METH_KEYWORDS, ostrel::module::kLatestDictDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kStoreGetSet[] = {
    {"columns", store_columns, nullptr,
     "The feature and label column names of the current specification, in table order.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char kClassDoc[] =
    "FeatureStore(spec_json)\n"
    "--\n"
    "\n"
    "A feature store driven by JSON commands.\n"
    "\n"
    "`unsendable`: the store holds a streaming universe of stateful indicator\n"
    "evaluators, so a handle is bound to the thread that created it.";

PyType_Slot kStoreSlots[] = {
    {Py_tp_doc, const_cast<char*>(kClassDoc)},
    {Py_tp_new, reinterpret_cast<void*>(store_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(store_dealloc)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kStoreGetSet},
    {0, nullptr},
};

PyType_Spec kStoreSpec = {
    "_ostrel_feature_store.FeatureStore",
    static_cast<int>(sizeof(PyFeatureStore)),
    0,
    Py_TPFLAGS_DEFAULT,
    kStoreSlots,
};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT,
                       "_ostrel_feature_store",
                       "The native module (`ostrel_feature_store._ostrel_feature_store`).",
                       -1,
                       nullptr,
                       nullptr,
                       nullptr,
                       nullptr,
                       nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__ostrel_feature_store() {
  PyObject* m = PyModule_Create(&kModule);
  if (!m) return nullptr;
  if (!g_foreign_thread_error) {
    g_foreign_thread_error = PyErr_NewExceptionWithDoc(
        "_ostrel_feature_store.ForeignThreadError",
        "A store was used from a thread other than the one that created it.", PyExc_BaseException,
        nullptr);
  }
  PyObject* type = PyType_FromSpec(&kStoreSpec);
  const bool ok = g_foreign_thread_error && type &&
                  PyModule_AddObjectRef(m, "FeatureStore", type) == 0 &&
                  PyModule_AddStringConstant(m, "__version__", OSTREL_VERSION) == 0 &&
                  ostrel::module::add_columnar(m) && ostrel::module::add_catalogue(m) &&
                  ostrel::module::add_indicator(m) && ostrel::module::add_as_of(m) &&
                  ostrel::module::add_resample(m);
  Py_XDECREF(type);
  if (!ok) Py_CLEAR(m);
  return m;
}
