/*
 * Feeds SensorHealth made-up readings and checks which keys it reports, holds or excludes. Each
 * test builds its own object and passes explicit times in seconds to update(), so none waits on a
 * real clock. Calls within a test depend on their order, since later ones lean on the values and
 * times left by earlier ones.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "smc/SensorHealth.hpp"

namespace kelvory {
namespace {

const SMCKey A("Tp01"), B("Tp09"), C("TB0T"), Lone("Tg05");

// A and B form a group, Lone is a group of one and C belongs to no group, so the tests can tell
// the group rules from the plain ones.
SensorHealth makeHealth() { return SensorHealth({{A, B}, {Lone}}); }

TEST(SensorHealth, PlaceholderOnlyForGroupedKeys) {
    auto health = makeHealth();
    auto out = health.update({{A, 40.0}, {C, 40.0}, {Lone, 40.0}}, 0, {});
    EXPECT_FALSE(out.contains(A));
    EXPECT_EQ(health.exclusion(A)->description(), "reads the placeholder 40.0 °C");
    EXPECT_EQ(out.at(C), 40.0);
    EXPECT_EQ(out.at(Lone), 40.0);  // a group of one key isn't checked
}

TEST(SensorHealth, OutOfRangeHoldsTheLastBeliefForTenSeconds) {
    auto health = makeHealth();
    health.update({{C, 48.0}}, 0, {});
    auto out = health.update({{C, 9.5}}, 6, {});
    EXPECT_EQ(health.exclusion(C)->description(), "reads 9.5 °C");
    EXPECT_EQ(out.at(C), 48.0);
    out = health.update({{C, 9.5}}, 11, {});
    EXPECT_FALSE(out.contains(C));
    // NaN compares false with both limits, so a test for "below or above the range" alone would
    // let it pass.
    out = health.update({{C, std::nan("")}}, 11, {});
    EXPECT_EQ(health.exclusion(C)->kind, SensorHealth::Exclusion::Kind::outOfRange);
}

TEST(SensorHealth, StuckWhenTheGroupMovesOn) {
    auto health = makeHealth();
    health.update({{A, 55.0}, {B, 50.0}}, 0, {});
    auto early = makeHealth();
    early.update({{A, 55.0}, {B, 50.0}}, 0, {});
    // A has been constant for 15 s here, too short to count as stuck; the 25 s below is enough.
    EXPECT_TRUE(early.update({{A, 55.0}, {B, 51.0}}, 15, {}).contains(A));

    auto out = health.update({{A, 55.0}, {B, 51.0}}, 25, {A, B});
    EXPECT_FALSE(out.contains(A));  // a stuck key is not held
    EXPECT_EQ(out.at(B), 51.0);
    EXPECT_EQ(health.exclusion(A)->description(), "stuck at 55.00 °C for 25 s");
    EXPECT_FALSE(health.exclusion(B));
}

TEST(SensorHealth, NothingIsStuckWhileTheWholeGroupIsConstant) {
    auto health = makeHealth();
    for (double now : {0.0, 30.0, 600.0}) {
        auto out = health.update({{A, 55.0}, {B, 50.0}}, now, {});
        EXPECT_EQ(out.size(), 2u);
    }
    EXPECT_TRUE(health.exclusions().empty());
}

TEST(SensorHealth, ExpectedKeysAreHeldWithoutExclusion) {
    auto health = makeHealth();
    health.update({{C, 42.0}}, 0, {C});
    // The hold includes its limit: 10 s after the reading C is still there, at 10.5 s it is gone.
    auto out = health.update({}, 10, {C});
    EXPECT_EQ(out.at(C), 42.0);
    EXPECT_TRUE(health.exclusions().empty());
    EXPECT_FALSE(health.update({}, 10.5, {C}).contains(C));
}

TEST(SensorHealth, ResetStartsOver) {
    auto health = makeHealth();
    health.update({{A, 55.0}, {B, 50.0}}, 0, {});
    health.update({{A, 55.0}, {B, 52.0}}, 30, {});
    ASSERT_TRUE(health.exclusion(A));
    health.reset();
    EXPECT_TRUE(health.exclusions().empty());
    // Without the reset A would count as constant for 31 s.
    auto out = health.update({{A, 55.0}, {B, 52.0}}, 31, {});
    EXPECT_EQ(out.size(), 2u);
}

TEST(SensorHealth, SettingsTakeEffectAtTheNextUpdate) {
    auto health = makeHealth();
    health.placeholders = {41.0};
    auto out = health.update({{A, 40.0}, {B, 41.0}}, 0, {});
    EXPECT_TRUE(out.contains(A));
    EXPECT_FALSE(out.contains(B));
}

}  // namespace
}  // namespace kelvory
