#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kelvory {

// The exclusive lock of the running copy ("instance.lock", a real flock), which also
// records the holder's pid. Released when the object goes away or the process ends.
class InstanceLock {
public:
    // "<Application Support>/com.pomerind.kelvory/instance.lock" of the current HOME.
    static std::string defaultPath();

    // Creates the lock file's folders (errors ignored); opens nothing yet.
    explicit InstanceLock(std::string path);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Whether this copy may act as the holder. A lock file that can't be opened counts as
    // held (logged once), so a lone copy still starts.
    bool acquire();
    // The pid written in the lock file; none when unreadable or not a number.
    std::optional<std::int32_t> holderPid();

    const std::string& path() const { return path_; }
    bool isHeld() const { return isHeld_; }

    // The pid text of a lock file: trimmed, an optional sign, decimal digits, 32 bits.
    static std::optional<std::int32_t> parsePid(std::string_view bytes);

private:
    int open();

    std::string path_;
    int fd_ = -1;
    bool reportedUnavailable_ = false;
    bool isHeld_ = false;
};

}  // namespace kelvory
