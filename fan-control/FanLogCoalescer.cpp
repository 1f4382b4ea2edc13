/*
 * Decides by key alone whether a log line goes out, so differing lines can share a window; a
 * held-back line does not extend it.
 */
#include "fan-control/FanLogCoalescer.hpp"

#include <fmt/core.h>

namespace kelvory {

std::optional<std::string> FanLogCoalescer::coalesce(const std::string& line, const std::string& key, double now) {
    if (auto last = lastWritten.find(key); last != lastWritten.end() && now - last->second < window) {
        ++heldBack[key];
        return std::nullopt;
    }
    lastWritten[key] = now;
    std::int64_t n = 0;
    if (auto held = heldBack.find(key); held != heldBack.end()) {
        n = held->second;
        heldBack.erase(held);
    }
    if (n < 1) return line;
    // Counts this line too: two held back gives 3.
    return fmt::format("{} (again: {} times in the last 10 min)", line, n + 1);
}

}  // namespace kelvory
