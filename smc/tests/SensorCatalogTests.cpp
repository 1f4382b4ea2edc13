/*
 * Checks how a set of temperature readings becomes a catalog of sensors: which model profile
 * applies, which keys count as die keys, how sensors are named and tiered, and which of them are
 * offered as control inputs. The catalog is built once from a first scan; later readings are
 * passed to its sensors, which return a value only if it is plausible. Most cases pick readings
 * just inside or outside a limit. Model names without a profile are used to reach the fallback
 * rules based on key prefixes.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <algorithm>

#include "smc/SensorCatalog.hpp"

namespace kelvory {
namespace {

using Tier = SensorDescriptor::Tier;

// Keeps the order of the keys, because several tests check order as well as content.
std::vector<std::string> texts(const std::vector<SMCKey>& keys) {
    std::vector<std::string> out;
    for (SMCKey k : keys) out.push_back(k.string());
    return out;
}

std::vector<std::string> ids(const std::vector<SensorDescriptor>& sensors) {
    std::vector<std::string> out;
    for (const auto& s : sensors) out.push_back(s.id);
    return out;
}

// The first `count` of the profile's keys, all at a believable temperature.
TemperatureMap profileReadings(std::size_t count) {
    TemperatureMap readings;
    auto keys = ModelProfile::m4ProMax().allKeys();
    // Gives the keys 50, 51, 52 and so on, up to 68 for the 19th, which stays inside the plausible
    // range. A count above the number of keys simply yields them all.
    for (std::size_t i = 0; i < count && i < keys.size(); ++i) readings[keys[i]] = 50 + static_cast<double>(i);
    return readings;
}

// The profile has 19 keys and 80 percent of them is 15.2, so 15 keys are too few and 16 are
// enough.
TEST(SensorCatalog, ProfileNeedsEightyPercentOfItsKeys) {
    EXPECT_FALSE(SensorCatalog("Mac16,8", true, profileReadings(15)).profile());
    SensorCatalog kept("Mac16,8", true, profileReadings(16));
    ASSERT_TRUE(kept.profile());
    EXPECT_EQ(kept.profile()->verifiedOn, std::vector<std::string>{"Mac16,8"});
    // All 19 keys are present here, but the model isn't one the profile is for, so matching keys
    // alone don't select it.
    EXPECT_FALSE(SensorCatalog("Mac14,3", true, profileReadings(19)).profile());
}

TEST(SensorCatalog, ProfileGivesDetailSensorsThatAreNotRepeatedAsRaw) {
    SensorCatalog catalog("Mac16,8", true, profileReadings(19));
    auto p1 = catalog.sensor("smc.Tp01");
    auto p2 = catalog.sensor("smc.Tp09");
    ASSERT_TRUE(p1 && p2);
    EXPECT_EQ(p1->name, "CPU performance 1");
    EXPECT_EQ(p2->name, "CPU performance 2");
    EXPECT_EQ(p1->tier, Tier::detail);
    EXPECT_EQ(catalog.sensor("smc.Te0S")->name, "CPU efficiency 2");
    EXPECT_EQ(catalog.sensor("smc.Tg05")->kind, SensorKind::gpu);
    // A key that the profile has already turned into a detail sensor must not be listed a second
    // time under its raw name.
    EXPECT_EQ(std::count_if(catalog.sensors().begin(), catalog.sensors().end(),
                            [](const auto& s) { return s.id == "smc.Tp01"; }),
              1);
    EXPECT_EQ(catalog.dieKeys().size(), 19u);
    ASSERT_EQ(catalog.healthGroups().size(), 2u);
    // 14 CPU keys, performance and efficiency together, form the first group; the other five of
    // the 19 are the GPU group.
    EXPECT_EQ(catalog.healthGroups()[0].size(), 14u);
    EXPECT_EQ(ids(catalog.sensors()).front(), "cpu.average");
}

// Without a profile the key prefix decides. Tp keys come before Te keys although Te sorts first as
// text, and only within a prefix are keys sorted.
TEST(SensorCatalog, WithoutProfileOnAppleSiliconSortsWithinPrefixes) {
    TemperatureMap readings{{SMCKey("Tp1j"), 55}, {SMCKey("Tp01"), 54}, {SMCKey("Te05"), 300}};
    SensorCatalog catalog("Mac99,1", true, readings);
    // Te05 at 300 remains a die key but gets no sensor in the list below, so the two lists can
    // differ.
    EXPECT_EQ(texts(catalog.dieKeys()), (std::vector<std::string>{"Tp01", "Tp1j", "Te05"}));
    EXPECT_EQ(ids(catalog.sensors()),
              (std::vector<std::string>{"cpu.average", "cpu.hottest", "smc.Tp01", "smc.Tp1j"}));
    EXPECT_EQ(catalog.sensor("smc.Tp01")->kind, SensorKind::cpu);
    EXPECT_EQ(catalog.sensor("smc.Tp01")->tier, Tier::raw);
}

// On Intel the die keys begin with TC and TG. Tp01, a CPU key on Apple silicon, is therefore
// neither a die key nor of CPU kind here.
TEST(SensorCatalog, IntelPrefixesAndKindGuesses) {
    TemperatureMap readings{{SMCKey("TC0P"), 50}, {SMCKey("TG0P"), 45}, {SMCKey("Tp01"), 40},
                            {SMCKey("TM0P"), 40}, {SMCKey("TW1P"), 40},  {SMCKey("TH1a"), 33}};
    SensorCatalog catalog("MacBookPro16,1", false, readings);
    EXPECT_EQ(texts(catalog.dieKeys()), (std::vector<std::string>{"TC0P", "TG0P"}));
    EXPECT_EQ(catalog.healthGroups().size(), 2u);
    EXPECT_EQ(catalog.sensor("smc.TC0P")->kind, SensorKind::cpu);
    EXPECT_EQ(catalog.sensor("smc.TG0P")->kind, SensorKind::gpu);
    EXPECT_EQ(catalog.sensor("smc.Tp01")->kind, SensorKind::other);
    EXPECT_EQ(catalog.sensor("smc.TM0P")->kind, SensorKind::memory);
    EXPECT_EQ(catalog.sensor("smc.TW1P")->kind, SensorKind::wireless);
    EXPECT_EQ(catalog.sensor("smc.TH1a")->kind, SensorKind::storage);
}

// A key with a known name gets its sensor even if the first reading is 5, below the minimum of 10.
// The sensor then gives no value until a plausible reading arrives.
TEST(SensorCatalog, NamedSensorExistsEvenWithAnImplausibleReading) {
    SensorCatalog catalog("Mac14,3", true, {{SMCKey("TB0T"), 5}});
    auto battery = catalog.sensor("smc.TB0T");
    ASSERT_TRUE(battery);
    EXPECT_EQ(battery->name, "Battery");
    EXPECT_FALSE(battery->celsius({{SMCKey("TB0T"), 5}}));
    EXPECT_EQ(battery->celsius({{SMCKey("TB0T"), 30}}), 30);
}

TEST(SensorCatalog, SummaryValuesIgnoreImplausibleReadings) {
    TemperatureMap readings{{SMCKey("Tp01"), 40}, {SMCKey("Tp09"), 50}, {SMCKey("Tp0H"), 200}};
    SensorCatalog catalog("Mac99,1", true, readings);
    // (40 + 50) / 2 is 45; with the implausible 200 included the average would be about 96.7.
    EXPECT_EQ(catalog.sensor(SensorCatalog::cpuAverageID)->celsius(readings), 45);
    EXPECT_EQ(catalog.sensor(SensorCatalog::cpuHottestID)->celsius(readings), 50);
    // With no usable reading there is no value at all, so callers can't mistake it for a
    // temperature of 0.
    EXPECT_FALSE(catalog.sensor(SensorCatalog::cpuHottestID)->celsius({}));
}

TEST(SensorCatalog, HottestDieTieGoesToTheEarlierKey) {
    // Tp09 is the highest at 131 but lies above the limit of 130, which leaves the tie at 60. Tp01
    // wins it as the earlier die key, so the result is stable from one reading to the next.
    TemperatureMap readings{{SMCKey("Tp01"), 60}, {SMCKey("Tg05"), 60}, {SMCKey("Tp09"), 131}};
    SensorCatalog catalog("Mac99,1", true, readings);
    auto hottest = catalog.hottestDieReading(readings);
    ASSERT_TRUE(hottest);
    EXPECT_EQ(hottest->first, SMCKey("Tp01"));
    EXPECT_EQ(hottest->second, 60);
    // 9 is below the lower limit, and with no other reading there is no hottest die.
    EXPECT_FALSE(catalog.hottestDieReading({{SMCKey("Tp01"), 9}}));
}

TEST(SensorCatalog, KeysUpToSummaryAndControlInputs) {
    auto readings = profileReadings(19);
    // Adds six keys outside the profile to its 19, which is where the 25 raw-tier keys further
    // down come from.
    for (const char* k : {"TB0T", "TB1T", "Tm0p", "TH0x", "Ts1P", "TZ99"}) readings[SMCKey(k)] = 35;
    SensorCatalog catalog("Mac16,8", true, readings);

    auto keys = texts(catalog.keys(Tier::summary));
    auto has = [&](const char* k) { return std::find(keys.begin(), keys.end(), k) != keys.end(); };
    EXPECT_TRUE(has("TB0T"));
    EXPECT_TRUE(has("TH0x"));
    // Single die sensors are of a more detailed tier, but the summary values are computed from
    // these keys, so they must be read at any tier.
    EXPECT_TRUE(has("Tp01"));  // die keys always
    EXPECT_TRUE(has("Tg0z"));
    EXPECT_FALSE(has("TB1T"));
    EXPECT_FALSE(has("Ts1P"));
    EXPECT_FALSE(has("TZ99"));
    // A die key serves the average, the hottest value and its own sensor, yet may be listed only
    // once, or it would be read repeatedly.
    EXPECT_EQ(keys.size(), std::set<std::string>(keys.begin(), keys.end()).size());
    EXPECT_EQ(catalog.keys(Tier::raw).size(), 25u);

    std::vector<std::string> names;
    for (const auto& s : catalog.controlInputs()) names.push_back(s.name);
    auto named = [&](const char* n) { return std::find(names.begin(), names.end(), n) != names.end(); };
    EXPECT_TRUE(named("CPU hottest"));
    EXPECT_TRUE(named("GPU average"));
    EXPECT_TRUE(named("Battery"));
    EXPECT_TRUE(named("Battery cell 1"));
    EXPECT_TRUE(named("Memory 1"));
    EXPECT_TRUE(named("Trackpad actuator"));
    // Single die sensors are no control inputs; the die is represented by its average and hottest
    // values.
    EXPECT_FALSE(named("CPU performance 1"));
    EXPECT_FALSE(named("GPU 1"));
    EXPECT_FALSE(named("TZ99"));
}

// Without die keys there are no CPU or GPU summary sensors either, so the list is really empty.
// The model is kept regardless.
TEST(SensorCatalog, EmptyScan) {
    SensorCatalog catalog("Mac16,8", true, {});
    EXPECT_TRUE(catalog.sensors().empty());
    EXPECT_TRUE(catalog.dieKeys().empty());
    EXPECT_TRUE(catalog.healthGroups().empty());
    EXPECT_EQ(catalog.model(), "Mac16,8");
}

TEST(SensorKind, TitlesAndRawValues) {
    EXPECT_EQ(SensorKinds::title(SensorKind::cpu), "CPU");
    EXPECT_EQ(SensorKinds::title(SensorKind::thunderbolt), "Thunderbolt");
    // The raw value of each kind must lead back to the same kind, so two kinds can't share one.
    for (SensorKind kind : SensorKinds::all) EXPECT_EQ(SensorKinds::fromRawValue(SensorKinds::rawValue(kind)), kind);
    // Titles are for display and aren't accepted as raw values.
    EXPECT_FALSE(SensorKinds::fromRawValue("CPU"));
}

// Both limits, 10 and 130, belong to the range. NaN must be refused too; comparisons with it are
// false, so a check written as "below or above the limits" would let it through.
TEST(TemperatureFilter, Range) {
    EXPECT_TRUE(TemperatureFilter::isPlausible(10));
    EXPECT_TRUE(TemperatureFilter::isPlausible(130));
    EXPECT_FALSE(TemperatureFilter::isPlausible(9.99));
    EXPECT_FALSE(TemperatureFilter::isPlausible(130.01));
    EXPECT_FALSE(TemperatureFilter::isPlausible(std::nan("")));
}

}  // namespace
}  // namespace kelvory
