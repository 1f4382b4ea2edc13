#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/UUIDText.hpp"
#include "smc/FanConfiguration.hpp"

namespace kelvory {

// A named, saved FanConfiguration.
struct FanPreset {
    UUID id;
    std::string name;
    FanConfiguration configuration;

    friend bool operator==(const FanPreset&, const FanPreset&) = default;
};

// The user's choice: a built-in one or a saved preset.
struct PresetSelection {
    enum class Kind { automatic, fullBlast, custom };
    Kind kind = Kind::automatic;
    UUID id;  // custom only

    static PresetSelection automatic() { return {Kind::automatic, {}}; }
    static PresetSelection fullBlast() { return {Kind::fullBlast, {}}; }
    static PresetSelection custom(const UUID& id) { return {Kind::custom, id}; }

    friend bool operator==(const PresetSelection& a, const PresetSelection& b) {
        return a.kind == b.kind && (a.kind != Kind::custom || a.id == b.id);
    }
};

// The saved presets in the user's order, with unique names.
class PresetLibrary {
public:
    static constexpr std::size_t maximumNameLength = 40;

    PresetLibrary() = default;
    explicit PresetLibrary(std::vector<FanPreset> presets) : presets_(std::move(presets)) {}

    const std::vector<FanPreset>& presets() const { return presets_; }

    std::optional<FanPreset> preset(const UUID& id) const;
    FanPreset save(std::string_view name, const FanConfiguration& configuration);
    void update(const UUID& id, const FanConfiguration& configuration);
    void rename(const UUID& id, std::string_view name);
    void remove(const UUID& id);  // `delete(id:)`
    std::string uniqueName(std::string_view wanted, const std::optional<UUID>& excluding) const;

    std::optional<FanConfiguration> configuration(const PresetSelection& selection, const FanLimitsMap& fans) const;
    std::optional<PresetSelection> selection(const FanConfiguration& matching, const FanLimitsMap& fans,
                                             const std::optional<PresetSelection>& current) const;

    friend bool operator==(const PresetLibrary&, const PresetLibrary&) = default;

private:
    std::vector<FanPreset> presets_;
};

enum class TemperatureUnit { celsius, fahrenheit };

namespace TemperatureUnits {
inline constexpr TemperatureUnit all[] = {TemperatureUnit::celsius, TemperatureUnit::fahrenheit};
std::string rawValue(TemperatureUnit unit);
std::optional<TemperatureUnit> fromRawValue(std::string_view text);
std::string symbol(TemperatureUnit unit);
double value(TemperatureUnit unit, double celsius);     // `value(fromCelsius:)`
double celsius(TemperatureUnit unit, double value);     // `celsius(from:)`
// "%.1f" or "%.0f" in the C locale (ties to even), a space and the symbol: "45.3 °C".
std::string format(TemperatureUnit unit, double celsius, bool precise);
// Whole degrees and a degree sign: "113°".
std::string formatShort(TemperatureUnit unit, double celsius);
}  // namespace TemperatureUnits

// Speed texts: whole rpm grouped with "," whatever the locale.
namespace RPMFormat {
std::string grouped(long long n);
// "2,316 rpm"; "– rpm" for a speed that isn't finite.
std::string format(double rpm);
// "1,200–5,800 rpm"; "– rpm" when either end isn't finite.
std::string range(const FanLimits& limits);
}  // namespace RPMFormat

}  // namespace kelvory

template <>
struct std::hash<kelvory::PresetSelection> {
    std::size_t operator()(const kelvory::PresetSelection& s) const noexcept {
        std::size_t h = static_cast<std::size_t>(s.kind);
        return s.kind == kelvory::PresetSelection::Kind::custom ? h ^ (std::hash<kelvory::UUID>{}(s.id) << 1) : h;
    }
};
