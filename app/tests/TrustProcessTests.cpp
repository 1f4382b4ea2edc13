// The user grants and takes back Kelvory's permissions on the simulated Mac (`simmac trust`,
// `simmac permission`): the system's notification reaches the running Kelvory, and
// `Kelvory --ctl status --json` reports each permission as it now is.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/testing/KelvoryProcessTest.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using kelvory::testing::eventually;

namespace {

const std::string trustChanged = "The system posted com.apple.accessibility.api";

struct TrustProcessTest : kelvory::testing::KelvoryProcessTest {
    TrustProcessTest() : KelvoryProcessTest("kelvory-trust") {}

    void SetUp() override {
        KelvoryProcessTest::SetUp();
        if (IsSkipped()) return;
        // The notification's debug line reaches the log store.
        logDebugLines();
        ASSERT_NO_FATAL_FAILURE(startSimmac());
        ASSERT_NO_FATAL_FAILURE(allowControl());
        ASSERT_NO_FATAL_FAILURE(startKelvory());
    }
    // The permissions `--ctl status --json` reports, or null.
    json permissions() {
        auto status = ctlJSON({"status"});
        return status.is_object() ? status.value("permissions", json()) : json();
    }
    long trustNotices() {
        auto messages = kelvory::testing::logMessagesIn(place.logStore(), kelvory->pid());
        return std::count(messages.begin(), messages.end(), trustChanged);
    }
};

TEST_F(TrustProcessTest, TrustToggledOnTheMacReachesKelvoryAndItsStatus) {
    const json none = {{"accessibility", false}, {"inputMonitoring", false}, {"postEvents", false}, {"screenRecording", false}};
    EXPECT_EQ(permissions(), none);
    EXPECT_EQ(trustNotices(), 0);

    ASSERT_EQ(tool({"trust", "on"}).first, 0);
    EXPECT_TRUE(eventually([&] { return trustNotices() == 1; }, patience)) << "the notification never reached Kelvory";
    json trusted = none;
    trusted["accessibility"] = true;
    EXPECT_EQ(permissions(), trusted);

    // The other permissions are their own; granting them posts nothing.
    ASSERT_EQ(tool({"permission", "listenEvent", "on"}).first, 0);
    ASSERT_EQ(tool({"permission", "screenCapture", "on"}).first, 0);
    json more = trusted;
    more["inputMonitoring"] = true;
    more["screenRecording"] = true;
    EXPECT_EQ(permissions(), more);

    ASSERT_EQ(tool({"trust", "off"}).first, 0);
    EXPECT_TRUE(eventually([&] { return trustNotices() == 2; }, patience));
    more["accessibility"] = false;
    EXPECT_EQ(permissions(), more);
    EXPECT_EQ(trustNotices(), 2) << "only the two changes of Accessibility were posted";
}

}  // namespace
