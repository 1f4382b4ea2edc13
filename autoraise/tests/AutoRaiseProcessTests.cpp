// The real simmac, Kelvory and its focus agent, and `Kelvory --ctl autoraise`: the pointer
// rests on a window of one application behind another's.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/testing/KelvoryProcessTest.hpp"
#include "platform/testing/PictureFile.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using kelvory::testing::eventually;

namespace {

constexpr int kAlpha = 4900001, kBeta = 4900002;

// The 14-inch laptop with two applications: Beta's window (x 400..1000) behind Alpha's
// (x 100..700), both from y 282 to 782 from the top; (850, 500) is over Beta alone.
json profile() {
    std::ifstream in(std::string(KELVORY_SOURCE_DIR) + "/simmac/profiles/laptop-14.json");
    json p = json::parse(in);
    p["name"] = "autoraise-test";
    p["applications"] = json::parse(R"([
      {"pid": 4900002, "bundleIdentifier": "com.example.beta", "name": "Beta",
       "windows": [{"title": "Beta window", "frame": [400, 200, 600, 500], "style": ["titled"]}]},
      {"pid": 4900001, "bundleIdentifier": "com.example.alpha", "name": "Alpha",
       "windows": [{"title": "Alpha window", "frame": [100, 200, 600, 500], "style": ["titled"]}]}
    ])");
    p["frontmost"] = "com.example.alpha";
    return p;
}

struct AutoRaiseProcessTest : kelvory::testing::KelvoryProcessTest {
    AutoRaiseProcessTest() : KelvoryProcessTest("kv-ar") {}

