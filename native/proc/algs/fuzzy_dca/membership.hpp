#pragma once
// Table-driven piecewise-linear memberships of the weather and non-weather classes.

#include <cstdint>

#include "utils/views.hpp"

namespace qelv::proc::algs::fuzzy_dca {

enum class MembershipShape : std::int64_t { falling = 0, trapezoid = 1, rising = 2 };

// Breakpoints p1 <= p2 <= p3 <= p4; only the trapezoid reads p3 and p4.
struct MembershipDefinition {
  MembershipShape shape;
  double p1, p2, p3, p4;
};

constexpr long long kScattererClasses = 2;
constexpr long long kMembershipFields = 4;

// [scattererClass][field]: class 0 weather, 1 non-weather; fields sZDR (dB), sRHOHV,
// sZDR texture, sRHOHV texture.
extern const MembershipDefinition kMembershipTable[kScattererClasses][kMembershipFields];

// Degree (0 ... 1, NaN for NaN) to which each element belongs to the class, by the table
// row [scattererClass][field]. Throws std::out_of_range for an index outside the table.
template <class T>
utils::RowMajorArray<T> membership(const utils::ConstMatrixView<T>& x, long long scattererClass,
                                   long long field);

}  // namespace qelv::proc::algs::fuzzy_dca
