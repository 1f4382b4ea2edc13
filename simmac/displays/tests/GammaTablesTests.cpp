/*
 * Tests the transfer tables through their requests, with displays 1 and 2 online. The first test
 * follows tables from the identity ramp through a set to a restore; the second sends requests that
 * must be refused and then switches faults on and off.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "simmac/Machine.hpp"
#include "simmac/displays/GammaTables.hpp"

namespace kelvory::simmac {
namespace {

using nlohmann::json;

struct Tables {
    GammaTables gamma;
    std::set<std::uint32_t> online{1, 2};
    // Dereferences the reply, so it is only for "gamma." operations; others have to go through
    // handle directly.
    json ask(const std::string& op, json request = json::object()) { return *gamma.handle(op, request, online); }
};

TEST(GammaTables, SetTablesShowUntilARestorePutsEveryDisplayBack) {
    Tables t;
    EXPECT_EQ(t.ask("gamma.capacity", {{"displayID", 2}})["capacity"], 256);
    EXPECT_EQ(t.ask("gamma.capacity", {{"displayID", 9}})["capacity"], 0);
    const auto identity = t.ask("gamma.get", {{"displayID", 2}});
    ASSERT_EQ(identity["red"].size(), 256u);
    EXPECT_EQ(identity["red"].back(), 1.0);
    // Two samples are enough although the table holds 256: the capacity is an upper limit, and
    // only the three counts must agree.
    t.ask("gamma.set", {{"displayID", 2}, {"red", {0, 0.5}}, {"green", {0, 0.5}}, {"blue", {0, 0.5}}});
    t.ask("gamma.set", {{"displayID", 1}, {"red", {0, 0.25}}, {"green", {0, 0.25}}, {"blue", {0, 0.25}}});
    EXPECT_EQ(t.ask("gamma.show")["displays"]["2"]["peak"], 0.5);
    EXPECT_EQ(t.ask("gamma.restore")["restores"], 1);
    const auto shown = t.ask("gamma.show");
    EXPECT_EQ(shown["displays"]["1"]["custom"], false);
    // The peak is back at the top of the identity ramp, where the set table had 0.5.
    EXPECT_EQ(shown["displays"]["2"]["peak"], 1.0);
    EXPECT_EQ(t.gamma.restores(), 1);
}

TEST(GammaTables, RefusesBadTablesAndPlaysTheFaultsItIsGiven) {
    Tables t;
    // In order: unequal counts, a sample that is text, no samples at all, a display that isn't
    // online, and a negative ID.
    const json bad[] = {
        {{"displayID", 2}, {"red", {0}}, {"green", {0, 1}}, {"blue", {0}}},
        {{"displayID", 2}, {"red", {"x"}}, {"green", {0}}, {"blue", {0}}},
        {{"displayID", 2}, {"red", json::array()}, {"green", json::array()}, {"blue", json::array()}},
        {{"displayID", 7}, {"red", {0}}, {"green", {0}}, {"blue", {0}}},
        {{"displayID", -1}},
    };
    for (const auto& request : bad) EXPECT_THROW(t.ask("gamma.set", request), RequestError) << request.dump();
    t.ask("gamma.fault", {{"displayID", 2}, {"fault", "capacity"}, {"value", 0}});
    EXPECT_EQ(t.ask("gamma.capacity", {{"displayID", 2}})["capacity"], 0);
    EXPECT_THROW(t.ask("gamma.get", {{"displayID", 2}}), RequestError);
    t.ask("gamma.fault", {{"displayID", 1}, {"fault", "readFails"}});
    EXPECT_THROW(t.ask("gamma.get", {{"displayID", 1}}), RequestError);
    // Failing reads leave the capacity answer untouched, unlike the capacity fault above, which
    // changes both.
    EXPECT_EQ(t.ask("gamma.capacity", {{"displayID", 1}})["capacity"], 256);
    t.ask("gamma.fault", {{"displayID", 1}, {"fault", "clear"}});
    EXPECT_EQ(t.ask("gamma.get", {{"displayID", 1}})["red"].size(), 256u);
    EXPECT_FALSE(t.gamma.handle("ddc.show", json::object(), t.online));
}

}  // namespace
}  // namespace kelvory::simmac
