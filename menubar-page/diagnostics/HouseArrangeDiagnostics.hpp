#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/Task.hpp"

namespace kelvory {

// The arrange self-test of `--diagnose … --arrange N,M`: places test houses as the Settings
// page does and checks they stay. Main thread.
class HouseArrangeDiagnostics {
public:
    // None without "--arrange"; an empty list when nothing usable follows it. Each piece of the
    // comma-separated value is trimmed of spaces and tabs and kept when it is a whole decimal
    // number (optional sign) that fits 64 bits.
    static std::optional<std::vector<std::int64_t>> parseCuts(const std::vector<std::string>& arguments);

    HouseArrangeDiagnostics(std::vector<std::int64_t> cuts, std::function<void(const std::string&)> log);

    // One divider per entry, innermost house first; [0, 2] for an empty list.
    const std::vector<std::int64_t>& requested() const { return requested_; }

    Task<void> run();
    // Every test item leaves the bar, its saved positions deleted.
    void removeAll();

    static std::string listText(const std::vector<std::int64_t>& numbers);

private:
    std::function<void(const std::string&)> log_;
    std::vector<std::int64_t> requested_;
};

}  // namespace kelvory
