#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace kelvory {

// Keeps repeated event lines out of the log: one line per key per 600 s, and the next line let
// through tells how many were held back.
struct FanLogCoalescer {
    static constexpr double window = 600;

    std::map<std::string, double> lastWritten;
    std::map<std::string, std::int64_t> heldBack;

    std::optional<std::string> coalesce(const std::string& line, const std::string& key, double now);
};

}  // namespace kelvory
