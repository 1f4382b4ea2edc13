/*
 * Drives a DDCChannel against a simulated display on virtual time, covering coalesced writes,
 * health reports, pausing, finding a replaced proxy, the fallback to relaxed timing and
 * cancelling. ChannelFixture hands the channel an environment whose functions open a FakeTransport
 * or look up a proxy, and the transports share one FakeMonitor. Reads and writes are queued first
 * and run when the test fast-forwards the dispatch through read() or settle(). The tests then
 * compare what reached the monitor, which callbacks came and a copy of the channel's locked state.
 */
#include <gtest/gtest.h>

#include <functional>

#include "displays/DDCChannel.hpp"
#include "platform/dispatch/TestDispatch.hpp"

namespace kelvory {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr IOReturn kNoDevice = static_cast<IOReturn>(0xE00002C0u);
constexpr IOReturn kNotResponding = static_cast<IOReturn>(0xE00002EDu);

// A display on the bus: answers Gets from its table, applies Sets, and can be told to fail.
struct FakeMonitor {
    // Null turns the reply delay off; the fixture points it at the dispatch's virtual clock.
    const Clock* clock = nullptr;
    // Maps a code to its current and maximum value. A Get for a code that isn't listed throws from
    // at(), so kAll must stay within this table.
    std::map<std::uint8_t, VCPValue> table{{0x10, {50, 100}}, {0x12, {70, 100}}, {0x62, {20, 100}}, {0x8D, {1, 2}}};
    // The Sets that arrived, in order, with immediate repeats folded into one.
    std::vector<std::pair<std::uint8_t, std::uint16_t>> sets;
    bool failWrites = false;
    bool failReads = false;
    double minimumReplyDelay = 0;  // answers only when the read comes this long after the request
    // Stays set after a reply, so reading again without a new Get returns the same code's value.
    std::optional<std::uint8_t> asked;
    Nanoseconds askedAt{0};
    int transportsMade = 0;
    std::function<void()> onRead;  // runs as each reply is read off the bus

    Bytes reply() {
        // Twelve zero bytes stand for silence: the transfer itself works, but nothing valid comes
        // back.
        Bytes r(12, 0);
        if (!asked || (clock && clock->uptime() - askedAt < std::chrono::duration_cast<Nanoseconds>(std::chrono::duration<double>(minimumReplyDelay))))
            return r;
        const auto value = table.at(*asked);
        r = {0x6E, 0x88, 0x02, 0x00, *asked, 0x00, std::uint8_t(value.maximum >> 8), std::uint8_t(value.maximum),
             std::uint8_t(value.current >> 8), std::uint8_t(value.current), 0x50, 0};
        // The checksum starts from the 0x50 already in place and takes in the ten bytes before it.
        for (int i = 0; i < 10; ++i) r[10] ^= r[i];
        return r;
    }
};

// Keeps just a reference to the monitor, so what the display has seen survives when the channel
// opens a new transport. The last status belongs to the single transport, and a success doesn't
// clear it.
class FakeTransport final : public DDCTransport {
public:
    explicit FakeTransport(FakeMonitor& m) : monitor_(m) {}
    IOReturn write(std::span<const std::uint8_t> b) override {
        if (monitor_.failWrites) return last_ = kNotResponding;
        // A Get is length, opcode 0x01, code and checksum. The reply delay counts from the latest
        // one, so a retry starts the wait afresh.
        if (b.size() == 4 && b[1] == 0x01) {
            monitor_.asked = b[2];
            if (monitor_.clock) monitor_.askedAt = monitor_.clock->uptime();
        }
        if (b.size() == 6 && b[1] == 0x03) {
            const std::pair<std::uint8_t, std::uint16_t> set{b[2], std::uint16_t(b[3] << 8 | b[4])};
            // A session sends a Set twice in a row, and the pair should count as one. A repeat is
            // therefore visible just when another code was set in between.
            if (monitor_.sets.empty() || monitor_.sets.back() != set) monitor_.sets.push_back(set);
        }
        return 0;
    }
    ReadResult read(std::size_t count) override {
        // The hook runs before the outcome is decided, so a test can step in while the channel is
        // in the middle of a read.
        if (monitor_.onRead) monitor_.onRead();
        if (monitor_.failReads) return {last_ = kNoDevice, Bytes(count, 0)};
        auto r = monitor_.reply();
        r.resize(count);
        return {0, r};
    }
    IOReturn lastIOStatus() const override { return last_; }

private:
    FakeMonitor& monitor_;
    IOReturn last_ = 0;
};

const std::vector<VCPCode> kAll = {VCPCode::brightness, VCPCode::contrast, VCPCode::volume, VCPCode::mute};

// The channel is declared after the dispatch and monitor it uses, so it is destroyed before them.
// The lambdas capture this, so a fixture must not be copied or moved.
struct ChannelFixture {
    TestDispatch dispatch;
    FakeMonitor monitor;
    std::optional<DisplayRegistryNode> proxy;  // what a fresh registry walk finds
    std::uint64_t liveProxyID = 7;              // the one proxy whose AV service opens
    std::shared_ptr<DDCChannel> channel;
    std::vector<bool> health;
    int relaxedCalls = 0;

