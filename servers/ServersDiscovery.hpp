#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/libproc/ProcessTable.hpp"
#include "servers/ServersModel.hpp"

namespace kelvory {

// What one pass learned for the next: each of the user's processes seen (by its folder) with
// the listening sockets it held. A process that held none can come to hold one only by making
// it (a forked child is a new process), so the next pass reads the descriptors of new processes
// and of those that held one, and of the others only while one of the user's sockets in the
// tables is still to be found. A socket that no process of the user's holds with all of them
// read, and none ever held, is someone else's (a process out of sight): it isn't looked for again.
struct ServersProcessMemory {
    struct Seen {
        std::uint64_t folder = 0;
        std::vector<std::uint64_t> held;  // listening socket inodes among its descriptors
        friend bool operator==(const Seen&, const Seen&) = default;
    };
    std::unordered_map<std::int32_t, Seen> processes;  // the user's
    std::vector<std::uint64_t> foreign;                 // sorted inodes
    std::vector<std::uint64_t> everHeld;                // sorted inodes of sockets still listed that one held
    friend bool operator==(const ServersProcessMemory&, const ServersProcessMemory&) = default;
};

// The process-table pass of a scan: the user's processes that listen on a TCP port or hold a
// bound, unconnected UDP port, with their facts, sorted listeners and ancestors. Safe on any
// thread; nothing is kept between calls but what the caller keeps in a memory.
class ServersDiscovery {
public:
    explicit ServersDiscovery(ProcessTable table = ProcessTable()) : table_(std::move(table)) {}

    // With `memory`, reads only what changed since the pass that filled it, and fills it again.
    std::vector<ServersCandidate> listProcesses(std::uint32_t uid, ServersPortRange ephemeralPorts,
                                                ServersProcessMemory* memory = nullptr) const;
    // The process's facts (its stat and status, else the kernel record), without listeners
    // or working directory; none when the process is gone or a zombie.
    std::optional<ServersProcess> processInfo(std::int32_t pid) const;
    std::optional<ServersProcess> kernelProcessInfo(std::int32_t pid) const;
    std::optional<std::string> workingDirectory(std::int32_t pid) const { return table_.workingDirectory(pid); }
    // The kernel's range for automatically assigned ports, 49152...65535 when it can't be read.
    ServersPortRange ephemeralPortRange() const;

    // Quotes an argument list as a shell would read it back.
    static std::string commandLine(const std::vector<std::string>& arguments);

    const ProcessTable& table() const { return table_; }

private:
    std::optional<ServersProcess> fromRecord(const std::optional<ProcessRecord>& record) const;

    ProcessTable table_;
};

}  // namespace kelvory
