/*
 * Reads and writes preference values by domain and key, in memory or in one JSON file per domain.
 * The typed readers go through the virtual read, so they work the same over either store. The file
 * store caches nothing: each read parses the file again, and write and remove both go through
 * update, which locks, re-reads, applies the change and renames a finished file into place.
 */
#include "simmac/PreferenceDomains.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace kelvory::simmac {

std::optional<double> PreferenceDomains::number(const std::string& domain, const std::string& key) const {
    auto value = read(domain, key);
    return value ? numberOf(*value) : std::nullopt;
}

std::optional<bool> PreferenceDomains::boolean(const std::string& domain, const std::string& key) const {
    auto value = read(domain, key);
    return value ? booleanOf(*value) : std::nullopt;
}

// A Boolean is not a number here: true gives nothing, not 1.
std::optional<double> PreferenceDomains::numberOf(const nlohmann::json& value) {
    if (!value.is_number()) return std::nullopt;
    return value.get<double>();
}

std::optional<bool> PreferenceDomains::booleanOf(const nlohmann::json& value) {
    if (value.is_boolean()) return value.get<bool>();
    // Anything but 0 is true, so 0.5 is too. Texts such as "1" give nothing.
    if (value.is_number()) return value.get<double>() != 0;
    return std::nullopt;
}

std::optional<nlohmann::json> InMemoryPreferenceDomains::read(const std::string& domain,
                                                              const std::string& key) const {
    // Uses find because indexing the map would create the domain, which a read must not do.
    auto d = domains_.find(domain);
    if (d == domains_.end()) return std::nullopt;
    auto k = d->second.find(key);
    if (k == d->second.end()) return std::nullopt;
    return *k;
}

void InMemoryPreferenceDomains::write(const std::string& domain, const std::string& key,
                                      const nlohmann::json& value) {
    auto& d = domains_[domain];
    // A domain new to the map starts as null and becomes an object before it gets its first key.
    if (!d.is_object()) d = nlohmann::json::object();
    d[key] = value;
}

void InMemoryPreferenceDomains::remove(const std::string& domain, const std::string& key) {
    auto d = domains_.find(domain);
    // Removing the last key leaves an empty object, which all reports just like an unknown domain.
    if (d != domains_.end()) d->second.erase(key);
}

nlohmann::json InMemoryPreferenceDomains::all(const std::string& domain) const {
    auto d = domains_.find(domain);
    return d == domains_.end() ? nlohmann::json::object() : d->second;
}

namespace {

constexpr std::size_t kDomainFileLimit = 16 * 1024 * 1024;

// A domain file's object; empty when there is none or it can't be read. Opened without
// waiting and read only when it is a regular file, so a FIFO in its place can't hang the Mac.
nlohmann::json readObject(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return nlohmann::json::object();
    std::string text;
    struct stat info {};
    // Checks the open descriptor, not the path, so the file examined is the very one that is read.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && static_cast<std::size_t>(info.st_size) <= kDomainFileLimit) {
        char buffer[65536];
        for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) != 0;) {
            if (got < 0 && errno == EINTR) continue;
            // The size is checked again because the file can grow after fstat. Clearing the text
            // makes the result empty instead of parsing part of a document.
            if (got < 0 || text.size() + static_cast<std::size_t>(got) > kDomainFileLimit) {
                text.clear();
                break;
            }
            text.append(buffer, static_cast<std::size_t>(got));
        }
    }
    ::close(fd);
    // With exceptions off, empty or malformed text gives a discarded value, which is not an object
    // and so ends as an empty one.
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    return parsed.is_object() ? parsed : nlohmann::json::object();
}

// Writes the whole text to a new file; false when something is in the way or writing fails.
bool writeNewFile(const std::string& path, const std::string& text) {
    ::unlink(path.c_str());
    // O_EXCL makes the open fail if anything is at the path, so the text only goes into a file
    // created here. The unlink above clears what an earlier process with the same pid may have
    // left.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return false;
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t put = ::write(fd, text.data() + written, text.size() - written);
        if (put < 0 && errno == EINTR) continue;
        // Leaves written short of the size, which the return below turns into false.
        if (put <= 0) break;
        written += static_cast<std::size_t>(put);
    }
    // Closes first so the descriptor is freed even after a short write. An error from close counts
    // as failure because some file systems report write errors only then.
    return ::close(fd) == 0 && written == text.size();
}

}  // namespace

FilePreferenceDomains::FilePreferenceDomains(std::string folder) : folder_(std::move(folder)) {}

std::string FilePreferenceDomains::userFolder() {
    const char* home = std::getenv("HOME");
    // An empty HOME is treated like an unset one: both give /tmp/Library/Preferences.
    return std::string(home && *home ? home : "/tmp") + "/Library/Preferences";
}

std::string FilePreferenceDomains::pathOf(const std::string& domain) const {
    return folder_ + "/" + domain + ".json";
}

std::optional<nlohmann::json> FilePreferenceDomains::read(const std::string& domain,
                                                          const std::string& key) const {
    auto object = readObject(pathOf(domain));
    auto k = object.find(key);
    if (k == object.end()) return std::nullopt;
    return *k;
}

nlohmann::json FilePreferenceDomains::all(const std::string& domain) const {
    return readObject(pathOf(domain));
}

void FilePreferenceDomains::update(const std::string& domain,
                                   const std::function<void(nlohmann::json&)>& change) {
    std::error_code ignored;
    std::filesystem::create_directories(folder_, ignored);
    const auto path = pathOf(domain);
    // A lock beside the file serialises read-modify-write cycles of all writers.
    int lock = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // Waits until the current holder closes its lock. Each call opens the lock file itself, so
    // threads of one process exclude each other too.
    if (lock >= 0) ::flock(lock, LOCK_EX);
    // Must follow the lock: an object read earlier could lack a key that another writer has just
    // added.
    auto object = readObject(path);
    change(object);
    // The pid keeps the processes' temporary files apart. Staying in the same folder lets the
    // rename replace the old file in one step.
    const auto temporary = path + ".tmp." + std::to_string(::getpid());
    // Invalid UTF-8 is replaced because dump would otherwise throw, past the close that frees the
    // lock.
    if (writeNewFile(temporary, object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n")) {
        std::filesystem::rename(temporary, path, ignored);
    } else {
        ::unlink(temporary.c_str());
    }
    // Closing frees the lock, and only after the rename, so the next writer reads the new file.
    if (lock >= 0) ::close(lock);
}

void FilePreferenceDomains::write(const std::string& domain, const std::string& key,
                                  const nlohmann::json& value) {
    update(domain, [&](nlohmann::json& object) { object[key] = value; });
}

void FilePreferenceDomains::remove(const std::string& domain, const std::string& key) {
    update(domain, [&](nlohmann::json& object) { object.erase(key); });
}

}  // namespace kelvory::simmac
