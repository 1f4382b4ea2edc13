/*
 * Takes an exclusive, non-blocking flock on a file and, once it has it, writes its own pid there
 * for a waiting copy to read. acquire and holderPid share one descriptor, opened by whichever
 * needs it first and closed by the destructor. A failed acquire can simply be called again later.
 */
#include "app/InstanceLock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>

#include "app/ShellLog.hpp"
#include "platform/foundation/Paths.hpp"
#include "platform/foundation/UTF8Repair.hpp"
#include "platform/foundation/UnicodeText.hpp"

namespace kelvory {

std::string InstanceLock::defaultPath() { return Paths::applicationSupport() + "/com.pomerind.kelvory/instance.lock"; }

InstanceLock::InstanceLock(std::string path) : path_(std::move(path)) {
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ignored);
}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

// Without O_TRUNC, opening the file keeps the pid another holder wrote. O_CLOEXEC keeps launched
// programs from inheriting the descriptor and, with it, the lock.
int InstanceLock::open() { return ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); }

bool InstanceLock::acquire() {
    if (isHeld_) return true;
    if (fd_ < 0) {
        fd_ = open();
        if (fd_ < 0) {
            int error = errno;
            if (!reportedUnavailable_) {
                reportedUnavailable_ = true;
                platformLog().fault("Can't open the instance lock at %{public}s (errno %d); continuing without it",
                                    path_, error);
            }
            // isHeld_ stays false here, so a later call tries to open the file again.
            return true;
        }
    }
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) return false;
    // The file may have been removed or replaced since it was opened: then the lock
    // guards nothing that a newer copy would see.
    struct stat byDescriptor{}, byPath{};
    if (::fstat(fd_, &byDescriptor) != 0 || ::stat(path_.c_str(), &byPath) != 0 ||
        byDescriptor.st_dev != byPath.st_dev || byDescriptor.st_ino != byPath.st_ino) {
        ::close(fd_);
        // Closing gave up the lock on the stale file; with -1 the next call opens whatever is at
        // the path by then.
        fd_ = -1;
        return false;
    }
    isHeld_ = true;
    auto text = std::to_string(::getpid()) + "\n";
    // Emptied first, since writing "99\n" over "12345\n" would leave "99\n45\n", which doesn't
    // parse. A failed write doesn't cost the lock.
    if (::ftruncate(fd_, 0) == 0) {
        [[maybe_unused]] auto written = ::pwrite(fd_, text.data(), text.size(), 0);
    }
    return true;
}

std::optional<std::int32_t> InstanceLock::holderPid() {
    if (fd_ < 0) {
        fd_ = open();
        if (fd_ < 0) return std::nullopt;
    }
    char buffer[32];
    auto count = ::pread(fd_, buffer, sizeof buffer, 0);
    if (count <= 0) return std::nullopt;
    return parsePid(std::string_view(buffer, static_cast<std::size_t>(count)));
}

std::optional<std::int32_t> InstanceLock::parsePid(std::string_view bytes) {
    auto text = UnicodeText::trimmingWhitespaceAndNewlines(repairedUTF8(bytes));
    std::string_view digits = text;
    // from_chars accepts a minus but no plus, so the plus is removed by hand; the second test
    // keeps "+-5" from reading as -5.
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
        if (!digits.empty() && digits.front() == '-') return std::nullopt;
    }
    std::int32_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The whole text must be one number in range: "12x" and "4294967296" both give none.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

}  // namespace kelvory
