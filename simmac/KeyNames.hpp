#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace kelvory::simmac {

// What `simmac key` types: a chord of modifier names and at most one key, joined by "+"
// ("cmd+shift+a", "cmd+rcmd", "code:1", "aux:volume-up"). A key is a name of the US layout
// ("a", "1" is the key labelled 1, "return", "f5", "left", "brightness-up"), "code:N" for
// the virtual key code N itself, or "aux:NAME" for an auxiliary control button (a
// system-defined event). Names never mean codes, so "1" and "code:1" are different keys.
struct KeyChord {
    struct Modifier {
        std::uint16_t keyCode = 0;
        std::uint64_t flags = 0;  // the independent flag with the key's device-dependent bit
    };
    std::vector<Modifier> modifiers;
    std::optional<std::uint16_t> keyCode;
    std::optional<int> auxKey;  // the key type of an auxiliary control button

    static std::expected<KeyChord, std::string> parse(const std::string& text);
    // Every flag of the chord's modifiers.
    std::uint64_t flags() const;
};

// The virtual key code of a US-layout key name, if it is one.
std::optional<std::uint16_t> keyCodeNamed(const std::string& name);
// The US-layout name of a virtual key code (the name `simmac key` takes), if it has one.
std::optional<std::string> keyNameOfCode(std::uint16_t code);
// What the key types on the US layout with these event flags held (Shift for the upper
// row): a letter, digit or sign, "\r" for Return, "\t" for Tab, "\x1b" for Escape, " ",
// "\x7f" for Delete; empty for keys that type nothing (arrows, function keys).
std::string charactersOfKey(std::uint16_t code, std::uint64_t flags);

}  // namespace kelvory::simmac
