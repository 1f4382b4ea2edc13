/*
 * Turns one scan of temperature keys into an ordered list of sensors and answers queries over it.
 * The constructor does the main work: it takes CPU and GPU keys from a model profile, or by key
 * prefix when no profile fits, then adds summaries, numbered details, named keys and raw
 * leftovers. A set of used keys passes through these steps, so an earlier step's name for a key
 * wins over a later one. The catalog keeps keys, not temperatures; callers hand in fresh readings
 * for each query.
 */
#include "smc/SensorCatalog.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace kelvory {

namespace {

struct KindRow {
    SensorKind kind;
    const char* raw;
    const char* title;
};

// Each SensorKind has a row here, so the fallbacks in rawValue() and title() serve only values
// outside the enum. A new kind needs a row, or it would be reported as "other".
constexpr KindRow kindRows[] = {
    {SensorKind::cpu, "cpu", "CPU"},
    {SensorKind::gpu, "gpu", "GPU"},
    {SensorKind::memory, "memory", "Memory"},
    {SensorKind::battery, "battery", "Battery"},
    {SensorKind::storage, "storage", "Storage"},
    {SensorKind::wireless, "wireless", "Wireless"},
    {SensorKind::airflow, "airflow", "Airflow"},
    {SensorKind::thunderbolt, "thunderbolt", "Thunderbolt"},
    {SensorKind::trackpad, "trackpad", "Trackpad"},
    {SensorKind::other, "other", "Other"},
};

struct Named {
    const char* key;
    const char* name;
    SensorKind kind;
    SensorDescriptor::Tier tier;
};

using enum SensorDescriptor::Tier;

// Table order is the order of these sensors in the catalog. No row is CPU or GPU, so
// controlInputs() accepts both the summary and the detail ones.
const Named namedKeys[] = {
    {"TB0T", "Battery", SensorKind::battery, summary},
    {"TB1T", "Battery cell 1", SensorKind::battery, detail},
    {"TB2T", "Battery cell 2", SensorKind::battery, detail},
    {"TH0x", "SSD", SensorKind::storage, summary},
    {"TW0P", "Wi-Fi", SensorKind::wireless, summary},
    {"TaLP", "Airflow left", SensorKind::airflow, summary},
    {"TaRF", "Airflow right", SensorKind::airflow, summary},
    {"TaLT", "Thunderbolt left", SensorKind::thunderbolt, detail},
    {"TaRT", "Thunderbolt right", SensorKind::thunderbolt, detail},
    {"Ts0P", "Trackpad", SensorKind::trackpad, summary},
    {"Ts1P", "Trackpad actuator", SensorKind::trackpad, detail},
    {"Tm0p", "Memory 1", SensorKind::memory, detail},
    {"Tm1p", "Memory 2", SensorKind::memory, detail},
    {"Tm2p", "Memory 3", SensorKind::memory, detail},
};

std::vector<SMCKey> keyList(std::initializer_list<const char*> texts) {
    std::vector<SMCKey> keys;
    for (const char* t : texts) keys.emplace_back(t);
    return keys;
}

// The case of the second letter matters and the platform decides the CPU and GPU prefixes: "TC0P"
// is a CPU key on Intel but falls through to other on Apple silicon.
SensorKind guessKind(const std::string& text, bool isAppleSilicon) {
    if (isAppleSilicon) {
        if (text.starts_with("Tp") || text.starts_with("Te")) return SensorKind::cpu;
        if (text.starts_with("Tg")) return SensorKind::gpu;
    } else {
        if (text.starts_with("TC")) return SensorKind::cpu;
        if (text.starts_with("TG")) return SensorKind::gpu;
    }
    if (text.starts_with("TB")) return SensorKind::battery;
    if (text.starts_with("TH")) return SensorKind::storage;
    if (text.starts_with("Tm") || text.starts_with("TM")) return SensorKind::memory;
    if (text.starts_with("TW")) return SensorKind::wireless;
    return SensorKind::other;
}

std::vector<SMCKey> sortedByText(std::vector<SMCKey> keys) {
    std::sort(keys.begin(), keys.end(), [](SMCKey a, SMCKey b) { return a.string() < b.string(); });
    return keys;
}

}  // namespace

