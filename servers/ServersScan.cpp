/*
 * Carries out one scan: it lists processes with open ports, adds launchd labels and container
 * names read from command line tools, and hands it all to buildServersEntries for the verdicts.
 * The caches come in by value and go back with the result, so the next scan has to be given what
 * this one returned. Times kept in the caches space out the tool runs, while signatures and
 * package names are looked up once per path or folder until their cache is emptied. The parsers
 * skip lines that don't have the expected form.
 */
#include "servers/ServersScan.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "platform/security/SecRequirement.hpp"
#include "platform/security/SecStaticCode.hpp"
#include "servers/ServersFilter.hpp"

namespace kelvory {

namespace {

constexpr double rereadInterval = 15.0;
constexpr double listTimeLimit = 1.0;
constexpr std::size_t largestPathCache = 500;
// A published range maps only with fewer ports than this.
constexpr int largestPortRange = 1024;

// Returns a view into text, so the text has to outlive it. Only spaces and tabs are cut.
std::string_view trimmed(std::string_view text) {
    auto start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos) return {};
    auto end = text.find_last_not_of(" \t");
    return text.substr(start, end - start + 1);
}

template <typename T>
std::optional<T> decimal(std::string_view text) {
    T value{};
    // from_chars takes a minus sign for signed types, so signs are refused here for all types
    // alike.
    if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must fill the whole text and fit the type: for a 16-bit port both 80a and 70000
    // give nullopt.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::vector<std::string_view> split(std::string_view text, char separator, bool dropEmpty) {
    std::vector<std::string_view> pieces;
    for (;;) {
        auto at = text.find(separator);
        // After the last separator at is npos, and substr then takes all that is left.
        auto piece = text.substr(0, at);
        if (!dropEmpty || !piece.empty()) pieces.push_back(piece);
        if (at == std::string_view::npos) break;
        text.remove_prefix(at + 1);
    }
    return pieces;
}

double secondsNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

ServersScanEnvironment ServersScanEnvironment::system() {
    return {.now = secondsNow,
            .run = ServersSystem::run,
            .dockerPath = ServersSystem::dockerPath,
            .launchctlPath = ServersSystem::launchctlPath(),
            .checkAppleSignature = ServersScan::checkAppleSignature,
            .packageName = ServersSystem::packageName};
}

namespace ServersScan {

// Finds line breaks by their UTF-8 bytes. Each look-ahead checks the length first, so a sequence
// cut off at the end of the text is read as ordinary content. The results are views into text.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> result;
    std::size_t start = 0, i = 0;
    // Moves start and i past the break together. Nothing is stored for an empty line.
    auto cut = [&](std::size_t end, std::size_t next) {
        if (end > start) result.push_back(text.substr(start, end - start));
        start = i = next;
    };
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n' || c == '\v' || c == '\f') {
            cut(i, i + 1);
        } else if (c == '\r') {
            // CR followed by LF is one break, so both bytes are skipped.
            cut(i, i + 1 < text.size() && text[i + 1] == '\n' ? i + 2 : i + 1);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
            cut(i, i + 2);  // U+0085
        } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            cut(i, i + 3);  // U+2028, U+2029
        } else {
            ++i;
        }
    }
    // Keeps a last line that has no break after it.
    cut(text.size(), text.size());
    return result;
}

std::map<std::int32_t, std::string> parseLaunchctlList(std::string_view text) {
    std::map<std::int32_t, std::string> labels;
    for (std::string_view line : lines(text)) {
        auto first = line.find('\t');
        if (first == std::string_view::npos) continue;
        auto second = line.find('\t', first + 1);
        if (second == std::string_view::npos) continue;
        auto pidText = line.substr(0, first);
        // The heading and jobs that aren't running, which show a dash in this column, fail to
        // parse and are skipped. A line with 612, 0 and com.example.web, parted by tabs, maps 612
        // to com.example.web.
        auto pid = decimal<std::int32_t>(pidText);
        if (!pid || *pid < 2) continue;
        auto label = trimmed(line.substr(second + 1));
        if (label.empty()) continue;
        labels.insert_or_assign(*pid, std::string(label));
    }
    return labels;
}

std::map<std::uint16_t, std::string> parseDockerPorts(std::string_view text) {
    std::map<std::uint16_t, std::string> ports;
    for (std::string_view line : lines(text)) {
        auto tab = line.find('\t');
        if (tab == std::string_view::npos) continue;
        auto names = split(line.substr(0, tab), ',', true);
        if (names.empty()) continue;
        // A container can have several names, parted by commas; the first one is used.
        const std::string name = ServersSystem::printableName(trimmed(names.front()));
        if (name.empty()) continue;
        for (std::string_view piece : split(line.substr(tab + 1), ',', true)) {
            piece = trimmed(piece);
            // A port that isn't published, such as 6379/tcp, has no arrow and no host side to map.
            auto arrow = piece.find("->");
            if (arrow == std::string_view::npos) continue;
            auto before = piece.substr(0, arrow);
            // The last colon is the one before the port, since an IPv6 host has colons of its own:
            // [::]:8080 gives 8080.
            auto colon = before.rfind(':');
            if (colon == std::string_view::npos) continue;
            std::vector<std::uint16_t> numbers;
            for (auto part : split(before.substr(colon + 1), '-', true))
                if (auto number = decimal<std::uint16_t>(part)) numbers.push_back(*number);
            if (numbers.empty() || numbers.size() > 2) continue;
            // Held as int so that the loop below can end after 65535; a 16-bit counter would wrap
            // to 0 and never stop.
            const int low = numbers.front(), high = numbers.back();
            // The count of ports in the range, both ends included.
            if (high < low || high - low + 1 >= largestPortRange) continue;
            // The first container to claim a port keeps it, so the IPv4 and IPv6 forms of one
            // mapping are stored once.
            for (int port = low; port <= high; ++port) ports.try_emplace(static_cast<std::uint16_t>(port), name);
        }
    }
    return ports;
}

