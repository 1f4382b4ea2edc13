#pragma once

#include <optional>
#include <string>
#include <vector>

#include "control/ControlValue.hpp"
#include "displays/ControlledDisplay.hpp"
#include "displays/DisplayInfo.hpp"
#include "displays/DisplayVolumeTargeting.hpp"

namespace kelvory {

// What `--ctl displays …` answers: the objects a script reads, built from the model's records.
namespace DisplaysReplies {

inline constexpr const char* offNote = "Displays is off: this is a read-only scan, with no DDC state or levels.";

// A level of 0…1 as a whole percent; NaN and anything at or below 0 give 0.
int percentOf(double level);
std::string summary(const DisplayScreenMatch& match);
std::string summary(const DisplayProxyPairing& pairing);
std::string name(DisplayDDCState state);

ControlValue controlValue(const DisplayVolumeTargeting::Output& output);
ControlValue controlValue(const DisplayInfo& info);
// Main thread: reads the display's observable state and, briefly, its channel under its lock.
ControlValue controlValue(const ControlledDisplay& display);

// The `list` reply while Displays runs, and while it is off (over one fresh scan).
ControlValue runningList(const std::vector<std::shared_ptr<ControlledDisplay>>& displays,
                         const std::optional<DisplayVolumeTargeting::Output>& output);
ControlValue offList(const std::vector<DisplayInfo>& scanned);

}  // namespace DisplaysReplies

}  // namespace kelvory
