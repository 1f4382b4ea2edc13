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

#include "platform/testing/ProcessTesting.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using kelvory::testing::eventually;
using Child = kelvory::testing::TestChild;

namespace {

const std::string buildDir = kelvory::testing::buildDir();
const std::string simmacPath = kelvory::testing::simmacPath();
const std::string kelvoryPath = kelvory::testing::kelvoryPath();
constexpr auto patience = std::chrono::seconds(60);
const std::string trustChanged = "The system posted com.apple.accessibility.api";

struct TrustProcessTest : ::testing::Test {
    kelvory::testing::TestHome place{"kelvory-trust"};
    const fs::path root = place.root();
    std::vector<std::string> environment = place.environment;
    std::optional<Child> simmac;
    std::optional<Child> kelvory;

    void SetUp() override {
        if (!fs::exists(simmacPath) || !fs::exists(kelvoryPath)) GTEST_SKIP() << "simmac or Kelvory isn't in this build";
        ASSERT_TRUE(place.isReady());
        // The notification's debug line reaches the log store.
        std::erase_if(environment, [](const std::string& entry) { return entry.starts_with("KELVORY_LOG_LEVEL="); });
        environment.push_back("KELVORY_LOG_LEVEL=debug");
        simmac.emplace(std::vector<std::string>{simmacPath, "serve", "--socket", place.socket()}, environment);
        ASSERT_GT(simmac->pid(), 0);
        ASSERT_TRUE(eventually([&] { return place.ask({{"op", "ping"}}).has_value(); }, patience)) << "simmac never answered";
        ASSERT_EQ(run({buildDir + "/bin/defaults", "write", "com.pomerind.kelvory", "allowControlFromTerminal", "-bool", "YES"}), 0);
        kelvory.emplace(std::vector<std::string>{kelvoryPath}, environment);
        ASSERT_GT(kelvory->pid(), 0);
        ASSERT_TRUE(eventually([&] { return place.listsKelvory(kelvory->pid()); }, patience));
        ASSERT_TRUE(eventually([&] { return permissions().is_object(); }, patience)) << "control never answered";
    }
    void TearDown() override {
        kelvory.reset();
        simmac.reset();
    }

    int run(const std::vector<std::string>& words) {
        return kelvory::testing::runToEnd(words, environment, root / "output").first;
    }
    // The permissions `--ctl status --json` reports, or null.
    json permissions() {
        auto [exit, shown] = kelvory::testing::runToEnd({kelvoryPath, "--ctl", "status", "--json"}, environment, root / "ctl", true);
        if (exit != 0) return nullptr;
        auto status = json::parse(shown, nullptr, false);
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

    ASSERT_EQ(run({simmacPath, "trust", "on"}), 0);
    EXPECT_TRUE(eventually([&] { return trustNotices() == 1; }, patience)) << "the notification never reached Kelvory";
    json trusted = none;
    trusted["accessibility"] = true;
    EXPECT_EQ(permissions(), trusted);

    // The other permissions are their own; granting them posts nothing.
    ASSERT_EQ(run({simmacPath, "permission", "listenEvent", "on"}), 0);
    ASSERT_EQ(run({simmacPath, "permission", "screenCapture", "on"}), 0);
    json more = trusted;
    more["inputMonitoring"] = true;
    more["screenRecording"] = true;
    EXPECT_EQ(permissions(), more);

    ASSERT_EQ(run({simmacPath, "trust", "off"}), 0);
    EXPECT_TRUE(eventually([&] { return trustNotices() == 2; }, patience));
    more["accessibility"] = false;
    EXPECT_EQ(permissions(), more);
    EXPECT_EQ(trustNotices(), 2) << "only the two changes of Accessibility were posted";
}

}  // namespace
