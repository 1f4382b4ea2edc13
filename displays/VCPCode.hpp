#pragma once

#include <compare>
#include <cstdint>
#include <string>

namespace kelvory {

// A VCP (Virtual Control Panel) feature code of the DDC/CI standard.
struct VCPCode {
    std::uint8_t rawValue = 0;

    static const VCPCode brightness;
    static const VCPCode contrast;
    static const VCPCode volume;
    static const VCPCode mute;

    // "brightness (0x10)" for the codes the utility knows, "VCP 0x%02X" for the rest.
    std::string description() const;

    friend constexpr auto operator<=>(VCPCode, VCPCode) = default;
};

inline constexpr VCPCode VCPCode::brightness{0x10};
inline constexpr VCPCode VCPCode::contrast{0x12};
inline constexpr VCPCode VCPCode::volume{0x62};
inline constexpr VCPCode VCPCode::mute{0x8D};

// One Get VCP answer.
struct VCPValue {
    std::uint16_t current = 0;
    std::uint16_t maximum = 0;
    friend bool operator==(const VCPValue&, const VCPValue&) = default;
};

}  // namespace kelvory
