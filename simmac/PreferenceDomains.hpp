#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kelvory::simmac {

// Where the window server reads and writes an application's own defaults (its
// status-item keys). Fixture applications keep theirs in memory; real processes
// keep theirs in the user's defaults files.
class PreferenceDomains {
public:
    virtual ~PreferenceDomains() = default;
    virtual std::optional<nlohmann::json> read(const std::string& domain, const std::string& key) const = 0;
    virtual void write(const std::string& domain, const std::string& key, const nlohmann::json& value) = 0;
    virtual void remove(const std::string& domain, const std::string& key) = 0;
    // Every key of a domain (an object; empty when the domain does not exist).
    virtual nlohmann::json all(const std::string& domain) const = 0;

    // The number under a key, or nothing when it is missing or not a number.
    std::optional<double> number(const std::string& domain, const std::string& key) const;
    // A Boolean (or a number read as one) under a key.
    std::optional<bool> boolean(const std::string& domain, const std::string& key) const;

    // The same readings of a value already read.
    static std::optional<double> numberOf(const nlohmann::json& value);
    static std::optional<bool> booleanOf(const nlohmann::json& value);
};

class InMemoryPreferenceDomains final : public PreferenceDomains {
public:
    std::optional<nlohmann::json> read(const std::string& domain, const std::string& key) const override;
    void write(const std::string& domain, const std::string& key, const nlohmann::json& value) override;
    void remove(const std::string& domain, const std::string& key) override;
    nlohmann::json all(const std::string& domain) const override;

private:
    std::map<std::string, nlohmann::json> domains_;
};

// Domain files as the user's defaults keep them: <folder>/<domain>.json, one JSON object.
// Each write re-reads the file and replaces it atomically so other writers' keys survive.
class FilePreferenceDomains final : public PreferenceDomains {
public:
    explicit FilePreferenceDomains(std::string folder);
    std::optional<nlohmann::json> read(const std::string& domain, const std::string& key) const override;
    void write(const std::string& domain, const std::string& key, const nlohmann::json& value) override;
    void remove(const std::string& domain, const std::string& key) override;
    nlohmann::json all(const std::string& domain) const override;

    // $HOME/Library/Preferences.
    static std::string userFolder();

private:
    std::string pathOf(const std::string& domain) const;
    void update(const std::string& domain, const std::function<void(nlohmann::json&)>& change);
    std::string folder_;
};

}  // namespace kelvory::simmac
