#pragma once

#include <string>
#include <string_view>

namespace kelvory {

// The names under which fans are shown to the user.
namespace FanNaming {
// "Fan" for a lone fan, "Left fan"/"Right fan" for the two fans of a MacBook Pro, else "Fan <i+1>".
std::string name(int index, int count, std::string_view model);
}  // namespace FanNaming

}  // namespace kelvory
