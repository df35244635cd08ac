#pragma once
// The point-in-time join's native entry point.

#include "python-module/columnar_module.h"  // Python.h under the limited API

namespace ostrel::module {

// Adds `_as_of_rows()`; false with an exception set.
bool add_as_of(PyObject* module);

}  // namespace ostrel::module
