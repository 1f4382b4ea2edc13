/*
 * Builds the paths of the user's, the machine's and the temporary folders from environment
 * variables, and creates folders on request. The path functions only join text and don't check
 * that a folder exists. createDirectories and runtimeDirectory do touch the disk, and report
 * failure as a sentence that names the folder.
 */
#include "platform/foundation/Paths.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

namespace kelvory {

namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// Stops at one character so that the root survives: "/home/a//" becomes "/home/a" and "//" becomes
// "/".
std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

std::string Paths::home() {
    if (auto home = environment("HOME"); !home.empty()) return withoutTrailingSlashes(home);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it knows no limit. If the entry doesn't fit the buffer, getpwuid_r
    // fails and the home folder falls back to "/".
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
        return withoutTrailingSlashes(found->pw_dir);
    return "/";
}

std::string Paths::userLibrary() {
    auto base = home();
    // A home of "/" is dropped here, or the result would begin with two slashes.
    return (base == "/" ? "" : base) + "/Library";
}
std::string Paths::applicationSupport() { return userLibrary() + "/Application Support"; }
std::string Paths::preferences() { return userLibrary() + "/Preferences"; }
std::string Paths::caches() { return userLibrary() + "/Caches"; }
std::string Paths::logs() { return userLibrary() + "/Logs"; }

std::string Paths::systemRoot() {
    auto root = withoutTrailingSlashes(environment("KELVORY_SYSTEM_ROOT"));
    // The root is kept as an empty prefix, so that "/Library" can be appended directly.
    return root == "/" ? "" : root;
}
std::string Paths::systemLibrary() { return systemRoot() + "/Library"; }
std::string Paths::systemApplicationSupport() { return systemLibrary() + "/Application Support"; }
std::string Paths::systemLogs() { return systemLibrary() + "/Logs"; }

std::string Paths::temporaryDirectory() {
    auto folder = environment("TMPDIR");
    if (folder.empty()) return "/tmp/";
    if (folder.back() != '/') folder += '/';
    return folder;
}

std::expected<void, std::string> Paths::createDirectories(const std::string& path, unsigned mode) {
    if (path.empty()) return std::unexpected(std::string("Can't create a folder with an empty path."));
    std::size_t at = 0;
    while (true) {
        // Searching from the second character skips the leading slash: "/a/b" is made as "/a",
        // then "/a/b". At the last part the search gives npos, and substr then takes the whole
        // path.
        at = path.find('/', at + 1);
        std::string part = path.substr(0, at);
        if (!part.empty() && mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
            // Saved first, because the stat below may overwrite errno.
            int error = errno;
            // A folder we may not write to (or on a read-only disk) is fine when it exists.
            struct stat existing{};
            if (stat(part.c_str(), &existing) != 0 || !S_ISDIR(existing.st_mode))
                return std::unexpected(fmt::format("Can't create the folder {}: {}.", part, std::strerror(error)));
        }
        if (at == std::string::npos) break;
    }
    // EEXIST is also what mkdir reports for a plain file, so the last part is checked here. A file
    // further up needs no check: making a folder beneath it has already failed.
    struct stat info{};
    if (stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return std::unexpected(fmt::format("Can't create the folder {}: a file is in the way.", path));
    return {};
}

std::expected<std::string, std::string> Paths::runtimeDirectory() {
    uid_t uid = getuid();
    auto folder = withoutTrailingSlashes(environment("XDG_RUNTIME_DIR"));
    // The user id in the name keeps users who share /tmp apart.
    if (folder.empty()) folder = fmt::format("/tmp/kelvory-{}", uid);
    // Only the last level is created, so the parent must exist. An existing entry is not accepted
    // yet: its type, owner and mode are examined below.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        int error = errno;
        return std::unexpected(fmt::format("Can't create the runtime folder {}: {}.", folder, std::strerror(error)));
    }
    // lstat: a symbolic link planted by another user must not redirect our sockets.
    struct stat info{};
    if (lstat(folder.c_str(), &info) != 0) {
        int error = errno;
        return std::unexpected(fmt::format("Can't examine the runtime folder {}: {}.", folder, std::strerror(error)));
    }
    if (!S_ISDIR(info.st_mode))
        return std::unexpected(fmt::format("The runtime folder {} is not a folder.", folder));
    // The owner is checked before the mode, so chmod is tried only on a folder that belongs to
    // this user.
    if (info.st_uid != uid)
        return std::unexpected(fmt::format("The runtime folder {} belongs to another user.", folder));
    // Our own folder left open by an older umask is closed again rather than refused.
    if ((info.st_mode & 0077) != 0 && chmod(folder.c_str(), 0700) != 0)
        return std::unexpected(fmt::format("The runtime folder {} is open to other users.", folder));
    return folder;
}

}  // namespace kelvory