std::string SensorKinds::rawValue(SensorKind kind) {
    for (const auto& row : kindRows)
        if (row.kind == kind) return row.raw;
    return "other";
}

// The match is exact and case-sensitive: "cpu" is found, "CPU" gives none.
std::optional<SensorKind> SensorKinds::fromRawValue(std::string_view text) {
    for (const auto& row : kindRows)
        if (text == row.raw) return row.kind;
    return std::nullopt;
}

std::string SensorKinds::title(SensorKind kind) {
    for (const auto& row : kindRows)
        if (row.kind == kind) return row.title;
    return "Other";
}

// Both bounds are inclusive, so 10 and 130 pass; NaN and infinities fail.
bool TemperatureFilter::isPlausible(double celsius) {
    return std::isfinite(celsius) && celsius >= plausibleLower && celsius <= plausibleUpper;
}

// Implausible or missing readings count neither in the sum nor in the divisor: 50, 60 and 0
// average to 55. A single sensor has one key, so the maximum at the end is just its value.
std::optional<double> SensorDescriptor::celsius(const TemperatureMap& readings) const {
    std::vector<double> values;
    for (SMCKey key : keys) {
        auto it = readings.find(key);
        if (it != readings.end() && TemperatureFilter::isPlausible(it->second)) values.push_back(it->second);
    }
    if (values.empty()) return std::nullopt;
    if (aggregate == Aggregate::average) {
        double sum = 0;
        for (double v : values) sum += v;
        return sum / static_cast<double>(values.size());
    }
    return *std::max_element(values.begin(), values.end());
}

std::vector<SMCKey> ModelProfile::allKeys() const {
    std::vector<SMCKey> keys = performanceCores;
    keys.insert(keys.end(), efficiencyCores.begin(), efficiencyCores.end());
    keys.insert(keys.end(), gpuClusters.begin(), gpuClusters.end());
    return keys;
}

// The initializers are positional and must follow the field order of ModelProfile: the two CPU
// lists could be swapped without a compile error. The order inside each key list sets the sensor
// numbers.
const ModelProfile& ModelProfile::m4ProMax() {
    static const ModelProfile profile{
        "M4 Pro / M4 Max",
        {"Mac16,5", "Mac16,6", "Mac16,7", "Mac16,8", "Mac16,9", "Mac16,11"},
        keyList({"Tp01", "Tp09", "Tp0H", "Tp0P", "Tp0X", "Tp0e", "Tp1j", "Tp1t", "Tp1z", "Tp25", "Tp2B", "Tp2J"}),
        keyList({"Te05", "Te0S"}),
        keyList({"Tg05", "Tg0S", "Tg0Y", "Tg0k", "Tg0z"}),
        {"Mac16,8"},
    };
    return profile;
}

const std::vector<ModelProfile>& ModelProfile::all() {
    static const std::vector<ModelProfile> profiles{m4ProMax()};
    return profiles;
}

// Needs the exact model identifier and returns a copy, which lets the catalog drop its own profile
// without touching the shared list.
std::optional<ModelProfile> ModelProfile::forModel(std::string_view model) {
    for (const auto& profile : all())
        if (profile.models.contains(std::string(model))) return profile;
    return std::nullopt;
}

// Not interchangeable with a profile's models: Mac16,9 and Mac16,11 are in the profile above but
// not here.
const std::set<std::string>& ModelProfile::macBookProModels() {
    static const std::set<std::string> models{"Mac14,5",  "Mac14,6",  "Mac14,9", "Mac14,10", "Mac15,6",
                                              "Mac15,7",  "Mac15,8",  "Mac15,9", "Mac15,10", "Mac15,11",
                                              "Mac16,5",  "Mac16,6",  "Mac16,7", "Mac16,8"};
    return models;
}

