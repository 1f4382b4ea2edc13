#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvory {

// The facts of one process as the process table reports them.
struct ProcessRecord {
    std::int32_t pid = 0;
    std::int32_t ppid = 0;
    std::int32_t pgid = 0;
    std::uint32_t uid = 0;  // the effective user
    double startTime = 0;   // seconds since 1970, from the boot time in whole seconds
    // The executable's base name when its link can be read (the kernel's own name is cut
    // to 15 characters), else that short name.
    std::string name;
    friend bool operator==(const ProcessRecord&, const ProcessRecord&) = default;
};

// libproc and sysctl over a /proc folder (the real one, or a made-up one in tests). Nothing is
// kept between calls but the boot time; every failure gives none or an empty list.
class ProcessTable {
public:
    // Refusals a test injects into the two ways of reading a process's facts.
    struct Faults {
        std::function<bool(std::int32_t pid)> refuseProcessRecord;  // the stat and status files
        std::function<bool(std::int32_t pid)> refuseKernelRecord;   // the fallback: stat and the folder's owner
    };

    explicit ProcessTable(std::string root = "/proc", Faults faults = {});

    const std::string& root() const { return root_; }

    // The pids whose process folder belongs to the user (positive pids only, in folder order).
    std::vector<std::int32_t> pids(std::uint32_t uid) const;
    // Every process folder (positive pids only, in folder order) with its inode: a process that
    // takes over a pid gets a folder of its own, so the pair names one process.
    struct Folder {
        std::int32_t pid = 0;
        std::uint64_t inode = 0;
    };
    std::vector<Folder> folders() const;
    // Whether the process folder belongs to the user (the process's effective user).
    bool belongsTo(std::int32_t pid, std::uint32_t uid) const;
    // The inodes of the process's socket descriptors; empty when its descriptors can't be read.
    std::vector<std::uint64_t> socketInodes(std::int32_t pid) const;
    // The process's facts from its stat and status files; none for a zombie or a gone process.
    std::optional<ProcessRecord> processRecord(std::int32_t pid) const;
    // The fallback reading: stat, with the owner of the process folder as the user.
    std::optional<ProcessRecord> kernelRecord(std::int32_t pid) const;
    // The executable's path without the kernel's " (deleted)" mark.
    std::optional<std::string> executablePath(std::int32_t pid) const;
    std::optional<std::string> workingDirectory(std::int32_t pid) const;
    // The kernel's range for automatically assigned local ports, as it reports it.
    std::optional<std::pair<std::int32_t, std::int32_t>> localPortRange() const;

private:
    std::optional<ProcessRecord> fromStat(std::int32_t pid) const;
    std::string path(std::int32_t pid, const char* leaf) const;

    std::string root_;
    Faults faults_;
    std::optional<std::int64_t> bootTime_;
};

}  // namespace kelvory
