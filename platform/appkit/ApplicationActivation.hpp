#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "platform/appkit/Application.hpp"

namespace kelvory {

// Handing the focus between applications, as the workspace and NSRunningApplication do it.
namespace ApplicationActivation {

// The workspace's frontmost application (the active one); none when there is none.
std::optional<RunningApplicationInfo> frontmostApplication(const Application& application);

// activateFromApplication:options: with `application` as the source: the system lets only an
// active application hand the focus on. False when the target wasn't activated.
bool activateFromApplication(Application& application, std::int32_t pid);

// The readings of the window server's replies: the frontmost process (none when there is none
// or it can't be a process id), and whether the target was activated.
std::optional<std::int32_t> frontmostPidFromReply(const nlohmann::json& reply);
bool activatedFromReply(const nlohmann::json& reply);

}  // namespace ApplicationActivation

}  // namespace kelvory
