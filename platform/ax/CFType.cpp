/*
 * Compares two attribute values, with arrays equal when their elements are equal in order.
 */
#include "platform/ax/CFType.hpp"

namespace kelvory {

bool operator==(const CFType& a, const CFType& b) {
    const auto* x = a.array();
    const auto* y = b.array();
    if (x || y) return x && y && *x == *y;
    return a.value_ == b.value_;
}

}  // namespace kelvory
