#pragma once

#include <string>
#include <string_view>
#include <vector>

// The process information's sudden and automatic termination switches. Nothing on this system
// ends a process on its own at log-out or when idle, so the switches only keep what the process
// asked for, with the same counting: each disable needs its own enable. Safe from any thread.
namespace kelvory::ProcessTermination {

void disableSuddenTermination();
void enableSuddenTermination();
// True while every disable has been matched by an enable.
bool suddenTerminationEnabled();

void disableAutomaticTermination(std::string_view reason);
// Takes back one disable given with this reason; an unknown reason changes nothing.
void enableAutomaticTermination(std::string_view reason);
bool automaticTerminationEnabled();
// The reasons given and not yet taken back, oldest first.
std::vector<std::string> automaticTerminationReasons();

}  // namespace kelvory::ProcessTermination
