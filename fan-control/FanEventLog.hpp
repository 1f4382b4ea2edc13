#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dispatch/Clock.hpp"

namespace kelvory {

// The helper's own plain-text history of what it did to the fans and the sleep setting: one
// time-stamped line per event in a root-owned folder, capped in size with one older
// generation kept as "<file>.1". Appends never stop the helper: a failure returns false and
// is kept as the last error for the status.
//
// The engine and the sleep service each own an instance over the same file, used on their own
// queues. Both take one guard of this process around each append (never a file lock, which
// another local user could hold), and a rotation first checks by name that the file is still
// the one it has open, so two writers never rotate twice and lose a generation.
class FanEventLog {
public:
    static constexpr std::string_view defaultDirectory = "/Library/Logs/Kelvory";
    static constexpr std::string_view defaultFileName = "fan-helper.log";
    static constexpr std::int64_t defaultMaxBytes = 524288;
    static constexpr std::size_t maxMessageCharacters = 1000;
    static constexpr std::int64_t smallestMaxBytes = 1024;

    using DateSource = std::function<WallTime()>;

    // maxBytes below 1024 is raised to 1024. Touches no file.
    FanEventLog(std::string directory, std::string fileName, std::int64_t maxBytes, uid_t owner, DateSource clock);

    // The helper's log: the system Logs folder (under KELVORY_SYSTEM_ROOT when set), the
    // default name and cap, and the given owner and clock.
    static FanEventLog standard(uid_t owner, DateSource clock);

    const std::string& directory() const { return directory_; }
    const std::string& fileName() const { return fileName_; }
    std::int64_t maxBytes() const { return maxBytes_; }
    const std::optional<std::string>& lastError() const { return lastError_; }

    // The folder with the file name appended.
    std::string path() const;
    // The path, followed by " (not writing: <last error>)" while appends fail.
    std::string statusText() const;

    // Writes one line; true when it reached the disk.
    bool append(std::string_view message);

    // The line append writes, without touching any file: time stamp, a space, the message
    // with control and format characters flattened to spaces and cut after 1000 characters,
    // and a line feed.
    std::string line(std::string_view message) const;

    // Runs when an append has decided to rotate, just before it checks the file by name; tests
    // use it to play a writer that rotates the file in between.
    void setBeforeRotationForTesting(std::function<void()> hook) { beforeRotation_ = std::move(hook); }

private:
    std::optional<std::string> writeLine(std::string_view line);

    std::string directory_;
    std::string fileName_;
    std::int64_t maxBytes_;
    uid_t owner_;
    DateSource clock_;
    std::optional<std::string> lastError_;
    std::function<void()> beforeRotation_;
};

}  // namespace kelvory
