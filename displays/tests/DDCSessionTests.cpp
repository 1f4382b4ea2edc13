/*
 * Tests DDCSession at the level of bytes and pauses: framing, reply checks, retries, pacing and
 * reads of several codes. ScriptedTransport records the written frames and plays back prepared
 * answers, while Fixture passes the session a sleep function that adds up the seconds instead of
 * waiting. A test scripts the transport, runs a session on it, then compares the outcome with the
 * number of writes, reads and seconds used. Framing and parsing are also called directly, without
 * a transport.
 */
#include <gtest/gtest.h>

#include <deque>

#include "displays/DDCSession.hpp"

namespace kelvory {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A bus that records what was written and hands out scripted read answers.
class ScriptedTransport final : public DDCTransport {
public:
    // The default is a transfer that succeeds but brings no bytes. Padded with zeros, it reads as
    // a silent display.
    struct Answer {
        IOReturn status = 0;
        Bytes bytes;
    };
    std::vector<Bytes> writes;
    std::deque<Answer> reads;        // the last one repeats
    std::deque<IOReturn> writeResults;  // the last one repeats; empty: success
    int readCount = 0;
    // Holds the latest failure; later successes leave it alone.
    IOReturn last = 0;

    IOReturn write(std::span<const std::uint8_t> bytes) override {
        // The span is valid just for the call, so the bytes are copied.
        writes.emplace_back(bytes.begin(), bytes.end());
        IOReturn result = 0;
        if (!writeResults.empty()) {
            result = writeResults.front();
            if (writeResults.size() > 1) writeResults.pop_front();
        }
        if (result) last = result;
        return result;
    }
    ReadResult read(std::size_t count) override {
        ++readCount;
        Answer answer = reads.empty() ? Answer{} : reads.front();
        if (reads.size() > 1) reads.pop_front();
        if (answer.status) last = answer.status;
        // Pads or cuts the script to the length asked for, so a three-byte null message arrives
        // with zeros behind it.
        answer.bytes.resize(count, 0);
        return {answer.status, answer.bytes};
    }
    IOReturn lastIOStatus() const override { return last; }
};

// The sleep function captures this, so the fixture must stay in place for as long as its session
// is used. The transport is shared, so a test can still inspect it when a temporary session is
// gone.
struct Fixture {
    std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
    double slept = 0;
    DDCSession session(DDCTiming timing = DDCTiming::standard) {
        return DDCSession(transport, timing, [this](double s) { slept += s; });
    }
};

// A valid reply for code 0x10: maximum 0x0064 is 100 and current 0x0032 is 50. The checksum 0xF2
// is 0x50 XORed with the ten bytes before it.
const Bytes kBrightness50of100 = {0x6E, 0x88, 0x02, 0x00, 0x10, 0x00, 0x00, 0x64, 0x00, 0x32, 0xF2, 0x00};

TEST(DDCSessionTest, FramesGetAndSetAsTheDisplayExpects) {
    // The last byte is the XOR of those before it: 0x6E ^ 0x51 ^ 0x82 ^ 0x01 ^ 0x10 = 0xAC. It
    // still covers the first two bytes when they are left out of the written frame.
    EXPECT_EQ(DDCSession::getVCPMessage(VCPCode::brightness), (Bytes{0x6E, 0x51, 0x82, 0x01, 0x10, 0xAC}));
    EXPECT_EQ(DDCSession::setVCPMessage(VCPCode::brightness, 50), (Bytes{0x6E, 0x51, 0x84, 0x03, 0x10, 0x00, 0x32, 0x9A}));

    Fixture f;
    auto session = f.session();
    EXPECT_TRUE(session.writeVCP(VCPCode::brightness, 50));
    // The destination and source travel as the chip and data addresses, not as bytes.
    EXPECT_EQ(f.transport->writes, (std::vector<Bytes>{{0x84, 0x03, 0x10, 0x00, 0x32, 0x9A}, {0x84, 0x03, 0x10, 0x00, 0x32, 0x9A}}));
    // Drops the two Set frames, so that front() below is the Get.
    f.transport->writes.clear();
    f.transport->reads = {{0, kBrightness50of100}};
    EXPECT_EQ(session.readVCP(VCPCode::brightness), (VCPValue{50, 100}));
    EXPECT_EQ(f.transport->writes.front(), (Bytes{0x82, 0x01, 0x10, 0xAC}));
}

TEST(DDCSessionTest, ChecksReplies) {
    // Changes one byte of a copy and leaves the checksum stale.
    auto with = [](Bytes bytes, std::size_t at, std::uint8_t value) {
        bytes[at] = value;
        return bytes;
    };
    // Makes the checksum right again after an edit, so the reply fails on the field under test and
    // not on its checksum.
    auto checksummed = [](Bytes bytes) {
        std::uint8_t sum = 0x50;
        for (int i = 0; i < 10; ++i) sum ^= bytes[i];
        bytes[10] = sum;
        return bytes;
    };
    struct Case {
        Bytes reply;
        DDCReply::Kind kind;
        std::string reason;
    };
    // Some rows also fix the order of the checks. A three-byte reply with length byte 0x84 is
    // refused for its length byte, not its size, and a null message is complete at three bytes
    // because 0x50 ^ 0x6E ^ 0x80 = 0xBE.
    const std::vector<Case> cases = {
        {kBrightness50of100, DDCReply::Kind::value, ""},
        {with(kBrightness50of100, 10, 0xF3), DDCReply::Kind::invalid, "bad checksum"},
        {checksummed(with(kBrightness50of100, 4, 0x12)), DDCReply::Kind::invalid, "reply is for 0x12, asked for 0x10"},
        {checksummed(with(kBrightness50of100, 3, 0x01)), DDCReply::Kind::unsupported, ""},
        {checksummed(with(kBrightness50of100, 3, 0x02)), DDCReply::Kind::invalid, "result code 0x02"},
        {checksummed(with(kBrightness50of100, 2, 0x04)), DDCReply::Kind::invalid, "opcode 0x04, not a Get VCP reply"},
        {{0x6E, 0x80, 0xBE}, DDCReply::Kind::busy, ""},
        {{0x6E, 0x80, 0x00}, DDCReply::Kind::invalid, "null message with a bad checksum"},
        {Bytes(12, 0), DDCReply::Kind::invalid, "starts with 0x00, not 0x6E"},
        {{0x6E, 0x88}, DDCReply::Kind::invalid, "only 2 bytes"},
        {{0x6E, 0x88, 0x02, 0, 0x10, 0, 0, 0x64, 0, 0x32}, DDCReply::Kind::invalid, "only 10 bytes"},
        {{0x6E, 0x84, 0x02}, DDCReply::Kind::invalid, "length byte 0x84, not 0x88"},
    };
    for (const auto& c : cases) {
        const auto reply = DDCSession::parseReply(c.reply, VCPCode::brightness);
        EXPECT_EQ(reply.kind, c.kind) << c.reason;
        EXPECT_EQ(reply.reason, c.reason);
    }
    EXPECT_EQ(DDCSession::parseReply(kBrightness50of100, VCPCode::brightness).value, (VCPValue{50, 100}));
}

TEST(DDCSessionTest, RetriesUntilTheAttemptsRunOutAndKeepsTheLastReason) {
    struct Case {
        std::vector<ScriptedTransport::Answer> reads;
        DDCReadOutcome expected;
        int readCount;
    };
    Bytes bad = kBrightness50of100;
    // Flipping one bit turns the checksum 0xF2 into 0xF3, which is wrong for these bytes.
    bad[10] ^= 1;
    // Standard timing makes five attempts, so cases that don't recover show five reads. A busy
    // display is asked again, and a good second answer ends the read at two.
    const std::vector<Case> cases = {
        {{{0, bad}}, std::unexpected(DDCError::noValidReply("bad checksum")), 5},
        {{{0, {0x6E, 0x80, 0xBE}}}, std::unexpected(DDCError::noValidReply("display busy (null message)")), 5},
        // A reason survives later transfer failures.
        {{{0, bad}, {static_cast<IOReturn>(0xE00002EDu), {}}}, std::unexpected(DDCError::noValidReply("bad checksum")), 5},
        {{{static_cast<IOReturn>(0xE00002C0u), {}}}, std::unexpected(DDCError::transport(static_cast<IOReturn>(0xE00002C0u))), 5},
        {{{0, {0x6E, 0x80, 0xBE}}, {0, kBrightness50of100}}, VCPValue{50, 100}, 2},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.transport->reads.assign(c.reads.begin(), c.reads.end());
        EXPECT_EQ(f.session().readVCP(VCPCode::brightness), c.expected);
        EXPECT_EQ(f.transport->readCount, c.readCount);
    }
    Fixture unsupported;
    Bytes rc1 = kBrightness50of100;
    rc1[3] = 1;
    // The result code changed in its lowest bit, so flipping the same bit of the XOR checksum
    // keeps the reply valid.
    rc1[10] ^= 1;
    unsupported.transport->reads = {{0, rc1}};
    EXPECT_EQ(unsupported.session().readVCP(VCPCode::brightness), std::unexpected(DDCError::unsupported()));
    // Unsupported is a definite answer, so it isn't retried.
    EXPECT_EQ(unsupported.transport->readCount, 1);
}

TEST(DDCSessionTest, AFailingWriteEndsTheAttemptWithoutARead) {
    Fixture f;
    f.transport->writeResults = {static_cast<IOReturn>(0xE00002BCu)};
    auto session = f.session();
    EXPECT_EQ(session.readVCP(VCPCode::brightness), std::unexpected(DDCError::transport(static_cast<IOReturn>(0xE00002BCu))));
    EXPECT_EQ(f.transport->readCount, 0);
    // Five attempts with one write apiece: the first failed write ends the attempt, with no second
    // copy sent and no reply awaited.
    EXPECT_EQ(f.transport->writes.size(), 5u);
    EXPECT_FALSE(session.writeVCP(VCPCode::brightness, 10));
}

TEST(DDCSessionTest, PacingCostsWhatThePresetsSay) {
    // A code that never answers: A × (W × delayBeforeWrite + replyDelay) + (A − 1) × retryDelay.
    for (auto [timing, cost] : {std::pair{DDCTiming::standard, 0.51}, std::pair{DDCTiming::relaxed, 1.02}}) {
        // The script is empty, so the replies are zeros and the session goes through all its
        // attempts.
        Fixture f;
        (void)f.session(timing).readVCP(VCPCode::contrast);
        EXPECT_NEAR(f.slept, cost, 1e-9);
    }
    Fixture set;
    EXPECT_TRUE(set.session().writeVCP(VCPCode::volume, 3));
    // Two writes with 0.01 s before each, then 0.05 s once.
    EXPECT_NEAR(set.slept, 2 * 0.01 + 0.05, 1e-9);
    // Counts below 1 count as 1.
    Fixture zero;
    (void)zero.session(DDCTiming{0, 0, 0, 0, 0, 0}).readVCP(VCPCode::brightness);
    // Zero counts must still send one request and read one reply, or the session would return
    // without having asked.
    EXPECT_EQ(zero.transport->writes.size(), 1u);
    EXPECT_EQ(zero.transport->readCount, 1);
}

TEST(DDCSessionTest, ReadingSeveralCodesStopsOnTransportFailureOrASilentFirstCode) {
    // Order matters: when the first code is silent, the rest aren't asked.
    const std::vector<VCPCode> all = {VCPCode::brightness, VCPCode::contrast, VCPCode::volume, VCPCode::mute};
    Fixture silent;
    auto results = silent.session().readValues(all);
    // The codes that weren't asked still get an entry, with the first one's outcome, so callers
    // can look up any code they passed.
    ASSERT_EQ(results.size(), 4u);
    for (const auto& [code, outcome] : results) EXPECT_EQ(outcome, std::unexpected(DDCError::noValidReply("starts with 0x00, not 0x6E")));
    EXPECT_EQ(silent.transport->readCount, 5);  // one code asked

    // The first answers, the second is silent: the rest are still asked.
    Fixture second;
    // One good answer for brightness, then five silent ones that use up the attempts for contrast.
    // The transfer failure that follows repeats, so volume gets nothing else.
    second.transport->reads = {{0, kBrightness50of100}, {0, Bytes(12, 0)}, {0, Bytes(12, 0)}, {0, Bytes(12, 0)}, {0, Bytes(12, 0)},
                               {0, Bytes(12, 0)}, {static_cast<IOReturn>(0xE00002C0u), {}}};
    results = second.session().readValues(all);
    EXPECT_EQ(results.at(VCPCode::brightness), (VCPValue{50, 100}));
    EXPECT_EQ(results.at(VCPCode::contrast).error().kind, DDCError::Kind::noValidReply);
    // The volume read fails at the transfer level and fills volume and mute.
    EXPECT_EQ(results.at(VCPCode::volume), std::unexpected(DDCError::transport(static_cast<IOReturn>(0xE00002C0u))));
    EXPECT_EQ(results.at(VCPCode::mute), results.at(VCPCode::volume));
    EXPECT_TRUE(containsTransportFailure(results));
    EXPECT_FALSE(nothingAnswered(results));
    // An empty result asked nothing, so it must not pass for a silent display.
    EXPECT_FALSE(nothingAnswered({}));
}

TEST(DDCSessionTest, DescribesCodes) {
    EXPECT_EQ(VCPCode::brightness.description(), "brightness (0x10)");
    EXPECT_EQ(VCPCode::mute.description(), "mute (0x8D)");
    // A code without a name falls back to its hex value.
    EXPECT_EQ(VCPCode{0xD6}.description(), "VCP 0xD6");
}

}  // namespace
}  // namespace kelvory
