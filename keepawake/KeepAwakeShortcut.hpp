#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kelvory::KeepAwake {

// The global keyboard shortcut Keep Awake's settings hold.
struct Shortcut {
    // An option set over a signed 64-bit raw value; bits other than the four are kept as stored
    // and ignored by the symbols and by registration.
    struct Modifiers {
        static constexpr std::int64_t control = 1;
        static constexpr std::int64_t option = 2;
        static constexpr std::int64_t shift = 4;
        static constexpr std::int64_t command = 8;

        std::int64_t rawValue = 0;

        bool contains(std::int64_t member) const { return (rawValue & member) != 0; }
        // "⌃⌥⇧⌘" in that order, for the members present.
        std::string symbols() const;
        // The Carbon modifier mask the members stand for when registering.
        std::uint32_t carbonModifiers() const;
        bool operator==(const Modifiers&) const = default;
    };

    std::uint16_t keyCode = 0;
    Modifiers modifiers;
    std::string keyLabel;  // the characters the key produced without modifiers; may be empty

    // The name shown for a key: the function-key and special-key tables first, else the
    // characters trimmed and upper-cased, else "Key <code>".
    static std::string keyName(std::uint16_t keyCode, std::string_view characters);
    // Whether the key is one of F1–F20 (accepted by the recorder without ⌘ or ⌃).
    static bool isFunctionKey(std::uint16_t keyCode);
    // The modifier symbols followed by the key name: "⌃⌥K".
    std::string displayText() const;

    nlohmann::ordered_json json() const;  // keyCode, modifiers, keyLabel in that order
    // All three keys are required with their types; unknown keys are ignored.
    static std::optional<Shortcut> fromJSON(const nlohmann::json& value);

    bool operator==(const Shortcut&) const = default;
};

}  // namespace kelvory::KeepAwake
