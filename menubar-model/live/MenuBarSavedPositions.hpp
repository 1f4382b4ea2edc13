#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "menubar-model/MenuBarSavedValues.hpp"
#include "menubar-model/live/MenuBarIcon.hpp"
#include "platform/dispatch/Task.hpp"
#include "platform/security/SecStaticCode.hpp"

namespace kelvory {

class DefaultsValue;

// The preferred positions other applications saved for the icons of a reading. Their
// preferences are only read, and not at all for applications in the App Sandbox or whose code
// signature cannot be examined: those are named instead.
namespace MenuBarSavedPositions {

struct Found {
    std::vector<MenuBarSavedValues::Reading> readings;  // one per icon, in the icons' order
    std::vector<std::string> skipped;                    // applications not read, by ascending pid
};

// Definite sandbox verdicts by "<pid>|<bundle identifier>". One per process.
class SandboxCache {
public:
    static SandboxCache& shared();
    std::optional<bool> verdict(const std::string& key) const;
    void store(const std::string& key, bool sandboxed);

private:
    mutable std::mutex lock_;
    std::map<std::string, bool> verdicts_;
};

// Synchronous, from any thread.
Found match(const MenuBarSystem& system, const std::vector<MenuBarIcon>& icons);
// The same away from the main thread, on the system's reader queue.
Task<Found> load(MenuBarSystem system, std::vector<MenuBarIcon> icons);
// The status-item keys of one domain, under any host and the current host (which wins).
MenuBarSavedValues::AppKeys readAppKeys(const MenuBarSystem& system, const std::string& domain);
// True for an application in the App Sandbox; none when its code cannot be examined. An
// application without a process on this host is judged by the signature `declared` gives.
std::optional<bool> isSandboxed(std::int32_t pid, const std::string& bundleID,
                                SandboxCache& cache = SandboxCache::shared(),
                                const std::function<std::optional<SecSigningInformation>(std::int32_t)>& declared = {});

// One key of a domain into the position or the visibility table, when it is a status-item key
// holding a number.
void addStatusItemKey(std::map<std::string, double>& positions, std::map<std::string, bool>& visibility,
                      const std::string& key, const std::optional<DefaultsValue>& value);
// One preference value as a number (a Boolean counts, as NSNumber bridges it), else none.
std::optional<double> numberValue(const DefaultsValue& value);

}  // namespace MenuBarSavedPositions

}  // namespace kelvory