    ChannelFixture() {
        monitor.clock = &dispatch.clock();
        DDCChannel::Environment environment{&dispatch,
                                            [this](std::uint64_t id, std::uint8_t chip) -> std::shared_ptr<DDCTransport> {
                                                // Null means that no AV service opened. A proxy
                                                // other than the live one gets it, which is how a
                                                // test makes the channel's proxy go stale.
                                                if (id != liveProxyID || chip != 0x37) return nullptr;
                                                ++monitor.transportsMade;
                                                return std::make_shared<FakeTransport>(monitor);
                                            },
                                            [this](const std::string& path) { return path == "fb" ? proxy : std::nullopt; }};
        // The channel starts on proxy 7, the default liveProxyID, so it opens unless a test
        // changes that.
        channel = DDCChannel::make(2, "fb", 0x37, 7, DDCTiming::standard, environment);
        channel->setCallbacks([this](bool healthy) { health.push_back(healthy); }, [this] { ++relaxedCalls; });
    }
    // Returns as soon as the answer arrives, or fails the test after 60 virtual seconds. Work
    // behind the answer may still be queued, so callers settle() before checking callbacks.
    DDCReadResults read() {
        std::optional<DDCReadResults> out;
        channel->read(kAll, [&](DDCReadResults r) { out = std::move(r); });
        EXPECT_TRUE(dispatch.fastForwardUntil([&] { return out.has_value(); }, 60));
        return out.value_or(DDCReadResults{});
    }
    void settle() { dispatch.fastForwardUntilIdle(60); }
    // Copies the state under the lock, so the checks compare one consistent snapshot.
    DDCChannel::Shared shared() {
        return channel->withLock([](DDCChannel::Shared& s) { return s; });
    }
    // Makes the registry walk find this proxy and lets it alone open, so the channel's old ID
    // stops working.
    void newProxy(std::uint64_t id, std::string location = "External") {
        DisplayRegistryNode node;
        node.kind = DisplayRegistryNode::Kind::avServiceProxy;
        node.registryID = id;
        node.location = std::move(location);
        proxy = node;
        liveProxyID = id;
    }
};

TEST(DDCChannelTest, CoalescesWritesAndSkipsValuesAlreadyWritten) {
    ChannelFixture f;
    EXPECT_EQ(f.channel->queue()->label(), "com.pomerind.kelvory.ddc.2");
    f.channel->queueWrite(VCPCode::brightness, 40);
    f.channel->queueWrite(VCPCode::contrast, 50);
    // Replaces the waiting 40, which must not reach the display.
    f.channel->queueWrite(VCPCode::brightness, 45);
    f.settle();
    EXPECT_EQ(f.monitor.sets, (std::vector<std::pair<std::uint8_t, std::uint16_t>>{{0x10, 45}, {0x12, 50}}));
    // Contrast was the last Set recorded, so a second brightness 45 would show up as a third entry
    // if it were sent.
    f.channel->queueWrite(VCPCode::brightness, 45);
    f.settle();
    EXPECT_EQ(f.monitor.sets.size(), 2u);
    // A read forgets what was written: the same value goes out again.
    EXPECT_EQ(f.read().at(VCPCode::brightness), (VCPValue{50, 100}));
    f.channel->queueWrite(VCPCode::brightness, 45);
    f.settle();
    EXPECT_EQ(f.monitor.sets.size(), 3u);
    EXPECT_FALSE(f.shared().draining);
}

TEST(DDCChannelTest, ReportsWriteHealthAtTheThreshold) {
    ChannelFixture f;
    f.monitor.failWrites = true;
    // The values differ and are settled one by one, so none is coalesced or skipped. The third
    // failure in a row reports false, and the fourth and fifth add no further report.
    for (int value = 1; value <= 5; ++value) {
        f.channel->queueWrite(VCPCode::brightness, value);
        f.settle();
        EXPECT_EQ(f.health.size(), value >= 3 ? 1u : 0u) << value;
    }
    EXPECT_EQ(f.health, std::vector<bool>{false});
    EXPECT_EQ(f.shared().lastIOStatus, kNotResponding);
    f.monitor.failWrites = false;
    f.channel->queueWrite(VCPCode::brightness, 5);  // a failed write is sent again
    f.settle();
    EXPECT_EQ(f.health, (std::vector<bool>{false, true}));
    EXPECT_EQ(f.shared().writeFailures, 0);
    f.monitor.failWrites = true;
    // Two codes failing in one go make two failures, one short of the threshold.
    f.channel->queueWrite(VCPCode::brightness, 6);
    f.channel->queueWrite(VCPCode::contrast, 6);
    f.settle();
    f.monitor.failWrites = false;
    f.channel->queueWrite(VCPCode::brightness, 7);
    f.settle();
    EXPECT_EQ(f.health.size(), 2u);  // two failures and a success report nothing
}

TEST(DDCChannelTest, PausedChannelsKeepWritesAndReadNothing) {
    ChannelFixture f;
    f.channel->withLock([](DDCChannel::Shared& s) { s.paused = true; });
    f.channel->queueWrite(VCPCode::volume, 9);
    // A paused channel still answers a read, with an empty result, so the caller isn't left
    // waiting.
    EXPECT_TRUE(f.read().empty());
    f.settle();
    EXPECT_TRUE(f.monitor.sets.empty());
    EXPECT_EQ(f.monitor.transportsMade, 0);
    f.channel->withLock([](DDCChannel::Shared& s) { s.paused = false; });
    // Clearing the flag under the lock schedules nothing, so the kept write needs this call to go
    // out.
    f.channel->enqueue();
    f.settle();
    EXPECT_EQ(f.monitor.sets, (std::vector<std::pair<std::uint8_t, std::uint16_t>>{{0x62, 9}}));
}

TEST(DDCChannelTest, FindsAReplacedProxyAgain) {
    ChannelFixture g;
    g.newProxy(9);
    auto replaced = g.read();  // proxy 7 does not open: transport failure, then re-found as 9
    EXPECT_EQ(replaced.at(VCPCode::mute), (VCPValue{1, 2}));
    // The last IOReturn is still the one from the failed attempt on proxy 7, although the read
    // then succeeded through proxy 9.
    EXPECT_EQ(g.channel->debugDescription(), "proxy 0x9, chip 0x37, standard timing, last IOReturn 0xE00002C0, proxy re-found 1\u00D7");
    g.newProxy(9);
    g.monitor.failReads = true;
    (void)g.read();
    EXPECT_EQ(g.shared().reresolveCount, 1);  // the same ID again does not count

    ChannelFixture h;
    // The walk finds a proxy that would open, but it is internal. The channel must keep its ID of
    // 7 and report the first failure.
    h.newProxy(9, "Internal");
    auto internal = h.read();
    EXPECT_EQ(internal.at(VCPCode::brightness), std::unexpected(DDCError::transport(kNoDevice)));
    EXPECT_EQ(h.shared().proxyRegistryID, 7u);
}

TEST(DDCChannelTest, SwitchesToRelaxedTimingOnlyWhenThatWorks) {
    ChannelFixture f;
    // A reply needs 80 ms, which the standard pace doesn't wait for and the relaxed pace does.
    f.monitor.minimumReplyDelay = 0.08;
    const auto start = f.dispatch.clock().uptime();
    auto results = f.read();
    EXPECT_EQ(results.at(VCPCode::brightness), (VCPValue{50, 100}));
    f.settle();
    EXPECT_EQ(f.relaxedCalls, 1);
    EXPECT_EQ(f.shared().timing, DDCTiming::relaxed);
    // One silent code at the standard pace (0.51 s) before the relaxed pass.
    EXPECT_GE(std::chrono::duration<double>(f.dispatch.clock().uptime() - start).count(), 0.51);
    (void)f.read();
    f.settle();
    // The channel is already on relaxed timing, so a second read has no switch to report.
    EXPECT_EQ(f.relaxedCalls, 1);

    ChannelFixture never;
    // Five seconds is too long for either pace, so the fallback has to put standard timing back
    // and stay quiet.
    never.monitor.minimumReplyDelay = 5;
    auto silent = never.read();
    EXPECT_EQ(silent.at(VCPCode::volume).error().kind, DDCError::Kind::noValidReply);
    EXPECT_EQ(never.shared().timing, DDCTiming::standard);
    never.settle();
    EXPECT_EQ(never.relaxedCalls, 0);
}

TEST(DDCChannelTest, TheFallbackLeavesATimingTheUserChoseMeanwhile) {
    // While the relaxed pass runs, the user switches relaxed timing on (and that pass fails) or
    // off (and it works): the fallback neither restores over the choice nor reports relaxed timing.
    for (bool relaxedWorks : {false, true}) {
        ChannelFixture f;
        f.monitor.minimumReplyDelay = relaxedWorks ? 0.08 : 5;
        // The opposite of what the fallback would leave behind: relaxed after a pass that works,
        // standard after one that fails.
        const auto chosen = relaxedWorks ? DDCTiming::standard : DDCTiming::relaxed;
        bool switched = false;
        // One silent code costs 0.51 s at the standard pace, so at 0.6 s the relaxed pass has
        // begun.
        f.dispatch.mainQueue()->asyncAfter(0.6, [&] {
            f.channel->withLock([&](DDCChannel::Shared& s) { s.replaceTiming(chosen); });
            switched = true;
        });
        (void)f.read();
        f.settle();
        ASSERT_TRUE(switched);
        EXPECT_EQ(f.shared().timing, chosen) << relaxedWorks;
        EXPECT_EQ(f.relaxedCalls, 0) << relaxedWorks;
    }
}

// The cancel comes from inside the channel's own transport read, so cancel() can't wait for that
// read to end. The second read and the write are still queued behind it and must be dropped too.
TEST(DDCChannelTest, ACancelledChannelEndsItsReadsAtOnceAndAnswersNone) {
    ChannelFixture f;
    f.monitor.minimumReplyDelay = 5;  // silent: a full read pauses for seconds
    // The display is let go (Kelvory quits) while the first reply is awaited on the bus.
    f.monitor.onRead = [&] { f.channel->cancel(); };
    int answered = 0;
    f.channel->read(kAll, [&](DDCReadResults) { ++answered; });
    f.channel->read(kAll, [&](DDCReadResults) { ++answered; });
    f.channel->queueWrite(VCPCode::brightness, 30);
    const auto start = f.dispatch.clock().uptime();
    f.settle();
    EXPECT_LT(std::chrono::duration<double>(f.dispatch.clock().uptime() - start).count(), 0.1) << "no pauses after the cancel";
    EXPECT_EQ(answered, 0) << "a read cut short would pass for a silent display";
    EXPECT_TRUE(f.monitor.sets.empty());
    EXPECT_EQ(f.relaxedCalls, 0);
    EXPECT_EQ(f.shared().timing, DDCTiming::standard);
}

TEST(DDCChannelTest, NoAVServiceMeansNoDevice) {
    ChannelFixture f;
    // Proxy 7 no longer opens and the registry walk finds nothing, so there is no other proxy to
    // turn to.
    f.liveProxyID = 0;
    for (const auto& [code, outcome] : f.read()) EXPECT_EQ(outcome, std::unexpected(DDCError::transport(kNoDevice)));
    f.channel->queueWrite(VCPCode::brightness, 3);
    f.settle();
    // A write that gets no transport counts towards the health threshold like one the bus refused.
    EXPECT_EQ(f.shared().writeFailures, 1);
    EXPECT_EQ(f.shared().lastIOStatus, kNoDevice);
}

}  // namespace
}  // namespace kelvory
