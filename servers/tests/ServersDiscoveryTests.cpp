/*
 * Runs the listener scan against a made-up process table and checks which processes it returns,
 * with what facts and in what order. Tests fill a FakeProc with sockets and processes that are
 * tied together by inode number, then build a discovery over its root and call listProcesses or
 * processInfo. Later tests pass a ServersProcessMemory from one pass to the next and compare the
 * result with a pass that has none. The last test leaves the fake behind and looks for a socket of
 * its own in the real process table.
 */
#include "servers/ServersDiscovery.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "servers/tests/FakeProc.hpp"

namespace kelvory {
namespace {

using testing::FakeProc;

// The range is fixed here and handed to listProcesses, so the results don't depend on the port
// range of the machine running the tests. Its low end, 32768, is 0x8000 in the socket rows below.
// discovery() builds a new object over the same fake root at each call, so nothing carries over
// between calls except a memory the test passes itself.
struct ServersDiscoveryTest : ::testing::Test {
    FakeProc proc;
    ServersPortRange ephemeral{32768, 60999};
    ServersDiscovery discovery() const { return ServersDiscovery(ProcessTable(proc.root())); }
};

TEST_F(ServersDiscoveryTest, ListsListenersWithFactsAncestorsAndTheirOrder) {
    proc.socket("tcp", "0100007F:1F90", "00000000:0000", "0A", 11);                       // tcp 127.0.0.1:8080
    proc.socket("tcp6", "00000000000000000000000000000000:1F90", "00000000000000000000000000000000:0000", "0A", 12);
    // This port lies far below the ephemeral range, so a rule of its own drops it, not the range
    // check.
    proc.socket("udp", "00000000:14E9", "00000000:0000", "07", 13);                        // udp 5353: dropped
    // 0x8000 is exactly the first port of the range, so this row also shows that the low bound is
    // inclusive. The next row has the same port over TCP and stays, because the range is applied
    // to UDP only.
    proc.socket("udp", "00000000:8000", "00000000:0000", "07", 14);                        // udp 32768: ephemeral, dropped
    proc.socket("tcp", "00000000:8000", "00000000:0000", "0A", 15);                        // tcp 32768: kept
    proc.socket("udp", "00000000:0035", "00000000:0000", "07", 16);                        // udp 53: kept
    // The inodes are out of order and 11 comes twice. The expected list is sorted and has that
    // listener once, so neither descriptor order nor a duplicated descriptor may show in the
    // result.
    proc.add({.pid = 300, .ppid = 200, .comm = "node", .exe = "/usr/local/bin/node", .cwd = "/home/ann/shop",
              .sockets = {16, 12, 11, 13, 14, 15, 11}});
    proc.add({.pid = 200, .ppid = 100, .comm = "zsh", .exe = "/bin/zsh"});
    proc.add({.pid = 100, .ppid = 1, .comm = "login"});

    auto candidates = discovery().listProcesses(::getuid(), ephemeral);
    ASSERT_EQ(candidates.size(), 1u);
    const auto& p = candidates[0].process;
    EXPECT_EQ(p.pid, 300);
    EXPECT_EQ(p.ppid, 200);
    // The entry sets no process group, so this is the fake's default: the process leads its own
    // group, with the pid as group number.
    EXPECT_EQ(p.pgid, 300);
    EXPECT_EQ(p.name, "node");
    EXPECT_EQ(p.executablePath, "/usr/local/bin/node");
    EXPECT_EQ(p.workingDirectory, "/home/ann/shop");
    EXPECT_DOUBLE_EQ(p.startTime, proc.startTime(100));
    // The order is TCP before UDP, then by port, then IPv4 before IPv6 on the same port. The two
    // 8080 rows stay apart because they differ in family and address.
    const std::vector<ServersListener> expected{{ServersTransport::tcp, 8080, false, "127.0.0.1"},
                                                {ServersTransport::tcp, 8080, true, "::"},
                                                {ServersTransport::tcp, 32768, false, "0.0.0.0"},
                                                {ServersTransport::udp, 53, false, "0.0.0.0"}};
    EXPECT_EQ(p.listeners, expected);
    // Ancestors run from the nearest parent outwards: 200, then 100. Parent 1 isn't part of the
    // chain.
    ASSERT_EQ(candidates[0].ancestors.size(), 2u);
    EXPECT_EQ(candidates[0].ancestors[0].commandName(), "zsh");
    EXPECT_EQ(candidates[0].ancestors[1].commandName(), "login");
    EXPECT_TRUE(candidates[0].ancestors[1].listeners.empty());
}

// Every process here holds a socket in the listening state, so the list is empty only if all three
// rules work: port 0 is no listener, another user's process is left out, and so is a dead one.
TEST_F(ServersDiscoveryTest, SkipsProcessesWithoutListenersOfAnotherUserOrGone) {
    proc.socket("tcp", "00000000:0000", "00000000:0000", "0A", 21);  // port 0
    proc.socket("tcp", "0100007F:0016", "00000000:0000", "0A", 22);
    proc.socket("tcp", "0100007F:0017", "00000000:0000", "0A", 23);
    proc.add({.pid = 400, .sockets = {21}});
    proc.add({.pid = 401, .uid = ::getuid() + 1, .sockets = {22}});
    // Z is the kernel's zombie state. The process has ended but still has an entry, and it must
    // count as gone even though a socket is still attributed to it.
    proc.add({.pid = 402, .sockets = {23}, .state = 'Z'});
    EXPECT_TRUE(discovery().listProcesses(::getuid(), ephemeral).empty());
}

TEST_F(ServersDiscoveryTest, ChainsStopAtThirtyTwoAndBeforeACycle) {
    proc.socket("tcp", "0100007F:1F90", "00000000:0000", "0A", 31);
    proc.add({.pid = 1000, .ppid = 1001, .sockets = {31}});
    // This gives 1000 a chain of 49 recorded ancestors, 1001 to 1049. That is more than the limit,
    // so the count of 32 below comes from the cap and not from the chain running out.
    for (int pid = 1001; pid < 1050; ++pid) proc.add({.pid = pid, .ppid = pid + 1});
    proc.socket("tcp", "0100007F:1F91", "00000000:0000", "0A", 32);
    proc.add({.pid = 2000, .ppid = 2001, .sockets = {32}});
    proc.add({.pid = 2001, .ppid = 2002});
    // 2001 and 2002 are each other's parent. Walking up from 2000 gives 2001, then 2002, and must
    // stop there because the next step would repeat 2001.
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
    // The first hook refuses the process record for every pid, so whatever processInfo returns
    // below has to come from the kernel record.
    ProcessTable table(proc.root(), {.refuseProcessRecord = [](std::int32_t) { return true; },
                                     .refuseKernelRecord = [&](std::int32_t) { return refuseKernel; }});
    ServersDiscovery discovery(table);
    auto facts = discovery.processInfo(500);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->ppid, 7);
    EXPECT_EQ(facts->uid, ::getuid());
    EXPECT_EQ(facts->name, "redis-server");
    refuseKernel = true;
    // With both sources refused the answer is no value at all, not a record with empty fields, so
    // callers can tell unknown from blank.
    EXPECT_FALSE(ServersDiscovery(ProcessTable(proc.root(), {.refuseProcessRecord = [](std::int32_t) { return true; },
                                                            .refuseKernelRecord = [](std::int32_t) { return true; }}))
                     .processInfo(500));
}

TEST_F(ServersDiscoveryTest, TheExecutableNameReplacesTheShortKernelNameAndLosesTheDeletedMark) {
    // Linux keeps at most 15 characters of a process name, which is where this one is cut. It also
    // appends " (deleted)" to the exe link once the file is unlinked, as happens when a running
    // program is upgraded. The full name therefore comes from the path's last part, after the mark
    // is removed.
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
    // The first text is valid, with the tab and newline the kernel writes. The others fall back to
    // 49152 to 65535: 70000 is no port, 0 is no usable low end, 5000 to 1024 runs backwards, and x
    // is no number. A bad half discards the whole range instead of being clamped.
    for (const auto& c : {Case{"1024\t5000\n", {1024, 5000}}, Case{"1024 70000", {49152, 65535}},
                          Case{"0 5000", {49152, 65535}}, Case{"5000 1024", {49152, 65535}}, Case{"x", {49152, 65535}}}) {
        proc.write("sys/net/ipv4/ip_local_port_range", c.text);
        EXPECT_EQ(discovery().ephemeralPortRange(), c.expected) << c.text;
    }
}

// Pids with their listeners, for comparing passes.
std::vector<std::pair<std::int32_t, std::vector<ServersListener>>> listed(const std::vector<ServersCandidate>& candidates) {
    // The order of the pass is kept, so comparing two of these also compares the order in which
    // processes were listed.
    std::vector<std::pair<std::int32_t, std::vector<ServersListener>>> out;
    for (const auto& c : candidates) out.emplace_back(c.process.pid, c.process.listeners);
    return out;
}

// A pass that remembers the last one reads less, yet lists what a pass from nothing lists, whatever
// changed in between.
TEST_F(ServersDiscoveryTest, APassFromMemoryListsWhatAFreshPassLists) {
    // A case changes the fake between two passes that share a memory. Its pids are a fixed
    // expectation beside the comparison, since two passes that were wrong in the same way would
    // still agree.
    struct Case {
        const char* what;
        std::function<void(FakeProc&)> change;
        std::vector<std::int32_t> pids;  // listed after the change
    } cases[] = {
        {"nothing", [](FakeProc&) {}, {500, 501}},
        {"a forked worker shares the server's socket",
         [](FakeProc& p) { p.add({.pid = 503, .ppid = 500, .comm = "worker", .sockets = {31}}); }, {500, 501, 503}},
        {"a server closes its socket while its twin keeps it", [](FakeProc& p) { p.closeSockets(501); }, {500}},
        {"a quiet process opens a new listener",
         [](FakeProc& p) {
             // Pid 502 held nothing in the first pass, so the memory alone would skip it. Inode 33
             // is new in the table, and that is what must send the second pass back to it.
             p.socket("tcp", "00000000:1F91", "00000000:0000", "0A", 33);
             p.giveSocket(502, 33);
         },
         {500, 501, 502}},
        {"a server quits", [](FakeProc& p) { p.remove(500); }, {501}},
        {"a quiet process's pid goes to one that inherited the socket",
         [](FakeProc& p) { p.replace({.pid = 502, .ppid = 500, .comm = "worker", .sockets = {31}}); }, {500, 501, 502}},
        {"every listener goes", [](FakeProc& p) { p.clearTable("tcp"); }, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new fake for each case keeps one change from leaking into the next.
        FakeProc fake;
        fake.socket("tcp", "00000000:1F90", "00000000:0000", "0A", 31);  // 8080, held by a server and its twin
        fake.socket("udp", "00000000:8000", "00000000:0000", "07", 32);  // ephemeral: doesn't count
        fake.add({.pid = 500, .comm = "server", .sockets = {31}});
        fake.add({.pid = 501, .comm = "twin", .sockets = {31}});
        fake.add({.pid = 502, .comm = "quiet"});
        const ServersDiscovery discovery{ProcessTable(fake.root())};
        // The memory starts empty and the first pass fills it. That pass's own result isn't
        // needed, only what it leaves behind for the second one.
        ServersProcessMemory memory;
        (void)discovery.listProcesses(::getuid(), ephemeral, &memory);
        c.change(fake);
        const auto fromMemory = listed(discovery.listProcesses(::getuid(), ephemeral, &memory));
        // Without a memory the pass reads everything, which makes it the reference for the one
        // above.
        const auto fresh = listed(discovery.listProcesses(::getuid(), ephemeral));
        EXPECT_EQ(fromMemory, fresh);
        std::vector<std::int32_t> pids;
        for (const auto& [pid, listeners] : fromMemory) pids.push_back(pid);
        // The expected pids are written in ascending order, so this check doesn't depend on
        // listing order.
        std::ranges::sort(pids);
        EXPECT_EQ(pids, c.pids);
    }
}

// A process seen holding no listener isn't read again unless a socket new since the last pass is
// still to be found: a descriptor passed to it meanwhile shows only once a new socket is looked for.
TEST_F(ServersDiscoveryTest, AProcessSeenHoldingNoListenerIsReadOnlyToFindANewSocket) {
    proc.socket("tcp", "00000000:1F90", "00000000:0000", "0A", 41);
    proc.add({.pid = 600, .sockets = {41}});
    proc.add({.pid = 601});
    const ServersDiscovery table = discovery();
    ServersProcessMemory memory;
    ASSERT_EQ(table.listProcesses(::getuid(), ephemeral, &memory).size(), 1u);
    // Inode 41 is already known and has a holder, so no new socket needs finding and 601 isn't
    // read. The pass with memory still lists one process, while the pass without it lists two.
    proc.giveSocket(601, 41);
    EXPECT_EQ(table.listProcesses(::getuid(), ephemeral, &memory).size(), 1u);
    EXPECT_EQ(table.listProcesses(::getuid(), ephemeral).size(), 2u) << "a pass from nothing reads it";
    // A new socket nobody seen holds: the quiet processes are read to find it.
    proc.socket("tcp", "00000000:1F91", "00000000:0000", "0A", 42);
    // Inode 42 has no known holder, so 601 is read while looking for it. That read turns up inode
    // 41, and 601 is listed even though 42 is never found.
    EXPECT_EQ(table.listProcesses(::getuid(), ephemeral, &memory).size(), 2u);
}

// A listening socket that none of the user's processes holds (another user's, or one in another
// namespace) makes the first pass read every process; later passes don't look for it again, yet
// still see a socket that a process seen before opens.
TEST_F(ServersDiscoveryTest, ASocketNoProcessHoldsIsNotLookedForAgain) {
    proc.socket("tcp", "00000000:1F90", "00000000:0000", "0A", 51);  // nobody's here
    proc.add({.pid = 700});
    const ServersDiscovery table = discovery();
    ServersProcessMemory memory;
    EXPECT_TRUE(table.listProcesses(::getuid(), ephemeral, &memory).empty());
    EXPECT_TRUE(table.listProcesses(::getuid(), ephemeral, &memory).empty());
    // The inode is remembered once, although two passes met it without finding a holder.
    EXPECT_EQ(memory.foreign, (std::vector<std::uint64_t>{51}));
    proc.giveSocket(700, 51);
    EXPECT_TRUE(table.listProcesses(::getuid(), ephemeral, &memory).empty()) << "not looked for";
    proc.socket("tcp", "00000000:1F91", "00000000:0000", "0A", 52);
    // Inode 52 isn't among the remembered ones, so 700 is read again. The read returns its full
    // set of sockets, including 51, which is why two listeners are expected.
    proc.giveSocket(700, 52);
    const auto listed = table.listProcesses(::getuid(), ephemeral, &memory);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].process.listeners.size(), 2u) << "read again for the new socket, it shows both";
}

