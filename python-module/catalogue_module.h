#pragma once
// The indicator catalogue as the package shows it: one record per accepted name with the facts
// of the registry, the warm-up of its example parameters and the text users read.

#define PY_SSIZE_T_CLEAN
#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030B0000
#endif
#include <Python.h>

namespace ostrel::module {

// Adds `_indicators()` and `_catalogue_markdown()`; false with an exception set.
bool add_catalogue(PyObject* module);

}  // namespace ostrel::module
