/*
 * Checks the JSON coding of the helper's status, reply, errors, retakes, reset reasons and
 * heartbeat, along with the texts and flags derived from them. Two builders supply the statuses:
 * one close to empty and one with its optional fields filled. Most coding tests go through a whole
 * reply, so nested records are exercised as they travel. Text tests name their time zone, which
 * keeps the expected clock times fixed.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fan-helper/records/HeartbeatRequest.hpp"
#include "fan-helper/records/HelperReply.hpp"
#include "platform/foundation/DateText.hpp"
#include "platform/foundation/JSONEncoder.hpp"

namespace kelvory {
namespace {

using nlohmann::json;

// Fractions are allowed here because one retake case starts half a second before the reference
// date.
WallTime at(const char* iso) { return DateText::parseISO8601(iso, ISO8601Fraction::allowed).value(); }

// Key order on the wire is not fixed, so compare the sorted form.
std::string sortedText(const nlohmann::ordered_json& value) { return encodeSorted(value).value(); }

// Sets releaseUnconfirmed to false rather than leaving it empty, so tests can see that a false
// value is still written.
HelperStatus minimalStatus() {
    HelperStatus status;
    status.protocolVersion = 5;
    status.instance = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
    status.unlockActive = false;
    status.releaseUnconfirmed = false;
    return status;
}

// Gives each optional field of the status a value. A field added to HelperStatus should be set
// here too, or the round-trip test can't notice that it gets lost.
HelperStatus fullStatus() {
    HelperStatus status = minimalStatus();
    HelperFanStatus held{0, HelperFanControl::retaking, 2400.5, 1200, std::uint8_t{0}, "macOS took it back",
                         HelperRetake{FanLossCause::reclaimedBySystem, at("2026-03-07T09:05:00Z"), 2, std::nullopt}};
    held.macOSWishRPM = 1800;
    status.fans = {held, HelperFanStatus{1, HelperFanControl::automatic}};
    status.unlockActive = true;
    status.lastReset = ResetEvent{3, ResetReason::earlierHelper("power loss"), true};
    status.smcError = "read F0Md: timeout";
    status.releaseUnconfirmed = true;
    status.releaseChecks = 4;
    status.smcState = "F0Md=00 F1Md=00 Ftst=00";
    status.startState = "nothing held";
    status.build = "100";
    status.executable = "watching";
    status.eventLog = "/Library/Logs/Kelvory/fan-helper.log";
    status.owner = "client 3 (live)";
    status.otherApp = "fan 1";
    status.holdRecord = "saved";
    status.callerOwns = true;
    // False on purpose: a coding that skipped false values would read this back as none and break
    // the equality check.
    status.ownerLive = false;
    status.waitingForFullWake = true;
    status.recordUsable = true;
    status.limit = HelperLimitStatus{3000, HelperLimitStatus::State::holding, at("2026-03-07T14:07:00Z"), 3400, 3200,
                                     71.5};
    return status;
}

TEST(HelperStatusCoding, LeavesOutAbsentFieldsButWritesFalse) {
    // The empty fan list and both false flags appear in the text, while unset optionals leave no
    // key at all.
    EXPECT_EQ(sortedText(minimalStatus().encoded()),
              R"({"fans":[],"instance":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","protocolVersion":5,)"
              R"("releaseUnconfirmed":false,"unlockActive":false})");
}

// Relies on the records' defaulted equality, so a field that is dropped or altered anywhere in the
// nesting fails the last check.
TEST(HelperStatusCoding, EveryFieldSurvivesTheWire) {
    HelperReply reply{fullStatus(), HelperError::busy};
    auto bytes = reply.encode();
    // Stops the test before the result is dereferenced, since encoding can yield none.
    ASSERT_TRUE(bytes);
    auto back = HelperReply::decode(*bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, reply);
}

TEST(HelperStatusCoding, NullReadsAsAbsentAndUnknownKeysAreIgnored) {
    // The nulls sit at three levels: in the reply, in the status and inside a fan. The "future"
    // key stands for a field added by a newer helper, which must not break an older reader.
    auto reply = HelperReply::decode(
        R"({"status":{"protocolVersion":5,"instance":"x","fans":[{"index":0,"control":"manual","retake":null,)"
        R"("requestedRPM":null}],"unlockActive":true,"lastReset":null,"smcError":null,"limit":null,"future":1},)"
        R"("error":null})");
    ASSERT_TRUE(reply);
    ASSERT_TRUE(reply->status);
    EXPECT_FALSE(reply->error);
    EXPECT_FALSE(reply->status->lastReset);
    EXPECT_FALSE(reply->status->smcError);
    EXPECT_FALSE(reply->status->limit);
    ASSERT_EQ(reply->status->fans.size(), 1u);
    EXPECT_FALSE(reply->status->fans[0].retake);
    EXPECT_FALSE(reply->status->fans[0].requestedRPM);
}

// One bad value deep inside rejects the reply as a whole; no partial status comes back. Adjacent
// string literals join into one body, so the comma after each body matters: without it, two cases
// would merge into one and neither fault would be tested by itself. The value 256 is one past what
// a byte can hold, and the last two bodies fail before any field is read.
TEST(HelperStatusCoding, FaultsAnywhereInTheStatusFailTheWholeReply) {
    const char* const bodies[] = {
        // unknown fan control
        R"({"status":{"protocolVersion":5,"instance":"x","fans":[{"index":0,"control":"driving"}],"unlockActive":true}})",
        // unlockActive missing
        R"({"status":{"protocolVersion":5,"instance":"x","fans":[]}})",
        // unknown loss cause
        R"({"status":{"protocolVersion":5,"instance":"x","fans":[{"index":0,"control":"retaking",)"
        R"("retake":{"cause":"gremlins","since":0,"attempt":1}}],"unlockActive":true}})",
        // mode byte out of range
        R"({"status":{"protocolVersion":5,"instance":"x","fans":[{"index":0,"control":"manual","modeReadback":256}],)"
        R"("unlockActive":true}})",
        // wrong type
        R"({"status":{"protocolVersion":"5","instance":"x","fans":[],"unlockActive":true}})",
        // unknown limit state
        R"({"status":{"protocolVersion":5,"instance":"x","fans":[],"unlockActive":true,)"
        R"("limit":{"rpm":3000,"state":"sleeping"}}})",
        // limit without its state
        R"({"status":{"protocolVersion":5,"instance":"x","fans":[],"unlockActive":true,"limit":{"rpm":3000}}})",
        "not json",
        "[]",
    };
    for (const char* body : bodies) EXPECT_FALSE(HelperReply::decode(body)) << body;
}

TEST(HelperReplyCoding, EmptyReplyAndNonFiniteNumbers) {
    // With neither a status nor an error, both keys are left out.
    EXPECT_EQ(HelperReply{}.encode(), "{}");
    HelperStatus status = minimalStatus();
    status.fans = {HelperFanStatus{0, HelperFanControl::manual, std::numeric_limits<double>::quiet_NaN()}};
    // JSON has no way to write NaN, so encoding the reply must yield none instead of passing on a
    // null or a made-up number.
    EXPECT_EQ((HelperReply{status, std::nullopt}.encode()), std::nullopt);
}

TEST(HelperErrorCoding, EveryCaseTravelsByNameAndUnknownNamesAreUnrecognized) {
    // Walks the enumeration by number, so unrecognized must stay the last case and the numbering
    // must have no gaps. A case added after it would go untested.
    for (int i = 0; i <= static_cast<int>(HelperError::unrecognized); ++i) {
        auto error = static_cast<HelperError>(i);
        auto back = HelperReply::decode(HelperReply{std::nullopt, error}.encode().value());
        ASSERT_TRUE(back);
        EXPECT_EQ(back->error, error) << caseName(error);
    }
    // Unlike an unknown fan control, an unknown error name doesn't fail the reply; it becomes
    // unrecognized and still has a message to show. A value that isn't text, such as 3, does fail.
    auto reply = HelperReply::decode(R"({"error":"overheated"})");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->error, HelperError::unrecognized);
    EXPECT_EQ(message(*reply->error), "The fan helper reported an error this version of Kelvory doesn't know.");
    EXPECT_EQ(message(HelperError::busy), "Another copy of Kelvory is controlling the fans.");
    EXPECT_FALSE(HelperReply::decode(R"({"error":3})"));
}

// The reference date is the start of 2001 in UTC, so 00:01:30 on that day is 90 and half a second
// before it is -0.5. These values are exact in a double, which is why they can be compared without
// a tolerance.
TEST(HelperRetakeCoding, SinceTravelsAsSecondsFromTheReferenceDate) {
    struct Case {
        const char* iso;
        double seconds;
    } cases[] = {{"2001-01-01T00:00:00Z", 0}, {"2001-01-01T00:01:30Z", 90}, {"2000-12-31T23:59:59.5Z", -0.5}};
    for (const auto& c : cases) {
        HelperRetake retake{FanLossCause::anotherApp, at(c.iso), 0, true};
        auto encoded = retake.encoded();
        EXPECT_EQ(encoded["since"].get<double>(), c.seconds) << c.iso;
        // Decoding reads plain json, so the ordered object is converted through its text.
        json plain = json::parse(encoded.dump());
        EXPECT_EQ(HelperRetake::decoding(JSONReader(plain)).value(), retake) << c.iso;
    }
}

// The ending depends on cause and waiting flag together. An unset or false flag gives the
// re-taking text with its attempt number. A true flag gives the leaving text, and so does the
// anotherApp cause even with the flag unset; neither shows the attempt, which is why the 4 in the
// last case appears nowhere.
TEST(HelperRetakeText, DescribesTheCauseAndWhatHappensNext) {
    const std::string retaking = "; re-taking (attempt 2)";
    const std::string leaving =
        "; another app is controlling the fans, so Kelvory leaves it alone until you pick a speed again";
    // Paris is one hour ahead of UTC on this date, so the zone used below shows the same 09:05.
    const WallTime since = at("2026-03-07T09:05:00+01:00");
    struct Case {
        FanLossCause cause;
        std::int64_t attempt;
        std::optional<bool> waiting;
        std::string expected;
    } cases[] = {
        {FanLossCause::reclaimedBySystem, 2, std::nullopt, "macOS took Left fan back at 09:05" + retaking},
        {FanLossCause::unlockTimedOut, 2, false, "macOS didn't hand Left fan over at 09:05" + retaking},
        {FanLossCause::stateUnreadable, 2, std::nullopt, "Left fan's mode couldn't be read at 09:05" + retaking},
        {FanLossCause::reclaimedBySystem, 2, true, "macOS took Left fan back at 09:05" + leaving},
        {FanLossCause::anotherApp, 4, std::nullopt, "another app took over Left fan at 09:05" + leaving},
    };
    for (const auto& c : cases) {
        EXPECT_EQ((HelperRetake{c.cause, since, c.attempt, c.waiting}.describe("Left fan", "Europe/Paris")), c.expected);
    }
}

// In January these zones are zero, one and two hours ahead of UTC, so the single instant 20:40
// reads as three different clock times.
TEST(HelperRetakeText, ClockTimeFollowsTheZone) {
    HelperRetake retake{FanLossCause::reclaimedBySystem, at("2026-01-10T20:40:00Z"), 1, std::nullopt};
    EXPECT_EQ(retake.describe("Fan", "Europe/London"), "macOS took Fan back at 20:40; re-taking (attempt 1)");
    EXPECT_EQ(retake.describe("Fan", "Europe/Berlin"), "macOS took Fan back at 21:40; re-taking (attempt 1)");
    EXPECT_EQ(retake.describe("Fan", "Europe/Athens"), "macOS took Fan back at 22:40; re-taking (attempt 1)");
}

TEST(ResetReasonCoding, SingleKeyObjects) {
    struct Case {
        ResetReason reason;
        const char* wire;
        const char* text;
    } cases[] = {
        {ResetReason::clientRequest(), R"({"clientRequest":{}})", "Kelvory asked"},
        {ResetReason::helperStopping(), R"({"helperStopping":{}})", "the helper stopped"},
        {ResetReason::earlierHelper("the SMC reset"), R"({"the SMC reset":{}})",
         "the SMC reset (reported by an earlier helper)"},
    };
    // Each reason is checked in both directions against the same wire text, so writer and reader
    // can't drift apart together unnoticed.
    for (const auto& c : cases) {
        EXPECT_EQ(JSONEncoder().encode(c.reason.encoded()).value(), c.wire);
        EXPECT_EQ(c.reason.text(), c.text);
        json plain = json::parse(c.wire);
        EXPECT_EQ(ResetReason::decoding(JSONReader(plain)).value(), c.reason) << c.wire;
    }
}

TEST(ResetReasonCoding, DecodingQuirks) {
    auto decode = [](const char* text) {
        json plain = json::parse(text);
        return ResetReason::decoding(JSONReader(plain));
    };
    // An earlier helper's text that spells a case name reads back as that case.
    EXPECT_EQ(decode(R"({"clientRequest":{}})").value(), ResetReason::clientRequest());
    // The value under the key is not read.
    EXPECT_EQ(decode(R"({"disk full":42})").value(), ResetReason::earlierHelper("disk full"));
    // Without a key there is no case to choose, so this is an error and not an empty
    // earlier-helper text.
    auto empty = decode("{}");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().description(), "empty reset reason");
    // The bare case name as a string is rejected; an object is required.
    EXPECT_FALSE(decode(R"("clientRequest")"));
}

TEST(HelperStatusDerived, HoldsAnyFan) {
    HelperStatus status = minimalStatus();
    EXPECT_FALSE(status.holdsAnyFan());
    status.fans = {HelperFanStatus{0, HelperFanControl::automatic}, HelperFanStatus{1, HelperFanControl::automatic}};
    EXPECT_FALSE(status.holdsAnyFan());
    // The first fan stays automatic throughout, so one held fan among several must be enough, in
    // any of the three other controls.
    for (auto control : {HelperFanControl::unlocking, HelperFanControl::manual, HelperFanControl::retaking}) {
        status.fans[1].control = control;
        EXPECT_TRUE(status.holdsAnyFan()) << caseName(control);
    }
}

// The boundary lies between 2 checks, not yet overdue, and 3, overdue. An unknown count is treated
// as overdue as well. The count has no effect unless the give-back is marked unconfirmed, so 5
// checks with false or with no mark stay quiet.
TEST(HelperStatusDerived, ReleaseOverdueAndNeedsAttention) {
    struct Case {
        std::optional<bool> unconfirmed;
        std::optional<std::int64_t> checks;
        bool overdue;
    } cases[] = {
        {true, 2, false}, {true, 3, true}, {true, std::nullopt, true}, {true, 0, false},
        {false, 5, false}, {std::nullopt, 5, false},
    };
    for (const auto& c : cases) {
        HelperStatus status = minimalStatus();
        status.releaseUnconfirmed = c.unconfirmed;
        status.releaseChecks = c.checks;
        EXPECT_EQ(status.releaseOverdue(), c.overdue);
        // No SMC error is set here, so the answer follows the unconfirmed mark alone, whatever the
        // number of checks.
        EXPECT_EQ(status.needsAttention(), c.unconfirmed.value_or(false));
    }
    // The give-back is confirmed in this status, which shows that an SMC error is sufficient by
    // itself.
    HelperStatus smcTrouble = minimalStatus();
    smcTrouble.smcError = "no SMC";
    EXPECT_TRUE(smcTrouble.needsAttention());
}

TEST(HeartbeatRequestCoding, FullWakeIsOptional) {
    EXPECT_EQ((HeartbeatRequest{5, std::nullopt}.encode()), R"({"protocolVersion":5})");
    auto request = HeartbeatRequest::decode(R"({"protocolVersion":5,"fullWake":true})");
    ASSERT_TRUE(request);
    EXPECT_TRUE(request->reportsFullWake());
    // Null counts as not reported, so the request still decodes and the answer is false.
    EXPECT_FALSE(HeartbeatRequest::decode(R"({"protocolVersion":5,"fullWake":null})")->reportsFullWake());
    EXPECT_FALSE(HeartbeatRequest::decode(R"({"fullWake":true})"));
    // A number is not accepted in place of a boolean, even 1.
    EXPECT_FALSE(HeartbeatRequest::decode(R"({"protocolVersion":5,"fullWake":1})"));
}

}  // namespace
}  // namespace kelvory
