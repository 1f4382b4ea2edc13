/*
 * Maps each helper error to the name it travels under and the sentence the user reads. One table
 * serves all three lookups: by case for name and message, by name for the way back.
 */
#include "fan-helper/records/HelperError.hpp"

#include <array>
#include <utility>

namespace kelvory {

namespace {

struct ErrorText {
    HelperError error;
    std::string_view name;
    std::string_view message;
};

// Rows must stand in the order of the enum, because entry() uses the case's value as the index:
// busy has value 3 and finds the fourth row. Names must match the peer's, while messages can
// change freely.
constexpr std::array<ErrorText, 9> kErrors{{
    {HelperError::unsupportedHardware, "unsupportedHardware", "Fan control isn't supported on this Mac."},
    {HelperError::invalidFan, "invalidFan", "That fan doesn't exist."},
    {HelperError::unsafeFanLimits, "unsafeFanLimits",
     "The fan reported an unbelievable speed range, so Kelvory won't drive it."},
    {HelperError::busy, "busy", "Another copy of Kelvory is controlling the fans."},
    {HelperError::writeFailed, "writeFailed", "The SMC refused the change."},
    {HelperError::smcUnreadable, "smcUnreadable", "The helper can't read the fans."},
    {HelperError::protocolMismatch, "protocolMismatch",
     "The fan helper is from another version of Kelvory. Remove it and install it again."},
    {HelperError::badRequest, "badRequest", "The fan helper didn't understand the request."},
    {HelperError::unrecognized, "unrecognized",
     "The fan helper reported an error this version of Kelvory doesn't know."},
}};

const ErrorText& entry(HelperError error) { return kErrors[std::to_underlying(error)]; }

}  // namespace

std::string_view caseName(HelperError error) { return entry(error).name; }

HelperError helperErrorNamed(std::string_view name) {
    // The match is exact, including case, so "Busy" reads as unrecognized.
    for (const auto& e : kErrors)
        if (e.name == name) return e.error;
    return HelperError::unrecognized;
}

std::string_view message(HelperError error) { return entry(error).message; }

}  // namespace kelvory
