#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "keepawake/KeepAwakeValues.hpp"

// Keep Awake's fixed English wording, in one place so the cup, the page, the commands, the
// notice and the assertion's details read the same.
namespace kelvory::KeepAwake {

// How a clock time is written where a text names one.
using TimeFormat = std::function<std::string(WallTime)>;
// The date left out, the time in the short style of the user's locale.
TimeFormat standardTimeFormat();

std::string durationText(double seconds);
std::string lengthTitle(std::int64_t minutes);
std::string endedText(const EndReason& reason);
std::string refusalText(const EndReason& reason);
std::string pauseText(const AutomaticPause& pause);
std::string untilText(const Session& session, WallTime now, const TimeFormat& timeFormat = standardTimeFormat());
std::string holdSummary(const std::optional<Session>& session, const std::vector<AutomaticApp>& apps,
                        const TimeFormat& timeFormat = standardTimeFormat());
std::string powerText(const PowerState& power);

// The first character upper-cased (or lower-cased), the rest kept.
std::string capitalizingFirst(const std::string& text);
std::string lowercasingFirst(const std::string& text);

}  // namespace kelvory::KeepAwake
