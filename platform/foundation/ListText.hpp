#pragma once

#include <string>
#include <vector>

namespace kelvory {

// Joining a list of names for a sentence, as the platform's list formatter does: "a", "a and b",
// "a, b, and c" in English.
struct ListText {
    // In the user's language (the current locale; the C/POSIX locale reads as US English).
    static std::string joined(const std::vector<std::string>& items);
    // In the given locale ("de", "fr_FR", ...).
    static std::string joined(const std::vector<std::string>& items, const std::string& locale);
};

}  // namespace kelvory
