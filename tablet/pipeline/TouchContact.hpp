#pragma once

#include "tablet/pipeline/Vec2.hpp"

namespace kelvory {

// One finger of a trackpad frame: the framework's identifier (stable while the finger
// stays down) and its normalised position.
struct TouchContact {
    int id = 0;
    Vec2 position;

    constexpr bool operator==(const TouchContact&) const = default;
};

// Contacts per frame the pipeline keeps; the multitouch reader refuses frames with more.
inline constexpr std::size_t maximumContacts = 32;

}  // namespace kelvory
