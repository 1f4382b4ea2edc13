#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvory::DisplayCommandTarget {

struct Candidate {
    std::uint32_t id = 0;
    std::string name;
    std::string key;  // carried along, never matched
    friend bool operator==(const Candidate&, const Candidate&) = default;
};

struct Outcome {
    enum class Kind { matched, ambiguous, none };
    Kind kind = Kind::none;
    std::vector<std::uint32_t> ids;  // matched: one; ambiguous: ascending
    friend bool operator==(const Outcome&, const Outcome&) = default;
};

// The display a command's `display` argument names: an ID, a name in any letter case, or a
// unique part of the name ignoring case, spaces and punctuation.
Outcome resolve(std::string_view text, const std::vector<Candidate>& candidates);
Outcome outcome(const std::vector<Candidate>& candidates);
// "50", " 50% ", "12.5": a fraction of 0…1; none for anything that is not a number from 0 to 100.
std::optional<double> parsePercent(std::string_view text);

}  // namespace kelvory::DisplayCommandTarget
