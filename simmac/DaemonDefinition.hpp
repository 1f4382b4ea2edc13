#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvory::simmac {

// What launchd needs from a daemon's plist to start it.
struct DaemonDefinition {
    std::string label;
    std::string program;                  // absolute path of the executable
    std::vector<std::string> arguments;   // argv, the program first
    std::vector<std::string> machServices;
    std::string standardOutPath;          // empty: /dev/null
    std::string standardErrorPath;
    std::vector<std::string> associatedBundleIdentifiers;  // the app a helper daemon belongs to
    // KeepAlive: true starts it again whenever it isn't running; PathState starts it again
    // while any of the paths exists (true) or is missing (false). None: only on demand.
    bool keepAlive = false;
    std::map<std::string, bool> keepAlivePathState;
    // At least this long between two starts of a daemon launchd keeps alive.
    double throttleInterval = 10;
    bool keptAlive() const { return keepAlive || !keepAlivePathState.empty(); }
    bool operator==(const DaemonDefinition&) const = default;
};

// Reads <bundle>/Contents/Library/LaunchDaemons/<plistName>. BundleProgram is relative to
// the bundle; Program or ProgramArguments[0] are absolute. Errors are messages for the caller.
std::expected<DaemonDefinition, std::string> readDaemonDefinition(const std::string& bundlePath,
                                                                  const std::string& plistName);

// The same for a plist's text; `source` names it in the messages. The bundle is only named,
// never read.
std::expected<DaemonDefinition, std::string> parseDaemonDefinition(std::string_view xml, const std::string& bundlePath,
                                                                   const std::string& source);

// Why launchd won't start the daemon's program, none when it may: a program others may
// rewrite is never started, and a daemon that belongs to an application (or whose program
// is signed) must be signed with its label as identifier, as the application asks of it.
std::optional<std::string> daemonLaunchRefusal(const DaemonDefinition& daemon);

}  // namespace kelvory::simmac
