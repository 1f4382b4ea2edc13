// The kernel's socket tables as the Servers scan reads them: the first byte picks the table
// (tcp, tcp6, udp, udp6), the rest is its text. Every socket listed comes from a row of the
// input (its inode is a number written there, its address one its family can read), and a
// well-formed row added at the end is read as written.
#include <arpa/inet.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <string_view>

#include "fuzz/FuzzCheck.hpp"
#include "platform/libproc/ProcNetTable.hpp"

using namespace kelvory;
using kelvory::fuzz::require;

namespace {

// Every run of decimal digits in the text, as the number it writes (runs too long for 64 bits
// name no inode).
std::set<std::uint64_t> numbersIn(std::string_view text) {
    std::set<std::uint64_t> numbers;
    for (std::size_t at = 0; at < text.size();) {
        if (!std::isdigit(static_cast<unsigned char>(text[at]))) {
            ++at;
            continue;
        }
        std::uint64_t value = 0;
        bool fits = true;
        for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
            const auto digit = static_cast<std::uint64_t>(text[at] - '0');
            if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) fits = false;
            if (fits) value = value * 10 + digit;
        }
        if (fits) numbers.insert(value);
    }
    return numbers;
}

bool readsAs(const std::string& address, bool ipv6) {
    unsigned char bytes[16];
    return ::inet_pton(ipv6 ? AF_INET6 : AF_INET, address.c_str(), bytes) == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Real tables hold a row per socket of the machine; a few thousand rows are plenty here.
    if (size == 0 || fuzz::beyondBound(size, 256 * 1024)) return 0;
    const auto transport = (data[0] & 1) ? ProcNetSocket::Transport::udp : ProcNetSocket::Transport::tcp;
    const bool ipv6 = (data[0] & 2) != 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    ProcNetTable table;
    table.addTable(text, transport, ipv6);
    std::size_t found = 0;
    for (std::uint64_t inode : numbersIn(text)) {
        const ProcNetSocket* socket = table.socket(inode);
        if (!socket) continue;
        ++found;
        require(inode != 0, "no socket has inode 0");
        require(socket->transport == transport, "a socket has its table's transport");
        require(ipv6 || !socket->isIPv6, "an IPv4 table lists IPv4 sockets only");
        require(readsAs(socket->address, socket->isIPv6), "a socket's address reads in its family", socket->address);
    }
    for (std::uint64_t inode : numbersIn(text))
        require(!table.owner(inode) || table.socket(inode), "only a listed socket has a user");
    require(found == table.size(), "every socket listed has an inode written in the input");

    // A listening row of its own, added last, is read exactly.
    constexpr std::uint64_t inode = std::numeric_limits<std::uint64_t>::max();
    const std::string local = ipv6 ? "00000000000000000000000001000000:1F90" : "0100007F:1F90";
    const std::string remote = ipv6 ? "00000000000000000000000000000000:0000" : "00000000:0000";
    const std::string row =
        "\n   9: " + local + " " + remote + " 0A 00000000:00000000 00:00000000 00000000  1000        0 " +
        std::to_string(inode) + " 1 0000000000000000 100 0 0 10 0\n";
    ProcNetTable withRow;
    withRow.addTable(std::string(text) + row, transport, ipv6);
    const ProcNetSocket* added = withRow.socket(inode);
    require(added != nullptr, "a well-formed row at the end is read");
    require(*added == ProcNetSocket{transport, 8080, ipv6, ipv6 ? "::1" : "127.0.0.1"}, "the row reads as written");
    require(withRow.owner(inode) == 1000u, "the row's user reads as written");
    return 0;
}
