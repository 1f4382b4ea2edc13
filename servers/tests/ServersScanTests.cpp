/*
 * Checks how launchctl and docker output is parsed and how a scan uses it. The parser tests feed
 * literal text; the fixture's tests fill a fake process tree and scan it through an environment
 * whose clock, tool runs and signature check answer from fixture members. Tests with several scans
 * change those members in between and pass the caches of one result to the next scan, so the 15
 * second waits pass by adding to `now`, and `runs` tells whether a tool was started.
 */
#include "servers/ServersScan.hpp"

#include <gtest/gtest.h>

#include "servers/tests/FakeProc.hpp"

namespace kelvory {
namespace {

using Ports = std::map<std::uint16_t, std::string>;

TEST(ServersScanParsersTest, LaunchctlList) {
    // The header and the row with a dash have no numeric pid; pids 0 and 1, a pid after a space
    // and an empty label are dropped too. Of the two rows for 412 the later one wins, without its
    // carriage return, and a tab inside a label stays in it.
    const auto labels = ServersScan::parseLaunchctlList(
        "PID\tStatus\tLabel\n-\t0\tcom.apple.x\n0\t0\tzero\n1\t0\tlaunchd\n412\t0\t  dev.ann.api \t\n"
        "413\t0\ta\tb\n 414\t0\tspaced\n415\t0\t\n412\t0\tdev.ann.api2\r\n");
    EXPECT_EQ(labels, (std::map<std::int32_t, std::string>{{412, "dev.ann.api2"}, {413, "a\tb"}}));
}

TEST(ServersScanParsersTest, DockerPorts) {
    struct Case {
        const char* name;
        const char* text;
        Ports expected;
    };
    const Case cases[] = {
        {"one port, IPv4 and IPv6", "web\t0.0.0.0:8080->80/tcp, [::]:8080->80/tcp", {{8080, "web"}}},
        {"first name of several", "a,b\t0.0.0.0:81->80/tcp", {{81, "a"}}},
        {"exposed, not published", "db\t5432/tcp", {}},
        {"range", "r\t0.0.0.0:8000-8003->8000-8003/tcp", {{8000, "r"}, {8001, "r"}, {8002, "r"}, {8003, "r"}}},
        {"backwards range", "r\t0.0.0.0:9000-8000->80/tcp", {}},
        {"first container keeps a port", "one\t0.0.0.0:80->80/tcp\ntwo\t0.0.0.0:80->80/tcp", {{80, "one"}}},
        {"no tab", "web 0.0.0.0:80->80/tcp", {}},
        {"empty name", " \t0.0.0.0:80->80/tcp", {}},
        {"three numbers", "x\t0.0.0.0:1-2-3->80/tcp", {}},
        {"the test's fake", "web\t0.0.0.0:41234->80/tcp\n", {{41234, "web"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(ServersScan::parseDockerPorts(c.text), c.expected) << c.name;
}

// A range maps only with fewer than 1024 ports: 8000-9022 holds 1023 ports, 8000-9023 holds 1024.
TEST(ServersScanParsersTest, ARangeOf1024PortsMapsNothing) {
    EXPECT_EQ(ServersScan::parseDockerPorts("big\t0.0.0.0:8000-9022->80/tcp").size(), 1023u);
    EXPECT_TRUE(ServersScan::parseDockerPorts("big\t0.0.0.0:8000-9023->80/tcp").empty());
}

// In the text \ff is a form feed and then the letter f, and the byte groups are U+0085, U+2028 and
// U+2029 in UTF-8. The closing pair of line feeds adds no empty line.
TEST(ServersScanParsersTest, LinesBreakAtEveryLineSeparator) {
    EXPECT_EQ(ServersScan::lines("a\nb\r\nc\rd\ve\ff\xC2\x85g\xE2\x80\xA8h\xE2\x80\xA9i\n\n"),
              (std::vector<std::string_view>{"a", "b", "c", "d", "e", "f", "g", "h", "i"}));
}

struct ServersScanTest : ::testing::Test {
    testing::FakeProc proc;
    double now = 1'800'000'000;
    std::vector<std::pair<std::string, std::vector<std::string>>> runs;
    std::optional<ServersSystem::RunResult> launchctl = ServersSystem::RunResult{0, "", ""};
    std::optional<ServersSystem::RunResult> docker = ServersSystem::RunResult{0, "web\t0.0.0.0:8080->80/tcp\n", ""};
    int signatureChecks = 0;
    ServersFilterContext context{.ownPID = 1, .ownBundlePath = "/Applications/Kelvory.app", .home = "/home/ann",
                                 .ephemeralPorts = {32768, 60999}};

    ServersScanEnvironment environment() {
        return {.now = [this] { return now; },
                .run = [this](const std::string& path, const std::vector<std::string>& arguments, double) {
                    // Recorded before the answer, so a run that fails counts as well.
                    runs.emplace_back(path, arguments);
                    return path == "/bin/launchctl" ? launchctl : docker;
                },
                .dockerPath = [](const std::string& home) -> std::optional<std::string> { return home + "/.orbstack/bin/docker"; },
                .launchctlPath = "/bin/launchctl",
                .checkAppleSignature = [this](const std::string&) {
                    ++signatureChecks;
                    return false;
                },
                .packageName = [](const std::string&, const std::string&) { return std::nullopt; }};
    }
    // Takes the caches by value, so a result they are passed from keeps its own; with no argument
    // nothing is cached yet.
    ServersScanResult scan(ServersScanCaches caches = {}) {
        return ServersScan::scan(ServersDiscovery(ProcessTable(proc.root())), context, std::move(caches), environment(), ::getuid());
    }
};

TEST_F(ServersScanTest, NoLaunchdChildRunsNoTool) {
    // Addresses are in the hex form of /proc/net/tcp: 0BB8 is port 3000, and state 0A is
    // listening. The last number ties the socket to the process that lists it in `sockets`.
    proc.socket("tcp", "00000000:0BB8", "00000000:0000", "0A", 1);
    proc.add({.pid = 300, .ppid = 200, .exe = "/home/ann/bin/app", .sockets = {1}});
    proc.add({.pid = 200, .ppid = 100, .exe = "/bin/zsh"});
    auto result = scan();
    EXPECT_TRUE(runs.empty());
    ASSERT_EQ(result.entries.size(), 1u);
    EXPECT_TRUE(result.entries[0].verdict.shown);
}

TEST_F(ServersScanTest, LabelsAreReadForNewLaunchdChildrenAtMostEvery15Seconds) {
    proc.socket("tcp", "00000000:0BB8", "00000000:0000", "0A", 1);
    proc.add({.pid = 300, .ppid = 1, .exe = "/opt/x/node", .sockets = {1}});
    launchctl->output = "300\t0\tdev.ann.api\n301\t0\tdev.ann.worker\n";
    auto first = scan();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(first.entries[0].candidate.launchdLabel, "dev.ann.api");
    EXPECT_TRUE(first.entries[0].verdict.isShown(ServersOrigin::Kind::launchAgent));

    proc.socket("tcp", "00000000:0BB9", "00000000:0000", "0A", 2);
    proc.add({.pid = 301, .ppid = 1, .exe = "/opt/x/node", .sockets = {2}});
    now += 10;
    auto second = scan(first.caches);
    EXPECT_EQ(runs.size(), 1u);  // a new child 10 s after the read waits
    // 10 + 6 = 16 s after the first read, so the labels are due again.
    now += 6;
    auto third = scan(second.caches);
    EXPECT_EQ(runs.size(), 2u);
    for (const auto& entry : third.entries) EXPECT_TRUE(entry.candidate.launchdLabel) << entry.process().pid;
}

TEST_F(ServersScanTest, ContainerListIsReadWhileARuntimeListensAndForgottenAfter) {
    proc.socket("tcp", "00000000:1F90", "00000000:0000", "0A", 1);
    // The kernel keeps 15 characters of a command name, hence the shortened comm beside the full
    // path.
    proc.add({.pid = 300, .ppid = 200, .comm = "com.docker.back", .exe = "/opt/x/com.docker.backend", .sockets = {1}});
    auto first = scan();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].first, "/home/ann/.orbstack/bin/docker");
    EXPECT_EQ(runs[0].second, (std::vector<std::string>{"ps", "--format", "{{.Names}}\t{{.Ports}}"}));
    ASSERT_EQ(first.entries.size(), 1u);
    EXPECT_EQ(first.entries[0].containers, (Ports{{8080, "web"}}));

    // The failure goes unseen at first: 1 s after the read the kept list still answers. At 16 s
    // docker runs again, fails, and the ports are gone.
    docker->status = 1;
    now += 1;
    auto second = scan(first.caches);
    EXPECT_EQ(runs.size(), 1u);
    EXPECT_EQ(second.entries[0].containers, (Ports{{8080, "web"}}));
    now += 15;
    auto third = scan(second.caches);
    EXPECT_EQ(runs.size(), 2u);
    EXPECT_TRUE(third.entries[0].containers.empty());
    // A failed read sets the read time too.
    EXPECT_EQ(third.caches.dockerRead, now);
}

TEST_F(ServersScanTest, SignaturesAreCachedAndTheCacheIsBounded) {
    proc.socket("tcp", "00000000:0BB8", "00000000:0000", "0A", 1);
    proc.add({.pid = 300, .ppid = 200, .exe = "/opt/x/agent", .sockets = {1}});
    auto first = scan();
    auto second = scan(first.caches);
    EXPECT_EQ(signatureChecks, 1);
    ServersScanCaches full = second.caches;
    for (int i = 0; i < 500; ++i) full.appleSigned.emplace("/other/" + std::to_string(i), false);
    // With its own path taken out, the next scan can't find its answer among the 500 others; the
    // cache it returns is empty.
    full.appleSigned.erase("/opt/x/agent");
    auto third = scan(full);
    EXPECT_TRUE(third.caches.appleSigned.empty());
}

}  // namespace
}  // namespace kelvory
