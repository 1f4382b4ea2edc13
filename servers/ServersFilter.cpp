/*
 * Decides for each candidate whether to show it and under which origin, then turns the candidates
 * into named, sorted entries. The verdict is a list of rules in which the first match wins, going
 * from the process itself through container runtimes, service labels and app bundles to its
 * ancestors and, last, its own name and location. The name tables at the top feed these rules, and
 * the ancestor walk reuses the app bundle test. Entry building applies the verdict and the
 * listener filter side by side, so both must treat container runtimes alike. Hidden candidates get
 * entries too.
 */
#include "servers/ServersFilter.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "servers/ServersSystem.hpp"

namespace kelvory {

namespace {

using Names = std::unordered_set<std::string_view>;

// Compared with the bundle's name without its .app ending, by exact spelling and case.
const Names& terminalApps() {
    static const Names names{"Terminal", "iTerm", "iTerm2", "Ghostty", "Warp", "WarpPreview", "kitty",
                             "WezTerm", "Alacritty", "Hyper", "Tabby", "Rio", "Wave"};
    return names;
}
const Names& ideApps() {
    static const Names names{"Visual Studio Code", "Visual Studio Code - Insiders", "VSCodium", "Cursor", "Antigravity",
                             "Windsurf", "Zed", "Zed Preview", "Xcode", "Xcode-beta", "Nova", "Sublime Text", "Fleet",
                             "Android Studio"};
    return names;
}
// Matched as beginnings, so that a name with an edition added, such as PyCharm CE, is still
// recognised.
constexpr std::string_view ideAppPrefixes[] = {"IntelliJ IDEA", "PyCharm", "WebStorm", "GoLand", "RubyMine",
                                               "PhpStorm", "CLion", "Rider", "RustRover", "DataGrip", "DataSpell",
                                               "Aqua", "Writerside"};
// Maps a command name to the wording used for its origin, which is why two commands can share one
// text.
const std::unordered_map<std::string_view, std::string_view>& terminalCommands() {
    static const std::unordered_map<std::string_view, std::string_view> names{
        {"tmux", "tmux"},           {"screen", "screen"},  {"zellij", "Zellij"}, {"sshd", "an SSH session"},
        {"sshd-session", "an SSH session"}, {"mosh-server", "a mosh session"}};
    return names;
}
const Names& shells() {
    static const Names names{"zsh", "bash", "sh", "fish", "dash", "ksh", "tcsh", "csh", "nu", "xonsh", "elvish", "pwsh", "login"};
    return names;
}
// Consulted for processes inside an app bundle: a database server shipped in an app is shown,
// while the app's other processes are hidden.
const Names& serverRuntimes() {
    static const Names names{"postgres", "mysqld", "mariadbd", "redis-server", "valkey-server", "mongod",
                             "memcached", "nginx", "caddy", "httpd", "php-fpm", "frankenphp", "mailpit",
                             "mailhog", "meilisearch", "typesense-server", "minio"};
    return names;
}
// As an ancestor, one of these counts as a development tool. They are compared with the runtime
// name, not the raw command.
const Names& interpreterRuntimes() {
    static const Names names{"node", "bun", "deno", "python", "ruby", "java", "php", "perl", "dotnet", "elixir", "erlang"};
    return names;
}
const Names& devTools() {
    static const Names names{"npm", "npx", "pnpm", "yarn", "corepack", "cargo", "rustc", "go", "make", "gmake", "just",
                             "docker", "docker-compose", "colima", "orb", "orbctl", "nix", "nix-shell", "uv", "uvx",
                             "poetry", "pipenv", "bundle", "rails", "mix", "gradle", "gradlew", "mvn", "sbt", "swift",
                             "swift-run", "air", "watchexec", "nodemon", "foreman", "overmind", "honcho", "turbo", "nx",
                             "direnv", "mise", "asdf"};
    return names;
}
const Names& dockerProcesses() {
    static const Names names{"com.docker.backend", "com.docker.vpnkit", "vpnkit", "vpnkit-bridge"};
    return names;
}
// The closing slashes make these match whole folders only.
constexpr std::string_view systemPrefixes[] = {"/System/", "/usr/libexec/", "/usr/sbin/", "/sbin/", "/Library/Apple/"};
constexpr std::string_view homebrewLabelPrefix = "homebrew.mxcl.";

// An unknown path becomes an empty string, which matches none of the path rules.
std::string exeOf(const ServersProcess& process) { return process.executablePath.value_or(""); }

bool isEphemeralLoopback(const ServersListener& listener, const ServersFilterContext& context) {
    return isLoopbackAddress(listener.address) && context.ephemeralPorts.contains(listener.port);
}

// True only for paths strictly inside the folder, which must be given without a closing slash.
// With folder /Users/me, /Users/me/app matches but /Users/me2/app doesn't. The size test comes
// first because it guards the index.
bool beginsWithFolder(std::string_view path, std::string_view folder) {
    return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

}  // namespace

namespace ServersFilter {

bool isServiceName(std::string_view text) { return ServersSystem::isServiceName(text); }

// Recognises the host processes that forward container ports, by command or by the app they lie
// in. The result also switches on the port filter in publishedListeners.
std::optional<std::string> containerRuntime(const ServersCandidate& candidate) {
    const std::string cmd = candidate.process.commandName();
    const std::string exe = exeOf(candidate.process);
    if (dockerProcesses().contains(cmd)) return "Docker";
    if (exe.find("/OrbStack.app/") != std::string::npos) return "OrbStack";
    if (exe.find("/Rancher Desktop.app/") != std::string::npos) return "Rancher Desktop";
    if (cmd == "gvproxy") return "Podman";
    // Looks at the process itself as well as its ancestors.
    auto chainHas = [&](std::string_view name) {
        if (candidate.process.commandName() == name) return true;
        return std::ranges::any_of(candidate.ancestors, [&](const auto& a) { return a.commandName() == name; });
    };
    // A plain ssh isn't a container runtime; it counts only with limactl above it. Colima is told
    // from Lima by a colima ancestor or by its launchd label.
    if (cmd == "limactl" || (cmd == "ssh" && chainHas("limactl"))) {
        if (chainHas("colima")) return "Colima";
        if (candidate.launchdLabel && candidate.launchdLabel->find("colima") != std::string::npos) return "Colima";
        return "Lima";
    }
    return std::nullopt;
}

std::vector<ServersListener> publishedListeners(const ServersCandidate& candidate, const ServersFilterContext& context) {
    // Other processes keep their listeners unfiltered. A container runtime loses those on a
    // loopback address with an automatic port, and an empty result makes the verdict hide it.
    if (!containerRuntime(candidate)) return candidate.process.listeners;
    std::vector<ServersListener> kept;
    for (const auto& listener : candidate.process.listeners)
        if (!isEphemeralLoopback(listener, context)) kept.push_back(listener);
    return kept;
}

// Takes the outermost app: /Applications/A.app/Contents/Helpers/B.app/Contents/MacOS/b gives
// /Applications/A.app and A. A helper is thereby credited to the app that contains it.
std::optional<std::pair<std::string, std::string>> appBundle(const std::string& path) {
    if (path.empty() || path.find(".app/") == std::string::npos) return std::nullopt;
    std::vector<std::string_view> pieces;
    std::string_view rest = path;
    for (;;) {
        // A leading slash yields an empty first piece, so joining the pieces again restores it.
        auto slash = rest.find('/');
        pieces.push_back(rest.substr(0, slash));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // Reached only while no enclosing app has been found, so this covers an app nested in a
        // framework, not a framework inside an app.
        if (pieces[i].ends_with(".framework")) return std::nullopt;
        // An .app at the very end of the path has nothing inside it and doesn't count as a
        // containing bundle.
        if (!pieces[i].ends_with(".app") || i + 1 == pieces.size()) continue;
        std::string after;
        for (std::size_t j = i + 1; j < pieces.size(); ++j) after += (j > i + 1 ? "/" : "") + std::string(pieces[j]);
        // Command line tools under an app's Developer folder aren't treated as part of that app:
        // /Applications/Xcode.app/Contents/Developer/usr/bin/python3 gives none, so the verdict
        // goes on to its ancestors.
        if (after.starts_with("Contents/Developer/")) return std::nullopt;
        std::string bundle;
        for (std::size_t j = 0; j <= i; ++j) bundle += (j > 0 ? "/" : "") + std::string(pieces[j]);
        return std::pair{bundle, std::string(pieces[i].substr(0, pieces[i].size() - 4))};
    }
    return std::nullopt;
}

bool isIDE(const std::string& appName) {
    if (ideApps().contains(appName)) return true;
    return std::ranges::any_of(ideAppPrefixes, [&](std::string_view prefix) { return appName.starts_with(prefix); });
}

// Expects the nearest ancestor first. A terminal or an IDE settles the origin at once, while
// shells, tools and other apps are only remembered, since a terminal may still follow further up.
std::optional<ServersOrigin> ancestryOrigin(const std::vector<ServersProcess>& ancestors) {
    using Kind = ServersOrigin::Kind;
    if (ancestors.empty()) return std::nullopt;
    std::optional<std::string> firstOtherApp, devTool;
    bool sawShell = false;
    for (const auto& ancestor : ancestors) {
        const std::string c = ancestor.commandName();
        // An ancestor inside an app is judged by that app alone; its command name isn't tested as
        // a shell or tool.
        if (auto bundle = appBundle(exeOf(ancestor))) {
            const std::string& n = bundle->second;
            if (terminalApps().contains(n)) return ServersOrigin{Kind::terminal, n == "iTerm" ? "iTerm2" : n};
            if (isIDE(n)) return ServersOrigin{Kind::ide, n};
            if (!firstOtherApp) firstOtherApp = n;
            continue;
        }
        if (auto terminal = terminalCommands().find(c); terminal != terminalCommands().end())
            return ServersOrigin{Kind::terminal, std::string(terminal->second)};
        if (shells().contains(c)) {
            sawShell = true;
            continue;
        }
        // The nearest tool is kept, and the runtime's name is preferred to the command's.
        if (!devTool) {
            auto runtime = ServersSystem::runtimeName(c);
            if (runtime && interpreterRuntimes().contains(*runtime))
                devTool = *runtime;
            else if (devTools().contains(c))
                devTool = c;
        }
    }
    // A shell outranks a tool even if the tool is nearer: npm under zsh gives a shell origin.
    // Another app found on the way is named with it, but without a shell that app is dropped.
    if (sawShell) return ServersOrigin{Kind::shell, firstOtherApp};
    if (devTool) return ServersOrigin{Kind::devTool, devTool};
    return std::nullopt;
}

// Limits the signature test to absolute paths outside the home folder and not under /Volumes or
// /Network. If the home folder is unknown or the root, the first condition alone decides.
bool wantsSignatureCheck(const std::string& path, const std::string& home) {
    if (!path.starts_with('/') || path.starts_with("/Volumes/") || path.starts_with("/Network/")) return false;
    if (home.empty() || home == "/") return true;
    return !beginsWithFolder(path, home);
}

bool isInUserFiles(const std::string& path, const std::string& home) {
    if (path.empty()) return false;
    // The home folder's Library is excluded, so a helper installed there isn't taken for the
    // user's own program.
    if (!home.empty() && home != "/" && beginsWithFolder(path, home) && !path.starts_with(home + "/Library/")) return true;
    if (path.starts_with("/private/tmp/") || path.starts_with("/tmp/")) return true;
    // Go's run command builds its programs in a temporary go-build folder, so those count as the
    // user's.
    return path.starts_with("/private/var/folders/") && path.find("/go-build") != std::string::npos;
}

// The order of the rules matters: each one relies on the earlier ones having returned for their
// cases.
ServersVerdict verdict(const ServersCandidate& candidate, const ServersFilterContext& context,
                       const ServersSignatureTest& isAppleSigned) {
    using Hidden = ServersHiddenReason::Kind;
    using Kind = ServersOrigin::Kind;
    const ServersProcess& p = candidate.process;
    const std::string cmd = p.commandName();
    const std::string exe = exeOf(p);

    if (p.pid == context.ownPID) return ServersVerdict::hide({Hidden::kelvory});
    if (!context.ownBundlePath.empty()) {
        // The added slash keeps a sibling whose path merely begins with the same text from
        // matching.
        const std::string prefix = context.ownBundlePath.ends_with('/') ? context.ownBundlePath : context.ownBundlePath + "/";
        if (exe.starts_with(prefix)) return ServersVerdict::hide({Hidden::kelvory});
    }
    if (std::ranges::any_of(systemPrefixes, [&](std::string_view prefix) { return exe.starts_with(prefix); }))
        return ServersVerdict::hide({Hidden::macOS});
    // Must come before the app bundle rule, which would hide a container runtime lying in an app
    // as one of that app's processes.
    if (auto runtime = containerRuntime(candidate)) {
        if (!publishedListeners(candidate, context).empty()) return ServersVerdict::show({Kind::container, *runtime});
        return ServersVerdict::hide({Hidden::internalPort});
    }
    // The label homebrew.mxcl.redis gives a service origin named redis. If the rest isn't a valid
    // service name, the later rules decide.
    if (candidate.launchdLabel && candidate.launchdLabel->starts_with(homebrewLabelPrefix)) {
        std::string rest = candidate.launchdLabel->substr(homebrewLabelPrefix.size());
        if (isServiceName(rest)) return ServersVerdict::show({Kind::homebrewService, rest});
    }
    if (!p.listeners.empty() &&
        std::ranges::all_of(p.listeners, [&](const auto& listener) { return isEphemeralLoopback(listener, context); }))
        return ServersVerdict::hide({Hidden::internalPort});
    if (auto bundle = appBundle(exe)) {
        const std::string& n = bundle->second;
        // One port outside the automatic range is enough. An IDE with none falls through to the
        // server and app cases.
        const bool fixedPort = std::ranges::any_of(
            p.listeners, [&](const auto& listener) { return !context.ephemeralPorts.contains(listener.port); });
        if (isIDE(n) && fixedPort) return ServersVerdict::show({Kind::ideBuiltIn, n});
        auto runtime = ServersSystem::runtimeName(cmd);
        if (runtime && serverRuntimes().contains(*runtime)) return ServersVerdict::show({Kind::appServer, n});
        return ServersVerdict::hide({Hidden::app, n});
    }
    auto o = ancestryOrigin(candidate.ancestors);
    // Placed before the signature test, so an Apple-signed program run from a terminal is still
    // shown.
    if (o && (o->kind == Kind::terminal || o->kind == Kind::shell || o->kind == Kind::ide)) return ServersVerdict::show(*o);
    // The test function may be unset, which skips this rule. It is called last, once the cheaper
    // conditions hold.
    if ((!o || o->kind == Kind::devTool) && wantsSignatureCheck(exe, context.home) && isAppleSigned && isAppleSigned(exe))
        return ServersVerdict::hide({Hidden::appleSigned});
    if (o) return ServersVerdict::show(*o);
    auto r = ServersSystem::runtimeName(cmd);
    // From here on no ancestor explains the process, so it needs a known runtime or a place among
    // the user's files to be shown.
    if (!r && !isInUserFiles(exe, context.home)) return ServersVerdict::hide({Hidden::notStartedByYou});
    if (candidate.launchdLabel && !candidate.launchdLabel->starts_with("com.apple."))
        return ServersVerdict::show({Kind::launchAgent, *candidate.launchdLabel});
    return ServersVerdict::show({r ? Kind::runtime : Kind::userProgram, std::nullopt});
}

}  // namespace ServersFilter

// The project name function may be unset, and the ports map gives container names by port.
std::vector<ServersEntry> buildServersEntries(const std::vector<ServersCandidate>& candidates,
                                              const ServersFilterContext& context,
                                              const ServersSignatureTest& isAppleSigned,
                                              const ServersProjectNames& projectName,
                                              const std::map<std::uint16_t, std::string>& dockerPorts) {
    std::vector<ServersEntry> entries;
    entries.reserve(candidates.size());
    for (const auto& candidate : candidates) {
        ServersEntry entry;
        entry.candidate = candidate;
        entry.verdict = ServersFilter::verdict(candidate, context, isAppleSigned);
        entry.listeners = ServersFilter::publishedListeners(candidate, context);
        if (entry.verdict.isShown(ServersOrigin::Kind::container)) {
            // The verdict's origin carries the runtime's name, so a container entry is titled by
            // it and the containers are listed by port beneath.
            entry.displayName = entry.verdict.origin.payload.value_or("");
            for (const auto& listener : entry.listeners)
                if (auto found = dockerPorts.find(listener.port); found != dockerPorts.end())
                    entry.containers.emplace(listener.port, found->second);
        } else {
            const std::string cmd = candidate.process.commandName();
            const std::string base = ServersSystem::runtimeName(cmd).value_or(cmd);
            std::optional<std::string> project;
            // The project's own name is preferred, and the folder's name is the fallback. Project
            // shop with base node becomes shop (node); a project itself called node stays node.
            if (const auto& folder = candidate.process.workingDirectory; folder && projectName) project = projectName(*folder);
            if (!project) project = ServersSystem::folderName(candidate.process.workingDirectory, context.home);
            // The executable's own name may hold anything a file name can.
            entry.displayName = ServersSystem::printableName(
                project && !project->empty() && *project != base ? *project + " (" + base + ")" : base);
        }
        entries.push_back(std::move(entry));
    }
    // Sorted once at the end, so the order of the candidates passed in needn't match the list.
    ServersEntry::sort(entries);
    return entries;
}

}  // namespace kelvory
