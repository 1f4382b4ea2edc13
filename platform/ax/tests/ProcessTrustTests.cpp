// The privacy checks a process makes of itself: each follows the permission the user gave its
// own executable, only the asking forms prompt, and an unreachable Mac grants nothing.
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "platform/ax/AXContext.hpp"
#include "platform/ax/ProcessTrust.hpp"
#include "platform/dispatch/VirtualClock.hpp"
#include "simmac/LocalMachine.hpp"

namespace kelvory {
namespace {

using nlohmann::json;

// Two clients share one simulated machine: self is the process being checked, and tool changes
// permissions and reads the prompts. The clock is declared first because the machine is built on
// it and must be destroyed before it.
struct ProcessTrustTest : ::testing::Test {
    VirtualClock clock;
    simmac::LocalMachine machine{clock};
    std::shared_ptr<simmac::MachineAccess> self = machine.connect({.pid = 77, .executablePath = "/opt/K.app/Contents/MacOS/K", .name = "K"});
    std::unique_ptr<simmac::MachineAccess> tool = machine.connect({.pid = 900, .executablePath = "/usr/bin/simmac", .name = "simmac"});

    // Permission is set per executable path, and the default is the path self connected with. The
    // assertion leaves just this helper when it fails, so the calling test carries on.
    void grant(const char* name, bool value, const char* executable = "/opt/K.app/Contents/MacOS/K") {
        ASSERT_TRUE(tool->request({{"op", "permission.set"}, {"executable", executable}, {"name", name}, {"value", value}}));
    }
    // A failed request yields a null value, which has size 0 and counts as empty.
    json prompts() { return tool->request({{"op", "permission.prompts"}}).value_or(json())["prompts"]; }
};

// Pairs the quiet form of a check with its asking form. std::function lets a lambda fix the prompt
// argument where the asking form takes one.
struct Check {
    const char* permission;
    std::function<bool(simmac::MachineAccess&)> preflight;
    std::function<bool(simmac::MachineAccess&)> request;
};

// Takes each permission through the same steps: denied, asked for, granted to another executable,
// granted to this one, withdrawn.
TEST_F(ProcessTrustTest, EachCheckFollowsItsOwnPermissionAndOnlyTheRequestsPrompt) {
    const std::vector<Check> checks = {
        {"accessibility", ProcessTrust::isProcessTrusted,
         [](simmac::MachineAccess& m) { return ProcessTrust::isProcessTrustedWithOptions(m, true); }},
        {"listenEvent", ProcessTrust::preflightListenEventAccess, ProcessTrust::requestListenEventAccess},
        {"postEvent", ProcessTrust::preflightPostEventAccess, ProcessTrust::requestPostEventAccess},
        {"screenCapture", ProcessTrust::preflightScreenCaptureAccess, ProcessTrust::requestScreenCaptureAccess},
    };
    for (const auto& check : checks) {
        SCOPED_TRACE(check.permission);
        // Prompts add up across the loop, so counts are compared with this starting point: 0 for
        // the first permission, 1 for the second.
        const auto before = prompts().size();
        EXPECT_FALSE(check.preflight(*self));
        EXPECT_EQ(prompts().size(), before) << "a preflight never prompts";
        EXPECT_FALSE(check.request(*self));
        // Asserted, not just expected, because back() on an empty list is undefined.
        ASSERT_EQ(prompts().size(), before + 1);
        EXPECT_EQ(prompts().back()["name"], check.permission);
        EXPECT_EQ(prompts().back()["executable"], "/opt/K.app/Contents/MacOS/K");
        grant(check.permission, true, "/usr/bin/other");
        EXPECT_FALSE(check.preflight(*self)) << "another executable's grant";
        grant(check.permission, true);
        EXPECT_TRUE(check.preflight(*self));
        EXPECT_TRUE(check.request(*self));
        EXPECT_EQ(prompts().size(), before + 1) << "granted: no prompt";
        for (const auto& other : checks) {
            // Compares addresses, not text. Both sides come from the same list, so an entry is
            // skipped only when it is the one under test.
            if (other.permission != check.permission) {
                EXPECT_FALSE(other.preflight(*self)) << other.permission;
            }
        }
        // Withdrawn so that the next round starts clean; otherwise accessibility would still be
        // granted while listenEvent is tested, and the inner loop would fail.
        grant(check.permission, false);
    }
}

TEST_F(ProcessTrustTest, TheContextAsksTheSameAndTheWithoutPromptFormStaysQuiet) {
    AXContext context(self);
    // Denied and told not to prompt, so the list checked next must still be empty.
    EXPECT_FALSE(context.isProcessTrustedWithOptions(false));
    EXPECT_TRUE(prompts().empty());
    grant("accessibility", true);
    EXPECT_TRUE(context.isProcessTrusted());
    // Prompting is allowed here, but an existing grant leaves nothing to ask.
    EXPECT_TRUE(context.isProcessTrustedWithOptions(true));
    EXPECT_TRUE(prompts().empty());
}

// A process whose Mac went away is trusted for nothing.
struct Unreachable final : simmac::MachineAccess {
    // Fails each request with a closed error, so the checks below have no answer to read and must
    // treat that as a denial.
    std::expected<json, simmac::SimmacError> request(const json&, TimeInterval) override {
        return std::unexpected(simmac::SimmacError{simmac::SimmacError::Kind::closed, "gone"});
    }
    simmac::Subscription subscribe(const std::string&, EventHandler) override { return {}; }
};

// Covers quiet and asking forms alike, as both must turn a failed request into false.
TEST(ProcessTrustUnreachable, GrantsNothing) {
    Unreachable gone;
    EXPECT_FALSE(ProcessTrust::isProcessTrusted(gone));
    EXPECT_FALSE(ProcessTrust::isProcessTrustedWithOptions(gone, true));
    EXPECT_FALSE(ProcessTrust::preflightListenEventAccess(gone));
    EXPECT_FALSE(ProcessTrust::requestPostEventAccess(gone));
    EXPECT_FALSE(ProcessTrust::preflightScreenCaptureAccess(gone));
}

}  // namespace
}  // namespace kelvory
