#pragma once
// The function namespace's and the streaming object's native side: one member's block loop over
// whole input columns, and the Indicator type that feeds a member one step at a time.

#define PY_SSIZE_T_CLEAN
#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030B0000
#endif
#include <Python.h>

namespace ostrel::module {

// Adds the Indicator type and the functions behind ostrel_feature_store.ta; false with an
// exception set.
bool add_indicator(PyObject* module);

}  // namespace ostrel::module
