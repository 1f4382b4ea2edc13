#pragma once

#include <cstdint>
#include <optional>

#include "platform/appkit/Application.hpp"

namespace kelvory {

// Handing the focus between applications, as the workspace and NSRunningApplication do it.
namespace ApplicationActivation {

// The workspace's frontmost application (the active one); none when there is none.
std::optional<RunningApplicationInfo> frontmostApplication(const Application& application);

// activateFromApplication:options: with `application` as the source: the system lets only an
// active application hand the focus on. False when the target wasn't activated.
bool activateFromApplication(Application& application, std::int32_t pid);

}  // namespace ApplicationActivation

}  // namespace kelvory
