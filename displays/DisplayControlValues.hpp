#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kelvory {

struct DisplayVolumeState {
    double level = 0;
    bool muted = false;
    friend bool operator==(const DisplayVolumeState&, const DisplayVolumeState&) = default;
};

// What the last read told about one VCP code of one display.
enum class DDCControlSupport { unknown, supported, unsupported, noReply };
std::string toString(DDCControlSupport support);
std::optional<DDCControlSupport> ddcControlSupportFrom(const std::string& text);

// How the user wants a display's brightness handled.
enum class DisplayDimmingChoice { automatic, hardware, gamma, overlay };
std::string toString(DisplayDimmingChoice choice);
std::optional<DisplayDimmingChoice> displayDimmingChoiceFrom(const std::string& text);
const std::vector<DisplayDimmingChoice>& allDisplayDimmingChoices();

// What is remembered about one display between runs.
struct DisplayPreferences {
    DisplayDimmingChoice dimming = DisplayDimmingChoice::automatic;
    double softwareLevel = 1.0;
    std::optional<double> brightness;
    std::optional<double> contrast;
    std::optional<double> volume;
    std::optional<bool> muted;
    bool relaxedTiming = false;
    std::optional<bool> ddcSilent;

    static const DisplayPreferences defaults;

    // The required keys always, an optional one only when present.
    nlohmann::json toJSON() const;
    // The reason text when a required key is missing, of the wrong type, or the dimming text is unknown.
    static std::expected<DisplayPreferences, std::string> fromJSON(const nlohmann::json& object);

    friend bool operator==(const DisplayPreferences&, const DisplayPreferences&) = default;
};

inline const DisplayPreferences DisplayPreferences::defaults{};

enum class DisplayStepDirection { up, down };

// A level of 0…1 as a raw VCP value of a display whose maximum is `maximum` (100 for 0).
std::uint16_t rawLevel(std::uint16_t maximum, double level);
// The factor software dimming scales colours by: never below one fifth.
double dimmingFactor(double level);
std::vector<float> dimmedTable(const std::vector<float>& table, double level);
// The next mark of a key step of size `stepSize` (1/16, or 1/64 for a fine step).
double step(DisplayStepDirection direction, double level, double stepSize);

}  // namespace kelvory