SensorCatalog::SensorCatalog(std::string model, bool isAppleSilicon, const TemperatureMap& available)
    : model_(std::move(model)) {
    auto present = [&](SMCKey key) { return available.contains(key); };

    // Reads model_ because the parameter has already been moved from.
    profile_ = ModelProfile::forModel(model_);
    if (profile_) {
        auto keys = profile_->allKeys();
        auto count = std::count_if(keys.begin(), keys.end(), present);
        // A matching model isn't enough; the scan must also hold most of the profile's keys. With
        // 12 performance, 2 efficiency and 5 GPU keys the threshold is 0.8 * 19 = 15.2, so 16
        // present keys keep the profile and 15 drop it in favour of the prefix search.
        if (static_cast<double>(count) < ModelProfile::requiredCoverage * static_cast<double>(keys.size()))
            profile_.reset();
    }

    std::vector<SMCKey> performance, efficiency, gpu;
    if (profile_) {
        std::copy_if(profile_->performanceCores.begin(), profile_->performanceCores.end(),
                     std::back_inserter(performance), present);
        std::copy_if(profile_->efficiencyCores.begin(), profile_->efficiencyCores.end(),
                     std::back_inserter(efficiency), present);
        std::copy_if(profile_->gpuClusters.begin(), profile_->gpuClusters.end(), std::back_inserter(gpu), present);
    } else {
        // Presence in the scan is what counts here, so a key whose value is implausible right now
        // is still collected.
        for (const auto& [key, value] : available) {
            std::string text = key.string();
            if (isAppleSilicon) {
                if (text.starts_with("Tp")) performance.push_back(key);
                else if (text.starts_with("Te")) efficiency.push_back(key);
                else if (text.starts_with("Tg")) gpu.push_back(key);
            } else {
                if (text.starts_with("TC")) performance.push_back(key);
                else if (text.starts_with("TG")) gpu.push_back(key);
            }
        }
        // An unordered map has no fixed order; sorting by key text makes the lists, and the choice
        // between equal readings in hottestDieReading(), repeatable.
        performance = sortedByText(std::move(performance));
        efficiency = sortedByText(std::move(efficiency));
        gpu = sortedByText(std::move(gpu));
    }
    std::vector<SMCKey> cpu = performance;
    cpu.insert(cpu.end(), efficiency.begin(), efficiency.end());

    using Agg = SensorDescriptor::Aggregate;
    // Both summaries share one key list and differ only in the aggregate. Without any CPU key
    // neither is added, so a lookup of their ids finds nothing.
    if (!cpu.empty()) {
        sensors_.push_back({cpuAverageID, "CPU average", SensorKind::cpu, cpu, Agg::average, summary});
        sensors_.push_back({cpuHottestID, "CPU hottest", SensorKind::cpu, cpu, Agg::maximum, summary});
    }
    if (!gpu.empty()) {
        sensors_.push_back({gpuAverageID, "GPU average", SensorKind::gpu, gpu, Agg::average, summary});
        sensors_.push_back({gpuHottestID, "GPU hottest", SensorKind::gpu, gpu, Agg::maximum, summary});
    }

    std::unordered_set<SMCKey> used;
    auto single = [](SMCKey key, std::string name, SensorKind kind, SensorDescriptor::Tier tier) {
        return SensorDescriptor{"smc." + key.string(), std::move(name), kind, {key}, Agg::single, tier};
    };
    // Only a profile gives numbered sensors. Without one the CPU and GPU keys stay out of `used`,
    // and the plausible ones appear below as raw sensors named by their key.
    if (profile_) {
        auto addDetails = [&](const std::vector<SMCKey>& keys, const std::string& prefix, SensorKind kind) {
            // Numbers run over the present keys, not over the profile's positions: if Tp09 is
            // absent, Tp0H becomes "CPU performance 2".
            for (std::size_t n = 0; n < keys.size(); ++n) {
                sensors_.push_back(single(keys[n], prefix + std::to_string(n + 1), kind, detail));
                used.insert(keys[n]);
            }
        };
        addDetails(performance, "CPU performance ", SensorKind::cpu);
        addDetails(efficiency, "CPU efficiency ", SensorKind::cpu);
        addDetails(gpu, "GPU ", SensorKind::gpu);
    }

    for (const auto& row : namedKeys) {
        SMCKey key(row.key);
        // Being in the scan is enough for a named key; an implausible value doesn't keep it out,
        // because celsius() filters every later reading anyway.
        if (!present(key) || used.contains(key)) continue;
        sensors_.push_back(single(key, row.name, row.kind, row.tier));
        used.insert(key);
    }

    std::vector<SMCKey> rawKeys;
    // Raw keys must be plausible at the scan itself. One that reads 0 then gets no raw sensor for
    // the life of this catalog, even if it warms up later.
    for (const auto& [key, value] : available)
        if (TemperatureFilter::isPlausible(value) && !used.contains(key)) rawKeys.push_back(key);
    for (SMCKey key : sortedByText(std::move(rawKeys)))
        sensors_.push_back(single(key, key.string(), guessKind(key.string(), isAppleSilicon), raw));

    // CPU and GPU keys form separate health groups, so a frozen key is compared with its own kind:
    // busy GPU keys don't make a steady CPU key look stuck.
    dieKeys_ = cpu;
    dieKeys_.insert(dieKeys_.end(), gpu.begin(), gpu.end());
    if (!cpu.empty()) healthGroups_.push_back(cpu);
    if (!gpu.empty()) healthGroups_.push_back(gpu);
}