    void SetUp() override {
        KelvoryProcessTest::SetUp();
        if (IsSkipped()) return;
        std::ofstream(root / "profile.json") << profile().dump();
        ASSERT_NO_FATAL_FAILURE(allowControl());
        ASSERT_NO_FATAL_FAILURE(startSimmac({"--profile", (root / "profile.json").string()}));
        ASSERT_EQ(tool({"trust", "on"}).first, 0);
        ASSERT_EQ(tool({"permission", "listenEvent", "on"}).first, 0);
        ASSERT_NO_FATAL_FAILURE(startKelvory());
        ASSERT_TRUE(eventually([&] { return ctl({"utility", "autoraise", "on"}).first == 0; }, patience))
            << ctl({"utility", "autoraise", "on"}, false).second << kelvory::testing::fileContents(root / "kelvory.log");
        ASSERT_TRUE(eventually([&] { return status().value("state", "") == "on"; }, patience)) << status().dump(2);
        // Closed before the pointer moves, so no window of Kelvory's stands among the test's.
        ASSERT_NO_FATAL_FAILURE(closeMenuBarNotice());
    }
    json status() {
        auto [exit, text] = ctl({"autoraise", "status", "--last", "20", "--json"}, true);
        if (exit != 0) return json::object();
        auto reply = json::parse(text, nullptr, false);
        return reply.is_object() ? reply : json::object();
    }
    int frontmost() {
        auto apps = place.ask({{"op", "apps"}});
        return apps && (*apps)["frontmost"].is_number_integer() ? (*apps)["frontmost"].get<int>() : 0;
    }
    int frontWindowOwner() {
        auto list = place.ask({{"op", "windows.list"}, {"onScreenOnly", true}});
        if (list)
            for (const auto& w : *list)
                if (w["kCGWindowLayer"] == 0 && (w["kCGWindowOwnerPID"] == kAlpha || w["kCGWindowOwnerPID"] == kBeta))
                    return w["kCGWindowOwnerPID"];
        return 0;
    }
    // Alpha in front again, the pointer over Alpha, then resting over Beta alone.
    void restOnBeta() {
        place.ask({{"op", "app.activate"}, {"pid", kAlpha}});
        place.ask({{"op", "input.pointer"}, {"x", 200}, {"y", 500}});
        place.ask({{"op", "input.pointer"}, {"x", 850}, {"y", 500}});
    }
    // The decisions the status lists; none when the status couldn't be read.
    std::optional<json> decisions() {
        const auto s = status();
        if (!s.contains("recentDecisions") || !s["recentDecisions"].is_array()) return std::nullopt;
        return s["recentDecisions"];
    }
    // The focus helper's entry in the status; empty when the status couldn't be read.
    json focusHelper() {
        auto helper = status().value("focusHelper", json::object());
        return helper.is_object() ? helper : json::object();
    }
    // Whether a decision says the focus helper missed its 0.5 s to answer. Only a machine short
    // of processors brings it: the helper and simmac spend a few milliseconds of processor time
    // on a request, but under a load of several times the cores their threads, ready to run,
    // can wait longer than that for one.
    static bool helperMissedItsAnswer(const json& decision) {
        return decision.value("outcome", "") == "nothing done" && decision.value("reason", "") == "the focus helper didn't answer";
    }
    // Polls `done` until the patience runs out, looking less often than `eventually`: every look
    // starts a `Kelvory --ctl` process, and a rest is when the helper's threads want a processor.
    bool gently(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + patience;
        while (std::chrono::steady_clock::now() < end) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
        return done();
    }
    // The one decision about Beta a rest on Beta brings; none when the status stops answering,
    // or the rest brings none or more than one. One about Alpha may come first: on a loaded
    // machine the pointer can stay over Alpha past the delay on its way.
    std::optional<json> oneRestOnBeta() {
        std::optional<json> before;
        if (!eventually([&] { return (before = decisions()).has_value(); }, patience)) return std::nullopt;
        std::optional<json> after;
        const auto aboutBeta = [&] {
            json found = json::array();
            for (auto at = after->begin() + static_cast<std::ptrdiff_t>(std::min(before->size(), after->size())); at != after->end(); ++at)
                if (at->value("app", "") == "Beta") found.push_back(*at);
            return found;
        };
        restOnBeta();
        if (!gently([&] { return (after = decisions()) && !aboutBeta().empty(); })) return std::nullopt;
        const auto found = aboutBeta();
        EXPECT_EQ(found.size(), 1u) << after->dump(2);
        if (found.size() != 1) return std::nullopt;
        return found[0];
    }
    // Rests on Beta once: the rest brings exactly one decision about Beta, and then `done`. When
    // that decision is the helper's missed answer, the helper must have been killed for it and
    // another started, and the very next rest must bring `done`.
    bool restOnBetaUntil(const std::function<bool()>& done) {
        const auto helper = focusHelper();
        auto decision = oneRestOnBeta();
        if (!decision) return false;
        if (!helperMissedItsAnswer(*decision)) return eventually(done, patience);
        RecordProperty("focusHelperMissedAnAnswer", "yes");
        const bool replaced = eventually(
            [&] {
                const auto now = focusHelper();
                return now.value("state", "") == "running" && now.value("pid", 0) != helper.value("pid", 0) &&
                       now.value("restarts", 0) == helper.value("restarts", 0) + 1;
            },
            patience);
        EXPECT_TRUE(replaced) << "before the rest: " << helper.dump(2) << "\nnow: " << focusHelper().dump(2);
        if (!replaced) return false;
        decision = oneRestOnBeta();
        EXPECT_TRUE(decision && !helperMissedItsAnswer(*decision)) << (decision ? decision->dump(2) : "no decision");
        return decision && !helperMissedItsAnswer(*decision) && eventually(done, patience);
    }
    long outcomes(const std::string& outcome) {
        const auto s = status();
        long n = 0;
        for (const auto& d : s.value("recentDecisions", json::array())) n += d.value("outcome", "") == outcome;
        return n;
    }
    long checks(const std::string& prefix) {
        const auto s = status();
        long n = 0;
        for (const auto& c : s.value("focusOnly", json::object()).value("recentChecks", json::array()))
            n += c.value("outcome", "").starts_with(prefix);
        return n;
    }
};

