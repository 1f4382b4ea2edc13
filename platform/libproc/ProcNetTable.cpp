/*
 * Builds a lookup from socket inode to local endpoint and owner uid out of the kernel's text
 * tables under /proc/net. read passes the TCP and UDP tables, for IPv4 and IPv6, to addTable,
 * which splits a line with fieldsOf, decodes its addresses with endpoint and stores the result;
 * socket then searches by inode. Only listening TCP sockets and UDP sockets without a remote port
 * are kept. A malformed line is skipped, and a table that can't be read adds nothing.
 */
#include "platform/libproc/ProcNetTable.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <charconv>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/foundation/ProcessInfo.hpp"

namespace kelvory {

namespace {

// TCP_LISTEN, state 10, in the kernel's upper-case hex; it is compared as text.
constexpr std::string_view tcpListenState = "0A";

std::optional<std::uint32_t> hexWord(std::string_view text) {
    if (text.size() != 8) return std::nullopt;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    // from_chars stops quietly at the first character that is not a hex digit, so "0100007G" would
    // pass as 0x100007 without the check on the end.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

struct Endpoint {
    std::string address;
    bool isIPv6 = false;
    std::uint16_t port = 0;
};

// "0100007F:1F90": the address as the kernel's 32-bit words in machine order, then the port.
std::optional<Endpoint> endpoint(std::string_view text, bool ipv6Table) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view hexAddress = text.substr(0, colon), hexPort = text.substr(colon + 1);
    // At most four hex digits keep the port within 16 bits, so the later cast loses nothing.
    if (hexPort.empty() || hexPort.size() > 4) return std::nullopt;
    std::uint32_t port = 0;
    auto [portEnd, portError] = std::from_chars(hexPort.data(), hexPort.data() + hexPort.size(), port, 16);
    if (portError != std::errc{} || portEnd != hexPort.data() + hexPort.size()) return std::nullopt;

    const std::size_t words = ipv6Table ? 4 : 1;
    if (hexAddress.size() != words * 8) return std::nullopt;
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < words; ++i) {
        auto word = hexWord(hexAddress.substr(i * 8, 8));
        if (!word) return std::nullopt;
        std::memcpy(bytes.data() + i * 4, &*word, 4);
    }

    Endpoint result;
    result.port = static_cast<std::uint16_t>(port);
    // Ten zero bytes and two of 0xff mark an IPv4-mapped address, with the IPv4 part in the last
    // four bytes.
    const std::array<std::uint8_t, 12> mappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    const bool mapped = ipv6Table && std::memcmp(bytes.data(), mappedPrefix.data(), mappedPrefix.size()) == 0;
    char buffer[INET6_ADDRSTRLEN] = {};
    if (ipv6Table && !mapped) {
        result.isIPv6 = true;
        result.address = ::inet_ntop(AF_INET6, bytes.data(), buffer, sizeof buffer) ? buffer : "?";
    } else {
        // An IPv4-mapped address on an IPv6 socket is shown as the IPv4 address it carries.
        const std::uint8_t* v4 = ipv6Table ? bytes.data() + 12 : bytes.data();
        result.address = ::inet_ntop(AF_INET, v4, buffer, INET_ADDRSTRLEN) ? buffer : "?";
    }
    return result;
}

// Runs of blanks count as one separator, so the kernel's column padding doesn't shift the field
// numbers. The views point into the caller's text and must not outlive it.
std::vector<std::string_view> fieldsOf(std::string_view line) {
    std::vector<std::string_view> fields;
    while (!line.empty()) {
        auto start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos) break;
        line.remove_prefix(start);
        auto end = line.find_first_of(" \t");
        fields.push_back(line.substr(0, end));
        if (end == std::string_view::npos) break;
        line.remove_prefix(end);
    }
    return fields;
}

}  // namespace

void ProcNetTable::addTable(std::string_view text, ProcNetSocket::Transport transport, bool ipv6Table) {
    bool header = true;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a newline uses up the rest of the text, which ends the loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (header) {  // "sl local_address rem_address st ... inode"
            header = false;
            continue;
        }
        // sl, local, remote, state, tx:rx, tr:when, retrnsmt, uid, timeout, inode
        auto fields = fieldsOf(line);
        if (fields.size() < 10) continue;
        auto local = endpoint(fields[1], ipv6Table);
        auto remote = endpoint(fields[2], ipv6Table);
        if (!local || !remote) continue;
        // TCP rows must be in the listening state. UDP has no such state, so a remote port of 0
        // stands for a socket that is not connected to a peer.
        if (transport == ProcNetSocket::Transport::tcp ? fields[3] != tcpListenState : remote->port != 0) continue;
        std::uint64_t inode = 0;
        auto [inodeEnd, inodeError] = std::from_chars(fields[9].data(), fields[9].data() + fields[9].size(), inode);
        // Rows with no socket behind them show inode 0 and would all share one key.
        if (inodeError != std::errc{} || inodeEnd != fields[9].data() + fields[9].size() || inode == 0) continue;
        sockets_.insert_or_assign(inode, ProcNetSocket{transport, local->port, local->isIPv6, std::move(local->address)});
        // An unreadable uid doesn't drop the socket, but any owner stored earlier for this inode
        // is erased so that it isn't paired with the new entry.
        std::uint32_t uid = 0;
        if (auto [uidEnd, uidError] = std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid);
            uidError == std::errc{} && uidEnd == fields[7].data() + fields[7].size())
            owners_.insert_or_assign(inode, uid);
        else
            owners_.erase(inode);
    }
}

ProcNetTable ProcNetTable::read(const std::string& procRoot) {
    ProcNetTable table;
    struct Source {
        const char* name;
        ProcNetSocket::Transport transport;
        bool ipv6;
    };
    for (const Source& source : {Source{"tcp", ProcNetSocket::Transport::tcp, false},
                                 Source{"tcp6", ProcNetSocket::Transport::tcp, true},
                                 Source{"udp", ProcNetSocket::Transport::udp, false},
                                 Source{"udp6", ProcNetSocket::Transport::udp, true}}) {
        // A file that can't be read is passed over, as with tcp6 on a system without IPv6.
        if (auto text = readProcFile(procRoot + "/net/" + source.name)) table.addTable(*text, source.transport, source.ipv6);
    }
    return table;
}

// The pointer leads into the table itself, so it must not be kept longer than the table; an
// unknown inode gives null.
const ProcNetSocket* ProcNetTable::socket(std::uint64_t inode) const {
    auto found = sockets_.find(inode);
    return found == sockets_.end() ? nullptr : &found->second;
}

}  // namespace kelvory
