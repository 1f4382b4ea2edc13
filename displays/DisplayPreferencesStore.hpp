#pragma once

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "displays/DisplayControlValues.hpp"
#include "platform/dispatch/DispatchQueue.hpp"

namespace kelvory {

class UserDefaults;

using DisplayPreferenceMap = std::map<std::string, DisplayPreferences>;

// The stored map as user defaults keep it: one JSON object of display key to record. None
// when any part of it does not decode; a user may have edited it.
std::optional<DisplayPreferenceMap> decodeDisplayPreferenceMap(std::span<const std::uint8_t> data);
// None when the map cannot be written as JSON (a key that is not UTF-8).
std::optional<std::vector<std::uint8_t>> encodeDisplayPreferenceMap(const DisplayPreferenceMap& map);

// The records of every display ever seen, saved as one value half a second after the last
// change, so a burst of changes is written once. Main thread only.
class DisplayPreferencesStore {
public:
    static constexpr const char* preferencesKey = "displays.preferences";
    static constexpr double saveDelay = 0.5;

    DisplayPreferencesStore(UserDefaults& defaults, DispatchQueuePtr mainQueue);
    ~DisplayPreferencesStore();
    DisplayPreferencesStore(const DisplayPreferencesStore&) = delete;
    DisplayPreferencesStore& operator=(const DisplayPreferencesStore&) = delete;

    const DisplayPreferenceMap& all() const { return all_; }
    DisplayPreferences preferences(const std::string& key) const;
    // Given none, forgets the key. An unchanged record schedules nothing.
    void set(const std::optional<DisplayPreferences>& record, const std::string& key);
    void scheduleSave();
    void save();

private:
    UserDefaults& defaults_;
    DispatchQueuePtr mainQueue_;
    DisplayPreferenceMap all_;
    ScheduledWork saveWork_;
    // The delayed save holds this weakly, so it does nothing once the store is gone.
    std::shared_ptr<DisplayPreferencesStore*> self_;
};

}  // namespace kelvory
