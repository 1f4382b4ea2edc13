#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/libproc/ProcessTable.hpp"
#include "servers/ServersModel.hpp"

namespace kelvory {

// The process-table pass of a scan: the user's processes that listen on a TCP port or hold a
// bound, unconnected UDP port, with their facts, sorted listeners and ancestors. Safe on any
// thread; nothing is kept between calls.
class ServersDiscovery {
public:
    explicit ServersDiscovery(ProcessTable table = ProcessTable()) : table_(std::move(table)) {}

    std::vector<ServersCandidate> listProcesses(std::uint32_t uid, ServersPortRange ephemeralPorts) const;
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
