#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch/Clock.hpp"

namespace kelvory {

// Facts about a process read from the kernel's process tables (/proc here).
// They keep no state and may run on any thread; every failure gives none.

// When the process started; none when it does not exist, cannot be read or is a zombie.
// Counted from the kernel's boot time, which it reports in whole seconds: the value can
// be up to a second early, but every read of one process gives exactly the same date.
std::optional<WallTime> processStartTime(std::int32_t pid);

// The process's argument list, the program name as it was started first.
std::optional<std::vector<std::string>> processArguments(std::int32_t pid);

// Splits a raw argument area in the kernel's layout: a 32-bit count in machine byte
// order, the executable path and its zero byte, zero padding, the arguments (each
// ending in a zero byte), then the environment.
std::optional<std::vector<std::string>> parseProcessArguments(std::span<const std::uint8_t> bytes);

// The raw argument area in that layout, built from /proc/<pid>/{exe,cmdline,environ}.
std::optional<std::vector<std::uint8_t>> processArgumentArea(std::int32_t pid);

// Overwrites memory that held arguments or an environment before it is released.
void wipeBytes(std::span<std::uint8_t> bytes);
void wipeText(std::string& text);

// The executable's path (invalid UTF-8 repaired); none when unreadable.
std::optional<std::string> processExecutablePath(std::int32_t pid);

// The process's effective user id; none when it does not exist.
std::optional<uid_t> processUserID(std::int32_t pid);

// Whether the pid names a process that exists and has not terminated (zombies are gone).
bool processIsAlive(std::int32_t pid);

// This process's own start time.
std::optional<WallTime> currentProcessStartTime();

// The readers the process facts above are built on, shared with the process table
// (platform/libproc) so both read /proc the same way.

// A whole /proc file (these report no size); none when it cannot be opened or read.
std::optional<std::string> readProcFile(const std::string& path);
// The target of a /proc link; none when unreadable (another user's, or gone).
std::optional<std::string> readProcLink(const std::string& path);
// The fields of a /proc/<pid>/stat text after the command name, which may itself hold
// spaces and parentheses; it ends at the last ')'. The state is the first field.
std::optional<std::vector<std::string_view>> procStatFields(std::string_view stat);
// Boot time in whole seconds ("btime" of /proc/stat). It is stable from call to call
// (unlike "now minus uptime"), so one process always gets the same start time.
std::optional<std::int64_t> procBootTimeSeconds(const std::string& statPath = "/proc/stat");

}  // namespace kelvory
