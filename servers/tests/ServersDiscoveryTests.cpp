#include "servers/ServersDiscovery.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "servers/tests/FakeProc.hpp"

namespace kelvory {
namespace {

using testing::FakeProc;

struct ServersDiscoveryTest : ::testing::Test {
    FakeProc proc;
    ServersPortRange ephemeral{32768, 60999};
    ServersDiscovery discovery() const { return ServersDiscovery(ProcessTable(proc.root())); }
};

TEST_F(ServersDiscoveryTest, ListsListenersWithFactsAncestorsAndTheirOrder) {
    proc.socket("tcp", "0100007F:1F90", "00000000:0000", "0A", 11);                       // tcp 127.0.0.1:8080
    proc.socket("tcp6", "00000000000000000000000000000000:1F90", "00000000000000000000000000000000:0000", "0A", 12);
    proc.socket("udp", "00000000:14E9", "00000000:0000", "07", 13);                        // udp 5353: dropped
    proc.socket("udp", "00000000:8000", "00000000:0000", "07", 14);                        // udp 32768: ephemeral, dropped
    proc.socket("tcp", "00000000:8000", "00000000:0000", "0A", 15);                        // tcp 32768: kept
    proc.socket("udp", "00000000:0035", "00000000:0000", "07", 16);                        // udp 53: kept
    proc.add({.pid = 300, .ppid = 200, .comm = "node", .exe = "/usr/local/bin/node", .cwd = "/home/ann/shop",
              .sockets = {16, 12, 11, 13, 14, 15, 11}});
    proc.add({.pid = 200, .ppid = 100, .comm = "zsh", .exe = "/bin/zsh"});
    proc.add({.pid = 100, .ppid = 1, .comm = "login"});

    auto candidates = discovery().listProcesses(::getuid(), ephemeral);
    ASSERT_EQ(candidates.size(), 1u);
    const auto& p = candidates[0].process;
    EXPECT_EQ(p.pid, 300);
    EXPECT_EQ(p.ppid, 200);
    EXPECT_EQ(p.pgid, 300);
    EXPECT_EQ(p.name, "node");
    EXPECT_EQ(p.executablePath, "/usr/local/bin/node");
    EXPECT_EQ(p.workingDirectory, "/home/ann/shop");
    EXPECT_DOUBLE_EQ(p.startTime, proc.startTime(100));
    const std::vector<ServersListener> expected{{ServersTransport::tcp, 8080, false, "127.0.0.1"},
                                                {ServersTransport::tcp, 8080, true, "::"},
                                                {ServersTransport::tcp, 32768, false, "0.0.0.0"},
                                                {ServersTransport::udp, 53, false, "0.0.0.0"}};
    EXPECT_EQ(p.listeners, expected);
    ASSERT_EQ(candidates[0].ancestors.size(), 2u);
    EXPECT_EQ(candidates[0].ancestors[0].commandName(), "zsh");
    EXPECT_EQ(candidates[0].ancestors[1].commandName(), "login");
    EXPECT_TRUE(candidates[0].ancestors[1].listeners.empty());
}

TEST_F(ServersDiscoveryTest, SkipsProcessesWithoutListenersOfAnotherUserOrGone) {
    proc.socket("tcp", "00000000:0000", "00000000:0000", "0A", 21);  // port 0
    proc.socket("tcp", "0100007F:0016", "00000000:0000", "0A", 22);
    proc.socket("tcp", "0100007F:0017", "00000000:0000", "0A", 23);
    proc.add({.pid = 400, .sockets = {21}});
    proc.add({.pid = 401, .uid = ::getuid() + 1, .sockets = {22}});
    proc.add({.pid = 402, .sockets = {23}, .state = 'Z'});
    EXPECT_TRUE(discovery().listProcesses(::getuid(), ephemeral).empty());
}

TEST_F(ServersDiscoveryTest, ChainsStopAtThirtyTwoAndBeforeACycle) {
    proc.socket("tcp", "0100007F:1F90", "00000000:0000", "0A", 31);
    proc.add({.pid = 1000, .ppid = 1001, .sockets = {31}});
    for (int pid = 1001; pid < 1050; ++pid) proc.add({.pid = pid, .ppid = pid + 1});
    proc.socket("tcp", "0100007F:1F91", "00000000:0000", "0A", 32);
    proc.add({.pid = 2000, .ppid = 2001, .sockets = {32}});
    proc.add({.pid = 2001, .ppid = 2002});
    proc.add({.pid = 2002, .ppid = 2001});
    auto candidates = discovery().listProcesses(::getuid(), ephemeral);
    ASSERT_EQ(candidates.size(), 2u);
    for (const auto& candidate : candidates) {
        const std::size_t expected = candidate.process.pid == 1000 ? 32u : 2u;
        EXPECT_EQ(candidate.ancestors.size(), expected) << candidate.process.pid;
    }
}

TEST_F(ServersDiscoveryTest, FactsFallBackToTheKernelRecordAndAreAbsentWhenBothAreRefused) {
    proc.add({.pid = 500, .ppid = 7, .comm = "redis-server"});
    bool refuseKernel = false;
    ProcessTable table(proc.root(), {.refuseProcessRecord = [](std::int32_t) { return true; },
                                     .refuseKernelRecord = [&](std::int32_t) { return refuseKernel; }});
    ServersDiscovery discovery(table);
    auto facts = discovery.processInfo(500);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->ppid, 7);
    EXPECT_EQ(facts->uid, ::getuid());
    EXPECT_EQ(facts->name, "redis-server");
    refuseKernel = true;
    EXPECT_FALSE(ServersDiscovery(ProcessTable(proc.root(), {.refuseProcessRecord = [](std::int32_t) { return true; },
                                                            .refuseKernelRecord = [](std::int32_t) { return true; }}))
                     .processInfo(500));
}

TEST_F(ServersDiscoveryTest, TheExecutableNameReplacesTheShortKernelNameAndLosesTheDeletedMark) {
    proc.add({.pid = 600, .comm = "typesense-serve", .exe = "/opt/bin/typesense-server (deleted)"});
    auto facts = discovery().processInfo(600);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->name, "typesense-server");
    EXPECT_EQ(facts->executablePath, "/opt/bin/typesense-server");
}

