#pragma once

// A shipped simulated-Mac profile, read once per fuzzing process: reading and parsing it for every
// input would be most of a target's work.

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "simmac/Machine.hpp"

namespace kelvory::fuzz {

inline const nlohmann::json& shippedProfile(const std::string& name) {
    static std::map<std::string, nlohmann::json> loaded;
    auto found = loaded.find(name);
    if (found == loaded.end()) found = loaded.emplace(name, simmac::Machine::readProfile(name)).first;
    return found->second;
}

}  // namespace kelvory::fuzz
