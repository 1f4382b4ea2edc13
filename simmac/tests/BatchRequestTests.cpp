/*
 * Checks that several requests can share one exchange and still be answered as if each had been
 * sent alone. requestAll wraps its list in a single "batch" request and turns the reply's
 * "results" back into one answer per request, in order. The fixture runs it against a LocalMachine
 * that serves two connections, an app and a tool, while the client tests put ScriptedAccess in the
 * machine's place to choose the reply themselves.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/dispatch/VirtualClock.hpp"
#include "simmac/BatchRequest.hpp"
#include "simmac/LocalMachine.hpp"

namespace kelvory::simmac {
namespace {

using nlohmann::json;

class BatchRequestTest : public ::testing::Test {
protected:
    // Only the app's executable is granted accessibility, and by the tool, not by the app itself.
    // The tool stays without the grant, which lets the first test tell the two callers' answers
    // apart. The app also owns the one window, "Settings", that its window list must show.
    BatchRequestTest() : local_(clock_) {
        local_.with([&](Machine& m) { m.loadProfile(Machine::readProfile("laptop-14")); });
        tool_ = local_.connect({.pid = 900, .executablePath = "/usr/bin/simmac", .name = "simmac"});
        app_ = local_.connect({.pid = 5151, .executablePath = "/opt/Kelvory.app/Contents/MacOS/Kelvory", .name = "Kelvory"});
        EXPECT_TRUE(app_->request({{"op", "hello"}, {"bundleIdentifier", "com.pomerind.kelvory"}, {"name", "Kelvory"},
                                   {"activationPolicy", "accessory"}}));
        EXPECT_TRUE(app_->request({{"op", "window.open"}, {"title", "Settings"}, {"frame", {100, 100, 400, 300}}}));
        EXPECT_TRUE(tool_->request({{"op", "permission.set"}, {"executable", "/opt/Kelvory.app/Contents/MacOS/Kelvory"},
                                    {"name", "accessibility"}, {"value", true}}));
    }

    // The machine is built from the clock, so the clock must come before it; the connections come
    // last so that they are destroyed before the machine that made them.
    VirtualClock clock_;
    LocalMachine local_;
    std::unique_ptr<MachineAccess> tool_;
    std::unique_ptr<MachineAccess> app_;
};

// Each request of a batch is answered as if it came alone on the caller's connection: the
// caller's own trust, permissions and windows, in order, and a request that fails fails alone.
TEST_F(BatchRequestTest, EachRequestIsAnsweredAsIfSentAloneByTheCaller) {
    // These requests only ask and change nothing, so sending each one again alone after the batch
    // gives a fair comparison. The pid 999999 belongs to neither connection, which brings the
    // failing branch into play.
    const std::vector<json> requests{{{"op", "ax.trusted"}},
                                     {{"op", "permission.get"}},
                                     {{"op", "app.get"}, {"pid", 999999}},
                                     {{"op", "apps"}},
                                     {{"op", "windows.mine"}}};
    const auto answers = requestAll(*app_, requests);
    ASSERT_EQ(answers.size(), requests.size());
    for (std::size_t index = 0; index < requests.size(); ++index) {
        const auto alone = app_->request(requests[index]);
        ASSERT_EQ(answers[index].has_value(), alone.has_value()) << requests[index].dump();
        if (alone) {
            EXPECT_EQ(*answers[index], *alone) << requests[index].dump();
        } else {
            EXPECT_EQ(answers[index].error().kind, SimmacError::Kind::refused);
            EXPECT_EQ(answers[index].error().message, alone.error().message);
        }
    }
    EXPECT_TRUE((*answers[0])["trusted"].get<bool>());
    ASSERT_EQ(answers[4]->size(), 1u);
    EXPECT_EQ((*answers[4])[0]["title"], "Settings");
    // The tool asking the same gets its own answers.
    EXPECT_FALSE((*requestAll(*tool_, {{{"op", "ax.trusted"}}})[0])["trusted"].get<bool>());
}

TEST_F(BatchRequestTest, ABatchThatIsNoneIsRefusedWhole) {
    struct Case {
        const char* why;
        json request;
    };
    // 65 pings, one past the 64 that the case below names as the limit.
    json tooMany = json::array();
    for (int index = 0; index < 65; ++index) tooMany.push_back({{"op", "ping"}});
    // nlohmann turns a braced list of string-first pairs into an object, so {{"op", "ping"}} is
    // {"op": "ping"} and not an array with one request in it.
    for (const auto& [why, request] : {Case{"no requests", {{"op", "batch"}}},
                                       Case{"requests not an array", {{"op", "batch"}, {"requests", {{"op", "ping"}}}}},
                                       Case{"more than 64", {{"op", "batch"}, {"requests", tooMany}}}}) {
        const auto reply = app_->request(request);
        EXPECT_FALSE(reply.has_value()) << why;
    }
    // A batch inside a batch, or something that is no request, fails on its own.
    const auto reply = app_->request(
        {{"op", "batch"}, {"requests", {{{"op", "batch"}, {"requests", json::array()}}, 7, {{"op", "ping"}}}}});
    ASSERT_TRUE(reply.has_value());
    const auto& results = (*reply)["results"];
    ASSERT_EQ(results.size(), 3u);
    EXPECT_FALSE(results[0]["ok"].get<bool>());
    EXPECT_FALSE(results[1]["ok"].get<bool>());
    EXPECT_EQ(results[2], json({{"ok", true}, {"result", {{"pong", true}}}}));
}

// A line whose exchanges all fail, or answer with something that isn't a batch's reply.
class ScriptedAccess final : public MachineAccess {
public:
    explicit ScriptedAccess(std::expected<json, SimmacError> reply) : reply_(std::move(reply)) {}
    std::expected<json, SimmacError> request(const json& request, TimeInterval) override {
        asked.push_back(request);
        return reply_;
    }
    Subscription subscribe(const std::string&, EventHandler) override { return {}; }

    std::vector<json> asked;

private:
    std::expected<json, SimmacError> reply_;
};

// A failure of the line keeps its own kind, closed, for both requests. A reply that arrives but
// doesn't fit the requests is a protocol error for both: one result for two requests does not save
// the first, though it says ok.
TEST(BatchRequestClient, AFailedOrUnreadableExchangeFailsEveryEntry) {
    const std::vector<json> requests{{{"op", "ping"}}, {{"op", "apps"}}};
    struct Case {
        const char* why;
        std::expected<json, SimmacError> reply;
        SimmacError::Kind kind;
    };
    for (const auto& [why, reply, kind] :
         {Case{"gone", std::unexpected(SimmacError{SimmacError::Kind::closed, "simmac went away"}), SimmacError::Kind::closed},
          Case{"too few results", json{{"results", {{{"ok", true}, {"result", 1}}}}}, SimmacError::Kind::protocol},
          Case{"no results", json{{"pong", true}}, SimmacError::Kind::protocol}}) {
        ScriptedAccess access(reply);
        const auto answers = requestAll(access, requests);
        ASSERT_EQ(answers.size(), 2u) << why;
        for (const auto& answer : answers) {
            ASSERT_FALSE(answer.has_value()) << why;
            EXPECT_EQ(answer.error().kind, kind) << why;
        }
        // One exchange for all of them.
        ASSERT_EQ(access.asked.size(), 1u);
        EXPECT_EQ(access.asked[0], json({{"op", "batch"}, {"requests", requests}}));
    }
    // With nothing to ask there is no exchange at all, so this reply without results is never
    // looked at.
    ScriptedAccess unused(json::object());
    EXPECT_TRUE(requestAll(unused, {}).empty());
    EXPECT_TRUE(unused.asked.empty());
}

// Two entries for two requests make the reply readable, so each entry is judged by itself: the
// refused one keeps the server's message and code 2, and the string, which is no object, becomes a
// protocol error for the second request alone.
TEST(BatchRequestClient, AnEntryWithoutAResultIsAnErrorOfItsOwn) {
    ScriptedAccess access(json{{"results", {{{"ok", false}, {"error", "no such thing"}, {"code", 2}}, "junk"}}});
    const auto answers = requestAll(access, {{{"op", "a"}}, {{"op", "b"}}});
    ASSERT_EQ(answers.size(), 2u);
    ASSERT_FALSE(answers[0].has_value());
    EXPECT_EQ(answers[0].error().kind, SimmacError::Kind::refused);
    EXPECT_EQ(answers[0].error().message, "no such thing");
    EXPECT_EQ(answers[0].error().code, 2);
    ASSERT_FALSE(answers[1].has_value());
    EXPECT_EQ(answers[1].error().kind, SimmacError::Kind::protocol);
}

}  // namespace
}  // namespace kelvory::simmac
