#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvory::DisplayVolumeTargeting {

enum class Transport { hdmi, displayPort, other };
std::string toString(Transport transport);
// The audio system's transport type: 'hdmi' and 'dprt' are the displays' own; anything else is other.
Transport transportFromCode(std::uint32_t code);

// The default sound output as the audio system reports it.
struct Output {
    std::string name;
    Transport transport = Transport::other;
    bool hasSystemVolume = false;  // macOS sets this device's volume itself
    friend bool operator==(const Output&, const Output&) = default;
};

// An external display that could be the sound output.
struct Candidate {
    std::uint32_t displayID = 0;
    std::string name;
    friend bool operator==(const Candidate&, const Candidate&) = default;
};

// Lower-cased, keeping only letters and numbers: "Office Monitor 27 (2)" → "officemonitor272".
std::string normalizedName(std::string_view name);
// The display whose own volume the volume keys drive, or none when macOS keeps them.
std::optional<std::uint32_t> target(const std::optional<Output>& output, const std::vector<Candidate>& candidates);

}  // namespace kelvory::DisplayVolumeTargeting