TEST(ServersCommandLineTest, QuotesOnlyWhatAShellWouldSplit) {
    // Quoting is decided per argument. The empty one becomes a pair of quotes, or it would vanish
    // from the joined line.
    EXPECT_EQ(ServersDiscovery::commandLine({"ls", "my file", ""}), "ls 'my file' ''");
    // A single quote can't be escaped inside single quotes. The text is closed, an escaped quote
    // is added, and the quotes open again.
    EXPECT_EQ(ServersDiscovery::commandLine({"a'b"}), "'a'\\''b'");
    EXPECT_EQ(ServersDiscovery::commandLine({"x;y", "a\nb", "$HOME"}), "x;y a\nb '$HOME'");
}

TEST(ServersDiscoveryLiveTest, FindsThisProcessesOwnListenerInTheRealProcessTable) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // Zeroing the address leaves port 0, which asks the kernel for any free port, so the test
    // can't collide with a port in use.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    // getsockname reads this as the buffer size and writes the real length back. The call is
    // needed to learn which port the kernel picked.
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    const std::uint16_t port = ntohs(address.sin_port);

    ServersDiscovery discovery;
    // The socket must stay open until this returns, since the scan sees only what is listening at
    // that moment. The result is a copy of the facts, so it can be examined after the close.
    auto candidates = discovery.listProcesses(::getuid(), discovery.ephemeralPortRange());
    ::close(fd);
    // Other processes of the same user may be listening too, so the test searches for its own pid
    // instead of expecting a single candidate.
    auto own = std::ranges::find_if(candidates, [](const auto& c) { return c.process.pid == ::getpid(); });
    ASSERT_NE(own, candidates.end());
    EXPECT_EQ(own->process.listeners, (std::vector<ServersListener>{{ServersTransport::tcp, port, false, "127.0.0.1"}}));
}

}  // namespace
}  // namespace kelvory