bool checkAppleSignature(const std::string& path) {
    auto code = SecStaticCodeCreateWithPath(path);
    if (!code) return false;
    auto requirement = SecRequirementCreateWithString("anchor apple");
    if (!requirement) return false;
    // The requirement "anchor apple" is met by Apple's own code, not by other developers' code
    // signed with certificates that Apple issued. The flags leave the contents of the main
    // executable and the resources out of the check, and 0 is the success status.
    return SecStaticCodeCheckValidity(*code, kSecCSDoNotValidateExecutable | kSecCSDoNotValidateResources, &*requirement) == 0;
}

bool isAppleSigned(const std::string& path, std::map<std::string, bool>& cache, const ServersScanEnvironment& environment) {
    if (auto found = cache.find(path); found != cache.end()) return found->second;
    const bool answer = environment.checkAppleSignature && environment.checkAppleSignature(path);
    // A negative answer is stored too, so each path is checked once while the cache lasts.
    cache.emplace(path, answer);
    return answer;
}

std::optional<std::string> cachedPackageName(const std::string& folder, std::map<std::string, ServersScanCaches::Name>& cache,
                                             const ServersFilterContext& context, const ServersScanEnvironment& environment) {
    if (auto found = cache.find(folder); found != cache.end()) return found->second.name;
    std::optional<std::string> name = environment.packageName ? environment.packageName(folder, context.home) : std::nullopt;
    // A missing name is cached as well. Name wraps the optional, so a folder known to have no name
    // differs from one not looked up yet.
    cache.emplace(folder, ServersScanCaches::Name{name});
    return name;
}

ServersScanResult scan(const ServersDiscovery& discovery, const ServersFilterContext& context, ServersScanCaches caches,
                       const ServersScanEnvironment& environment, std::uint32_t uid) {
    // Read once, so both rereading decisions below measure from the same moment.
    const double now = environment.now ? environment.now() : secondsNow();
    auto candidates = discovery.listProcesses(uid, context.ephemeralPorts, &caches.processes);

    // launchd children and their labels.
    std::vector<ServersProcessIdentity> children;
    for (const auto& candidate : candidates)
        if (candidate.process.ppid == 1) children.push_back(ServersProcessIdentity::of(candidate.process));
    // Forgets processes that have ended or are no longer children of launchd, which keeps the
    // label cache from growing with every process ever seen.
    std::erase_if(caches.labels.labels, [&](const auto& item) { return std::ranges::find(children, item.first) == children.end(); });
    std::erase_if(caches.labels.looked, [&](const auto& identity) { return std::ranges::find(children, identity) == children.end(); });
    // Needs both an unknown child and an old enough reading. With labels read at 100 and a new
    // child at 103, scans every 3 seconds wait until 118, because 115 - 100 isn't more than 15.
    if (caches.labels.hasUnlooked(children) && now - caches.labelsRead > rereadInterval) {
        std::map<std::int32_t, std::string> byPID;
        if (environment.run)
            if (auto result = environment.run(environment.launchctlPath, {"list"}, listTimeLimit))
                byPID = parseLaunchctlList(result->output);
        caches.labels.apply(children, byPID);
        caches.labelsRead = now;
    }
    // Labels are copied from the cache on each scan, since the candidates are listed anew and
    // launchctl usually isn't run.
    for (auto& candidate : candidates) {
        if (candidate.process.ppid != 1) continue;
        auto found = caches.labels.labels.find(ServersProcessIdentity::of(candidate.process));
        candidate.launchdLabel = found == caches.labels.labels.end() ? std::nullopt : std::optional(found->second);
    }

    // Container ports, read only while a container runtime listens.
    const bool anyRuntime =
        std::ranges::any_of(candidates, [](const auto& candidate) { return ServersFilter::containerRuntime(candidate).has_value(); });
    if (!anyRuntime) {
        // Resetting the time to distantPast lets the ports be read as soon as a runtime appears
        // again, with no wait for the interval.
        caches.docker.clear();
        caches.dockerRead = ServersScanCaches::distantPast;
    } else if (now - caches.dockerRead > rereadInterval) {
        // Emptied before the attempt, so a failed run leaves no container names rather than old
        // ones.
        caches.docker.clear();
        auto docker = environment.dockerPath ? environment.dockerPath(context.home) : std::nullopt;
        if (docker && environment.run)
            if (auto result = environment.run(*docker, {"ps", "--format", "{{.Names}}\t{{.Ports}}"}, listTimeLimit);
                result && result->status == 0)
                caches.docker = parseDockerPorts(result->output);
        // Set after a failure too, so a docker command that fails or hangs isn't tried again on
        // every scan.
        caches.dockerRead = now;
    }

    auto signatureTest = [&](const std::string& path) { return isAppleSigned(path, caches.appleSigned, environment); };
    auto projectNames = [&](const std::string& folder) {
        return cachedPackageName(folder, caches.packageNames, context, environment);
    };
    ServersScanResult result;
    result.entries = buildServersEntries(candidates, context, signatureTest, projectNames, caches.docker);
    // Emptied only after the entries are built. At 501 items the whole cache goes, and the next
    // scan looks up again what it needs.
    if (caches.appleSigned.size() > largestPathCache) caches.appleSigned.clear();
    if (caches.packageNames.size() > largestPathCache) caches.packageNames.clear();
    // Has to come last, because the two lambdas above refer to caches while the entries are built.
    result.caches = std::move(caches);
    return result;
}

}  // namespace ServersScan

}  // namespace kelvory
