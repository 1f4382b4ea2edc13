#pragma once

#include <optional>
#include <string_view>

namespace kelvory {

// Why the helper refused or failed a fan request. It travels as its case name; a name this
// build doesn't know reads as `unrecognized`, so a newer helper's error never breaks a reply.
enum class HelperError {
    unsupportedHardware,
    invalidFan,
    unsafeFanLimits,
    busy,
    writeFailed,
    smcUnreadable,
    protocolMismatch,
    badRequest,
    unrecognized,
};

std::string_view caseName(HelperError error);
// The case of that name, else `unrecognized`.
HelperError helperErrorNamed(std::string_view name);
// The sentence shown to the user.
std::string_view message(HelperError error);

}  // namespace kelvory
