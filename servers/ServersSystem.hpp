#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "servers/ServersModel.hpp"

namespace kelvory {

// Why Servers won't signal a process.
struct ServersStopRefusal {
    enum class Kind { kernelOrLaunchd, alreadyQuit, otherUser, pidReused, ownProcess, notListed, hidden };
    Kind kind = Kind::notListed;
    ServersHiddenReason reason;  // hidden only
    friend bool operator==(const ServersStopRefusal&, const ServersStopRefusal&) = default;
};

// How a listed server is stopped.
struct ServersStopMethod {
    enum class Kind { homebrewService, container, refused, signal };
    Kind kind = Kind::signal;
    std::string text;  // the formula, the container name or the refusal message
    friend bool operator==(const ServersStopMethod&, const ServersStopMethod&) = default;
};

// How Servers touches the system for a listed server, and the words that describe one.
// Free of state; the tool runs block their caller.
namespace ServersSystem {

// --- Stop rules and tools ---
std::string stopRefusal(const ServersStopRefusal& refusal);
ServersStopMethod stopMethod(const std::optional<ServersOrigin>& origin, bool brewAvailable,
                             const std::optional<std::string>& container, const std::set<std::string>& publishedContainers);
// A Homebrew service name: 1 to 128 characters of [A-Za-z0-9@._+-], an ASCII letter or digit first.
bool isServiceName(std::string_view text);

// The fixed places of the system's tools sit under this folder: $KELVORY_SYSTEM_ROOT when set,
// else the root of the file system.
std::string systemRoot();
std::optional<std::string> brewPath();
std::optional<std::string> dockerPath(const std::string& home);
std::string launchctlPath();

struct RunResult {
    std::int32_t status = 0;
    std::string output;
    std::string errorOutput;
    friend bool operator==(const RunResult&, const RunResult&) = default;
};
// Runs a tool with /dev/null as its input and pipes for its output (1 MiB kept per stream,
// read to the end). None when it can't start or runs past the limit (it is then sent SIGTERM
// and reaped later). Blocks the caller for up to the limit plus one second.
std::optional<RunResult> run(const std::string& path, const std::vector<std::string>& arguments, double timeLimit);

// The process's argument list, the program's name first; the buffers are wiped after use.
std::optional<std::vector<std::string>> processArguments(std::int32_t pid);

// --- Descriptions and lookups ---
std::string portsText(const std::vector<ServersListener>& listeners);
std::string reachText(const std::vector<ServersListener>& listeners);
std::vector<std::uint16_t> tcpPorts(const std::vector<ServersListener>& listeners);
std::optional<std::string> localURL(std::uint16_t port, const std::vector<ServersListener>& listeners);
std::string homeRelativePath(const std::string& path, const std::string& home);
std::string uptimeText(double startTime, double now);
std::optional<std::string> runtimeName(std::string_view commandName);
std::optional<std::string> folderName(const std::optional<std::string>& folder, const std::string& home);
bool isPrivateLocation(const std::string& path, const std::string& home);
std::optional<std::string> packageName(const std::string& folder, const std::string& home);
std::optional<std::string> parsePackageName(std::span<const std::uint8_t> bytes);

// A name read from a file or a process, safe to show: C0 and C1 controls, DEL and the bidi
// embeddings, overrides and isolates (which could forge a terminal's or a menu's text) become
// U+FFFD, as do ill-formed bytes.
std::string printableName(std::string_view name);

// "tcp 0.0.0.0:8765", "udp [::1]:53": one listener as `--ctl servers list` writes it.
std::string listenerReport(const ServersListener& listener);

}  // namespace ServersSystem

}  // namespace kelvory
