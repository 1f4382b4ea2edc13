#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kelvory {

// One listening TCP socket or bound, unconnected UDP socket from the kernel's socket tables.
struct ProcNetSocket {
    enum class Transport { tcp, udp };
    Transport transport = Transport::tcp;
    std::uint16_t port = 0;
    bool isIPv6 = false;  // false for an IPv4-mapped address on an IPv6 socket
    std::string address;  // dotted IPv4 or IPv6 text as inet_ntop writes it
    friend bool operator==(const ProcNetSocket&, const ProcNetSocket&) = default;
};

// The listening sockets of /proc/net/{tcp,tcp6,udp,udp6} by inode, read once per pass so that
// each process's descriptors are matched by a lookup instead of a file read.
class ProcNetTable {
public:
    // Reads the four tables under a /proc folder; a table that cannot be read adds nothing.
    static ProcNetTable read(const std::string& procRoot = "/proc");

    // Adds the rows of one table's text: TCP rows in the LISTEN state, UDP rows whose remote
    // port is 0. Malformed rows are skipped one by one.
    void addTable(std::string_view text, ProcNetSocket::Transport transport, bool ipv6Table);

    const ProcNetSocket* socket(std::uint64_t inode) const;
    // The user the socket belongs to (its maker's), as the table's uid column reads.
    std::optional<std::uint32_t> owner(std::uint64_t inode) const {
        auto found = owners_.find(inode);
        return found == owners_.end() ? std::nullopt : std::optional(found->second);
    }
    // The inodes of the sockets `keep` accepts, sorted.
    template <class Keep>
    std::vector<std::uint64_t> inodes(Keep&& keep) const {
        std::vector<std::uint64_t> result;
        for (const auto& [inode, socket] : sockets_)
            if (keep(socket)) result.push_back(inode);
        std::sort(result.begin(), result.end());
        return result;
    }
    std::size_t size() const { return sockets_.size(); }

private:
    std::unordered_map<std::uint64_t, ProcNetSocket> sockets_;
    std::unordered_map<std::uint64_t, std::uint32_t> owners_;
};

}  // namespace kelvory
