/*
 * Drives the sampler over a fake SMC whose opening can be made to fail, with its queues run in
 * virtual time. Samples and discoveries are queued, and their callbacks deliver results once the
 * dispatch runs. The sampler opens the SMC on first need, tries again on a later request after a
 * failure, and keeps the reader once it has one.
 */
#include <gtest/gtest.h>

#include "fans/FanSampler.hpp"
#include "platform/dispatch/TestDispatch.hpp"
#include "smc/SMCConnection.hpp"
#include "smc/tests/FakeSMC.hpp"

namespace kelvory::testing {
namespace {

TEST(FanSampler, AnSMCThatWontOpenIsReportedAndTriedAgainUntilItOpens) {
    TestDispatch dispatch;
    auto smc = std::make_shared<FakeSMC>();
    smc->set(SMCKey("FNum"), SMCDataType::ui8, {1});
    smc->addFan(0, 1500, std::nullopt, 1200, 5800, 0);
    smc->addTemperature(SMCKey("Tp01"), 52);
    int opens = 0;
    bool available = false;
    auto sampler = std::make_shared<FanSampler>(
        dispatch.makeSerialQueue(FanSampler::queueLabel), dispatch.mainQueue(),
        [&]() -> std::expected<std::shared_ptr<SMCConnection>, SMCError> {
            ++opens;
            // The flag is captured by reference, so the test can let the same sampler succeed
            // later without building a new one.
            if (!available) return std::unexpected(SMCError::serviceNotFound());
            return SMCConnection::open(smc);
        },
        HostFacts{std::nullopt, true, "26.0"});

    std::vector<FanSampling::Sample> samples;
    std::optional<FanSampling::Discovery> discovery;
    const auto take = [&](FanSampling::Sample sample) { samples.push_back(std::move(sample)); };
    // Both requests meet a closed SMC, and each still gets its callback, carrying the same error
    // text and no data.
    sampler->sample({SMCKey("Tp01")}, take);
    sampler->discover([&](FanSampling::Discovery found) { discovery = std::move(found); });
    dispatch.runUntilIdle();
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_TRUE(samples[0].fans.empty());
    EXPECT_TRUE(samples[0].requested.empty());
    ASSERT_TRUE(samples[0].error);
    EXPECT_TRUE(samples[0].error->starts_with("Couldn't read the SMC: ")) << *samples[0].error;
    ASSERT_TRUE(discovery);
    EXPECT_EQ(discovery->model, "unknown");
    EXPECT_FALSE(discovery->catalog);
    EXPECT_EQ(discovery->error, samples[0].error);

    available = true;
    // One known key and one the fake doesn't have: both count as requested, but only the first
    // yields a temperature.
    sampler->sample({SMCKey("Tp01"), SMCKey("Tz99")}, take);
    sampler->sample({}, take);
    dispatch.runUntilIdle();
    ASSERT_EQ(samples.size(), 3u);
    EXPECT_FALSE(samples[1].error);
    EXPECT_EQ(samples[1].fans.size(), 1u);
    EXPECT_EQ(samples[1].temperatures.size(), 1u);  // the unreadable key is only asked
    EXPECT_EQ(samples[1].requested.size(), 2u);
    EXPECT_TRUE(samples[2].temperatures.empty());
    // The failed sample and the failed discovery opened once each, the next sample succeeded as
    // the third, and the last reused that reader.
    EXPECT_EQ(opens, 3);  // once open, the reader stays
}

}  // namespace
}  // namespace kelvory::testing