TEST_F(AutoRaiseProcessTest, FocusOnlyFocusesBehindRaiseBringsForwardAndASelfRaisingAppIsCounted) {
    ASSERT_TRUE(eventually([&] { return status()["focusHelper"].value("state", "") == "running"; }, patience)) << status().dump(2);
    ASSERT_TRUE(restOnBetaUntil([&] { return checks("verified: has the focus, kept behind (via the helper)") == 1; }))
        << status().dump(2);
    EXPECT_EQ(frontmost(), kBeta);
    EXPECT_EQ(frontWindowOwner(), kAlpha) << "focused, still behind";
    EXPECT_EQ(outcomes("focus requested"), 1);

    ASSERT_EQ(ctl({"autoraise", "mode", "raise"}, false).first, 0);
    ASSERT_TRUE(restOnBetaUntil([&] { return outcomes("raised") == 1; })) << status().dump(2);
    EXPECT_TRUE(eventually([&] { return frontWindowOwner() == kBeta; }, patience));

    ASSERT_EQ(ctl({"autoraise", "mode", "focus"}, false).first, 0);
    place.ask({{"op", "ax.behave"}, {"pid", kBeta}, {"raisesItselfAfter", 0.05}});
    for (long round = 1; round <= 3; ++round) {
        ASSERT_TRUE(restOnBetaUntil([&] { return checks("raised later by the app itself") == round; })) << status().dump(2);
    }
    EXPECT_EQ(status()["focusOnly"]["appsThatRaiseThemselves"], json::array({"Beta"}));
}

TEST_F(AutoRaiseProcessTest, AHelperThatStopsAnsweringIsReplacedAndTheNextRestFocuses) {
    ASSERT_TRUE(eventually([&] { return focusHelper().value("state", "") == "running"; }, patience)) << status().dump(2);
    const auto frozen = focusHelper();
    const pid_t pid = frozen.value("pid", 0);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    // Let go again however the test ends: a stopped helper never notices its parent's end.
    struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{pid};

    const auto decision = oneRestOnBeta();
    ASSERT_TRUE(decision);
    EXPECT_TRUE(helperMissedItsAnswer(*decision)) << decision->dump(2);
    EXPECT_EQ(frontmost(), kAlpha) << "nothing was focused";
    EXPECT_TRUE(eventually([&] { return logged("focus helper didn't answer within 500 ms; restarting it"); }, patience));
    ASSERT_TRUE(eventually(
        [&] {
            const auto now = focusHelper();
            return now.value("state", "") == "running" && now.value("pid", 0) != pid &&
                   now.value("restarts", 0) == frozen.value("restarts", 0) + 1;
        },
        patience))
        << focusHelper().dump(2);

    ASSERT_TRUE(restOnBetaUntil([&] { return checks("verified: has the focus, kept behind (via the helper)") == 1; }))
        << status().dump(2);
    EXPECT_EQ(frontmost(), kBeta);
}

TEST_F(AutoRaiseProcessTest, CommandsCheckTheirWordsAndThePageCanBeShot) {
    auto [exit, text] = ctl({"autoraise", "delay", "0.33", "--json"}, true);
    EXPECT_EQ(exit, 0);
    EXPECT_EQ(json::parse(text, nullptr, false), json({{"delay", 0.35}}));
    std::tie(exit, text) = ctl({"autoraise", "delay", "1.2"}, false);
    EXPECT_EQ(exit, 1);
    EXPECT_NE(text.find("1.2 s is outside 0.05–1.0 s."), std::string::npos) << text;
    std::tie(exit, text) = ctl({"autoraise", "status", "--last", "0"}, false);
    EXPECT_EQ(exit, 1);
    EXPECT_NE(text.find("--last must be a whole number from 1 to 20."), std::string::npos) << text;
    std::tie(exit, text) = ctl({"autoraise", "ignore", "add", "com.example.beta", "--json"}, true);
    EXPECT_EQ(exit, 0) << text;
    EXPECT_EQ(json::parse(text, nullptr, false)["ignoredApps"], json::array({"com.example.beta"}));

    const auto shot = root / "a.png";
    std::tie(exit, text) = ctl({"screenshot", "settings", "autoraise", "--out", shot.string()}, false);
    EXPECT_EQ(exit, 0) << text;
    kelvory::testing::expectSettingsPicture(shot);
}

}  // namespace
