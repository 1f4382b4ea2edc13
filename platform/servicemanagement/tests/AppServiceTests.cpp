#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/dispatch/VirtualClock.hpp"
#include "platform/servicemanagement/AppService.hpp"
#include "simmac/LocalMachine.hpp"

using namespace kelvory;
using nlohmann::json;

namespace {

struct AppServiceFixture : ::testing::Test {
    VirtualClock clock;
    simmac::LocalMachine machine{clock};
    std::shared_ptr<simmac::MachineAccess> access = machine.connect({.pid = 321, .executablePath = "/x/Kelvory", .name = "Kelvory"});
};

TEST_F(AppServiceFixture, LoginItemRegistersAndUnregisters) {
    auto service = AppService::mainApp(access);
    EXPECT_EQ(service.status(), 0);
    ASSERT_TRUE(service.registerService().has_value());
    EXPECT_NE(service.status(), 0);
    ASSERT_TRUE(service.unregisterService().has_value());
    EXPECT_EQ(service.status(), 0);
}

TEST_F(AppServiceFixture, RefusedRegistrationCarriesTheSystemsMessageAndCode) {
    ASSERT_TRUE(access->request({{"op", "login.fail"}, {"operation", "register"}, {"code", 1}, {"message", "Operation not permitted"}}));
    auto service = AppService::mainApp(access);
    auto result = service.registerService();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().description(), "Operation not permitted");
    EXPECT_EQ(result.error().code, 1);
    EXPECT_EQ(service.status(), 0);
}

TEST_F(AppServiceFixture, OpeningLoginItemsSettingsReachesTheSystem) {
    ASSERT_TRUE(AppService::openSystemSettingsLoginItems(*access).has_value());
    // The machine counts each opening; asking it directly is the second one.
    auto opened = access->request({{"op", "login.openSettings"}});
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ((*opened)["opened"], 2);
}

// A line to a simulated Mac that has gone away.
struct GoneMachine : simmac::MachineAccess {
    std::expected<json, simmac::SimmacError> request(const json&, TimeInterval) override {
        return std::unexpected(simmac::SimmacError{simmac::SimmacError::Kind::closed, "simmac went away"});
    }
    simmac::Subscription subscribe(const std::string&, EventHandler) override { return {}; }
};

TEST(AppServiceWithoutMachine, StatusReadsAsNotFoundAndRegisteringFailsWithTheReason) {
    auto service = AppService::mainApp(std::make_shared<GoneMachine>());
    EXPECT_EQ(service.status(), 3);
    auto registered = service.registerService();
    ASSERT_FALSE(registered.has_value());
    EXPECT_EQ(registered.error().description(), "simmac went away");
    EXPECT_FALSE(service.unregisterService().has_value());
}

TEST(AppServiceWithoutMachine, OpeningLoginItemsSettingsSaysWhyItCouldNot) {
    GoneMachine gone;
    auto opened = AppService::openSystemSettingsLoginItems(gone);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().description(), "simmac went away");
}

}  // namespace
