#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kelvory {

enum class ServersTransport { tcp, udp };
std::string rawValue(ServersTransport transport);

// How far a listening address can be reached.
enum class ServersReach { localhost, allInterfaces, specificAddress };
std::string rawValue(ServersReach reach);
std::optional<ServersReach> serversReach(std::string_view raw);

// Exactly "0.0.0.0", "::" or "*".
bool isWildcardAddress(std::string_view address);
// "::1", or "127." or "::ffff:127." at the start; a wildcard is never loopback.
bool isLoopbackAddress(std::string_view address);

// One listening socket of a process.
struct ServersListener {
    ServersTransport transport = ServersTransport::tcp;
    std::uint16_t port = 0;
    bool isIPv6 = false;
    std::string address;

    ServersReach reach() const;
    // TCP before UDP, port, IPv4 before IPv6, then address text.
    static bool listedBefore(const ServersListener& a, const ServersListener& b);
    friend auto operator<=>(const ServersListener&, const ServersListener&) = default;
};

// One process as the scan read it.
struct ServersProcess {
    std::int32_t pid = 0;
    std::int32_t ppid = 0;
    std::int32_t pgid = 0;
    std::uint32_t uid = 0;
    double startTime = 0;  // seconds since 1970
    std::string name;
    std::optional<std::string> executablePath;
    std::optional<std::string> workingDirectory;
    std::vector<ServersListener> listeners;

    // The last piece of the executable path, else the name without one leading "-".
    std::string commandName() const;
    friend auto operator<=>(const ServersProcess&, const ServersProcess&) = default;
};

// What tells one running process from a later one that reuses its pid.
struct ServersProcessIdentity {
    std::int32_t pid = 0;
    double startTime = 0;
    std::uint32_t uid = 0;
    static ServersProcessIdentity of(const ServersProcess& process) {
        return {process.pid, process.startTime, process.uid};
    }
    friend auto operator<=>(const ServersProcessIdentity&, const ServersProcessIdentity&) = default;
};

// A process with listeners, before the filter has judged it.
struct ServersCandidate {
    ServersProcess process;
    std::vector<ServersProcess> ancestors;  // nearest first
    std::optional<std::string> launchdLabel;
    std::optional<bool> isAppleSigned;
    friend auto operator<=>(const ServersCandidate&, const ServersCandidate&) = default;
};

// A closed range of ports.
struct ServersPortRange {
    std::uint16_t lower = 49152;
    std::uint16_t upper = 65535;
    bool contains(std::uint16_t port) const { return lower <= port && port <= upper; }
    friend auto operator<=>(const ServersPortRange&, const ServersPortRange&) = default;
};

// What the filter needs to know of the running application.
struct ServersFilterContext {
    std::int32_t ownPID = 0;
    std::string ownBundlePath;
    std::string home;
    ServersPortRange ephemeralPorts;
    friend bool operator==(const ServersFilterContext&, const ServersFilterContext&) = default;
};

// Why the filter hides a candidate.
struct ServersHiddenReason {
    enum class Kind { kelvory, macOS, appleSigned, app, internalPort, notStartedByYou };
    Kind kind = Kind::kelvory;
    std::string appName;  // `app` only

    std::string text() const;
    friend auto operator<=>(const ServersHiddenReason&, const ServersHiddenReason&) = default;
};

// How a shown server was started.
struct ServersOrigin {
    enum class Kind {
        terminal, shell, ide, devTool, ideBuiltIn, appServer, homebrewService, launchAgent, container, runtime,
        userProgram
    };
    Kind kind = Kind::userProgram;
    std::optional<std::string> payload;  // none only for shell (optional), runtime and userProgram

    std::string text() const;
    friend auto operator<=>(const ServersOrigin&, const ServersOrigin&) = default;
};

// The filter's judgement.
struct ServersVerdict {
    bool shown = false;
    ServersOrigin origin;         // shown only
    ServersHiddenReason reason;   // hidden only

    static ServersVerdict show(ServersOrigin origin) { return {true, std::move(origin), {}}; }
    static ServersVerdict hide(ServersHiddenReason reason) { return {false, {}, std::move(reason)}; }
    std::optional<ServersOrigin> shownOrigin() const { return shown ? std::optional(origin) : std::nullopt; }
    bool isHidden(ServersHiddenReason::Kind kind) const { return !shown && reason.kind == kind; }
    bool isShown(ServersOrigin::Kind kind) const { return shown && origin.kind == kind; }
    friend auto operator<=>(const ServersVerdict&, const ServersVerdict&) = default;
};

// One listed server.
struct ServersEntry {
    ServersCandidate candidate;
    ServersVerdict verdict;
    std::vector<ServersListener> listeners;
    std::string displayName;
    std::map<std::uint16_t, std::string> containers;

    ServersProcessIdentity id() const { return ServersProcessIdentity::of(candidate.process); }
    const ServersProcess& process() const { return candidate.process; }
    // The distinct container names, ascending.
    std::set<std::string> containerNames() const;

    // Shown before hidden, then Finder's name order, then the first listener's port.
    static bool sortsBefore(const ServersEntry& a, const ServersEntry& b);
    static void sort(std::vector<ServersEntry>& entries);
    friend auto operator<=>(const ServersEntry&, const ServersEntry&) = default;
};

// launchd labels kept between scans.
struct ServersLabelCache {
    std::map<ServersProcessIdentity, std::string> labels;
    std::set<ServersProcessIdentity> looked;

    void apply(const std::vector<ServersProcessIdentity>& identities, const std::map<std::int32_t, std::string>& byPID);
    bool hasUnlooked(const std::vector<ServersProcessIdentity>& identities) const;
    friend bool operator==(const ServersLabelCache&, const ServersLabelCache&) = default;
};

}  // namespace kelvory
