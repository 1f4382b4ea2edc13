#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "smc/SMCKey.hpp"

namespace kelvory {

using TemperatureMap = std::unordered_map<SMCKey, double>;

enum class SensorKind { cpu, gpu, memory, battery, storage, wireless, airflow, thunderbolt, trackpad, other };

namespace SensorKinds {
inline constexpr SensorKind all[] = {SensorKind::cpu,      SensorKind::gpu,     SensorKind::memory,
                                     SensorKind::battery,  SensorKind::storage, SensorKind::wireless,
                                     SensorKind::airflow,  SensorKind::thunderbolt, SensorKind::trackpad,
                                     SensorKind::other};
std::string rawValue(SensorKind kind);
std::optional<SensorKind> fromRawValue(std::string_view text);
std::string title(SensorKind kind);
}  // namespace SensorKinds

// The believable temperature range, 10...130 °C.
namespace TemperatureFilter {
inline constexpr double plausibleLower = 10;
inline constexpr double plausibleUpper = 130;
bool isPlausible(double celsius);
}  // namespace TemperatureFilter

struct SensorDescriptor {
    enum class Aggregate { single, average, maximum };
    enum class Tier { summary = 0, detail = 1, raw = 2 };

    std::string id;
    std::string name;
    SensorKind kind = SensorKind::other;
    std::vector<SMCKey> keys;
    Aggregate aggregate = Aggregate::single;
    Tier tier = Tier::raw;

    // Plausible readings of the keys combined by the aggregate; none when none is plausible.
    std::optional<double> celsius(const TemperatureMap& readings) const;

    friend bool operator==(const SensorDescriptor&, const SensorDescriptor&) = default;
};

// The known die keys of one family of Macs.
struct ModelProfile {
    std::string name;
    std::set<std::string> models;
    std::vector<SMCKey> performanceCores;
    std::vector<SMCKey> efficiencyCores;
    std::vector<SMCKey> gpuClusters;
    std::vector<std::string> verifiedOn;

    std::vector<SMCKey> allKeys() const;

    static constexpr double requiredCoverage = 0.8;
    static const ModelProfile& m4ProMax();
    static const std::vector<ModelProfile>& all();
    static std::optional<ModelProfile> forModel(std::string_view model);
    // Newer MacBook Pro identifiers (the fans' left/right names).
    static const std::set<std::string>& macBookProModels();

    friend bool operator==(const ModelProfile&, const ModelProfile&) = default;
};

// The temperature sensors of this Mac, from one scan of its "T" keys and its model profile.
class SensorCatalog {
public:
    static constexpr const char* cpuAverageID = "cpu.average";
    static constexpr const char* cpuHottestID = "cpu.hottest";
    static constexpr const char* gpuAverageID = "gpu.average";
    static constexpr const char* gpuHottestID = "gpu.hottest";

    SensorCatalog(std::string model, bool isAppleSilicon, const TemperatureMap& available);

    const std::string& model() const { return model_; }
    const std::optional<ModelProfile>& profile() const { return profile_; }
    const std::vector<SensorDescriptor>& sensors() const { return sensors_; }
    const std::vector<SMCKey>& dieKeys() const { return dieKeys_; }
    const std::vector<std::vector<SMCKey>>& healthGroups() const { return healthGroups_; }

    std::optional<SensorDescriptor> sensor(std::string_view id) const;
    std::vector<SMCKey> keys(SensorDescriptor::Tier upTo) const;
    std::optional<std::pair<SMCKey, double>> hottestDieReading(const TemperatureMap& readings) const;
    // Sensors a fan curve may follow: summaries and detail sensors that are neither CPU nor GPU.
    std::vector<SensorDescriptor> controlInputs() const;

private:
    std::string model_;
    std::optional<ModelProfile> profile_;
    std::vector<SensorDescriptor> sensors_;
    std::vector<SMCKey> dieKeys_;
    std::vector<std::vector<SMCKey>> healthGroups_;
};

}  // namespace kelvory
