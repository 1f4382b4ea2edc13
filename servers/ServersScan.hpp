#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "servers/ServersDiscovery.hpp"
#include "servers/ServersModel.hpp"
#include "servers/ServersSystem.hpp"

namespace kelvory {

// Answers kept from one scan to the next.
struct ServersScanCaches {
    struct Name {
        std::optional<std::string> name;
        friend bool operator==(const Name&, const Name&) = default;
    };
    static constexpr double distantPast = -std::numeric_limits<double>::infinity();

    std::map<std::string, bool> appleSigned;
    std::map<std::string, Name> packageNames;
    ServersLabelCache labels;
    double labelsRead = distantPast;  // seconds since 1970
    std::map<std::uint16_t, std::string> docker;
    double dockerRead = distantPast;
    ServersProcessMemory processes;  // who held which listening socket at the last pass
    friend bool operator==(const ServersScanCaches&, const ServersScanCaches&) = default;
};

// What a scan reaches outside the process table; tests replace each.
struct ServersScanEnvironment {
    std::function<double()> now;  // seconds since 1970
    std::function<std::optional<ServersSystem::RunResult>(const std::string&, const std::vector<std::string>&, double)> run;
    std::function<std::optional<std::string>(const std::string& home)> dockerPath;
    std::string launchctlPath;
    std::function<bool(const std::string& path)> checkAppleSignature;
    std::function<std::optional<std::string>(const std::string& folder, const std::string& home)> packageName;

    // The system's: the real clock, tools, signatures and files.
    static ServersScanEnvironment system();
};

struct ServersScanResult {
    std::vector<ServersEntry> entries;
    ServersScanCaches caches;
};

namespace ServersScan {

// From the process table to the sorted entries, refreshing the caches on the way.
ServersScanResult scan(const ServersDiscovery& discovery, const ServersFilterContext& context, ServersScanCaches caches,
                       const ServersScanEnvironment& environment, std::uint32_t uid);

bool isAppleSigned(const std::string& path, std::map<std::string, bool>& cache, const ServersScanEnvironment& environment);
std::optional<std::string> cachedPackageName(const std::string& folder, std::map<std::string, ServersScanCaches::Name>& cache,
                                             const ServersFilterContext& context, const ServersScanEnvironment& environment);
// "PID\tStatus\tLabel" lines: pid to label.
std::map<std::int32_t, std::string> parseLaunchctlList(std::string_view text);
// "names\tports" lines of `docker ps`: published host port to container name.
std::map<std::uint16_t, std::string> parseDockerPorts(std::string_view text);
// The lines of tool output, empty ones dropped.
std::vector<std::string_view> lines(std::string_view text);

// The signature check over the security stand-in: valid and anchored at Apple.
bool checkAppleSignature(const std::string& path);

}  // namespace ServersScan

}  // namespace kelvory
