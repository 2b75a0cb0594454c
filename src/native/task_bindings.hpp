#pragma once

#include <pybind11/pybind11.h>

/// Registers the search task's native step (class `Search`) in the companion module.
void bind_task(pybind11::module_& m);
