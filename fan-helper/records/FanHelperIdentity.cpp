/*
 * Builds the code-signing requirements by which application and helper recognise each other, from
 * a bundle identifier and the team compiled in.
 */
#include "fan-helper/records/FanHelperIdentity.hpp"

#ifndef KELVORY_TEAM_IDENTIFIER
#error "KELVORY_TEAM_IDENTIFIER must name the signing team"
#endif

namespace kelvory::FanHelperIdentity {

// The string is built on the first call and kept, so the returned reference stays valid.
const std::string& teamIdentifier() {
    static const std::string team = KELVORY_TEAM_IDENTIFIER;
    return team;
}

std::string requirement(const std::string& identifier, const std::string& team) {
    return "anchor apple generic and identifier \"" + identifier + "\" and certificate leaf[subject.OU] = \"" + team +
           "\"";
}

std::string clientRequirement() { return requirement(appBundleIdentifier, teamIdentifier()); }

std::string helperRequirement() { return requirement(helperLabel, teamIdentifier()); }

}  // namespace kelvory::FanHelperIdentity
