/*
 * Decides how a listed server may be stopped, finds the tools that could do it, and turns
 * listeners, paths, times and names into short text for display. stopMethod returns a decision and
 * carries nothing out, so the caller has to act on the kind it gets. The tool lookups build their
 * paths on systemRoot, so one environment variable moves them together. A package name goes from
 * packageName through parsePackageName to printableName, which replaces unsafe characters before
 * the text is shown. Lookups that find nothing return an empty optional instead of throwing.
 */
#include "servers/ServersSystem.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include <nlohmann/json.hpp>

#include "platform/foundation/ProcessInfo.hpp"
#include "platform/foundation/UnicodeText.hpp"

namespace kelvory::ServersSystem {

namespace {

// The full set allowed in a service name. isServiceName also demands a letter or digit first, so a
// name such as "-x" fails although the hyphen is listed here.
constexpr std::string_view serviceNameCharacters =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789@._+-";

// stat follows symbolic links, so a link to a program counts. The regular-file test is needed
// because a directory can pass the X_OK check too.
bool isExecutableFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The order of the candidates is the order of preference: the first one that is executable wins.
std::optional<std::string> firstExecutable(const std::vector<std::string>& candidates) {
    for (const auto& candidate : candidates)
        if (isExecutableFile(candidate)) return candidate;
    return std::nullopt;
}

// True only for paths strictly inside the folder, which must come without a trailing slash.
// Checking for the slash keeps "/a/Documents2" from matching "/a/Documents", and the size test
// comes first so that the index stays in range.
bool beginsWithFolder(std::string_view path, std::string_view folder) {
    return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// Whether the URL text reads as an http URL: a host of letters, digits, dots and hyphens, or
// a bracketed IPv6 literal of hex digits, colons and dots.
bool isParsableURL(std::string_view text) {
    constexpr std::string_view scheme = "http://";
    if (!text.starts_with(scheme)) return false;
    std::string_view rest = text.substr(scheme.size());
    std::string_view host;
    if (rest.starts_with('[')) {
        auto close = rest.find(']');
        if (close == std::string_view::npos) return false;
        // For "[::1]:80" the closing bracket is at index 4, so the host is the 3 characters "::1"
        // and ":80" is left for the port check.
        host = rest.substr(1, close - 1);
        if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) return false;
        rest.remove_prefix(close + 1);
    } else {
        auto colon = rest.find(':');
        host = rest.substr(0, colon);
        if (host.empty() || host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") !=
                                std::string_view::npos)
            return false;
        // With no colon nothing is left over, and the port check below then refuses the text.
        rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon);
    }
    // A port is required: a colon and at least one digit, with nothing after the digits. Its range
    // isn't checked here.
    if (!rest.starts_with(':') || rest.size() < 2) return false;
    return rest.substr(1).find_first_not_of("0123456789") == std::string_view::npos;
}

// Keys must be lowercase, since runtimeName lowercases a command before looking it up. The table
// is built on the first call and shared afterwards.
const std::map<std::string, std::string, std::less<>>& knownRuntimes() {
    static const auto table = [] {
        std::map<std::string, std::string, std::less<>> runtimes;
        for (const char* name :
             {"node", "bun", "deno", "python", "ruby", "java", "php", "perl", "dotnet", "elixir", "erl", "postgres",
              "mysqld", "mariadbd", "redis-server", "valkey-server", "mongod", "memcached", "nginx", "caddy", "httpd",
              "lighttpd", "traefik", "hugo", "ollama", "minio", "etcd", "nats-server", "meilisearch", "typesense-server",
              "clickhouse", "influxd", "cockroach", "mailpit", "mailhog", "surreal", "qdrant", "frankenphp", "php-fpm"})
            runtimes.emplace(name, name);
        // Aliases aren't followed further: the value is returned as it stands. Because emplace
        // keeps an existing entry, an alias that repeats a name from the list above would have no
        // effect.
        for (auto [alias, name] : std::initializer_list<std::pair<const char*, const char*>>{
                 {"nodejs", "node"}, {"python3", "python"}, {"pythonw", "python"}, {"pypy", "python"},
                 {"pypy3", "python"}, {"postmaster", "postgres"}, {"mysqld_safe", "mysqld"}, {"beam.smp", "erlang"},
                 {"java_home", "java"}})
            runtimes.emplace(alias, name);
        return runtimes;
    }();
    return table;
}

}  // namespace

