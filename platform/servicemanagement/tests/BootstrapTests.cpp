#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/dispatch/VirtualClock.hpp"
#include "platform/servicemanagement/Bootstrap.hpp"
#include "simmac/LocalMachine.hpp"

using namespace kelvory;
using nlohmann::json;

namespace {

// A line to a simulated Mac that answers every look-up as told and remembers what it was asked.
struct LaunchdLine : simmac::MachineAccess {
    std::optional<std::string> refusal;
    std::vector<json> asked;
    std::expected<json, simmac::SimmacError> request(const json& message, TimeInterval) override {
        asked.push_back(message);
        if (refusal) return std::unexpected(simmac::SimmacError{simmac::SimmacError::Kind::refused, *refusal});
        return json{{"pid", 4000}, {"running", true}};
    }
    simmac::Subscription subscribe(const std::string&, EventHandler) override { return {}; }
};

TEST(Bootstrap, AFoundServiceAnswersNothingAndARefusalCarriesLaunchdsReason) {
    auto line = std::make_shared<LaunchdLine>();
    auto lookUp = Bootstrap::lookUpIn(line);
    EXPECT_EQ(lookUp("com.example.helper.xpc"), std::nullopt);
    ASSERT_EQ(line->asked.size(), 1u);
    EXPECT_EQ(line->asked[0], (json{{"op", "daemon.lookup"}, {"name", "com.example.helper.xpc"}}));

    line->refusal = "no service named com.example.helper.xpc";
    EXPECT_EQ(lookUp("com.example.helper.xpc"), "launchd: no service named com.example.helper.xpc");
}

TEST(Bootstrap, WithoutAMachineTheLookUpFailsWithTheReason) {
    EXPECT_EQ(Bootstrap::lookUp(nullptr, "com.example.helper.xpc"), "no simulated Mac");
    EXPECT_EQ(Bootstrap::lookUpIn(nullptr)("com.example.helper.xpc"), "no simulated Mac");
}

TEST(Bootstrap, AnUnregisteredServiceIsNotFoundOnTheSimulatedMac) {
    VirtualClock clock;
    simmac::LocalMachine machine{clock};
    auto access = machine.connect({.pid = 321, .executablePath = "/x/Kelvory", .name = "Kelvory"});
    const auto reason = Bootstrap::lookUp(access.get(), "com.example.nothing.xpc");
    ASSERT_TRUE(reason.has_value());
    EXPECT_TRUE(reason->starts_with("launchd: ")) << *reason;
}

}  // namespace