std::optional<SensorDescriptor> SensorCatalog::sensor(std::string_view id) const {
    for (const auto& s : sensors_)
        if (s.id == id) return s;
    return std::nullopt;
}

// Tiers are compared by their numeric values, so asking for detail includes the summaries too.
// Sensors share keys, as the CPU average and hottest do, so `seen` keeps only the first occurrence
// of each. Die keys are in the result whichever tier is asked for.
std::vector<SMCKey> SensorCatalog::keys(SensorDescriptor::Tier upTo) const {
    std::vector<SMCKey> result;
    std::unordered_set<SMCKey> seen;
    auto add = [&](SMCKey key) {
        if (seen.insert(key).second) result.push_back(key);
    };
    for (const auto& s : sensors_)
        if (static_cast<int>(s.tier) <= static_cast<int>(upTo))
            for (SMCKey key : s.keys) add(key);
    for (SMCKey key : dieKeys_) add(key);
    return result;
}

// The comparison is strict, so on equal readings the earlier die key wins, and CPU keys come
// before GPU keys. None when no die key has a plausible reading.
std::optional<std::pair<SMCKey, double>> SensorCatalog::hottestDieReading(const TemperatureMap& readings) const {
    std::optional<std::pair<SMCKey, double>> best;
    for (SMCKey key : dieKeys_) {
        auto it = readings.find(key);
        if (it == readings.end() || !TemperatureFilter::isPlausible(it->second)) continue;
        if (!best || it->second > best->second) best = std::pair{key, it->second};
    }
    return best;
}

// "Battery cell 1" qualifies as a detail that is neither CPU nor GPU, while "CPU performance 1"
// doesn't. Raw sensors are left out whatever their guessed kind.
std::vector<SensorDescriptor> SensorCatalog::controlInputs() const {
    std::vector<SensorDescriptor> result;
    for (const auto& s : sensors_) {
        bool summaryTier = s.tier == summary;
        bool otherDetail = s.tier == detail && s.kind != SensorKind::cpu && s.kind != SensorKind::gpu;
        if (summaryTier || otherDetail) result.push_back(s);
    }
    return result;
}

}  // namespace kelvory