// --- Stop rules ---

std::string stopRefusal(const ServersStopRefusal& refusal) {
    using Kind = ServersStopRefusal::Kind;
    switch (refusal.kind) {
        case Kind::kernelOrLaunchd: return "Servers never signals the kernel or launchd.";
        case Kind::alreadyQuit: return "That process has already quit.";
        case Kind::otherUser: return "That process belongs to another user, so Servers won't stop it.";
        case Kind::pidReused:
            return "That process has quit and its number now belongs to another one, so nothing was stopped.";
        case Kind::ownProcess: return "That's Kelvory itself.";
        case Kind::notListed: return "Servers doesn't list that process, so it won't stop it.";
        // The one kind that reads refusal.reason. Its text lands in the middle of a sentence,
        // hence the lowercase first letter and the full stop added here.
        case Kind::hidden: {
            std::string reason = refusal.reason.text();
            // Only the first character is lowercased; every reason text begins with an ASCII letter.
            if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
            return "Servers won't stop that process: " + reason + ".";
        }
    }
    return {};
}

// Container origins are settled first and never fall through to a signal: they end as a container
// stop or a refusal. The name must be among the containers known to publish the ports, and one
// starting with a hyphen is refused because a command line could read it as an option.
ServersStopMethod stopMethod(const std::optional<ServersOrigin>& origin, bool brewAvailable,
                             const std::optional<std::string>& container, const std::set<std::string>& publishedContainers) {
    using Kind = ServersStopMethod::Kind;
    if (origin && origin->kind == ServersOrigin::Kind::container) {
        if (container) {
            if (publishedContainers.contains(*container) && !container->empty() && !container->starts_with('-'))
                return {Kind::container, *container};
            return {Kind::refused, "\u201C" + *container + "\u201D isn't a container that publishes these ports."};
        }
        return {Kind::refused, "Stop the container in " + origin->payload.value_or("") +
                                   ", or with docker stop. Kelvory couldn't tell which container publishes this port."};
    }
    // brew is chosen only when it is available and the formula name is valid. If either fails, or
    // the origin is unknown, the server is stopped by signal instead.
    if (origin && origin->kind == ServersOrigin::Kind::homebrewService && origin->payload && brewAvailable &&
        isServiceName(*origin->payload))
        return {Kind::homebrewService, *origin->payload};
    return {Kind::signal, {}};
}

bool isServiceName(std::string_view text) {
    if (text.empty()) return false;
    // Every allowed character is ASCII, so bytes and scalars agree for a valid name.
    if (text.size() > 128 || !std::isalnum(static_cast<unsigned char>(text[0]))) return false;
    return std::ranges::all_of(text, [](char c) { return serviceNameCharacters.find(c) != std::string_view::npos; });
}

// The result never ends in a slash, so callers can append "/bin/..." directly: "/tmp/root//" gives
// "/tmp/root", while "/" and an unset or empty variable give an empty string.
std::string systemRoot() {
    const char* root = std::getenv("KELVORY_SYSTEM_ROOT");
    if (!root || !*root) return {};
    std::string text = root;
    while (text.size() > 1 && text.ends_with('/')) text.pop_back();
    return text == "/" ? std::string() : text;
}

std::optional<std::string> brewPath() {
    const std::string root = systemRoot();
    return firstExecutable({root + "/opt/homebrew/bin/brew", root + "/usr/local/bin/brew"});
}

// The two candidates under the home folder don't get the system root prefix; the other three do.
std::optional<std::string> dockerPath(const std::string& home) {
    const std::string root = systemRoot();
    return firstExecutable({root + "/usr/local/bin/docker", root + "/opt/homebrew/bin/docker", home + "/.orbstack/bin/docker",
                            home + "/.rd/bin/docker", root + "/Applications/Docker.app/Contents/Resources/bin/docker"});
}

// Unlike brewPath and dockerPath, this returns the path without checking that a program is there.
std::string launchctlPath() { return systemRoot() + "/bin/launchctl"; }

std::optional<std::vector<std::string>> processArguments(std::int32_t pid) {
    // ProcessInfo builds the kernel's argument area from /proc and wipes its own copies; the
    // area is wiped here once it is parsed.
    auto area = processArgumentArea(pid);
    if (!area) return std::nullopt;
    auto arguments = parseProcessArguments(*area);
    wipeBytes(*area);
    return arguments;
}

