#pragma once

// The targets a replay program carries: the test build compiles several targets into one program,
// each entry renamed, and the replay main runs the one its first argument names.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kelvory::fuzz {

struct ReplayTarget {
    std::string_view name;
    int (*entry)(const std::uint8_t* data, std::size_t size);
};

// Defined by each replay program's generated source.
std::span<const ReplayTarget> replayTargets();

}  // namespace kelvory::fuzz
