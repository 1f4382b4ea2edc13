#pragma once

namespace kelvory {

// The methods of the helper's interface, in their order; the helper serves them and the
// application calls them.
namespace FanHelperXPC {
inline constexpr const char* setFanSpeed = "setFanSpeed:rpm:withReply:";
inline constexpr const char* setFanAutomatic = "setFanAutomatic:withReply:";
inline constexpr const char* resetAllFans = "resetAllFansWithReply:";
inline constexpr const char* heartbeat = "heartbeat:withReply:";
inline constexpr const char* restart = "restartWithReply:";
inline constexpr const char* setSleepDisabled = "setSleepDisabled:withReply:";
inline constexpr const char* setFanLimit = "setFanLimit:withReply:";
}  // namespace FanHelperXPC

}  // namespace kelvory
