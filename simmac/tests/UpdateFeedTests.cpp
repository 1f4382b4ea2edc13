/*
 * Publishes, withdraws and delivers app updates on a simulated machine through JSON requests, and
 * checks the feed and the events an application receives. The feed is state the machine holds:
 * publish, withdraw and a loaded profile change it, and items() reads it back. Deliver is separate
 * and sends an event to subscribers, so an application has to subscribe first.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/dispatch/VirtualClock.hpp"
#include "simmac/LocalMachine.hpp"

namespace kelvory::simmac {
namespace {

using nlohmann::json;

class UpdateFeedTest : public ::testing::Test {
protected:
    // Declared in order of need: the machine runs on the clock and the tool's handle comes from
    // the machine, so they are destroyed the other way round.
    VirtualClock clock;
    LocalMachine local{clock};
    std::unique_ptr<MachineAccess> tool = local.connect({.pid = 900, .executablePath = "/usr/bin/simmac", .name = "simmac"});

    json ask(const json& request) {
        auto reply = tool->request(request);
        EXPECT_TRUE(reply.has_value()) << request.dump() << ": " << (reply ? "" : reply.error().message);
        return reply.value_or(json());
    }
    // The counterpart of ask: success fails the test and gives an empty text, so a caller can
    // still compare the message.
    std::string refusal(const json& request) {
        auto reply = tool->request(request);
        EXPECT_FALSE(reply.has_value()) << request.dump();
        return reply ? "" : reply.error().message;
    }
    json items() { return ask({{"op", "update.feed"}})["items"]; }
};

TEST_F(UpdateFeedTest, PublishReplacesByVersionAndWithdrawTakesOneOrAll) {
    EXPECT_EQ(items(), json::array()) << "no update unless one is published";
    ask({{"op", "update.publish"}, {"version", "200"}});
    ask({{"op", "update.publish"}, {"version", "300"}, {"displayVersion", "3.0"}});
    ask({{"op", "update.publish"}, {"version", "200"}, {"displayVersion", "2.0"}});
    // Publishing 200 again drops the old entry and adds the new one at the end, which is why 300
    // now comes first. The extra parentheses keep the macro from splitting the braces at their
    // commas.
    EXPECT_EQ(items(), (json{{{"version", "300"}, {"displayVersion", "3.0"}}, {{"version", "200"}, {"displayVersion", "2.0"}}}));
    ask({{"op", "update.withdraw"}, {"version", "300"}});
    EXPECT_EQ(items(), (json{{{"version", "200"}, {"displayVersion", "2.0"}}}));
    // Naming a version that isn't offered is refused, while leaving the version out withdraws
    // whatever there is.
    EXPECT_EQ(refusal({{"op", "update.withdraw"}, {"version", "300"}}), "no update 300 is on offer");
    ask({{"op", "update.withdraw"}});
    EXPECT_EQ(items(), json::array());
}

TEST_F(UpdateFeedTest, BadRequestsAreRefusedWithAReason) {
    // Covers a version that is missing, empty, a number or broken over two lines, a display
    // version and a withdrawn version that are numbers, a code that is text, and owners that are a
    // name or a pid nobody has.
    const json bad[] = {
        {{"op", "update.publish"}},
        {{"op", "update.publish"}, {"version", ""}},
        {{"op", "update.publish"}, {"version", 200}},
        {{"op", "update.publish"}, {"version", "2\n0"}},
        {{"op", "update.publish"}, {"version", "200"}, {"displayVersion", 2}},
        {{"op", "update.withdraw"}, {"version", 7}},
        {{"op", "update.deliver"}, {"event", "aborted"}, {"code", "seven"}},
        {{"op", "update.deliver"}, {"event", "aborted"}, {"owner", "Kelvory"}},
        {{"op", "update.deliver"}, {"event", "aborted"}, {"owner", 4242}},
    };
    for (const auto& request : bad) EXPECT_FALSE(refusal(request).empty()) << request.dump();
    // Refused requests must leave the feed untouched.
    EXPECT_EQ(items(), json::array());
    const auto apps = ask({{"op", "apps"}})["applications"];
    EXPECT_TRUE(std::none_of(apps.begin(), apps.end(), [](const json& app) { return app.value("pid", 0) == 900; }))
        << "refusing an owner doesn't make the asker an application";
}

TEST_F(UpdateFeedTest, AProfileCanOfferAnUpdateFromTheStart) {
    // The profile is changed in memory and loaded again, so no file on disk is altered.
    local.with([](Machine& machine) {
        auto profile = Machine::readProfile(Machine::defaultProfileName());
        profile["updates"] = json{{{"version", "500"}, {"displayVersion", "5.0"}}};
        machine.loadProfile(profile);
    });
    EXPECT_EQ(items(), (json{{{"version", "500"}, {"displayVersion", "5.0"}}}));
}

TEST_F(UpdateFeedTest, DeliveredEventsCarryTheirFieldsAndTheirAddressee) {
    auto app = local.connect({.pid = 500, .executablePath = "/Kelvory", .name = "Kelvory"});
    ask({{"op", "update.publish"}, {"version", "1"}});  // any request: the tool is no application
    // The bundle identifier given here is how the second delivery below finds this process.
    ASSERT_TRUE(app->request({{"op", "hello"}, {"bundleIdentifier", "com.pomerind.kelvory"}, {"name", "Kelvory"}}).has_value());
    std::vector<json> events;
    // events is declared first so that it outlives the subscription that writes to it.
    auto subscription = app->subscribe("update.*", [&](const json& e) { events.push_back(e); });
    ask({{"op", "update.deliver"}, {"event", "found"}, {"version", "200"}, {"displayVersion", "2.0"}});
    ask({{"op", "update.deliver"}, {"event", "aborted"}, {"code", 9}, {"message", "Bad"}, {"bundleIdentifier", "com.pomerind.kelvory"}});
    ASSERT_EQ(events.size(), 2u);
    // Without an addressee the event has no owner field. With one, the bundle identifier is
    // resolved to the pid 500, and the event carries that as owner instead of the identifier.
    EXPECT_EQ(events[0], (json{{"event", "update.found"}, {"version", "200"}, {"displayVersion", "2.0"}}));
    EXPECT_EQ(events[1], (json{{"event", "update.aborted"}, {"code", 9}, {"message", "Bad"}, {"owner", 500}}));
}

}  // namespace
}  // namespace kelvory::simmac