// --- Descriptions ---

std::string portsText(const std::vector<ServersListener>& listeners) {
    // Sorts a copy, so the caller's list keeps its order.
    auto sorted = listeners;
    std::ranges::sort(sorted, ServersListener::listedBefore);
    std::vector<std::string> texts;
    for (const auto& listener : sorted) {
        std::string text = ":" + std::to_string(listener.port) + (listener.transport == ServersTransport::udp ? " (UDP)" : "");
        if (std::ranges::find(texts, text) == texts.end()) texts.push_back(std::move(text));
    }
    std::string joined;
    for (const auto& text : texts) joined += (joined.empty() ? "" : ", ") + text;
    return joined;
}

// One wildcard address outweighs everything else. Otherwise the non-loopback addresses are listed
// once each in text order, and loopback ones are left out even when others are present. An empty
// list also reads "Localhost only".
std::string reachText(const std::vector<ServersListener>& listeners) {
    if (std::ranges::any_of(listeners, [](const auto& l) { return isWildcardAddress(l.address); })) return "All interfaces";
    std::set<std::string> others;
    for (const auto& listener : listeners)
        if (!isLoopbackAddress(listener.address)) others.insert(listener.address);
    if (others.empty()) return "Localhost only";
    std::string joined;
    for (const auto& address : others) joined += (joined.empty() ? "" : ", ") + address;
    return joined;
}

// The set makes the ports ascending and free of duplicates; UDP listeners are skipped.
std::vector<std::uint16_t> tcpPorts(const std::vector<ServersListener>& listeners) {
    std::set<std::uint16_t> ports;
    for (const auto& listener : listeners)
        if (listener.transport == ServersTransport::tcp) ports.insert(listener.port);
    return {ports.begin(), ports.end()};
}

std::optional<std::string> localURL(std::uint16_t port, const std::vector<ServersListener>& listeners) {
    std::vector<const ServersListener*> matching;
    for (const auto& listener : listeners)
        if (listener.transport == ServersTransport::tcp && listener.port == port) matching.push_back(&listener);
    if (matching.empty()) return std::nullopt;
    std::string text;
    // If any match is reachable through loopback, localhost is used, whatever the other matches
    // are. Otherwise the first match in the caller's order supplies the address, with brackets for
    // IPv6 so that its colons don't run into the port.
    if (std::ranges::any_of(matching, [](auto* l) { return isWildcardAddress(l->address) || isLoopbackAddress(l->address); }))
        text = "http://localhost:" + std::to_string(port);
    else if (matching.front()->isIPv6)
        text = "http://[" + matching.front()->address + "]:" + std::to_string(port);
    else
        text = "http://" + matching.front()->address + ":" + std::to_string(port);
    // Refuses addresses that don't fit the plain form, such as an IPv6 address with a zone like
    // "fe80::1%en0", whose percent sign isn't allowed.
    if (!isParsableURL(text)) return std::nullopt;
    return text;
}

std::string homeRelativePath(const std::string& path, const std::string& home) {
    // A path is shown, never used: it comes out safe to show.
    if (home.empty() || home == "/") return printableName(path);
    if (path == home) return "~";
    // The slash at the end keeps "/Users/meadow" from being shortened when home is "/Users/me".
    const std::string prefix = home.ends_with('/') ? home : home + "/";
    if (path.starts_with(prefix)) return printableName("~/" + path.substr(prefix.size()));
    return printableName(path);
}

std::string uptimeText(double startTime, double now) {
    const double difference = now - startTime;
    // The negated comparison also catches NaN, which fails every ordering test; a start time in
    // the future gives "0s" as well.
    if (!(difference >= 0) || difference < 0) return "0s";
    // The cap keeps the conversion to an integer defined for huge or infinite differences.
    const auto s = static_cast<long long>(std::min(difference, 9.0e15));
    if (s < 60) return std::to_string(s) + "s";
    if (s < 3600) return std::to_string(s / 60) + "m";
    if (s < 86400) {
        const long long h = s / 3600, m = (s / 60) % 60;
        return m == 0 ? std::to_string(h) + "h" : std::to_string(h) + "h " + std::to_string(m) + "m";
    }
    // Only the two largest units are shown, rounded down, and a zero second unit is dropped: 90061
    // seconds gives "1d 1h", 86400 gives "1d".
    const long long d = s / 86400, h = (s / 3600) % 24;
    return h == 0 ? std::to_string(d) + "d" : std::to_string(d) + "d " + std::to_string(h) + "h";
}

