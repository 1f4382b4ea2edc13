#pragma once

#include <expected>
#include <string>

namespace kelvory {

// An advisory lock (flock) on a lock file, held until the object goes away. Each
// acquisition opens its own descriptor, so threads of one process exclude each other
// as well as other processes. The lock file itself is never removed: removing it
// would let two holders lock different files of the same name.
class FileLock {
public:
    enum class Mode { shared, exclusive };

    // Waits for the lock, creating the lock file (mode 0644) when missing.
    static std::expected<FileLock, std::string> acquire(const std::string& path, Mode mode = Mode::exclusive);
    // Takes the lock only when nobody else holds it; otherwise an error saying it is held.
    static std::expected<FileLock, std::string> tryAcquire(const std::string& path, Mode mode = Mode::exclusive);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    // Gives the lock up early.
    void release();
    bool isHeld() const { return fd_ >= 0; }
    int descriptor() const { return fd_; }

private:
    explicit FileLock(int fd) : fd_(fd) {}
    static std::expected<FileLock, std::string> lock(const std::string& path, Mode mode, bool wait);
    int fd_ = -1;
};

}  // namespace kelvory
