#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kelvory {

// Why a file could not be read or written: the errno value (0 when it was not a system
// call that failed) and a sentence naming the path.
struct AtomicFileError {
    int code = 0;
    std::string message;
    const std::string& description() const { return message; }
    bool notFound() const { return code == ENOENT; }
};

struct AtomicWriteOptions {
    // Mode of the new file. None: the old file's mode when it exists, else 0666 less the umask.
    std::optional<mode_t> mode;
    // Sync the data and the folder before returning, so the new contents survive a power loss.
    bool durable = true;
};

// Whole-file reads and atomic replacement: readers see the old file or the new one,
// never a mix, and a failed write leaves the old file untouched.
class AtomicFile {
public:
    static constexpr std::size_t defaultReadLimit = 16 * 1024 * 1024;

    // Writes the bytes to a temporary file in the same folder, then renames it over the path.
    static std::expected<void, AtomicFileError> write(const std::string& path, std::string_view bytes,
                                                      AtomicWriteOptions options = {});

    // The whole file. A file larger than the limit is an error (EFBIG), not a truncated read;
    // anything but a regular file (a FIFO, a device, a socket) is EINVAL, found without waiting.
    static std::expected<std::string, AtomicFileError> read(const std::string& path,
                                                            std::size_t limit = defaultReadLimit);

    // Flushes an existing file and its folder to the disk.
    static std::expected<void, AtomicFileError> sync(const std::string& path);

    // Removes the file and syncs the folder; a missing file is not an error.
    static std::expected<void, AtomicFileError> remove(const std::string& path);
};

}  // namespace kelvory
