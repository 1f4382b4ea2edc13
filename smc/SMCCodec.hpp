#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "smc/SMCKey.hpp"

namespace kelvory {

// Conversion between an SMC value's bytes and a number. Floats ("flt ", "ioft") are
// little-endian; integer and fixed-point types big-endian.
namespace SMCCodec {
std::optional<double> decode(SMCDataType type, std::span<const std::uint8_t> bytes);
// The key's bytes (exactly `size` long), or none for a type, size or value that can't be written.
std::optional<std::vector<std::uint8_t>> encode(double value, SMCDataType type, int size);
}  // namespace SMCCodec

}  // namespace kelvory
