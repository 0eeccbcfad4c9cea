#pragma once
// The subsetting functions' own error classes. They derive from the standard exceptions
// that pybind11 already raises as ValueError and IndexError, message unchanged.

#include <stdexcept>
#include <string>

namespace qelv::proc::algs::res {

// Arguments inconsistent with each other or with the shape of the result.
class ArgumentError : public std::invalid_argument {
 public:
  explicit ArgumentError(const std::string& message) : std::invalid_argument(message) {}
};

// An index outside the input matrix or an index table.
class BoundsError : public std::out_of_range {
 public:
  explicit BoundsError(const std::string& message) : std::out_of_range(message) {}
};

}  // namespace qelv::proc::algs::res
