/*
 * Builds the package's view of the indicator catalogue. `_indicators` walks every row of
 * kNameTable, resolves an alias to its canonical name, and finds that name's FamilyEntry in the
 * registry. It builds an evaluator from the entry's example parameters to report the warm-up, then
 * packs the row's facts and its user text into an 11-item tuple. `_catalogue_markdown` returns the
 * markdown table as a str, and add_catalogue registers both functions.
 */
#include "python-module/catalogue_module.h"

#include <span>
#include <string>
#include <string_view>

#include "feature-store-core/universe.h"
#include "ostrel-core/catalogue_markdown.h"
#include "ostrel-core/indicator_text.h"
#include "ostrel-core/registry.h"

namespace ostrel::module {
namespace {

// Strict decoding returns null, with an exception set, on bytes that are not valid UTF-8.
PyObject* text(std::string_view s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict");
}

// A new list of `make(item)` for each item, or null with an exception set.
template <class T, class Make>
PyObject* list_of(std::span<const T> items, Make make) {
  // A failed make or append clears the list, which ends the loop. The item's own reference is
  // dropped either way, because PyList_Append takes its own.
  PyObject* list = PyList_New(0);
  for (std::size_t i = 0; list && i < items.size(); ++i) {
    PyObject* x = make(items[i]);
    if (!x || PyList_Append(list, x) != 0) Py_CLEAR(list);
    Py_XDECREF(x);
  }
  return list;
}

// One tuple per accepted name (aliases included, with their target's example and warm-up):
// (name, family, input, signature, parameter meanings, extras, example, warm-up, feed, alias of,
// description). The warm-up is None for a name whose family is not built.
PyObject* indicators(PyObject*, PyObject*) {
  const Registry& reg = Registry::instance();
  PyObject* list = PyList_New(0);
  if (!list) return nullptr;
  for (const NameInfo& row : kNameTable) {
    const std::string_view canonical = row.alias_of.empty() ? row.name : row.alias_of;
    const FamilyEntry* entry = nullptr;
    // A linear scan per row. No match means the family is not built, so the example stays empty
    // and the warm-up is None.
    for (const FamilyEntry& e : reg.entries())
      if (e.name == canonical) entry = &e;
    const IndicatorText* t = indicator_text(row.name);
    const std::span<const double> example =
        entry ? entry->example.values() : std::span<const double>{};
    PyObject* warmup = nullptr;
    if (entry) {
      auto ev = reg.build(canonical, example);
      // A failed build also gives None rather than raising.
      warmup = ev ? PyLong_FromSize_t((*ev)->warmup_period()) : Py_NewRef(Py_None);
    } else {
      warmup = Py_NewRef(Py_None);
    }
    PyObject* items[] = {
        text(row.name),
        text(family_name(row.family)),
        text(input_kind_name(row.input)),
        text(row.signature),
        text(t ? t->params : std::string_view{}),
        list_of(row.extras, text),
        list_of(example, PyFloat_FromDouble),
        warmup,
        text(store::feed_text(store::feed_requirement(row.name))),
        text(row.alias_of),
        text(t ? t->description : std::string_view{}),
    };
    constexpr Py_ssize_t kCount = sizeof items / sizeof items[0];
    PyObject* tuple = PyTuple_New(kCount);
    bool ok = tuple != nullptr;
    // Once any item is null, later items are released instead of stored. Items already stored go
    // away with the tuple.
    for (Py_ssize_t i = 0; i < kCount; ++i) {
      if (!items[i]) ok = false;
      if (ok) {
        PyTuple_SetItem(tuple, i, items[i]);  // steals the reference
      } else {
        Py_XDECREF(items[i]);
      }
    }
    if (!ok || PyList_Append(list, tuple) != 0) {
      Py_XDECREF(tuple);
      Py_DECREF(list);
      return nullptr;
    }
    // The list now holds its own reference to the tuple.
    Py_DECREF(tuple);
  }
  return list;
}

PyObject* markdown(PyObject*, PyObject*) {
  // The string is kept in a local so the view passed to text stays valid while it is decoded.
  const std::string s = catalogue_markdown();
  return text(s);
}

PyMethodDef kFunctions[] = {
    {"_indicators", indicators, METH_NOARGS,
     "_indicators()\n--\n\nEvery accepted indicator name as a tuple of its catalogue facts."},
    {"_catalogue_markdown", markdown, METH_NOARGS,
     "_catalogue_markdown()\n--\n\nThe indicator table of the catalogue (markdown)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool add_catalogue(PyObject* module) { return PyModule_AddFunctions(module, kFunctions) == 0; }

}  // namespace ostrel::module
