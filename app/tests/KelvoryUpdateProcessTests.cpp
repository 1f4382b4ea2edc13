// The real Kelvory against the real simmac with an update on offer.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/testing/ProcessTesting.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using kelvory::testing::eventually;
using Child = kelvory::testing::TestChild;

namespace {

// Follows one update through both real processes, from the offer to the notice that it is being
// installed. simmac plays the update server and the update framework as well as the Mac, so the
// test publishes, chooses menu items, answers alerts and delivers events by asking it. The update
// must be published before Kelvory starts, because the check at start is what should find it.
// Results are read from simmac's alerts and Kelvory's log.
const std::string simmacPath = kelvory::testing::simmacPath();
const std::string kelvoryPath = kelvory::testing::kelvoryPath();

struct KelvoryUpdateProcessTest : ::testing::Test {
    // Declared first, because the socket path and the environment below are taken from it.
    kelvory::testing::TestHome place{"kelvory-update"};
    const std::string socketPath = place.socket();
    const std::vector<std::string>& environment = place.environment;

    void SetUp() override {
        if (!fs::exists(simmacPath) || !fs::exists(kelvoryPath)) GTEST_SKIP() << "simmac or Kelvory isn't in this build";
        ASSERT_TRUE(place.isReady());
    }
    std::optional<json> ask(const json& request) { return place.ask(request); }
    // The whole message must match, not a part of it. The store is read on each call, so this can
    // be polled.
    bool logged(pid_t pid, const std::string& message) {
        auto messages = kelvory::testing::logMessagesIn(place.logStore(), pid);
        return std::ranges::find(messages, message) != messages.end();
    }
};

TEST_F(KelvoryUpdateProcessTest, AnUpdateOnOfferIsFoundAtStartAndShownAsTheBadge) {
    Child simmac({simmacPath, "serve", "--socket", socketPath}, environment);
    ASSERT_GT(simmac.pid(), 0);
    ASSERT_TRUE(eventually([&] { return ask({{"op", "ping"}}).has_value(); }));
    // Newer than the build's CFBundleVersion, whatever it is.
    ASSERT_TRUE(ask({{"op", "update.publish"}, {"version", "999999"}, {"displayVersion", "99.0"}}));

    Child kelvory({kelvoryPath}, environment);
    ASSERT_GT(kelvory.pid(), 0);
    // The message gives the display version first and then, in parentheses, the build version from
    // the publish request.
    const std::string found = "Update 99.0 (999999) found; showing the badge";
    EXPECT_TRUE(eventually([&] { return logged(kelvory.pid(), found); })) << "the check due at start never found the update";
    auto alerts = ask({{"op", "alerts"}});
    ASSERT_TRUE(alerts.has_value());
    EXPECT_TRUE(alerts->empty()) << "a background check shows no window";

    // "Check for Updates…" opens the framework's window as an alert of Kelvory.
    ASSERT_TRUE(ask({{"op", "mainmenu.choose"}, {"pid", kelvory.pid()},
                                 {"path", {"Kelvory", "Check for Updates…"}}}));
    json shown;
    EXPECT_TRUE(eventually([&] {
        auto list = ask({{"op", "alerts"}});
        if (!list || list->empty()) return false;
        // Kept outside the poll so that the owner and text of the alert that ended the wait can be
        // checked.
        shown = list->at(0);
        return true;
    })) << "no update window";
    EXPECT_EQ(shown.value("owner", 0), kelvory.pid());
    EXPECT_EQ(shown.value("messageText", ""), "A new version of Kelvory is available!");
    ASSERT_TRUE(ask({{"op", "alert.answer"}, {"button", "Remind Me Later"}}));

    // The framework's events from simmac reach the updater.
    ASSERT_TRUE(ask({{"op", "update.deliver"}, {"event", "willRelaunch"}, {"owner", kelvory.pid()}}));
    EXPECT_TRUE(eventually(
        [&] { return logged(kelvory.pid(), "Installing the update; Kelvory quits and Sparkle relaunches the new version"); }));

    // The delivered event only announces a relaunch. Kelvory is still running, so the test has to
    // end it.
    ASSERT_EQ(::kill(kelvory.pid(), SIGTERM), 0);
    EXPECT_EQ(kelvory.waitForExit(std::chrono::seconds(60)), 0);
}

}  // namespace