std::optional<std::string> runtimeName(std::string_view commandName) {
    const std::string lowered = UnicodeText::lowercased(commandName);
    const auto& table = knownRuntimes();
    // The exact name goes first so that "php-fpm" is found whole instead of being cut to "php".
    if (auto found = table.find(lowered); found != table.end()) return found->second;
    // Cuts at the first digit, dot or hyphen, so "python3.12" becomes "python". A name that starts
    // with a digit leaves an empty prefix, which matches nothing.
    const std::string prefix = lowered.substr(0, lowered.find_first_of("0123456789.-"));
    if (prefix != lowered)
        if (auto found = table.find(prefix); found != table.end()) return found->second;
    return std::nullopt;
}

// Gives the last path component, or none for the root, the home folder and shared system folders,
// whose names would say nothing about the server.
std::optional<std::string> folderName(const std::optional<std::string>& folder, const std::string& home) {
    if (!folder || *folder == "/" || *folder == home) return std::nullopt;
    for (const char* never : {"/private/tmp", "/tmp", "/private/var", "/var", "/usr", "/opt", "/Applications"})
        if (*folder == never) return std::nullopt;
    std::string_view path = *folder;
    while (path.ends_with('/')) path.remove_suffix(1);
    auto slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last.empty()) return std::nullopt;
    return std::string(last);
}

// Compares text only and never touches the disk, so packageName can ask before it opens anything.
bool isPrivateLocation(const std::string& path, const std::string& home) {
    for (const char* place : {"Desktop", "Documents", "Downloads", "Library/Mobile Documents", "Library/CloudStorage"}) {
        const std::string location = home + "/" + place;
        if (path == location || beginsWithFolder(path, location)) return true;
    }
    return path.starts_with("/Volumes/") || path.starts_with("/Network/");
}

std::optional<std::string> packageName(const std::string& folder, const std::string& home) {
    if (isPrivateLocation(folder, home) || folder == "/" || folder == home) return std::nullopt;
    const std::string file = folder + "/package.json";
    // O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOFOLLOW makes it fail when
    // package.json itself is a symbolic link.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    // Checks the opened descriptor, not the path, so the file tested is the one that gets read.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::vector<std::uint8_t> buffer(262'144, 0);
    std::size_t filled = 0;
    // A read may return less than asked, so it repeats until the end, an error or the 262144-byte
    // cap. A longer file is cut there, and JSON cut short fails to parse, which gives no name.
    while (filled < buffer.size()) {
        const ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
        if (n <= 0) break;
        filled += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return parsePackageName(std::span(buffer.data(), filled));
}

std::optional<std::string> parsePackageName(std::span<const std::uint8_t> bytes) {
    // The last argument turns exceptions off: malformed input comes back as a discarded value
    // instead.
    auto document = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (document.is_discarded() || !document.is_object()) return std::nullopt;
    auto name = document.find("name");
    if (name == document.end() || !name->is_string()) return std::nullopt;
    std::string trimmed = printableName(UnicodeText::trimmingWhitespaceAndNewlines(name->get<std::string>()));
    // Counted after trimming and cleaning, in graphemes rather than bytes, so an accented letter
    // counts as one. A name of only whitespace is refused as empty.
    const std::size_t length = UnicodeText::graphemeCount(trimmed);
    if (length < 1 || length > 100) return std::nullopt;
    return trimmed;
}

std::string printableName(std::string_view name) {
    auto unsafe = [](char32_t c) {
        return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
    };
    // Most names are plain printable ASCII and come back unchanged.
    if (std::ranges::all_of(name, [](char c) { return c >= 0x20 && c < 0x7F; })) return std::string(name);
    std::string out;
    out.reserve(name.size());
    for (char32_t c : UnicodeText::scalars(name)) UnicodeText::appendUTF8(out, unsafe(c) ? U'\uFFFD' : c);
    return out;
}

std::string listenerReport(const ServersListener& listener) {
    const std::string address = listener.isIPv6 ? "[" + listener.address + "]" : listener.address;
    return rawValue(listener.transport) + " " + address + ":" + std::to_string(listener.port);
}

}  // namespace kelvory::ServersSystem
