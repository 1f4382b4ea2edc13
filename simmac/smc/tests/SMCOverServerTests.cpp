// The SMC as every process reaches it: `simmac serve` on a temporary socket, the AppleSMC
// user client over the simmac connection, the reader and the write-capable access.
#include <gtest/gtest.h>



#include "platform/iokit/AppleSMCClient.hpp"
#include "platform/testing/SimmacServer.hpp"
#include "platform/iokit/SimmacSMCTransport.hpp"
#include "simmac/Connection.hpp"
#include "smc/FanSensorReader.hpp"
#include "smc/SMCCodec.hpp"
#include "smc/SMCWriter.hpp"

namespace kelvory {
namespace {

class SMCOverServerTest : public ::testing::Test {
protected:
    void SetUp() override { serve("laptop-14"); }

    void serve(const std::string& profile) {
        if (!testing::SimmacServer::isBuilt()) GTEST_SKIP() << "simmac is not built";
        ASSERT_TRUE(server_.start(profile)) << "simmac did not start listening at " << server_.socket();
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

// Writes travel to the server and back: the desktop hands its fan over at once, so the mode
// and the target read back as written. How the speed then follows the target, and the
// laptop's unlock, are tested on the virtual clock.
class SMCOverDesktopServerTest : public SMCOverServerTest {
protected:
    void SetUp() override { serve("desktop"); }
};

TEST_F(SMCOverDesktopServerTest, WritesReachTheServersFan) {
    SMCWriter writer(smc_);
    write(writer, FanKey::mode(0), 1);
    EXPECT_EQ(number(FanKey::mode(0)), 1) << "the fan didn't go manual";
    write(writer, FanKey::target(0), 3000);
    EXPECT_NEAR(number(FanKey::target(0)), 3000, 1);
    write(writer, FanKey::mode(0), 0);
    EXPECT_EQ(number(FanKey::mode(0)), 0);
}

}  // namespace
}  // namespace kelvory
