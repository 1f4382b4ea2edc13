/*
 * Takes a file's identity from one stat call, or a readable error if the call fails, and formats
 * it for messages.
 */
#include "fan-helper/client/HelperExecutableIdentity.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace kelvory {

HelperExecutableIdentity::ReadResult HelperExecutableIdentity::read(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        // Saved at once, because later calls may change errno.
        const int error = errno;
        return ReadError{fmt::format("stat {}: {} (errno {})", path, std::strerror(error), error)};
    }
    return HelperExecutableIdentity{
        static_cast<std::uint64_t>(static_cast<std::uint32_t>(info.st_dev)),
        static_cast<std::uint64_t>(info.st_ino),
        static_cast<std::int64_t>(info.st_size),
        static_cast<std::int64_t>(info.st_mtim.tv_sec),
        static_cast<std::int64_t>(info.st_mtim.tv_nsec),
    };
}

std::string HelperExecutableIdentity::text() const {
    // Nanoseconds are padded to nine digits, so 5 ns reads as .000000005 and not as .5.
    return fmt::format("inode {} on device {}, {} bytes, modified {}.{:09d}", inode, device, size, modifiedSeconds,
                       modifiedNanoseconds);
}

}  // namespace kelvory
