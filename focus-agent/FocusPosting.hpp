#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvory {

// The outcome of one focus-without-raising post.
struct FocusPostResult {
    enum class Kind { failed, posted, noProcess, unavailable };
    Kind kind = Kind::posted;
    std::string text;  // failed: which call, with which codes

    static FocusPostResult failed(std::string text) { return {Kind::failed, std::move(text)}; }
    static FocusPostResult posted() { return {Kind::posted, {}}; }
    static FocusPostResult noProcess() { return {Kind::noProcess, {}}; }
    static FocusPostResult unavailable() { return {Kind::unavailable, {}}; }
    bool operator==(const FocusPostResult&) const = default;
};

// Gives one window of another application the keyboard focus, leaving it where it is.
class FocusPosting {
public:
    virtual ~FocusPosting() = default;
    // The private calls that were not found (empty when all are there).
    virtual const std::vector<std::string>& missingSymbols() const = 0;
    // Blocks for the calls (plus 10 ms when activation records are sent).
    virtual FocusPostResult post(std::int32_t pid, std::uint32_t windowID,
                                 std::optional<std::uint32_t> sameAppFocusedWindow) = 0;
};

}  // namespace kelvory
