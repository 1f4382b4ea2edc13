/*
 * Appends log records as JSON lines to a folder of rotated files and reads them back, filtered and
 * sorted by time. Writing goes through one Writer per store, which keeps its descriptor open
 * between calls and opens the path again once another inode is found there. Rotation and reading
 * both use the lock file, to keep renames out of the middle of a read. The process identity cached
 * here supplies the pid and start time that Logger stamps on records, and the same pair is what
 * currentProcessOnly compares with.
 */
#include "platform/oslog/LogStore.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/foundation/AtomicFile.hpp"
#include "platform/foundation/FileLock.hpp"
#include "platform/foundation/Paths.hpp"
#include "platform/foundation/ProcessInfo.hpp"

extern char* program_invocation_short_name;

namespace kelvory {

namespace {

std::string currentName(const std::string& folder) { return folder + "/log.jsonl"; }
std::string olderName(const std::string& folder, int index) { return fmt::format("{}/log.{}.jsonl", folder, index); }
// The lock has a file of its own because log.jsonl is renamed by the very rotation the lock
// covers.
std::string lockName(const std::string& folder) { return folder + "/log.lock"; }

struct Identity {
    std::int32_t pid = 0;
    std::int64_t start = 0;
};

Identity& identity() {
    static std::mutex mutex;
    static Identity cached;
    std::lock_guard lock(mutex);
    auto pid = static_cast<std::int32_t>(::getpid());
    // A forked child inherits the parent's cache, so the pid is compared on every call: with 100
    // cached and 101 running, the start time is looked up again. It stays 0 when it can't be
    // found.
    if (cached.pid != pid) {
        cached.pid = pid;
        auto started = processStartTime(pid);
        cached.start = started ? std::chrono::duration_cast<std::chrono::microseconds>(started->time_since_epoch()).count() : 0;
    }
    return cached;
}

}  // namespace

std::int32_t logProcessID() { return identity().pid; }
std::int64_t logProcessStart() { return identity().start; }
std::string logProcessName() { return program_invocation_short_name ? program_invocation_short_name : ""; }

// The mutex guards the other fields. An fd of -1 means closed, and inode belongs to the file that
// fd was opened on, not to whatever the path names now.
struct LogStore::Writer {
    std::mutex mutex;
    int fd = -1;
    ino_t inode = 0;
    std::chrono::steady_clock::time_point lastCheck{};