TEST_F(ServersDiscoveryTest, EphemeralRangeFollowsTheKernelWithinBounds) {
    struct Case {
        const char* text;
        ServersPortRange expected;
    };
    for (const auto& c : {Case{"1024\t5000\n", {1024, 5000}}, Case{"1024 70000", {49152, 65535}},
                          Case{"0 5000", {49152, 65535}}, Case{"5000 1024", {49152, 65535}}, Case{"x", {49152, 65535}}}) {
        proc.write("sys/net/ipv4/ip_local_port_range", c.text);
        EXPECT_EQ(discovery().ephemeralPortRange(), c.expected) << c.text;
    }
}

TEST(ServersCommandLineTest, QuotesOnlyWhatAShellWouldSplit) {
    EXPECT_EQ(ServersDiscovery::commandLine({"ls", "my file", ""}), "ls 'my file' ''");
    EXPECT_EQ(ServersDiscovery::commandLine({"a'b"}), "'a'\\''b'");
    EXPECT_EQ(ServersDiscovery::commandLine({"x;y", "a\nb", "$HOME"}), "x;y a\nb '$HOME'");
}

TEST(ServersDiscoveryLiveTest, FindsThisProcessesOwnListenerInTheRealProcessTable) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    const std::uint16_t port = ntohs(address.sin_port);

    ServersDiscovery discovery;
    auto candidates = discovery.listProcesses(::getuid(), discovery.ephemeralPortRange());
    ::close(fd);
    auto own = std::ranges::find_if(candidates, [](const auto& c) { return c.process.pid == ::getpid(); });
    ASSERT_NE(own, candidates.end());
    EXPECT_EQ(own->process.listeners, (std::vector<ServersListener>{{ServersTransport::tcp, port, false, "127.0.0.1"}}));
}

}  // namespace
}  // namespace kelvory
