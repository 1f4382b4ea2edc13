/*
 * Pins down the JSON text that carries the sleep setting: the state names, the request, the reply
 * and the stored record. Values are encoded, compared with exact text or decoded back, and
 * malformed texts must come back as an empty result. The checks also fix how tolerant decoding is:
 * unknown keys pass, while a missing required key or a wrong type refuses the whole text.
 */
#include <string>

#include <gtest/gtest.h>

#include "fan-helper/records/SleepDisableRecords.hpp"
#include "platform/foundation/DateText.hpp"

namespace kelvory {
namespace {

using State = SleepDisableState;

// value() throws when the text doesn't parse, so a mistyped date ends the test instead of
// comparing as an absent one.
WallTime at(const char* iso) { return DateText::parseISO8601(iso).value(); }

TEST(SleepDisableState, RawValuesOnly) {
    for (auto state : {State::sleepAllowed, State::disabledByKelvory, State::disabledElsewhere, State::turnedOffElsewhere,
                       State::unknown})
        EXPECT_EQ(sleepDisableState(rawValue(state)), state);
    EXPECT_EQ(rawValue(State::turnedOffElsewhere), "turnedOffElsewhere");
    // Matching is case-sensitive: a capital S is enough to make the name unknown.
    EXPECT_FALSE(sleepDisableState("SleepAllowed"));
    EXPECT_FALSE(sleepDisableState(""));
}

TEST(SleepDisableRequest, AllThreeKeysRequired) {
    const auto body = SleepDisableRequest::encode(5, true, "3F2504E0-4F89-11D3-9A0C-0305E82C3301");
    EXPECT_EQ(SleepDisableRequest::decode(body), (SleepDisableRequest{5, true, "3F2504E0-4F89-11D3-9A0C-0305E82C3301"}));
    // Key order is free, the extra x is ignored, and version 4 decodes as it stands: judging the
    // version is left to the caller.
    EXPECT_EQ(SleepDisableRequest::decode(R"({"appInstance":"a","on":false,"protocolVersion":4,"x":1})"),
              (SleepDisableRequest{4, false, "a"}));
    // Each of the three keys is left out once; then come the wrong types, where 1 doesn't pass for
    // true and 5.5 isn't cut to 5.
    for (const char* bad : {"", "{}", R"({"protocolVersion":5,"on":true})", R"({"protocolVersion":5,"appInstance":"a"})",
                            R"({"on":true,"appInstance":"a"})", R"({"protocolVersion":5,"on":1,"appInstance":"a"})",
                            R"({"protocolVersion":5.5,"on":true,"appInstance":"a"})", "[5,true,\"a\"]"})
        EXPECT_FALSE(SleepDisableRequest::decode(bad)) << bad;
}

TEST(SleepDisableReply, ErrorKeyOnlyWhenThere) {
    const auto plain = SleepDisableReply::encode(5, State::sleepAllowed, false, std::nullopt);
    // Without an error the key is left out altogether, not written as null.
    EXPECT_EQ(plain.find("error"), std::string::npos);
    EXPECT_EQ(SleepDisableReply::decode(plain), (SleepDisableReply{5, State::sleepAllowed, false, std::nullopt}));
    const auto refused = SleepDisableReply::encode(5, State::unknown, true, "macOS didn't keep sleep disabled.");
    EXPECT_EQ(SleepDisableReply::decode(refused)->error, "macOS didn't keep sleep disabled.");
    EXPECT_FALSE(SleepDisableReply::decode(R"({"protocolVersion":5,"state":"asleep","callerOwns":false})"));
    EXPECT_FALSE(SleepDisableReply::decode(R"({"protocolVersion":5,"state":"unknown"})"));
    // The error key may be absent, but when present it must be text: the 7 refuses the whole
    // reply.
    EXPECT_FALSE(SleepDisableReply::decode(R"({"protocolVersion":5,"state":"unknown","callerOwns":false,"error":7})"));
}

TEST(SleepDisableRecord, SortedKeysAndWholeSecondDates) {
    SleepDisableRecord record{1, true, std::nullopt, at("2026-03-02T21:04:11Z"), at("2026-03-01T08:00:00Z")};
    EXPECT_EQ(record.encoded().value(),
              R"({"bootTime":"2026-03-01T08:00:00Z","setAt":"2026-03-02T21:04:11Z","setByKelvory":true,"version":1})");
    EXPECT_EQ(SleepDisableRecord::decoding(record.encoded().value()).value(), record);
    // Absent dates leave no key behind, and cleared sorts ahead of the others.
    SleepDisableRecord cleared{1, true, true, std::nullopt, std::nullopt};
    EXPECT_EQ(cleared.encoded().value(), R"({"cleared":true,"setByKelvory":true,"version":1})");
}

TEST(SleepDisableRecord, DecodingIsStrictOnlyWhereItMatters) {
    // A version other than 1 is still read, here 7, and the unknown note is dropped.
    auto old = SleepDisableRecord::decoding(R"({"version":7,"setByKelvory":false,"note":"x"})");
    ASSERT_TRUE(old);
    EXPECT_EQ(*old, (SleepDisableRecord{7, false, std::nullopt, std::nullopt, std::nullopt}));
    // An optional date that is present but malformed, such as one with half a second, fails the
    // record instead of being read as absent.
    for (const char* bad : {"{}", R"({"version":1})", R"({"setByKelvory":true})",
                            R"({"version":1,"setByKelvory":true,"setAt":"2026-03-02T21:04:11.5Z"})",
                            R"({"version":1,"setByKelvory":true,"bootTime":1234})",
                            R"({"version":1,"setByKelvory":"yes"})", "[]", "nonsense"})
        EXPECT_FALSE(SleepDisableRecord::decoding(bad)) << bad;
}

}  // namespace
}  // namespace kelvory
