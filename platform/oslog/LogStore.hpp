#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/oslog/LogRecord.hpp"

namespace kelvory {

// Why the log store could not be read.
struct LogStoreError {
    std::string message;
    const std::string& description() const { return message; }
};

// Which entries to read back.
struct LogQuery {
    std::optional<WallTime> since;          // entries at or after this time
    std::optional<std::string> subsystem;   // exactly this subsystem
    std::optional<std::string> category;    // exactly this category
    LogLevel minimumLevel = LogLevel::debug;
    // Only entries of the calling process (its pid and start time).
    bool currentProcessOnly = false;
};

// The log store: JSON lines in a folder, "log.jsonl" being written and older files
// "log.1.jsonl" (newest) to "log.<kept>.jsonl". Any number of processes append to it at
// once; a file that grows past the size limit is rotated under a lock. Appending never
// fails the caller: a store that can't be written loses the entry.
class LogStore {
public:
    static constexpr std::size_t defaultFileSizeLimit = 4 * 1024 * 1024;
    static constexpr int defaultKeptFiles = 3;

    // $KELVORY_LOG_STORE when set, else $HOME/Library/Logs/com.pomerind.kelvory/unified.
    static std::string defaultFolder();

    explicit LogStore(std::string folder, std::size_t fileSizeLimit = defaultFileSizeLimit,
                      int keptFiles = defaultKeptFiles);
    ~LogStore();
    LogStore(const LogStore&) = delete;
    LogStore& operator=(const LogStore&) = delete;

    const std::string& folder() const { return folder_; }

    // Appends one entry; thread-safe. False when it could not be written.
    bool append(const LogRecord& record);

    // The matching entries, oldest first. A store that doesn't exist yet has no entries;
    // a store that can't be read is an error.
    std::expected<std::vector<LogRecord>, LogStoreError> entries(const LogQuery& query) const;

private:
    struct Writer;
    std::string folder_;
    std::size_t fileSizeLimit_;
    int keptFiles_;
    std::unique_ptr<Writer> writer_;
};

// This process's identity as the store records it (pid and start time), recomputed after fork.
std::int32_t logProcessID();
std::int64_t logProcessStart();
std::string logProcessName();

}  // namespace kelvory
