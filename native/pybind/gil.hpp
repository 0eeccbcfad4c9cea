#pragma once
// The native call of a binding, run with the GIL released so other Python threads go on.

#include <pybind11/pybind11.h>

#include <utility>

namespace qelv::pybind {

// Runs fn() without the GIL and returns its result by value; the lock is held again on the
// way out, thrown exceptions included. fn must touch no Python object: it gets views and
// numbers made while the lock was held.
template <class Fn>
auto without_gil(Fn&& fn) {
  ::pybind11::gil_scoped_release release;
  return std::forward<Fn>(fn)();
}

}  // namespace qelv::pybind
