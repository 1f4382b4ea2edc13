/*
 * Turns listening sockets, processes and filter verdicts into the words, order and lookups that a
 * list of servers needs. An address string is classed by how far it reaches, listeners and entries
 * are compared for sorting, and a verdict's reason or origin becomes a line of text to show. The
 * label cache pairs the processes already asked about with the labels found for them, so that a
 * process without a label isn't asked about again and again.
 */
#include "servers/ServersModel.hpp"

#include <algorithm>

#include "platform/foundation/UnicodeText.hpp"
#include "servers/ServersSystem.hpp"

namespace kelvory {

std::string rawValue(ServersTransport transport) { return transport == ServersTransport::tcp ? "tcp" : "udp"; }

std::string rawValue(ServersReach reach) {
    switch (reach) {
        case ServersReach::localhost: return "localhost";
        case ServersReach::allInterfaces: return "allInterfaces";
        case ServersReach::specificAddress: return "specificAddress";
    }
    return {};
}

// Compares against rawValue itself, so the two directions can't drift apart. The match is
// case-sensitive and unknown text gives nullopt. A new reach has to be added to this list as well
// as to the switch.
std::optional<ServersReach> serversReach(std::string_view raw) {
    for (auto reach : {ServersReach::localhost, ServersReach::allInterfaces, ServersReach::specificAddress})
        if (rawValue(reach) == raw) return reach;
    return std::nullopt;
}

bool isWildcardAddress(std::string_view address) { return address == "0.0.0.0" || address == "::" || address == "*"; }

bool isLoopbackAddress(std::string_view address) {
    if (isWildcardAddress(address)) return false;
    return address == "::1" || address.starts_with("127.") || address.starts_with("::ffff:127.");
}

ServersReach ServersListener::reach() const {
    if (isWildcardAddress(address)) return ServersReach::allInterfaces;
    if (isLoopbackAddress(address)) return ServersReach::localhost;
    return ServersReach::specificAddress;
}

bool ServersListener::listedBefore(const ServersListener& a, const ServersListener& b) {
    if (a.transport != b.transport) return a.transport == ServersTransport::tcp;
    if (a.port != b.port) return a.port < b.port;
    if (a.isIPv6 != b.isIPv6) return !a.isIPv6;
    return a.address < b.address;
}

std::string ServersProcess::commandName() const {
    if (executablePath) {
        std::string_view path = *executablePath;
        while (path.ends_with('/')) path.remove_suffix(1);
        // A path made only of slashes is empty by now and falls through to the name. Otherwise
        // /opt/node/bin/node/ gives node, and a path without a slash is used whole.
        if (!path.empty()) {
            auto slash = path.rfind('/');
            return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
        }
    }
    // Login shells carry a leading dash, so -zsh becomes zsh.
    return name.starts_with('-') ? name.substr(1) : name;
}

std::string ServersHiddenReason::text() const {
    switch (kind) {
        case Kind::kelvory: return "Kelvory itself";
        case Kind::macOS: return "Part of macOS";
        case Kind::appleSigned: return "Signed by Apple and not started from a terminal";
        case Kind::app: return "Part of the " + appName + " app";
        case Kind::internalPort: return "Only a random port on localhost, usually a tool's internal channel";
        case Kind::notStartedByYou: return "Not started from a terminal, IDE or dev tool";
    }
    return {};
}

std::string ServersOrigin::text() const {
    // A launchd label or an application's name: shown, so made safe to show.
    const std::string value = ServersSystem::printableName(payload.value_or(""));
    switch (kind) {
        case Kind::terminal: return "Started in " + value;
        // The payload is tested rather than value, because value has already lost the difference
        // between no payload and an empty one.
        case Kind::shell: return payload ? "Started from a shell in " + value : "Started from a shell";
        case Kind::ide: return "Started in " + value;
        case Kind::devTool: return "Started by " + value;
        case Kind::ideBuiltIn: return "Built into " + value;
        case Kind::appServer: return "Run by " + value;
        case Kind::homebrewService: return "Homebrew service";
        case Kind::launchAgent: return "Launch agent " + value;
        case Kind::container: return value + " container ports";
        case Kind::runtime: return "Server runtime";
        case Kind::userProgram: return "Program from your files";
    }
    return {};
}

std::set<std::string> ServersEntry::containerNames() const {
    std::set<std::string> names;
    // Ports of one container collapse here: 8080 and 8443 of web plus 5432 of db give db and web.
    for (const auto& [port, name] : containers) names.insert(name);
    return names;
}

bool ServersEntry::sortsBefore(const ServersEntry& a, const ServersEntry& b) {
    if (a.verdict.shown != b.verdict.shown) return a.verdict.shown;
    // Finder's order, with names that differ only in case counting as equal (Node and node).
    auto order = UnicodeText::localizedStandardCompare(UnicodeText::caseFolded(a.displayName),
                                                       UnicodeText::caseFolded(b.displayName));
    if (order != 0) return order < 0;
    // An entry without listeners counts as port 0 and so comes ahead of others with the same name.
    auto firstPort = [](const ServersEntry& entry) { return entry.listeners.empty() ? 0 : entry.listeners.front().port; };
    return firstPort(a) < firstPort(b);
}

// Stable, so entries that tie on verdict, name and port keep the order they came in.
void ServersEntry::sort(std::vector<ServersEntry>& entries) { std::stable_sort(entries.begin(), entries.end(), sortsBefore); }

void ServersLabelCache::apply(const std::vector<ServersProcessIdentity>& identities,
                              const std::map<std::int32_t, std::string>& byPID) {
    for (const auto& identity : identities) {
        // Recorded even when no label is found, which is what stops hasUnlooked from reporting it
        // again. The key holds start time and uid besides the pid, so a new process on a reused
        // pid still counts as not looked up.
        looked.insert(identity);
        // The newest answer wins: a process missing from byPID loses the label it had.
        if (auto found = byPID.find(identity.pid); found != byPID.end())
            labels.insert_or_assign(identity, found->second);
        else
            labels.erase(identity);
    }
}

bool ServersLabelCache::hasUnlooked(const std::vector<ServersProcessIdentity>& identities) const {
    return std::ranges::any_of(identities, [&](const auto& identity) { return !looked.contains(identity); });
}

}  // namespace kelvory
