#pragma once

#include <string>

namespace kelvory {

// The names both the application and the helper compile in: the helper's service and
// launchd plist, the wire protocol's version, and how each side recognises its peer.
namespace FanHelperIdentity {

inline constexpr const char* appBundleIdentifier = "com.pomerind.kelvory";
inline constexpr const char* helperLabel = "com.pomerind.kelvory.fanhelper";
inline constexpr const char* machServiceName = "com.pomerind.kelvory.fanhelper";
inline constexpr const char* plistName = "com.pomerind.kelvory.fanhelper.plist";
inline constexpr int protocolVersion = 5;
inline constexpr const char* conflictingAppBundleIdentifier = "com.crystalidea.macsfancontrol";

// The maker's team, stamped into every executable of this build.
const std::string& teamIdentifier();

// anchor apple generic and identifier "<identifier>" and certificate leaf[subject.OU] = "<team>"
std::string requirement(const std::string& identifier, const std::string& team);
// What the helper asks of its clients: the application, signed by our team.
std::string clientRequirement();
// What the application asks of the helper.
std::string helperRequirement();

}  // namespace FanHelperIdentity

}  // namespace kelvory
