/*
 * Checks how ProcNetTable turns the text of a socket table into sockets and their users, without
 * touching the real /proc. row() writes one line in the kernel's column layout and table() sets
 * the header over the lines; a test passes the result to addTable on a fresh ProcNetTable and
 * looks sockets up by inode.
 */
#include "platform/libproc/ProcNetTable.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kelvory {
namespace {

using Transport = ProcNetSocket::Transport;

// Puts the kernel's column titles on top, so addTable gets text shaped like a real /proc/net file.
std::string table(const std::string& rows) {
    return "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n" + rows;
}

// The uid is fixed at 1000, which EachSocketKnowsItsUser searches for and expects; changing it or
// the blanks around it breaks that test.
std::string row(const std::string& local, const std::string& remote, const std::string& state, const std::string& inode) {
    return "   0: " + local + " " + remote + " " + state + " 00000000:00000000 00:00000000 00000000  1000        0 " + inode +
           " 1 0000000000000000 100 0 0 10 0\n";
}

TEST(ProcNetTableTest, ReadsListeningAndBoundSocketsAsTheKernelWritesThem) {
    struct Case {
        const char* name;
        Transport transport;
        bool ipv6Table;
        std::string text;
        std::optional<ProcNetSocket> expected;  // of inode 77
    };
    const Case cases[] = {
        {"tcp loopback", Transport::tcp, false, row("0100007F:1F90", "00000000:0000", "0A", "77"),
         ProcNetSocket{Transport::tcp, 8080, false, "127.0.0.1"}},
        {"tcp wildcard", Transport::tcp, false, row("00000000:223D", "00000000:0000", "0A", "77"),
         ProcNetSocket{Transport::tcp, 8765, false, "0.0.0.0"}},
        {"tcp established is not listening", Transport::tcp, false, row("0100007F:1F90", "0100007F:D431", "01", "77"),
         std::nullopt},
        {"tcp6 any", Transport::tcp, true, row("00000000000000000000000000000000:0050", "00000000000000000000000000000000:0000", "0A", "77"),
         ProcNetSocket{Transport::tcp, 80, true, "::"}},
        {"tcp6 loopback", Transport::tcp, true, row("00000000000000000000000001000000:0050", "00000000000000000000000000000000:0000", "0A", "77"),
         ProcNetSocket{Transport::tcp, 80, true, "::1"}},
        {"v4-mapped shown as IPv4", Transport::tcp, true,
         row("0000000000000000FFFF00000100007F:0050", "00000000000000000000000000000000:0000", "0A", "77"),
         ProcNetSocket{Transport::tcp, 80, false, "127.0.0.1"}},
        {"udp bound", Transport::udp, false, row("00000000:0035", "00000000:0000", "07", "77"),
         ProcNetSocket{Transport::udp, 53, false, "0.0.0.0"}},
        {"udp connected", Transport::udp, false, row("0100007F:0035", "0100007F:0035", "01", "77"), std::nullopt},
        {"bad address length", Transport::tcp, false, row("0100007:1F90", "00000000:0000", "0A", "77"), std::nullopt},
        {"bad inode", Transport::tcp, false, row("0100007F:1F90", "00000000:0000", "0A", "7x7"), std::nullopt},
        {"short row", Transport::tcp, false, "   0: 0100007F:1F90 00000000:0000 0A\n", std::nullopt},
        {"port too wide", Transport::tcp, false, row("0100007F:11F90", "00000000:0000", "0A", "77"), std::nullopt},
    };
    for (const auto& c : cases) {
        // All the rows use inode 77, so a shared table would let one case's socket answer for the
        // next.
        ProcNetTable net;
        net.addTable(table(c.text), c.transport, c.ipv6Table);
        const ProcNetSocket* found = net.socket(77);
        if (!c.expected) {
            EXPECT_EQ(found, nullptr) << c.name;
            continue;
        }
        // ASSERT ends the test here, before a null pointer is dereferenced below.
        ASSERT_NE(found, nullptr) << c.name;
        EXPECT_EQ(*found, *c.expected) << c.name;
    }
}

TEST(ProcNetTableTest, AMalformedRowLeavesTheOthers) {
    ProcNetTable net;
    net.addTable(table("garbage\n" + row("zz:1", "00000000:0000", "0A", "5") + row("0100007F:1F90", "00000000:0000", "0A", "6")),
                 Transport::tcp, false);
    // A size of 1 shows that neither bad line left an entry, under inode 5 or another.
    EXPECT_EQ(net.size(), 1u);
    ASSERT_NE(net.socket(6), nullptr);
}

// The uid column names the socket's user; a row whose uid can't be read still lists the socket.
TEST(ProcNetTableTest, EachSocketKnowsItsUser) {
    std::string rows = row("0100007F:1F90", "00000000:0000", "0A", "6");
    std::string noUser = row("0100007F:1F91", "00000000:0000", "0A", "7");
    // The replacement is as long as the original 7 characters, so only the uid becomes unreadable
    // and the columns stay in place.
    noUser.replace(noUser.find("  1000 "), 7, "  10x0 ");
    ProcNetTable net;
    net.addTable(table(rows + noUser), Transport::tcp, false);
    EXPECT_EQ(net.owner(6), 1000u);
    ASSERT_NE(net.socket(7), nullptr);
    EXPECT_EQ(net.owner(7), std::nullopt);
    // An unknown inode and an unreadable uid both give none; only socket() tells them apart.
    EXPECT_EQ(net.owner(8), std::nullopt);
}

}  // namespace
}  // namespace kelvory
