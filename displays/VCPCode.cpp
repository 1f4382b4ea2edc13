/*
 * Gives a feature code a readable text, by name or in hex.
 */
#include "displays/VCPCode.hpp"

#include <cstdio>

namespace kelvory {

std::string VCPCode::description() const {
    switch (rawValue) {
    case 0x10: return "brightness (0x10)";
    case 0x12: return "contrast (0x12)";
    case 0x62: return "volume (0x62)";
    case 0x8D: return "mute (0x8D)";
    default: {
        char text[16];
        // At most 8 characters plus the terminator, as in "VCP 0xFF".
        std::snprintf(text, sizeof text, "VCP 0x%02X", rawValue);
        return text;
    }
    }
}

}  // namespace kelvory
