/*
 * Reads facts about processes out of a /proc folder by listing it, parsing its text files and
 * reading its links. Both record readings go through fromStat, which supplies the ids, start time
 * and name; processRecord then takes the user from the status file, kernelRecord from the owner of
 * the process folder. The boot time is read once, in the constructor, and start times are counted
 * from it, so without it neither reading gives a record. A process can vanish between two steps,
 * so a failed step is answered with none, an empty list, a skipped entry or, for the exe link, the
 * short name.
 */
#include "platform/libproc/ProcessTable.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <string_view>

#include <fmt/format.h>

#include "platform/foundation/ProcessInfo.hpp"
#include "platform/foundation/UTF8Repair.hpp"

namespace kelvory {

namespace {

// The whole text must be one number in range. from_chars stops at the first character it can't
// use, so "12a" leaves `end` before the end of the text and gives none; folder names such as
// "self" drop out the same way.
template <typename T>
std::optional<T> number(std::string_view text) {
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A state that isn't exactly one character counts as gone too, so an empty or damaged field can't
// pass for a live process.
bool isGone(std::string_view state) { return state.size() != 1 || state == "Z" || state == "X" || state == "x"; }

// The effective user of a status text: "Uid:\treal\teffective\tsaved\tfilesystem".
std::optional<std::uint32_t> effectiveUser(std::string_view status) {
    // The newline ties the match to the start of a line; the 5 added below skips it and "Uid:".
    auto at = status.find("\nUid:");
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view line = status.substr(at + 5);
    line = line.substr(0, line.find('\n'));
    int index = 0;
    while (!line.empty()) {
        auto start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos) break;
        line.remove_prefix(start);
        auto end = line.find_first_of(" \t");
        // Field 0 is the real user, field 1 the effective one: for "\t1000\t0\t0\t0" the first
        // pass drops 1000 and the second returns 0.
        if (index++ == 1) return number<std::uint32_t>(line.substr(0, end));
        if (end == std::string_view::npos) break;
        line.remove_prefix(end);
    }
    return std::nullopt;
}

constexpr std::string_view deletedMark = " (deleted)";

}  // namespace

// Members are initialised in the order the class declares them, so root_ must stay ahead of
// bootTime_, which reads it. The parameter has been moved from by then, hence root_ and not root.
ProcessTable::ProcessTable(std::string root, Faults faults)
    : root_(std::move(root)), faults_(std::move(faults)), bootTime_(procBootTimeSeconds(root_ + "/stat")) {}

std::string ProcessTable::path(std::int32_t pid, const char* leaf) const { return fmt::format("{}/{}/{}", root_, pid, leaf); }

std::vector<std::int32_t> ProcessTable::pids(std::uint32_t uid) const {
    std::vector<std::int32_t> result;
    DIR* folder = ::opendir(root_.c_str());
    if (!folder) return result;
    // The descriptor belongs to the DIR and goes with closedir; it must not be closed on its own.
    const int folderFd = ::dirfd(folder);
    while (const dirent* entry = ::readdir(folder)) {
        auto pid = number<std::int32_t>(entry->d_name);
        // A signed parse accepts "-5", so the sign is checked apart.
        if (!pid || *pid <= 0) continue;
        // A process folder belongs to the process's effective user.
        struct stat info {};
        // Fails when the process ended after readdir listed it; the entry is then skipped.
        if (::fstatat(folderFd, entry->d_name, &info, 0) != 0 || info.st_uid != uid) continue;
        result.push_back(*pid);
    }
    ::closedir(folder);
    return result;
}

std::vector<ProcessTable::Folder> ProcessTable::folders() const {
    std::vector<Folder> result;
    DIR* folder = ::opendir(root_.c_str());
    if (!folder) return result;
    while (const dirent* entry = ::readdir(folder)) {
        auto pid = number<std::int32_t>(entry->d_name);
        if (!pid || *pid <= 0) continue;
        // readdir already supplies the inode, which saves a stat for each process.
        result.push_back({*pid, static_cast<std::uint64_t>(entry->d_ino)});
    }
    ::closedir(folder);
    return result;
}

bool ProcessTable::belongsTo(std::int32_t pid, std::uint32_t uid) const {
    struct stat info {};
    return pid > 0 && ::stat(fmt::format("{}/{}", root_, pid).c_str(), &info) == 0 && info.st_uid == uid;
}

std::vector<std::uint64_t> ProcessTable::socketInodes(std::int32_t pid) const {
    std::vector<std::uint64_t> inodes;
    const std::string fdFolder = path(pid, "fd");
    DIR* folder = ::opendir(fdFolder.c_str());
    if (!folder) return inodes;
    const int folderFd = ::dirfd(folder);
    char target[64];
    constexpr std::string_view socketPrefix = "socket:[";
    while (const dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] == '.') continue;
        ssize_t n = ::readlinkat(folderFd, entry->d_name, target, sizeof target);
        // readlinkat adds no terminator and cuts a long target silently, so a full buffer counts
        // as cut. A socket link needs at most 8 + 20 + 1 = 29 bytes and fits.
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) continue;
        std::string_view link(target, static_cast<std::size_t>(n));
        if (!link.starts_with(socketPrefix) || !link.ends_with(']')) continue;
        // "socket:[345]" is 12 long, so 12 - 8 - 1 = 3 characters are taken from position 8:
        // "345".
        if (auto inode = number<std::uint64_t>(link.substr(socketPrefix.size(), link.size() - socketPrefix.size() - 1)))
            inodes.push_back(*inode);
    }
    ::closedir(folder);
    return inodes;
}

