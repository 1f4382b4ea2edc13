/*
 * Runs SMCSelfTest against a FakeSMC and checks both its verdict and its report. laptop() sets up
 * the keys of a Mac with the given number of fans, and a test may then change one fact about it.
 * selfTest() collects the lines passed to its callback in a Run, where has() matches a whole line,
 * leading spaces included.
 */
#include <cstring>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "fan-control/SMCSelfTest.hpp"
#include "smc/tests/FakeSMC.hpp"

namespace kelvory {
namespace {

using kelvory::testing::FakeSMC;

struct Run {
    bool ok;
    std::vector<std::string> lines;
    bool has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
};

Run selfTest(const std::shared_ptr<FakeSMC>& smc, int rounds = 3) {
    Run run{};
    // The model ends in a NUL, as C strings from sysctl do. HealthyMacPasses expects the report to
    // show it without that byte.
    HostFacts host{std::string("Mac16,8") + '\0', true, "Version 15.1"};
    run.ok = SMCSelfTest::run(smc, host, rounds, [&](const std::string& line) { run.lines.push_back(line); });
    return run;
}

std::shared_ptr<FakeSMC> laptop(int fans = 2) {
    auto smc = std::make_shared<FakeSMC>();
    smc->set(SMCKey::fanCount, SMCDataType::ui8, {static_cast<std::uint8_t>(fans)});
    // At most ten fans get keys, while the count key keeps the full number. laptop(12) therefore
    // claims 12 fans and offers 10.
    for (int i = 0; i < std::min(fans, 10); ++i) smc->addFan(i, 1500, 1500, 1200, 6000, 0);
    smc->set(SMCKey::fanUnlock, SMCDataType::ui8, {0});
    return smc;
}

TEST(SMCSelfTest, HealthyMacPasses) {
    auto smc = laptop();
    auto run = selfTest(smc);
    EXPECT_TRUE(run.ok);
    EXPECT_EQ(run.lines.front(), "SMC self-test (read-only: no key is ever written)");
    EXPECT_TRUE(run.lines[1].find(", model Mac16,8, macOS Version 15.1") != std::string::npos) << run.lines[1];
    EXPECT_TRUE(run.has("  FNum [ui8 1 B] = 2.00   raw 02"));
    EXPECT_TRUE(run.has("  F0md: not present (fine)"));
    EXPECT_TRUE(run.has("  fans: 0: F0Md, 1,200–6,000 rpm; 1: F1Md, 1,200–6,000 rpm"));
    EXPECT_TRUE(run.has("  unlock key (Ftst): present"));
    EXPECT_TRUE(run.has("  state: F0Md=0 F1Md=0 Ftst=0"));
    EXPECT_TRUE(run.has("  release state: clean"));
    EXPECT_TRUE(run.has("4. Repeated reads: 3 rounds of the mode keys and Ftst"));
    EXPECT_EQ(run.lines.back(), "Result: OK: every read the fan helper needs works.");
    // Backs the report's claim to be read-only by counting the write commands the fake received.
    EXPECT_EQ(smc->commandCount(SMCParamBlock::Command::writeBytes), 0);
}

TEST(SMCSelfTest, TwelveFansReportTheMissingOnes) {
    // With zero rounds the repeated reads are still reported, as 0 reads and 0 failed, so they add
    // no failure of their own.
    auto run = selfTest(laptop(12), 0);
    EXPECT_FALSE(run.ok);
    EXPECT_TRUE(run.has("  FAIL FanWriter found 10 of 12 fans"));
    auto reads = std::find_if(run.lines.begin(), run.lines.end(), [](auto& l) { return l.starts_with("  0 reads in "); });
    ASSERT_NE(reads, run.lines.end());
    EXPECT_TRUE(reads->ends_with(" ms, 0 failed"));
    EXPECT_EQ(run.lines.back(), "Result: PROBLEMS: see the FAIL lines above.");
}

TEST(SMCSelfTest, ACountBeyondSixtyFourBitsIsShownInFull) {
    auto smc = laptop();
    // Fits a float but is far beyond any 64-bit integer, so converting it to one would be
    // undefined. The two real fans are still found.
    const float huge = 3e38f;
    std::uint8_t bytes[4];
    std::memcpy(bytes, &huge, 4);
    smc->set(SMCKey::fanCount, SMCDataType::flt, {bytes[0], bytes[1], bytes[2], bytes[3]});
    auto run = selfTest(smc, 0);
    EXPECT_FALSE(run.ok);
    EXPECT_TRUE(run.has(fmt::format("  FAIL FanWriter found 2 of {:.0f} fans", static_cast<double>(huge))));
}

TEST(SMCSelfTest, MissingKeyFails) {
    auto smc = laptop();
    smc->remove(FanKey::minimum(1));
    auto run = selfTest(smc, 4);
    // One missing key fails the run but doesn't end it: the fans line is still reported.
    EXPECT_FALSE(run.ok);
    EXPECT_TRUE(run.has("  FAIL F1Mn: SMC key F1Mn not found"));
    EXPECT_TRUE(run.has("  fans: 0: F0Md, 1,200–6,000 rpm; 1: F1Md, 0–6,000 rpm"));  // an unreadable limit is 0
}

TEST(SMCSelfTest, NoServiceStopsAfterTheIdentityLine) {
    auto smc = laptop();
    smc->setServiceMissing(true);
    auto run = selfTest(smc);
    EXPECT_FALSE(run.ok);
    // A failed open ends the report at once: title, identity line and failure, with no Result
    // line.
    ASSERT_EQ(run.lines.size(), 3u);
    EXPECT_EQ(run.lines[2], "  FAIL open AppleSMC: AppleSMC service not found");
}

}  // namespace
}  // namespace kelvory
