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

}  // namespace kelvory::simmac