    ~Writer() { close(); }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

std::string LogStore::defaultFolder() {
    // A variable set to nothing counts as unset.
    if (const char* folder = std::getenv("KELVORY_LOG_STORE"); folder && *folder) return folder;
    return Paths::logs() + "/com.pomerind.kelvory/unified";
}

// At least one file is kept: rotation moves log.jsonl to log.1.jsonl in any case, and with a count
// of 0 entries() would not look there.
LogStore::LogStore(std::string folder, std::size_t fileSizeLimit, int keptFiles)
    : folder_(std::move(folder)), fileSizeLimit_(std::max<std::size_t>(fileSizeLimit, 1024)),
      keptFiles_(std::max(keptFiles, 1)), writer_(std::make_unique<Writer>()) {}

LogStore::~LogStore() = default;

bool LogStore::append(const LogRecord& record) {
    std::string line = record.jsonLine() + "\n";
    std::lock_guard lock(writer_->mutex);
    auto& w = *writer_;
    auto path = currentName(folder_);
    auto now = std::chrono::steady_clock::now();
    // Another process may have rotated the file under us: look again now and then.
    if (w.fd >= 0 && now - w.lastCheck > std::chrono::seconds(1)) {
        struct stat info{};
        // An open descriptor follows its file through a rename, so after another process rotates,
        // entries go on landing in the renamed file until this check closes it.
        if (::stat(path.c_str(), &info) != 0 || info.st_ino != w.inode) w.close();
        w.lastCheck = now;
    }
    if (w.fd < 0) {
        if (!Paths::createDirectories(folder_, 0700)) return false;
        w.fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
        if (w.fd < 0) return false;
        struct stat info{};
        // Asked of the descriptor, not the path, so the inode is that of the opened file even if
        // the path was renamed in between.
        if (::fstat(w.fd, &info) == 0) w.inode = info.st_ino;
        w.lastCheck = now;
    }
    // One write per entry: O_APPEND keeps entries of several processes whole.
    const char* cursor = line.data();
    std::size_t left = line.size();
    // A short write goes on with the bytes left and EINTR tries again. Any other failure closes
    // the descriptor, so the next append opens the path afresh.
    while (left > 0) {
        ssize_t written = ::write(w.fd, cursor, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            w.close();
            return false;
        }
        cursor += written;
        left -= static_cast<std::size_t>(written);
    }
    struct stat info{};
    // The size is looked at after the write, so a file may pass the limit by part of its last
    // entry.
    if (::fstat(w.fd, &info) == 0 && static_cast<std::size_t>(info.st_size) >= fileSizeLimit_) {
        if (auto guard = FileLock::acquire(lockName(folder_))) {
            struct stat current{};
            // Only the file we wrote, and only once: a second process finds it already moved.
            if (::stat(path.c_str(), &current) == 0 && current.st_ino == w.inode &&
                static_cast<std::size_t>(current.st_size) >= fileSizeLimit_) {
                ::unlink(olderName(folder_, keptFiles_).c_str());
                // Goes from the oldest down so that no rename overwrites a file still to be moved.
                // With 3 kept: log.3 is removed, log.2 becomes log.3, log.1 becomes log.2, then
                // log.jsonl becomes log.1. A rename of a file not there yet just fails.
                for (int index = keptFiles_ - 1; index >= 1; --index)
                    ::rename(olderName(folder_, index).c_str(), olderName(folder_, index + 1).c_str());
                ::rename(path.c_str(), olderName(folder_, 1).c_str());
            }
        }
        // Closed whoever did the rotation, so the next append opens or creates the current
        // log.jsonl.
        w.close();
    }
    return true;
}

std::expected<std::vector<LogRecord>, LogStoreError> LogStore::entries(const LogQuery& query) const {
    std::vector<LogRecord> records;
    struct stat folderInfo{};
    if (::stat(folder_.c_str(), &folderInfo) != 0) {
        if (errno == ENOENT) return records;
        // Saved first, since formatting the message could change errno.
        int error = errno;
        return std::unexpected(LogStoreError{fmt::format("The log store {} can't be opened: {}.", folder_, std::strerror(error))});
    }
    if (!S_ISDIR(folderInfo.st_mode))
        return std::unexpected(LogStoreError{fmt::format("The log store {} is not a folder.", folder_)});

    // Keeps rotation from moving entries between the files while they are read.
    auto guard = FileLock::acquire(lockName(folder_), FileLock::Mode::shared);

    // Oldest file first, which is the order the stable sort below keeps for entries with equal
    // times.
    std::vector<std::string> files;
    for (int index = keptFiles_; index >= 1; --index) files.push_back(olderName(folder_, index));
    files.push_back(currentName(folder_));

    Identity self = query.currentProcessOnly ? identity() : Identity{};
    for (const auto& file : files) {
        // Every file is read, whatever its modification time: entries may carry a clock's
        // time that is not the file system's.
        auto text = AtomicFile::read(file, fileSizeLimit_ * 4 + 1024 * 1024);
        if (!text) {
            if (text.error().notFound()) continue;
            return std::unexpected(LogStoreError{fmt::format("The log store can't be read: {}", text.error().description())});
        }
        std::string_view rest = *text;
        while (!rest.empty()) {
            auto newline = rest.find('\n');
            auto line = rest.substr(0, newline);
            // A last line without a newline is still parsed: find gives npos, substr takes all
            // that is left, and rest becomes empty to end the loop.
            rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
            if (line.empty()) continue;
            auto record = LogRecord::fromJSONLine(line);
            if (!record) continue;  // a torn or foreign line
            if (query.since && record->time < *query.since) continue;
            if (query.subsystem && record->subsystem != *query.subsystem) continue;
            if (query.category && record->category != *query.category) continue;
            if (record->level < query.minimumLevel) continue;
            if (query.currentProcessOnly && (record->pid != self.pid || record->processStart != self.start)) continue;
            records.push_back(std::move(*record));
        }
    }
    std::stable_sort(records.begin(), records.end(),
                     [](const LogRecord& a, const LogRecord& b) { return a.time < b.time; });
    return records;
}

}  // namespace kelvory
