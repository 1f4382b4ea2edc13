/*
 * Takes an flock on a file and ties it to the life of a FileLock. acquire() and tryAcquire() share
 * lock() and differ in whether they wait; the object then owns the descriptor until release(), a
 * move or destruction.
 */
#include "platform/foundation/FileLock.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <utility>

#include <fmt/format.h>

namespace kelvory {

std::expected<FileLock, std::string> FileLock::lock(const std::string& path, Mode mode, bool wait) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
    // flock needs no write access, so a file this user may only read can still be locked. Without
    // O_CREAT, a missing file stays an error.
    if (fd < 0 && (errno == EACCES || errno == EROFS)) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        int error = errno;
        return std::unexpected(fmt::format("Can't open the lock file {}: {}.", path, std::strerror(error)));
    }
    int operation = (mode == Mode::shared ? LOCK_SH : LOCK_EX) | (wait ? 0 : LOCK_NB);
    while (::flock(fd, operation) != 0) {
        if (errno == EINTR) continue;
        // Saved first, because close may change errno.
        int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) return std::unexpected(fmt::format("The lock file {} is held by another process.", path));
        return std::unexpected(fmt::format("Can't lock {}: {}.", path, std::strerror(error)));
    }
    return FileLock(fd);
}

std::expected<FileLock, std::string> FileLock::acquire(const std::string& path, Mode mode) {
    return lock(path, mode, true);
}

std::expected<FileLock, std::string> FileLock::tryAcquire(const std::string& path, Mode mode) {
    return lock(path, mode, false);
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        // Leaves -1 in `other`, so one object closes the descriptor.
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
    if (fd_ >= 0) {
        ::close(fd_);  // closing the only descriptor drops the flock
        fd_ = -1;
    }
}

}  // namespace kelvory
