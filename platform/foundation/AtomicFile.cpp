/*
 * Reads, replaces, syncs and removes whole files through POSIX calls, returning failures as values
 * that carry errno and a sentence. A write fills a temporary file beside the target, sets its
 * mode, syncs and closes it, and only then renames it into place, so the order of steps is what
 * keeps readers from seeing partial contents. Changes to names are made durable by syncing the
 * folder as well. Descriptor closes files on the early returns.
 */
#include "platform/foundation/AtomicFile.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace kelvory {

namespace {

// Callers pass errno as an argument, so its value is fixed before formatting or cleanup can change
// it.
AtomicFileError failure(int code, std::string_view what, const std::string& path) {
    return AtomicFileError{code, fmt::format("Can't {} {}: {}.", what, path, std::strerror(code))};
}

// Gives "a" for "a/b", "/" for "/b", and "." for a bare "b", so the result can always be opened as
// a folder.
std::string folderOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Owns one file descriptor; -1 or any negative value means none. Not copyable, since two owners
// would close the same number twice.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now, reporting the error close gives (a late write error on some file systems).
    int close() {
        int result = ::close(fd_);
        // Cleared even when close fails, so the destructor doesn't close a number that may already
        // belong to another file.
        fd_ = -1;
        return result;
    }

private:
    int fd_;
};

int syncFolder(const std::string& folder) {
    Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return errno;
    // EINVAL is what fsync gives for something that can't be synced, as folders on some file
    // systems, so it counts as success.
    if (::fsync(dir.get()) != 0 && errno != EINVAL) return errno;
    return 0;
}

}  // namespace

std::expected<void, AtomicFileError> AtomicFile::write(const std::string& path, std::string_view bytes,
                                                       AtomicWriteOptions options) {
    if (path.empty() || path.back() == '/') return std::unexpected(AtomicFileError{EINVAL, "Can't write a file without a name."});
    std::optional<mode_t> mode = options.mode;
    if (!mode) {
        struct stat existing{};
        // Keeps the permission bits along with setuid, setgid and sticky, and drops the file type.
        // If stat fails, the umask decides below.
        if (::stat(path.c_str(), &existing) == 0) mode = existing.st_mode & 07777;
    }
    if (!mode) {
        mode_t mask = ::umask(0);
        ::umask(mask);
        // With a umask of 022 this gives 0644.
        mode = 0666 & ~mask;
    }

    auto folder = folderOf(path);
    auto slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // For "dir/x" this is "dir/.x.XXXXXX". It has to be in the same folder because rename can't
    // cross file systems. mkostemp overwrites the X's in place, so the string then holds the real
    // name.
    std::string temporary = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "." + name + ".XXXXXX";
    Descriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (file.get() < 0) return std::unexpected(failure(errno, "write", path));

    // For failures between creating the temporary file and renaming it: removes that file and
    // reports the given code.
    auto abandon = [&](int code) {
        ::unlink(temporary.c_str());
        return std::unexpected(failure(code, "write", path));
    };
    // mkostemp creates the file with mode 0600, and fchmod ignores the umask. Done before the
    // rename, so the target never appears with the wrong mode.
    if (::fchmod(file.get(), *mode) != 0) return abandon(errno);
    const char* cursor = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        // May take only part of the bytes, hence the loop; empty input skips it and leaves an
        // empty file.
        ssize_t written = ::write(file.get(), cursor, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            return abandon(errno);
        }
        cursor += written;
        left -= static_cast<std::size_t>(written);
    }
    // Must precede the rename, or a power loss could leave the new name pointing at data that
    // never reached the disk.
    if (options.durable && ::fsync(file.get()) != 0) return abandon(errno);
    // Closed by hand to catch a late write error while the old file is still in place.
    if (file.close() != 0) return abandon(errno);
    if (::rename(temporary.c_str(), path.c_str()) != 0) return abandon(errno);
    if (options.durable) {
        // The rename changes the folder, which syncing the file doesn't cover. The temporary name
        // is gone by now, so there is nothing to abandon.
        if (int code = syncFolder(folder)) return std::unexpected(failure(code, "sync the folder of", path));
    }
    return {};
}

std::expected<std::string, AtomicFileError> AtomicFile::read(const std::string& path, std::size_t limit) {
    // Opened without waiting, so a FIFO or a device put where a file belongs can't hang the
    // reader in open(); only a regular file is read.
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (file.get() < 0) return std::unexpected(failure(errno, "read", path));
    struct stat info{};
    // Asks about the opened file, not the path, which could have been replaced in between.
    if (::fstat(file.get(), &info) != 0) return std::unexpected(failure(errno, "read", path));
    if (S_ISDIR(info.st_mode)) return std::unexpected(failure(EISDIR, "read", path));
    if (!S_ISREG(info.st_mode))
        return std::unexpected(AtomicFileError{EINVAL, fmt::format("Can't read {}: it isn't a regular file.", path)});
    if (static_cast<std::size_t>(info.st_size) > limit)
        return std::unexpected(AtomicFileError{EFBIG, fmt::format("Can't read {}: it is larger than {} bytes.", path, limit)});
    std::string contents;
    // The size is just a hint for the buffer: reading goes on until read returns 0.
    contents.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    while (true) {
        ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(failure(errno, "read", path));
        }
        if (got == 0) break;
        // The file may grow while it is read.
        if (contents.size() + static_cast<std::size_t>(got) > limit)
            return std::unexpected(AtomicFileError{EFBIG, fmt::format("Can't read {}: it is larger than {} bytes.", path, limit)});
        contents.append(buffer, static_cast<std::size_t>(got));
    }
    return contents;
}

std::expected<void, AtomicFileError> AtomicFile::sync(const std::string& path) {
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (file.get() < 0) return std::unexpected(failure(errno, "sync", path));
    if (::fsync(file.get()) != 0) return std::unexpected(failure(errno, "sync", path));
    if (int code = syncFolder(folderOf(path))) return std::unexpected(failure(code, "sync the folder of", path));
    return {};
}

std::expected<void, AtomicFileError> AtomicFile::remove(const std::string& path) {
    if (::unlink(path.c_str()) != 0) {
        // Nothing was removed, so the folder needs no sync.
        if (errno == ENOENT) return {};
        return std::unexpected(failure(errno, "remove", path));
    }
    if (int code = syncFolder(folderOf(path))) return std::unexpected(failure(code, "sync the folder of", path));
    return {};
}

}  // namespace kelvory
