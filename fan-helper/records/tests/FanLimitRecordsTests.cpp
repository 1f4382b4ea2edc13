/*
 * Checks the JSON coding of the fan limit request and the limit status, and the sentence shown for
 * each state. The coding tests compare exact wire text, then read it back or feed in altered text.
 * The sentence test fixes a time zone so that its clock times don't depend on the machine.
 */
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fan-helper/records/FanLimitRequest.hpp"
#include "fan-helper/records/HelperLimitStatus.hpp"
#include "platform/foundation/DateText.hpp"
#include "platform/foundation/JSONEncoder.hpp"

namespace kelvory {
namespace {

using State = HelperLimitStatus::State;

WallTime at(const char* iso) { return DateText::parseISO8601(iso).value(); }

Decoded<HelperLimitStatus> decodeStatus(const char* text) {
    return decodeJSON(text, HelperLimitStatus::decoding);
}

TEST(FanLimitRequestCoding, NoLimitLeavesTheKeyOut) {
    EXPECT_EQ((FanLimitRequest{5, std::nullopt}.encode()), R"({"protocolVersion":5})");
    EXPECT_EQ((FanLimitRequest{5, 3200.5}.encode()), R"({"protocolVersion":5,"rpm":3200.5})");
    // An explicit null reads the same as a missing key: no limit.
    EXPECT_EQ(FanLimitRequest::decode(R"({"protocolVersion":5,"rpm":null})").value(), (FanLimitRequest{5, std::nullopt}));
    // A version other than 5 still decodes, so comparing versions is left to whoever receives the
    // request.
    EXPECT_EQ(FanLimitRequest::decode(R"({"protocolVersion":4,"rpm":3000})").value(), (FanLimitRequest{4, 3000.0}));
    EXPECT_FALSE(FanLimitRequest::decode(R"({"rpm":3000})"));
    EXPECT_FALSE(FanLimitRequest::decode(R"({"protocolVersion":5,"rpm":"3000"})"));
}

TEST(HelperLimitStatusCoding, OnlyHoldingCarriesItsDetails) {
    EXPECT_EQ(JSONEncoder().encode(HelperLimitStatus{3000, State::macOS}.encoded()).value(),
              R"({"rpm":3000,"state":"macOS"})");
    // The details are filled in on purpose; encoding must leave them out because the state is not
    // holding.
    HelperLimitStatus paused{3000, State::waitingForWake, at("2001-01-01T00:01:30Z"), 3500, 3400, 82.25};
    EXPECT_EQ(JSONEncoder().encode(paused.encoded()).value(), R"({"rpm":3000,"state":"waitingForWake"})");
    HelperLimitStatus holding{3000, State::holding, at("2001-01-01T00:01:30Z"), 3500, 3400, 82.25};
    // Sorted so that key order can't matter. The start time, one minute and thirty seconds into
    // 2001, is written as 90 because dates count seconds from the start of 2001 in UTC.
    EXPECT_EQ(encodeSorted(holding.encoded()).value(),
              R"({"holdingSince":90,"rpm":3000,"state":"holding","takeCelsius":82.25,"wantedRPM":3500,"wishRPM":3400})");
    // The reader takes plain json, so the ordered form is dumped and parsed again before decoding.
    nlohmann::json plain = nlohmann::json::parse(holding.encoded().dump());
    EXPECT_EQ(HelperLimitStatus::decoding(JSONReader(plain)).value(), holding);
    // Details read with another state are dropped, so the status reads back as it writes.
    EXPECT_EQ(decodeStatus(R"({"rpm":3000,"state":"waitingForWake","wantedRPM":3500,"holdingSince":90})").value(),
              (HelperLimitStatus{3000, State::waitingForWake}));
    // Details are type-checked even in a state that drops them, so a bad wishRPM fails the status.
    EXPECT_FALSE(decodeStatus(R"({"rpm":3000,"state":"macOS","wishRPM":"fast"})"));
}

TEST(HelperLimitStatusCoding, StatesByRawValue) {
    EXPECT_EQ(decodeStatus(R"({"rpm":3000,"state":"probing"})").value().state, State::probing);
    EXPECT_EQ(decodeStatus(R"({"rpm":3000,"state":"waitingForWake","holdingSince":null})").value().state,
              State::waitingForWake);
    // State names are case-sensitive, and both rpm and state are required.
    EXPECT_FALSE(decodeStatus(R"({"rpm":3000,"state":"Holding"})"));
    EXPECT_FALSE(decodeStatus(R"({"state":"macOS"})"));
    EXPECT_FALSE(decodeStatus(R"({"rpm":3000})"));
}

// The wish speed takes precedence: with 3500 wanted and a wish of 4100.5, the text says "wants
// 4,101", rounded and grouped. Without a wish it falls back to the past tense, "wanted 3,500". A
// missing start time just drops the "since" part.
TEST(HelperLimitStatusText, EachStateAndTheHoldingDetails) {
    const WallTime since = at("2026-03-07T13:07:00Z");  // 14:07 in Paris
    struct Case {
        HelperLimitStatus status;
        std::string text;
    } cases[] = {
        {{3000, State::macOS}, "macOS is in control (below the limit)"},
        {{3000, State::probing}, "Checking whether macOS still needs more than the limit"},
        {{3000, State::otherApp}, "Another app is controlling a fan, so the limit is paused"},
        {{3000, State::waitingForWake}, "Waiting for the Mac to wake fully"},
        {{3000, State::holding}, "Holding at the limit"},
        {{3000, State::holding, since, 3500, 4100.5}, "Holding at the limit since 14:07 (macOS wants 4,101 rpm)"},
        {{3000, State::holding, since, 3500}, "Holding at the limit since 14:07 (macOS wanted 3,500 rpm)"},
        {{3000, State::holding, std::nullopt, std::nullopt, 12345}, "Holding at the limit (macOS wants 12,345 rpm)"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.status.description("Europe/Paris"), c.text);
}

}  // namespace
}  // namespace kelvory
