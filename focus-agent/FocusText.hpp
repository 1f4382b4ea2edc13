#pragma once

#include <string>
#include <string_view>

namespace kelvory {

// The few Unicode text rules the decision logic needs, done by ICU directly so the pure
// rules stay free of the platform layer.
struct FocusText {
    // Full lower-case mapping without a locale's tailoring.
    static std::string lowercased(std::string_view text);
    // Comparison after full case folding.
    static bool equalIgnoringCase(std::string_view a, std::string_view b);
    // Spaces (category Zs) and tabs cut from both ends; line breaks stay.
    static std::string trimmingSpacesAndTabs(std::string_view text);
    // White space and line breaks cut from both ends.
    static std::string trimmingWhitespaceAndNewlines(std::string_view text);
    // Each character is a letter, number or combining mark of any script, "_" or "-".
    static bool isBundleIDPiece(std::string_view piece);
};

}  // namespace kelvory
