#pragma once

#include <cstdint>
#include <string>

namespace kelvory {

// Why a framed read or write failed. It has no sentence of its own: the client and the server
// put its text form ("tooLarge(70000)", "system(54)", "closed", "timedOut", "malformed") into
// theirs.
struct ControlWireError {
    enum class Kind { tooLarge, system, closed, timedOut, malformed };

    Kind kind = Kind::closed;
    std::uint64_t announcedLength = 0;  // tooLarge
    int errorNumber = 0;                // system: the errno value

    static ControlWireError tooLarge(std::uint64_t length) { return {Kind::tooLarge, length, 0}; }
    static ControlWireError system(int errorNumber) { return {Kind::system, 0, errorNumber}; }
    static ControlWireError closed() { return {Kind::closed, 0, 0}; }
    static ControlWireError timedOut() { return {Kind::timedOut, 0, 0}; }
    static ControlWireError malformed() { return {Kind::malformed, 0, 0}; }

    // The text form.
    std::string description() const;

    friend bool operator==(const ControlWireError&, const ControlWireError&) = default;
};

}  // namespace kelvory
