// The SMC as every process reaches it: `simmac serve` on a temporary socket, the AppleSMC
// user client over the simmac connection, the reader and the write-capable access.
#include <gtest/gtest.h>


#include <chrono>
#include <thread>

#include "platform/iokit/AppleSMCClient.hpp"
#include "platform/testing/SimmacServer.hpp"
#include "platform/iokit/SimmacSMCTransport.hpp"
#include "simmac/Connection.hpp"
#include "smc/FanSensorReader.hpp"
#include "smc/SMCCodec.hpp"
#include "smc/SMCWriter.hpp"

namespace kelvory {
namespace {

using namespace std::chrono_literals;

class SMCOverServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::SimmacServer::isBuilt()) GTEST_SKIP() << "simmac is not built";
        ASSERT_TRUE(server_.start("laptop-14")) << "simmac did not start listening at " << server_.socket();
        auto opened = simmac::Connection::open(server_.socket());
        ASSERT_TRUE(opened.has_value()) << opened.error().message;
        machine_ = std::move(*opened);
        auto smc = SMCConnection::open(std::make_shared<AppleSMCClient>(std::make_shared<SimmacSMCTransport>(machine_)));
        ASSERT_TRUE(smc.has_value()) << smc.error().description();
        smc_ = *smc;
    }

    void TearDown() override {
        smc_.reset();
        machine_.reset();
    }

    void write(SMCWriter& writer, SMCKey key, double value) {
        auto info = smc_->keyInfo(key);
        ASSERT_TRUE(info.has_value()) << key.string();
        auto bytes = SMCCodec::encode(value, info->type, info->size);
        ASSERT_TRUE(bytes.has_value()) << key.string();
        auto written = writer.write(key, *bytes);
        ASSERT_TRUE(written.has_value()) << key.string() << ": " << written.error().description();
    }

    double number(SMCKey key) {
        auto value = smc_->number(key);
        return value ? *value : -1;
    }

    testing::SimmacServer server_;
    std::shared_ptr<simmac::MachineAccess> machine_;
    std::shared_ptr<SMCConnection> smc_;
};

TEST_F(SMCOverServerTest, ReaderListsTheLaptopsFansWithBelievableLimits) {
    FanSensorReader reader(smc_, HostFacts{.hwModel = std::string("Mac16,8"), .isAppleSilicon = true});
    auto fans = reader.readFans();
    ASSERT_EQ(fans.size(), 2u);
    for (const auto& fan : fans) {
        EXPECT_TRUE(fan.limits.isSane()) << "fan " << fan.index;
        EXPECT_GE(fan.actualRPM, fan.limits.minimum);
    }
    EXPECT_FALSE(reader.discoverSensors().sensors().empty());
}

TEST_F(SMCOverServerTest, AFanTakenManualGoesToTheWrittenTarget) {
    SMCWriter writer(smc_);
    write(writer, SMCKey::fanUnlock, 1);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // The laptop hands a fan over only after the unlock key has read 1 for a while.
    while (number(FanKey::mode(0)) != 1 && std::chrono::steady_clock::now() < deadline) {
        write(writer, FanKey::mode(0), 1);
        std::this_thread::sleep_for(250ms);
    }
    ASSERT_EQ(number(FanKey::mode(0)), 1) << "the fan never went manual";
    write(writer, FanKey::target(0), 3000);
    while (std::abs(number(FanKey::actual(0)) - 3000) > 50 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(250ms);
    EXPECT_NEAR(number(FanKey::actual(0)), 3000, 50);
    EXPECT_NEAR(number(FanKey::target(0)), 3000, 1);
}

}  // namespace
}  // namespace kelvory
