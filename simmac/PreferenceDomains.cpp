#include "simmac/PreferenceDomains.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kelvory::simmac {

std::optional<double> PreferenceDomains::number(const std::string& domain, const std::string& key) const {
    auto value = read(domain, key);
    if (!value || !value->is_number()) return std::nullopt;
    return value->get<double>();
}

std::optional<bool> PreferenceDomains::boolean(const std::string& domain, const std::string& key) const {
    auto value = read(domain, key);
    if (!value) return std::nullopt;
    if (value->is_boolean()) return value->get<bool>();
    if (value->is_number()) return value->get<double>() != 0;
    return std::nullopt;
}

std::optional<nlohmann::json> InMemoryPreferenceDomains::read(const std::string& domain,
                                                              const std::string& key) const {
    auto d = domains_.find(domain);
    if (d == domains_.end()) return std::nullopt;
    auto k = d->second.find(key);
    if (k == d->second.end()) return std::nullopt;
    return *k;
}

void InMemoryPreferenceDomains::write(const std::string& domain, const std::string& key,
                                      const nlohmann::json& value) {
    auto& d = domains_[domain];
    if (!d.is_object()) d = nlohmann::json::object();
    d[key] = value;
}

void InMemoryPreferenceDomains::remove(const std::string& domain, const std::string& key) {
    auto d = domains_.find(domain);
    if (d != domains_.end()) d->second.erase(key);
}

nlohmann::json InMemoryPreferenceDomains::all(const std::string& domain) const {
    auto d = domains_.find(domain);
    return d == domains_.end() ? nlohmann::json::object() : d->second;
}

namespace {

nlohmann::json readObject(const std::string& path) {
    std::ifstream in(path);
    if (!in) return nlohmann::json::object();
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
    return parsed.is_object() ? parsed : nlohmann::json::object();
}

}  // namespace

FilePreferenceDomains::FilePreferenceDomains(std::string folder) : folder_(std::move(folder)) {}

std::string FilePreferenceDomains::userFolder() {
    const char* home = std::getenv("HOME");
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
    if (lock >= 0) ::flock(lock, LOCK_EX);
    auto object = readObject(path);
    change(object);
    const auto temporary = path + ".tmp." + std::to_string(::getpid());
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << object.dump(2) << '\n';
    }
    std::filesystem::rename(temporary, path, ignored);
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