// Leaves uid at 0: both callers must fill it in before they hand the record out.
std::optional<ProcessRecord> ProcessTable::fromStat(std::int32_t pid) const {
    if (pid <= 0 || !bootTime_) return std::nullopt;
    auto stat = readProcFile(path(pid, "stat"));
    if (!stat) return std::nullopt;
    auto fields = procStatFields(*stat);
    // After the name: state, ppid, pgrp, ... starttime is the twentieth.
    if (!fields || fields->size() < 20 || isGone((*fields)[0])) return std::nullopt;
    auto ppid = number<std::int32_t>((*fields)[1]);
    auto pgid = number<std::int32_t>((*fields)[2]);
    auto ticks = number<std::uint64_t>((*fields)[19]);
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    if (!ppid || !pgid || !ticks || ticksPerSecond <= 0) return std::nullopt;

    ProcessRecord record;
    record.pid = pid;
    record.ppid = *ppid;
    record.pgid = *pgid;
    // Whole seconds and the rest are split in integers first: at 100 ticks a second, 12345 ticks
    // give 123 + 45/100 = 123.45 seconds after boot.
    const auto tps = static_cast<std::uint64_t>(ticksPerSecond);
    // Whole seconds plus the fraction, as ProcessInfo's start time counts them.
    record.startTime = static_cast<double>(*bootTime_) + static_cast<double>(*ticks / tps) +
                       static_cast<double>(*ticks % tps) / static_cast<double>(tps);
    // The name may itself hold spaces and parentheses, so it runs from the first "(" to the last
    // ")": "7 (a) b) S 1" gives "a) b".
    auto open = stat->find('('), close = stat->rfind(')');
    std::string comm = open != std::string::npos && close != std::string::npos && close > open
                           ? stat->substr(open + 1, close - open - 1)
                           : std::string();
    record.name = repairedUTF8(comm);
    if (auto exe = executablePath(pid)) {
        auto slash = exe->rfind('/');
        std::string base = slash == std::string::npos ? *exe : exe->substr(slash + 1);
        // A link ending in a slash has no base name, and the short name stays.
        if (!base.empty()) record.name = std::move(base);
    }
    return record;
}

// The stat and status files are read one after the other; a process that ends in between gives
// none, not a record without its user.
std::optional<ProcessRecord> ProcessTable::processRecord(std::int32_t pid) const {
    if (faults_.refuseProcessRecord && faults_.refuseProcessRecord(pid)) return std::nullopt;
    auto record = fromStat(pid);
    if (!record) return std::nullopt;
    auto status = readProcFile(path(pid, "status"));
    auto uid = status ? effectiveUser(*status) : std::nullopt;
    if (!uid) return std::nullopt;
    record->uid = *uid;
    return record;
}

std::optional<ProcessRecord> ProcessTable::kernelRecord(std::int32_t pid) const {
    if (faults_.refuseKernelRecord && faults_.refuseKernelRecord(pid)) return std::nullopt;
    auto record = fromStat(pid);
    if (!record) return std::nullopt;
    struct stat info {};
    if (::stat(fmt::format("{}/{}", root_, pid).c_str(), &info) != 0) return std::nullopt;
    record->uid = info.st_uid;
    return record;
}

std::optional<std::string> ProcessTable::executablePath(std::int32_t pid) const {
    auto link = readProcLink(path(pid, "exe"));
    if (!link || link->empty()) return std::nullopt;
    // Only the ending is cut: "/opt/a (deleted)" becomes "/opt/a".
    if (link->ends_with(deletedMark)) link->resize(link->size() - deletedMark.size());
    return repairedUTF8(*link);
}

// Unlike executablePath, this keeps a " (deleted)" ending as the link reads.
std::optional<std::string> ProcessTable::workingDirectory(std::int32_t pid) const {
    auto link = readProcLink(path(pid, "cwd"));
    if (!link || link->empty()) return std::nullopt;
    return repairedUTF8(*link);
}

// Takes two numbers parted by blanks, so "32768\t60999\n" gives {32768, 60999}. Their order isn't
// checked.
std::optional<std::pair<std::int32_t, std::int32_t>> ProcessTable::localPortRange() const {
    auto text = readProcFile(root_ + "/sys/net/ipv4/ip_local_port_range");
    if (!text) return std::nullopt;
    std::string_view rest = *text;
    std::optional<std::int32_t> values[2];
    for (auto& value : values) {
        auto start = rest.find_first_not_of(" \t\n");
        if (start == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(start);
        auto end = rest.find_first_of(" \t\n");
        value = number<std::int32_t>(rest.substr(0, end));
        if (!value) return std::nullopt;
        // Without a blank after the number, `end` is npos, which remove_prefix must not be given;
        // the rest is dropped instead.
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    return std::pair{*values[0], *values[1]};
}

}  // namespace kelvory
