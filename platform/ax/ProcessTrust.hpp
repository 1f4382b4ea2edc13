#pragma once

#include "simmac/MachineAccess.hpp"

namespace kelvory {

// The privacy checks of this process, asked of the simulated Mac (the permissions the user
// gave the process's executable). Each answers false when the Mac can't be asked.
namespace ProcessTrust {

// The distributed notification the system posts whenever the Accessibility list changes.
inline constexpr const char* accessibilityChangedNotification = "com.apple.accessibility.api";
// The option of AXIsProcessTrustedWithOptions that asks the system to prompt the user.
inline constexpr const char* trustedCheckOptionPrompt = "AXTrustedCheckOptionPrompt";

// AXIsProcessTrusted: never prompts.
bool isProcessTrusted(simmac::MachineAccess& machine);
// AXIsProcessTrustedWithOptions: with `prompt`, a process that isn't trusted makes the system
// show its prompt (and list the application under Accessibility).
bool isProcessTrustedWithOptions(simmac::MachineAccess& machine, bool prompt);

// CGPreflightListenEventAccess and CGRequestListenEventAccess: taps that listen to input
// (Input Monitoring). The request prompts once when access isn't granted.
bool preflightListenEventAccess(simmac::MachineAccess& machine);
bool requestListenEventAccess(simmac::MachineAccess& machine);
// CGPreflightPostEventAccess and CGRequestPostEventAccess: taps that change or post events.
bool preflightPostEventAccess(simmac::MachineAccess& machine);
bool requestPostEventAccess(simmac::MachineAccess& machine);
// CGPreflightScreenCaptureAccess and CGRequestScreenCaptureAccess (Screen Recording).
bool preflightScreenCaptureAccess(simmac::MachineAccess& machine);
bool requestScreenCaptureAccess(simmac::MachineAccess& machine);

}  // namespace ProcessTrust

}  // namespace kelvory
