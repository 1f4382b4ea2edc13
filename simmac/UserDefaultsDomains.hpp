#pragma once

#include "simmac/PreferenceDomains.hpp"

namespace kelvory::simmac {

// Real processes' domains through the platform's user defaults, so simmac reads and
// writes their preferences files exactly as the processes themselves do.
class UserDefaultsDomains final : public PreferenceDomains {
public:
    std::optional<nlohmann::json> read(const std::string& domain, const std::string& key) const override;
    void write(const std::string& domain, const std::string& key, const nlohmann::json& value) override;
    void remove(const std::string& domain, const std::string& key) override;
    nlohmann::json all(const std::string& domain) const override;
};

}  // namespace kelvory::simmac
