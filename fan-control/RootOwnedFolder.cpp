#include "fan-control/RootOwnedFolder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

namespace kelvory::RootOwnedFolder {

namespace {

std::unexpected<Failure> fail(std::string_view verb, std::string_view subject, int error) {
    return std::unexpected(errnoFailure(fmt::format("{}{}", verb, subject), error));
}

// One path component: anything else could reach outside the checked folder.
bool isPlainName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::string temporaryName(std::string_view name) { return fmt::format("{}.new", name); }

// Writes every byte, repeating after EINTR and continuing after short writes; errno on failure.
int writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

// Makes every missing folder above `folder` as a Mac has its system folders (this process's
// user, mode 755), leaving those that exist as they are. Only the last component is checked by
// the caller: nothing is read from or written into these.
Result<void> createParents(std::string_view folder) {
    for (auto slash = folder.find('/', 1); slash != std::string_view::npos; slash = folder.find('/', slash + 1)) {
        if (folder[slash - 1] == '/') continue;
        const std::string parent(folder.substr(0, slash));
        if (::mkdir(parent.c_str(), folderMode) == 0) {
            (void)::chmod(parent.c_str(), folderMode);  // whatever the umask took away
        } else if (errno != EEXIST) {
            return fail("create ", parent, errno);
        }
    }
    return {};
}

}  // namespace

Failure errnoFailure(std::string_view what, int error) {
    char buffer[256];
    // The GNU form returns the text, which may or may not live in the buffer.
    const char* text = ::strerror_r(error, buffer, sizeof buffer);
    return Failure{fmt::format("{}: {} (errno {})", what, text, error)};
}

Result<FileDescriptor> openFolder(bool create, const std::string& folder, uid_t owner) {
    if (create && ::mkdir(folder.c_str(), folderMode) != 0) {
        if (errno == ENOENT) {
            if (auto parents = createParents(folder); !parents) return std::unexpected(std::move(parents.error()));
            if (::mkdir(folder.c_str(), folderMode) != 0 && errno != EEXIST) return fail("create ", folder, errno);
        } else if (errno != EEXIST) {
            return fail("create ", folder, errno);
        }
    }
    FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    if (!fd.isOpen()) return fail("open ", folder, errno);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return fail("stat ", folder, errno);
    if (info.st_uid != owner || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return std::unexpected(Failure{fmt::format("{} isn't owned by uid {} alone (uid {}, mode {:o})", folder, owner,
                                                   info.st_uid, info.st_mode & 07777)});
    }
    return fd;
}

Result<FileDescriptor> openFile(int folderDescriptor, std::string_view name, int flags, uid_t owner) {
    if (!isPlainName(name)) return fail("open ", name, EINVAL);
    std::string path(name);
    // Non-blocking so a FIFO planted under the name fails the check below instead of
    // hanging the open; it changes nothing for regular files.
    FileDescriptor fd(::openat(folderDescriptor, path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, fileMode));
    if (!fd.isOpen()) return fail("open ", name, errno);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return fail("stat ", name, errno);
    if (!S_ISREG(info.st_mode) || info.st_nlink != 1 || info.st_uid != owner) {
        return std::unexpected(Failure{fmt::format("{} isn't a plain file of uid {} with one link (uid {}, {} links)",
                                                   name, owner, info.st_uid, info.st_nlink)});
    }
    if ((flags & O_ACCMODE) != O_RDONLY && (info.st_mode & 07777) != fileMode) {
        // A failed chmod only leaves the file less readable; the write itself still counts.
        (void)::fchmod(fd.get(), fileMode);
    }
    return fd;
}

Result<void> flush(int descriptor, std::string_view name) {
    // Linux has no F_FULLFSYNC; fsync is the strongest flush there is.
    if (::fsync(descriptor) != 0) return fail("flush ", name, errno);
    return {};
}

Result<std::optional<std::string>> read(std::string_view name, std::int64_t maxBytes, const std::string& folder,
                                        uid_t owner) {
    struct stat folderInfo {};
    if (::lstat(folder.c_str(), &folderInfo) != 0 && errno == ENOENT) return std::optional<std::string>();
    auto folderFD = openFolder(false, folder, owner);
    if (!folderFD) return std::unexpected(std::move(folderFD.error()));
    auto file = openFile(folderFD->get(), name, O_RDONLY, owner);
    if (!file) {
        std::string path(name);
        if (isPlainName(name) && ::faccessat(folderFD->get(), path.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0 &&
            errno == ENOENT) {
            return std::optional<std::string>();
        }
        return std::unexpected(std::move(file.error()));
    }
    struct stat info {};
    if (::fstat(file->get(), &info) != 0) return fail("stat ", name, errno);
    if (info.st_size > maxBytes) {
        return std::unexpected(Failure{fmt::format("{} is {} bytes, more than {}", name, info.st_size, maxBytes)});
    }
    std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        ssize_t count = ::read(file->get(), bytes.data() + filled, bytes.size() - filled);
        if (count < 0) {
            if (errno == EINTR) continue;
            return fail("read ", name, errno);
        }
        if (count == 0) break;
        filled += static_cast<std::size_t>(count);
    }
    bytes.resize(filled);
    return std::optional<std::string>(std::move(bytes));
}

Result<void> write(std::string_view name, std::string_view bytes, const std::string& folder, uid_t owner) {
    if (!isPlainName(name)) return fail("open ", name, EINVAL);
    auto folderFD = openFolder(true, folder, owner);
    if (!folderFD) return std::unexpected(std::move(folderFD.error()));
    const int dir = folderFD->get();
    const std::string temporary = temporaryName(name);

    // A stale temporary file (whoever left it) goes first, so the exclusive create below
    // always makes a fresh file of ours with one link.
    if (::unlinkat(dir, temporary.c_str(), 0) != 0 && errno != ENOENT) return fail("remove ", temporary, errno);

    auto file = openFile(dir, temporary, O_WRONLY | O_CREAT | O_EXCL, owner);
    if (!file) return std::unexpected(std::move(file.error()));
    if (int error = writeAll(file->get(), bytes); error != 0) {
        file->reset();
        ::unlinkat(dir, temporary.c_str(), 0);
        return fail("write ", temporary, error);
    }
    if (auto flushed = flush(file->get(), temporary); !flushed) {
        file->reset();
        ::unlinkat(dir, temporary.c_str(), 0);
        return flushed;
    }
    file->reset();
    const std::string target(name);
    // Left in place on failure; the next write removes it.
    if (::renameat(dir, temporary.c_str(), dir, target.c_str()) != 0) return fail("rename ", temporary, errno);
    (void)::fsync(dir);  // makes the rename itself durable
    return {};
}

Result<void> remove(std::string_view name, const std::string& folder, uid_t owner) {
    if (!isPlainName(name)) return fail("remove ", name, EINVAL);
    auto folderFD = openFolder(true, folder, owner);
    if (!folderFD) return std::unexpected(std::move(folderFD.error()));
    const std::string target(name);
    if (::unlinkat(folderFD->get(), target.c_str(), 0) != 0 && errno != ENOENT) return fail("remove ", name, errno);
    (void)::fsync(folderFD->get());
    return {};
}

}  // namespace kelvory::RootOwnedFolder
