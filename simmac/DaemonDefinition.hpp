#pragma once

#include <expected>
#include <string>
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
    bool operator==(const DaemonDefinition&) const = default;
};

// Reads <bundle>/Contents/Library/LaunchDaemons/<plistName>. BundleProgram is relative to
// the bundle; Program or ProgramArguments[0] are absolute. Errors are messages for the caller.
std::expected<DaemonDefinition, std::string> readDaemonDefinition(const std::string& bundlePath,
                                                                  const std::string& plistName);

}  // namespace kelvory::simmac
