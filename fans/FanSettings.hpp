#pragma once

#include <optional>
#include <string>

#include "platform/foundation/UUIDText.hpp"
#include "smc/FanConfiguration.hpp"
#include "smc/PresetLibrary.hpp"

namespace kelvory {

class UserDefaults;

// The menu-bar readout: whether it shows, which sensor's temperature and which fan's speed.
struct MenuBarReadout {
    bool enabled = false;
    std::optional<std::string> sensorID = std::string("cpu.hottest");
    std::optional<int> fanIndex = 0;
    bool twoLines = false;
    friend bool operator==(const MenuBarReadout&, const MenuBarReadout&) = default;
};

// Everything the user chooses for Fans.
struct FanSettings {
    FanConfiguration configuration;
    std::optional<PresetSelection> selection = PresetSelection::automatic();
    std::optional<UUID> lastCustomPreset;
    PresetLibrary library;
    TemperatureUnit unit = TemperatureUnit::celsius;
    bool preciseTemperature = false;
    bool showAllSensors = false;
    MenuBarReadout menuBar;
    friend bool operator==(const FanSettings&, const FanSettings&) = default;
};

// The settings as one JSON document in the user defaults. Reading never fails: each key
// falls back on its own.
class FanSettingsStore {
public:
    static constexpr const char* key = "fans.settings.v1";

    explicit FanSettingsStore(UserDefaults* defaults) : defaults_(defaults) {}

    FanSettings load() const;
    void save(const FanSettings& settings) const;

    // The document's bytes, and the record read back from bytes.
    static std::optional<std::string> encode(const FanSettings& settings);
    static FanSettings decode(std::string_view bytes);

private:
    UserDefaults* defaults_;
};

}  // namespace kelvory
