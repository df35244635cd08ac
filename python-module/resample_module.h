#pragma once
// Resampling for the package: trades or candles of a long-form table into longer bars.

#include "python-module/columnar_module.h"  // Python.h under the limited API

namespace ostrel::module {

// Adds `_resample()`; false with an exception set.
bool add_resample(PyObject* module);

}  // namespace ostrel::module
