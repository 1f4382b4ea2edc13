// The real simmac, Kelvory and `Kelvory --ctl tablet`, with touches played by `simmac touch`.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/testing/KelvoryProcessTest.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using kelvory::testing::eventually;

namespace {

// Brings up simmac and then Kelvory for each test, and adds helpers that read the tablet's status,
// list posted pen events and play touches. Effects arrive from other processes, so tests poll with
// a time limit where a result may lag.
struct TabletProcessTest : kelvory::testing::KelvoryProcessTest {
    TabletProcessTest() : KelvoryProcessTest("kelvory-tablet") {}

    void SetUp() override {
        KelvoryProcessTest::SetUp();
        // A skip raised in the base SetUp returns only from that function, so it has to be checked
        // here before anything is launched.
        if (IsSkipped()) return;
        // A fatal failure inside a helper likewise ends only the helper. The wrapper makes it end
        // SetUp too.
        ASSERT_NO_FATAL_FAILURE(allowControl());
        ASSERT_NO_FATAL_FAILURE(startSimmac());
        // Trust is granted before Kelvory launches, so it is already trusted when it starts.
        ASSERT_EQ(tool({"trust", "on"}).first, 0);
        ASSERT_NO_FATAL_FAILURE(startKelvory());
        // Menu Bar's welcome opens Settings, and Kelvory becoming active or giving way again is an
        // app switch, which ends drawing mode: all of it is over before a test draws.
        ASSERT_NO_FATAL_FAILURE(closeMenuBarNotice());
        ASSERT_TRUE(eventually([&] { return ctlJSON({"status"})["dock"].value("mode", "") == "accessory (no Dock icon)"; },
                               patience))
            << ctlJSON({"status"}).dump();
    }
    json status() { return ctlJSON({"tablet", "status"}); }
    // The pen events Kelvory posted, oldest first: types.
    std::vector<int> penEvents() {
        std::vector<int> types;
        auto events = place.ask({{"op", "events"}, {"last", 1000}});
        // A failed query gives an empty list, which a polling caller treats as not yet and tries
        // again.
        if (!events) return types;
        // A line counts only if its origin is a number and its event carries field 42, so a type 6
        // event without that field is left out.
        for (const auto& line : *events)
            if (line["origin"].is_number() && line["cgEvent"]["fields"].contains("42")) types.push_back(line["cgEvent"]["type"].get<int>());
        return types;
    }
    bool touch(std::vector<std::string> words) {
        // The words are taken by value so the command can be put in front: tap 0.5 0.5 becomes
        // touch tap 0.5 0.5.
        words.insert(words.begin(), "touch");
        return tool(words).first == 0;
    }
    bool statusSays(std::initializer_list<const char*> path, const json& value) {
        // Each try fetches a fresh status and walks the path one key at a time, so {"trackpad",
        // "reading"} compares status["trackpad"]["reading"]. A key that is missing counts as not
        // yet rather than as an error.
        return eventually([&] {
            json at = status();
            for (const char* key : path) {
                if (!at.is_object() || !at.contains(key)) return false;
                at = at[key];
            }
            return at == value;
        }, patience);
    }
};

TEST_F(TabletProcessTest, DrawsAStrokeAndEscEndsDrawing) {
    EXPECT_EQ(status()["utility running"], false) << "off by default";
    ASSERT_EQ(ctl({"utility", "tablet", "on"}, false).first, 0);
    ASSERT_TRUE(statusSays({"trackpad", "reading"}, true));

    // The trackpad is being read but has not been touched, so the layout is unverified and the
    // start must be refused. The tap below supplies that touch.
    auto refused = ctl({"tablet", "drawing", "start"}, false);
    EXPECT_EQ(refused.first, 1);
    EXPECT_NE(refused.second.find("Touch the trackpad once, then try again."), std::string::npos) << refused.second;

    ASSERT_TRUE(touch({"tap", "0.5", "0.5"}));
    ASSERT_TRUE(statusSays({"trackpad", "layout verified"}, true));
    auto started = ctl({"tablet", "drawing", "start"}, false);
    ASSERT_EQ(started.first, 0) << started.second;
    EXPECT_NE(started.second.find("on"), std::string::npos);
    ASSERT_TRUE(eventually([&] {
        auto events = penEvents();
        return std::find(events.begin(), events.end(), 24) != events.end();
    }, patience)) << "a proximity event from KVPEN1";
    auto events = place.ask({{"op", "events"}, {"last", 1000}});
    bool sawDevice = false;
    // Each type 24 event overwrites the flag, so the last one decides. The bytes 4B 56 50 45 4E 31
    // are ASCII for KVPEN1, the device named in the message above.
    for (const auto& line : *events)
        if (line["cgEvent"]["type"] == 24) sawDevice = line["cgEvent"]["fields"]["31"] == 0x4B5650454E31;
    EXPECT_TRUE(sawDevice);
    // Drawing mode holds a process activity while it lasts.
    auto reasons = [&] {
        std::vector<std::string> out;
        if (auto list = place.ask({{"op", "activities"}}); list && list->is_array())
            for (const auto& a : *list) out.push_back(a.value("reason", ""));
        return out;
    };
    // Comparing the whole list also proves that no other activity is held.
    EXPECT_EQ(reasons(), std::vector<std::string>{"Trackpad Tablet drawing mode"});

    ASSERT_TRUE(touch({"stroke", "0.3", "0.5", "0.6", "0.5", "0.95"}));
    ASSERT_TRUE(eventually([&] {
        auto types = penEvents();
        // Each search starts where the previous one stopped, so order matters: 24, 1, 6, 6, 2
        // passes, while 1, 2, 6 does not. If no down is found, the drag search covers an empty
        // range and the condition is false.
        auto down = std::find(types.begin(), types.end(), 1);
        auto drag = std::find(down, types.end(), 6);
        return down != types.end() && drag != types.end() && std::find(drag, types.end(), 2) != types.end();
    }, patience)) << "down, drag and up";

    // Drawing must still be on here, otherwise the exit checked below might not come from the key
    // press.
    ASSERT_EQ(status()["drawing mode"]["on"], true) << status()["drawing mode"].dump();
    auto esc = tool({"hotkey", "press", "53"});
    ASSERT_EQ(esc.first, 0);
    // With exceptions off, bad text parses to a discarded value that is not an object, so the
    // assertion fails and prints the raw output.
    const json pressed = json::parse(esc.second, nullptr, false);
    ASSERT_TRUE(pressed.is_object() && pressed.value("delivered", false)) << esc.second;
    ASSERT_TRUE(statusSays({"drawing mode", "last exit"}, "escape"));
    EXPECT_TRUE(reasons().empty());
    // Leaving drawing mode must also give back what it took: the pointer is attached again and the
    // event tap is gone.
    EXPECT_EQ(status()["pointer"]["detached"], false);
    EXPECT_EQ(status()["event tap installed"], false);

    // Accessibility withdrawn while drawing.
    ASSERT_EQ(ctl({"tablet", "drawing", "start"}, false).first, 0);
    // The last exit still reads escape at this point, so the wait can only be met by a new exit.
    ASSERT_EQ(tool({"trust", "off"}).first, 0);
    ASSERT_TRUE(statusSays({"drawing mode", "last exit"}, "accessibilityLost"));
}

TEST_F(TabletProcessTest, TheEdgeSwipeTogglesAndACorruptFrameBreaksTheLayout) {
    ASSERT_EQ(ctl({"utility", "tablet", "on"}, false).first, 0);
    ASSERT_TRUE(statusSays({"trackpad", "reading"}, true));
    // No tap is needed first, unlike the command in the previous test: the swipe itself supplies
    // touches. The same gesture then has to end what it began.
    ASSERT_TRUE(touch({"swipe"}));
    ASSERT_TRUE(statusSays({"drawing mode", "on"}, true));
    EXPECT_EQ(status()["drawing mode"]["last start"], "swipe");
    ASSERT_TRUE(touch({"swipe"}));
    ASSERT_TRUE(statusSays({"drawing mode", "last exit"}, "edgeSwipe"));

    ASSERT_TRUE(touch({"corrupt"}));
    ASSERT_TRUE(statusSays({"trackpad", "layout broken"}, true));
    EXPECT_EQ(status()["problem"],
              "This version of macOS reports trackpad touches differently. The Trackpad Tablet is off until Kelvory is updated.");
    // Returns -1 when the query fails. The check that the first count is at least 0 keeps two
    // failed queries from passing as an unchanged count.
    auto beeps = [&] {
        auto feedback = place.ask({{"op", "feedback"}});
        return feedback ? std::count_if(feedback->begin(), feedback->end(),
                                        [](const json& f) { return f.value("kind", "") == "beep"; })
                        : -1;
    };
    const auto beepsBefore = beeps();
    ASSERT_GE(beepsBefore, 0);
    // Without a reader the start does nothing, without a beep; the command says why.
    auto refused = ctl({"tablet", "drawing", "start"}, false);
    EXPECT_EQ(refused.first, 1);
    EXPECT_NE(refused.second.find("The Trackpad Tablet is off until Kelvory is updated."), std::string::npos) << refused.second;
    EXPECT_EQ(beeps(), beepsBefore);
}

TEST_F(TabletProcessTest, HapticsAndThePage) {
    ASSERT_EQ(ctl({"utility", "tablet", "on"}, false).first, 0);
    // Drawing is never started in this test; having the utility on is enough for the haptic
    // commands.
    auto start = ctl({"tablet", "haptic", "test", "start"}, false);
    ASSERT_EQ(start.first, 0) << start.second;
    EXPECT_NE(start.second.find("trackpad actuator"), std::string::npos) << start.second;
    auto grain = ctl({"tablet", "haptic", "test", "grain"}, false);
    ASSERT_EQ(grain.first, 0) << grain.second;
    auto actuations = place.ask({{"op", "trackpad.actuations"}});
    ASSERT_TRUE(actuations);
    // The list is read once after both commands, so the count covers start and grain together.
    EXPECT_GT(actuations->size(), 5u);

    auto page = ctl({"screenshot", "settings", "tablet", "--out", (root / "tablet.png").string()}, false);
    ASSERT_EQ(page.first, 0) << page.second;
    // The exit code is asserted first because file_size throws when the file does not exist. The
    // size shows only that an image of some substance was written, not what it depicts.
    EXPECT_GT(fs::file_size(root / "tablet.png"), 1000u);
}

}  // namespace
