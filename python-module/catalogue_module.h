#pragma once
// The indicator catalogue as the package shows it: one record per accepted name with the facts
// of the registry, the warm-up of its example parameters and the text users read.

#include "python-module/columnar_module.h"  // Python.h under the limited API

namespace ostrel::module {

// Adds `_indicators()` and `_catalogue_markdown()`; false with an exception set.
bool add_catalogue(PyObject* module);

}  // namespace ostrel::module
