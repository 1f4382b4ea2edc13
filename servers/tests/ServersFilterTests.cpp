/*
 * Checks how a listening process is judged: shown with an origin, or hidden with a reason. Small
 * helpers build candidates from a path, listeners, ancestors and an optional launchd label, and
 * ServersFilter turns each into a verdict under one shared context. The rules run in a fixed
 * order, so many cases exist to show which of two matching rules comes first. The last test passes
 * candidates on to buildServersEntries and checks the display names and container names that come
 * out.
 */
#include "servers/ServersFilter.hpp"

#include <gtest/gtest.h>

namespace kelvory {
namespace {

using Kind = ServersOrigin::Kind;
using Hidden = ServersHiddenReason::Kind;

// Loopback listeners inside this port range count as a program's internal ports. The home folder
// separates the user's own programs from others, and the bundle path is how the app recognises
// itself.
const ServersFilterContext context{.ownPID = 42, .ownBundlePath = "/Applications/Kelvory.app", .home = "/Users/ann",
                                   .ephemeralPorts = {49152, 65535}};

// An empty path becomes no path at all, as for a process whose executable couldn't be read. Pid
// 500 differs from the context's ownPID, so no verdict here comes from matching the app's own pid.
ServersProcess process(std::string exe, std::string name = "") {
    ServersProcess p;
    p.pid = 500;
    p.executablePath = exe.empty() ? std::nullopt : std::optional(exe);
    p.name = name;
    return p;
}

ServersListener tcp(std::uint16_t port, std::string address = "0.0.0.0") {
    return {ServersTransport::tcp, port, address.find(':') != std::string::npos, address};
}

// Ancestors go nearest parent first, and the filter depends on that order. The label stands for
// the launchd job that started the process.
ServersCandidate candidate(ServersProcess p, std::vector<ServersListener> listeners, std::vector<ServersProcess> ancestors = {},
                           std::optional<std::string> label = std::nullopt) {
    p.listeners = std::move(listeners);
    return {std::move(p), std::move(ancestors), std::move(label), std::nullopt};
}

const auto zsh = process("/bin/zsh");
const auto login = process("/usr/bin/login");
const auto terminalApp = process("/System/Applications/Utilities/Terminal.app/Contents/MacOS/Terminal");

TEST(ServersFilterTest, VerdictsOfThePartsCases) {
    // A row is one candidate and the verdict it must get. The name is printed on failure, because
    // the rows are compared in a loop that shares one assertion.
    struct Case {
        const char* name;
        ServersCandidate candidate;
        ServersVerdict expected;
        // False unless a row sets it, so just the interpreter row exercises a positive signature.
        bool appleSigned = false;
    };
    const Case cases[] = {
        {"node from zsh in Terminal", candidate(process("/usr/local/bin/node"), {tcp(3000)}, {zsh, login, terminalApp}),
         ServersVerdict::show({Kind::terminal, "Terminal"})},
        {"iTerm reads iTerm2",
         candidate(process("/usr/local/bin/node"), {tcp(3000)}, {zsh, process("/Applications/iTerm.app/Contents/MacOS/iTerm")}),
         ServersVerdict::show({Kind::terminal, "iTerm2"})},
        {"npm then zsh is a shell, not a dev tool",
         candidate(process("/usr/local/bin/node"), {tcp(3000)}, {process("/usr/local/bin/node"), zsh}),
         ServersVerdict::show({Kind::shell, std::nullopt})},
        {"tmux before a terminal app", candidate(process("/usr/local/bin/node"), {tcp(3000)}, {zsh, process("/usr/bin/tmux"), terminalApp}),
         ServersVerdict::show({Kind::terminal, "tmux"})},
        {"postgres inside an app", candidate(process("/Applications/Example.app/Contents/MacOS/postgres"), {tcp(5432)}),
         ServersVerdict::show({Kind::appServer, "Example"})},
        {"another app's helper", candidate(process("/Applications/Example.app/Contents/MacOS/helper"), {tcp(8000)}),
         ServersVerdict::hide({Hidden::app, "Example"})},
        {"IDE helper on an ephemeral loopback port",
         candidate(process("/Applications/Cursor.app/Contents/MacOS/helper"), {tcp(50000, "127.0.0.1")}),
         ServersVerdict::hide({Hidden::internalPort})},
        {"IDE helper on a fixed loopback port", candidate(process("/Applications/Cursor.app/Contents/MacOS/helper"), {tcp(8000, "127.0.0.1")}),
         ServersVerdict::show({Kind::ideBuiltIn, "Cursor"})},
        {"docker backend on a wildcard", candidate(process("/x/com.docker.backend"), {tcp(8080, "*")}),
         ServersVerdict::show({Kind::container, "Docker"})},
        {"docker backend only on ephemeral loopback", candidate(process("/x/com.docker.backend"), {tcp(50000, "127.0.0.1")}),
         ServersVerdict::hide({Hidden::internalPort})},
        {"homebrew redis", candidate(process("/opt/homebrew/bin/redis-server"), {tcp(6379)}, {}, "homebrew.mxcl.redis"),
         ServersVerdict::show({Kind::homebrewService, "redis"})},
        {"a bad homebrew name goes on", candidate(process("/Users/ann/bin/x"), {tcp(50001, "127.0.0.1")}, {}, "homebrew.mxcl.-x"),
         ServersVerdict::hide({Hidden::internalPort})},
        {"program under ~/Library", candidate(process("/Users/ann/Library/x/agent"), {tcp(7000)}),
         ServersVerdict::hide({Hidden::notStartedByYou})},
        {"program under ~/code", candidate(process("/Users/ann/code/agent"), {tcp(7000)}), ServersVerdict::show({Kind::userProgram})},
        {"redis from homebrew without origin", candidate(process("/opt/homebrew/bin/redis-server"), {tcp(6379)}),
         ServersVerdict::show({Kind::runtime})},
        {"Apple-signed interpreter without a shell", candidate(process("/usr/bin/python3"), {tcp(8000)}),
         ServersVerdict::hide({Hidden::appleSigned}), true},
        {"Xcode developer tools are judged by the ancestry",
         candidate(process("/Applications/Xcode.app/Contents/Developer/usr/bin/x"), {tcp(8000)}, {zsh}),
         ServersVerdict::show({Kind::shell, std::nullopt})},
        {"com.apple. launch agent without runtime", candidate(process("/opt/x/agent"), {tcp(7000)}, {}, "com.apple.x"),
         ServersVerdict::hide({Hidden::notStartedByYou})},
        {"com.apple. launch agent with a runtime", candidate(process("/opt/x/node"), {tcp(7000)}, {}, "com.apple.x"),
         ServersVerdict::show({Kind::runtime})},
        {"launch agent of its own", candidate(process("/opt/x/node"), {tcp(7000)}, {}, "dev.ann.api"),
         ServersVerdict::show({Kind::launchAgent, "dev.ann.api"})},
        {"Kelvory's bundle", candidate(process("/Applications/Kelvory.app/Contents/MacOS/Kelvory"), {tcp(7000)}),
         ServersVerdict::hide({Hidden::kelvory})},
        {"macOS", candidate(process("/usr/libexec/rapportd"), {tcp(7000)}), ServersVerdict::hide({Hidden::macOS})},
        {"dev tool", candidate(process("/Users/ann/code/app"), {tcp(7000)}, {process("/opt/bin/cargo")}),
         ServersVerdict::show({Kind::devTool, "cargo"})},
    };
    for (const auto& c : cases) {
        // The check answers from the row instead of asking the system, so the results are the same
        // on any machine.
        auto signature = [&](const std::string&) { return c.appleSigned; };
        EXPECT_EQ(ServersFilter::verdict(c.candidate, context, signature), c.expected) << c.name;
    }
}

// The signature check is the filter's one call to the outside here, so it must wait until the
// cheaper rules have failed to decide.
TEST(ServersFilterTest, TheSignatureIsAskedOnlyAtItsRule) {
    int asked = 0;
    auto signature = [&](const std::string&) {
        ++asked;
        return false;
    };
    // The zsh ancestor settles this one, and the folder under home settles the next, so the
    // counter stays at 0.
    ServersFilter::verdict(candidate(process("/usr/local/bin/node"), {tcp(3000)}, {zsh}), context, signature);
    ServersFilter::verdict(candidate(process("/Users/ann/code/x"), {tcp(3000)}), context, signature);
    EXPECT_EQ(asked, 0);
    // No shell, no label and no home folder: nothing before the signature rule decides, so it is
    // asked exactly once.
    ServersFilter::verdict(candidate(process("/opt/x/node"), {tcp(3000)}), context, signature);
    EXPECT_EQ(asked, 1);
}

TEST(ServersFilterTest, ContainerRuntimesAndPublishedListeners) {
    // ssh says nothing about containers by itself, so the ancestors are searched. Colima runs on
    // top of Lima, and it wins although limactl is the nearer parent. Without ancestors the same
    // ssh belongs to no runtime.
    auto ssh = candidate(process("/usr/bin/ssh"), {tcp(8080)}, {process("/opt/bin/limactl"), process("/opt/bin/colima")});
    EXPECT_EQ(ServersFilter::containerRuntime(ssh), "Colima");
    EXPECT_EQ(ServersFilter::containerRuntime(candidate(process("/usr/bin/ssh"), {tcp(8080)})), std::nullopt);
    EXPECT_EQ(ServersFilter::containerRuntime(candidate(process("/opt/bin/limactl"), {})), "Lima");
    EXPECT_EQ(ServersFilter::containerRuntime(candidate(process("/Applications/OrbStack.app/Contents/x"), {})), "OrbStack");
    // 50000 on loopback is internal and dropped. 8080 on loopback stays because it is outside the
    // ephemeral range, and 50001 stays because "::" is reachable from other machines.
    auto docker = candidate(process("/x/vpnkit"), {tcp(50000, "127.0.0.1"), tcp(8080, "127.0.0.1"), tcp(50001, "::")});
    EXPECT_EQ(ServersFilter::publishedListeners(docker, context),
              (std::vector<ServersListener>{tcp(8080, "127.0.0.1"), tcp(50001, "::")}));
}

TEST(ServersFilterTest, AppBundlesOfPaths) {
    using Bundle = std::optional<std::pair<std::string, std::string>>;
    // The result pairs the bundle's path with its name without the extension.
    EXPECT_EQ(ServersFilter::appBundle("/Applications/Example.app/Contents/MacOS/x"),
              Bundle({"/Applications/Example.app", "Example"}));
    // A path must go on below the bundle to count as being inside it. The bundle's own path gives
    // nothing.
    EXPECT_EQ(ServersFilter::appBundle("/Applications/Example.app"), std::nullopt);
    // A bundle nested in a framework is a part of that framework, not an app the user would
    // recognise.
    EXPECT_EQ(ServersFilter::appBundle("/Library/Frameworks/A.framework/B.app/x"), std::nullopt);
    EXPECT_EQ(ServersFilter::appBundle("/Applications/Xcode.app/Contents/Developer/usr/bin/x"), std::nullopt);
    // With nested bundles the outermost one names the app, so a helper is credited to the app that
    // contains it.
    EXPECT_EQ(ServersFilter::appBundle("/A.app/Contents/B.app/x"), Bundle({"/A.app", "A"}));
}

TEST(ServersEntryBuildTest, DisplayNamesAndContainers) {
    auto node = candidate(process("/usr/local/bin/node"), {tcp(3000)}, {zsh});
    // With no project name found, the last part of the working folder is used and the program
    // follows in brackets: shop and node give "shop (node)".
    node.process.workingDirectory = "/Users/me/code/shop";
    auto noProject = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    // The signature check may be null here because the zsh ancestor decides before it would be
    // asked.
    auto entries = buildServersEntries({node}, context, nullptr, noProject, {});
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].displayName, "shop (node)");
    // A project named like its program would read "node (node)", so the name is given once.
    auto sameName = [](const std::string&) -> std::optional<std::string> { return "node"; };
    EXPECT_EQ(buildServersEntries({node}, context, nullptr, sameName, {})[0].displayName, "node");

    auto docker = candidate(process("/x/com.docker.backend"), {tcp(8080, "*"), tcp(9000, "*")});
    // The folder is set to show that it is ignored: for a container runtime the name is the
    // runtime's, whatever folder it runs in.
    docker.process.workingDirectory = "/Users/me/code/shop";
    // Container names are matched to listeners by port. 8080 has both and is kept, 5432 has a name
    // but no listener here, and 9000 has a listener but no name, so neither of those appears.
    auto built = buildServersEntries({docker}, context, nullptr, noProject, {{8080, "web"}, {5432, "db"}});
    EXPECT_EQ(built[0].displayName, "Docker");
    EXPECT_EQ(built[0].containers, (std::map<std::uint16_t, std::string>{{8080, "web"}}));
}

}  // namespace
}  // namespace kelvory
