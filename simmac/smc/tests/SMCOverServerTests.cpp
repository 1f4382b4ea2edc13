// The SMC as every process reaches it: `simmac serve` on a temporary socket, the AppleSMC
// user client over the simmac connection, the reader and the write-capable access.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/iokit/AppleSMCClient.hpp"
#include "platform/iokit/SimmacSMCTransport.hpp"
#include "simmac/Connection.hpp"
#include "smc/FanSensorReader.hpp"
#include "smc/SMCCodec.hpp"
#include "smc/SMCWriter.hpp"

namespace kelvory {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kSimmac = std::string(KELVORY_BUILD_DIR) + "/bin/simmac";

class SMCOverServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(kSimmac)) GTEST_SKIP() << "simmac is not built at " << kSimmac;
        char folder[] = "/tmp/simmac-smc-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        folder_ = folder;
        const std::string socket = folder_ + "/simmac.sock";
        std::vector<std::string> args = {kSimmac, "serve", "--profile", "laptop-14", "--socket", socket};
        std::vector<std::string> env = {"HOME=" + folder_, "PATH=/usr/bin:/bin"};
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        for (auto& e : env) envp.push_back(e.data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        ASSERT_EQ(::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
        for (int i = 0; i < 500 && !machine_; ++i) {
            if (auto opened = simmac::Connection::open(socket)) machine_ = std::move(*opened);
            else std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(machine_) << "simmac did not start listening at " << socket;
        auto smc = SMCConnection::open(std::make_shared<AppleSMCClient>(std::make_shared<SimmacSMCTransport>(machine_)));
        ASSERT_TRUE(smc.has_value()) << smc.error().description();
        smc_ = *smc;
    }

    void TearDown() override {
        smc_.reset();
        machine_.reset();
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (!folder_.empty()) fs::remove_all(folder_);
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

    pid_t pid_ = -1;
    std::string folder_;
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
