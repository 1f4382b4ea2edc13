#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvory {

// A universally unique identifier; its text is the standard 36-character form in upper case.
struct UUID {
    std::array<std::uint8_t, 16> bytes{};

    // A new random (version 4) identifier.
    static UUID random();

    // Reads "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" in either case; anything else gives nothing.
    static std::optional<UUID> parse(std::string_view text);

    // "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"
    std::string uuidString() const;

    friend auto operator<=>(const UUID&, const UUID&) = default;
};

}  // namespace kelvory

template <>
struct std::hash<kelvory::UUID> {
    std::size_t operator()(const kelvory::UUID& uuid) const noexcept;
};
