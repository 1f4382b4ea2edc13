/*
 * Looks up the positions that other applications saved for their status items, and attaches them
 * to the icons of a reading. Icons are grouped by process, so each application's signature and
 * preferences are examined once per reading rather than once per icon. Applications that are
 * sandboxed or can't be judged are listed by name instead of being read. Sandbox verdicts are kept
 * in a cache behind a lock and shared by later readings. The loading task does all this on the
 * reader queue with its own copy of the icons.
 */
#include "menubar-model/live/MenuBarSavedPositions.hpp"

#include <algorithm>
#include <string_view>

#include "platform/appkit/CFPreferences.hpp"
#include "platform/appkit/SimulatedCode.hpp"
#include "platform/security/SecCode.hpp"

namespace kelvory {

namespace MenuBarSavedPositions {

namespace {

constexpr const char* sandboxEntitlement = "com.apple.security.app-sandbox";
// Icons whose midpoint lies left of this get no saved value.
constexpr double onScreenMinX = 50;

double midX(const CGRect& frame) { return frame.origin.x + frame.size.width / 2; }

}  // namespace

SandboxCache& SandboxCache::shared() {
    static SandboxCache cache;
    return cache;
}

// None means not examined yet, which is different from a stored false.
std::optional<bool> SandboxCache::verdict(const std::string& key) const {
    std::lock_guard guard(lock_);
    auto found = verdicts_.find(key);
    if (found == verdicts_.end()) return std::nullopt;
    return found->second;
}

void SandboxCache::store(const std::string& key, bool sandboxed) {
    std::lock_guard guard(lock_);
    verdicts_[key] = sandboxed;
}

std::optional<double> numberValue(const DefaultsValue& value) {
    // The Boolean is tried first, so true and false become 1 and 0 before the number conversions
    // are reached.
    if (auto b = value.boolValue()) return *b ? 1.0 : 0.0;
    if (auto i = value.integerValue()) return static_cast<double>(*i);
    return value.doubleValue();
}

// A value that is missing or no number leaves both tables as they were. For visibility any number
// but 0 means visible, and a status-item key with neither kind of prefix is ignored.
void addStatusItemKey(std::map<std::string, double>& positions, std::map<std::string, bool>& visibility,
                      const std::string& key, const std::optional<DefaultsValue>& value) {
    if (!key.starts_with("NSStatusItem ")) return;
    const auto number = value ? numberValue(*value) : std::nullopt;
    if (!number) return;
    if (key.starts_with(MenuBarSavedValues::positionKeyPrefix)) {
        positions[key] = *number;
        return;
    }
    for (std::string_view prefix : MenuBarSavedValues::visibilityKeyPrefixes) {
        if (key.starts_with(prefix)) {
            visibility[key] = *number != 0;
            return;
        }
    }
}

MenuBarSavedValues::AppKeys readAppKeys(const MenuBarSystem& system, const std::string& domain) {
    auto& machine = *system.machine;
    // Brings in what the other application has written since this process last looked; without it
    // the values read below could be old.
    CFPreferences::appSynchronize(machine, domain);
    std::map<std::string, double> positions;
    std::map<std::string, bool> visibility;
    // The current host's keys are read last, so they replace the same keys of any host.
    for (auto host : {CFPreferences::Host::any, CFPreferences::Host::current}) {
        const auto keys = CFPreferences::copyKeyList(machine, domain, host);
        if (!keys) continue;
        for (const auto& key : *keys) {
            // Checked before copyValue, so that values of unrelated keys are never fetched.
            // addStatusItemKey repeats the check for its other callers.
            if (!key.starts_with("NSStatusItem ")) continue;
            addStatusItemKey(positions, visibility, key, CFPreferences::copyValue(machine, domain, key, host));
        }
    }
    return MenuBarSavedValues::appKeys(positions, visibility);
}

std::optional<bool> isSandboxed(std::int32_t pid, const std::string& bundleID, SandboxCache& cache,
                                const std::function<std::optional<SecSigningInformation>(std::int32_t)>& declared) {
    // The bundle identifier is part of the key, so a pid that passes to a different application
    // doesn't find the old verdict.
    const auto key = std::to_string(pid) + "|" + bundleID;
    if (auto known = cache.verdict(key)) return known;
    std::optional<SecSigningInformation> information;
    // Once a process is found here, the declared signature is not used, even if reading the real
    // one fails; the result is then none.
    if (auto code = SecCodeCopyGuestWithAttributes({.pid = pid})) {
        if (auto staticCode = SecCodeCopyStaticCode(*code)) {
            if (auto read = SecCodeCopySigningInformation(*staticCode, kSecCSRequirementInformation))
                information = std::move(*read);
        }
    } else if (declared) {
        // No process here: an application the simulated Mac plays, whose signature it declares.
        information = declared(pid);
    }
    // Not stored, so the next call examines the application again.
    if (!information) return std::nullopt;
    // Stays false when the entitlement is absent or isn't a Boolean, and that counts as a definite
    // answer worth storing.
    bool sandboxed = false;
    if (information->entitlements) {
        if (const auto* entry = information->entitlements->find(sandboxEntitlement)) {
            if (const auto* flag = entry->boolean()) sandboxed = *flag;
        }
    }
    cache.store(key, sandboxed);
    return sandboxed;
}

Found match(const MenuBarSystem& system, const std::vector<MenuBarIcon>& icons) {
    Found found;
    std::map<std::int32_t, std::vector<std::size_t>> groups;
    for (std::size_t i = 0; i < icons.size(); ++i) {
        // Every icon gets a reading without a value first, so the readings keep the icons' indexes
        // whichever applications are passed over below.
        found.readings.push_back({midX(icons[i].frame), std::nullopt, icons[i].pid});
        groups[icons[i].pid].push_back(i);
    }
    // The map is ordered by pid, which also gives the skipped names their order.
    for (const auto& [pid, members] : groups) {
        const auto& first = icons[members.front()];
        // These are passed over without being named as skipped.
        if (pid == system.ownPID || first.bundleID.empty()) continue;
        const auto sandboxed = isSandboxed(pid, first.bundleID, SandboxCache::shared(), [&system](std::int32_t guest) {
            return system.machine ? SimulatedCode::signingInformation(*system.machine, guest) : std::nullopt;
        });
        // No verdict is treated like a sandboxed application: its preferences stay unread.
        if (!sandboxed || *sandboxed) {
            found.skipped.push_back(first.appName);
            continue;
        }
        // The two lists grow together, so values[k] belongs to icon onScreen[k]. If a process has
        // icons 2, 5 and 7 and 5 is too far left, onScreen is {2, 7} and values[1] goes to reading
        // 7.
        std::vector<std::size_t> onScreen;
        std::vector<std::string> identifiers;
        for (auto i : members) {
            if (!(found.readings[i].midX >= onScreenMinX)) continue;
            onScreen.push_back(i);
            identifiers.push_back(icons[i].identifier);
        }
        const auto keys = readAppKeys(system, first.bundleID);
        const auto values = MenuBarSavedValues::values(identifiers, keys);
        for (std::size_t k = 0; k < onScreen.size(); ++k) found.readings[onScreen[k]].value = values[k];
    }
    return found;
}

Task<Found> load(MenuBarSystem system, std::vector<MenuBarIcon> icons) {
    auto work = [system, icons = std::move(icons)] { return match(system, icons); };
    co_return co_await runOn(system.readerQueue, work);
}

}  // namespace MenuBarSavedPositions

}  // namespace kelvory
