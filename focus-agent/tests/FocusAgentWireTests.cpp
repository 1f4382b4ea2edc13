/*
 * Pins down the line protocol between client and agent without starting a process: bytes are cut
 * into lines, and lines are turned into messages and requests and back. The framer keeps
 * unfinished bytes from one feed to the next, so the order of feeds within a test matters, and
 * each test makes framers of its own. The encoder is held to exact text, the decoders to what they
 * accept or turn down. Two limits recur: a line must stay under 1024 bytes, and a detail built
 * here is cut to 160 characters.
 */
#include <gtest/gtest.h>

#include "focus-agent/FocusAgentWire.hpp"

namespace kelvory {
namespace {

using Item = LineFramer::Item;
using Error = FocusAgentMessage::ErrorCode;

Item line(std::string bytes) { return Item(std::move(bytes)); }
const Item kTooLong = LineFramer::TooLong{};

// Bytes after the last newline wait in `buffer` for the next feed. An empty line is an item of its
// own, and only the newline is removed: a carriage return before it stays in the text.
TEST(LineFramer, CutsLinesAcrossChunks) {
    LineFramer framer;
    EXPECT_EQ(framer.feed("a\nb"), std::vector<Item>{line("a")});
    EXPECT_EQ(framer.buffer, "b");
    EXPECT_EQ(framer.feed("\n"), std::vector<Item>{line("b")});
    EXPECT_EQ(framer.feed("\n"), std::vector<Item>{line("")});
    EXPECT_EQ(framer.feed("x\r\ny\nz\n"), (std::vector<Item>{line("x\r"), line("y"), line("z")}));
}

TEST(LineFramer, ALineReachingTheLimitGivesOneTooLong) {
    LineFramer four(4);
    // With a limit of 4, four bytes without a newline are already too long. This is reported at
    // once, without waiting for the line to end.
    EXPECT_EQ(four.feed("abcd"), std::vector<Item>{kTooLong});
    // The rest of an overlong line, up to its newline, is dropped without a second item. The next
    // line is then read as usual.
    EXPECT_EQ(four.feed("\n"), std::vector<Item>{});
    EXPECT_EQ(four.feed("abc\n"), std::vector<Item>{line("abc")});

    LineFramer framer;
    auto items = framer.feed(std::string(5000, 'x'));
    auto rest = framer.feed("\n{\"id\":1}\n");
    items.insert(items.end(), rest.begin(), rest.end());
    EXPECT_EQ(items, (std::vector<Item>{kTooLong, line("{\"id\":1}")}));

    // The longest line that passes with the default limit: 1023 bytes and the newline.
    LineFramer longest;
    EXPECT_EQ(longest.feed(std::string(1023, 'y') + "\n"), std::vector<Item>{line(std::string(1023, 'y'))});
}

TEST(LineFramer, ByteByByteGivesTheSameItemsAsAtOnce) {
    // Holds a normal line, one over the limit, an empty one and an unfinished one, so both ways of
    // feeding go through each case. "third" must be left in both buffers.
    const std::string stream = "first\n" + std::string(1500, 'q') + "\nsecond\n\nthird";
    LineFramer whole, bytes;
    const auto atOnce = whole.feed(stream);
    std::vector<Item> oneByOne;
    for (char c : stream) {
        auto items = bytes.feed(std::string_view(&c, 1));
        oneByOne.insert(oneByOne.end(), items.begin(), items.end());
    }
    EXPECT_EQ(oneByOne, atOnce);
    EXPECT_EQ(whole.buffer, bytes.buffer);
}

// Keys come in alphabetical order and each line ends in a newline. An absent value leaves its key
// out instead of giving null, while an empty list of missing symbols is still written.
TEST(FocusAgentWire, EncodesTheExactLines) {
    EXPECT_EQ(FocusAgentWire::encode(FocusAgentRequest{7, 512, 91, 88}),
              "{\"id\":7,\"pid\":512,\"sameAppFocusedWindow\":88,\"windowID\":91}\n");
    EXPECT_EQ(FocusAgentWire::encode(FocusAgentRequest{8, 512, 91, std::nullopt}), "{\"id\":8,\"pid\":512,\"windowID\":91}\n");
    EXPECT_EQ(FocusAgentWire::encode(FocusAgentMessage::hello(4242, {}, true)),
              "{\"accessibilityTrusted\":true,\"kind\":\"hello\",\"missingSymbols\":[],\"pid\":4242,\"version\":1}\n");
    EXPECT_EQ(FocusAgentWire::encode(FocusAgentMessage::okReply(7)), "{\"id\":7,\"kind\":\"reply\",\"ok\":true}\n");
    EXPECT_EQ(FocusAgentWire::encode(FocusAgentMessage::failure(7, Error::refusedTarget, "Kelvory's own windows are never focused")),
              "{\"detail\":\"Kelvory's own windows are never focused\",\"error\":\"refusedTarget\",\"id\":7,\"kind\":\"reply\","
              "\"ok\":false}\n");
    EXPECT_EQ(FocusAgentWire::encode(FocusAgentMessage::failure(std::nullopt, Error::tooLong)),
              "{\"error\":\"tooLong\",\"kind\":\"reply\",\"ok\":false}\n");
    EXPECT_EQ(FocusAgentWire::encode(FocusAgentMessage::failure(1, Error::callFailed, "a/b")),
              "{\"detail\":\"a/b\",\"error\":\"callFailed\",\"id\":1,\"kind\":\"reply\",\"ok\":false}\n");
}

// Unknown keys are let through, but a failed reply needs a known error, a successful one its id
// and a hello its pid. The last case has valid fields and is turned down for its length alone: 43
// bytes before the detail, 1000 in it and 2 after make 1045.
TEST(FocusAgentWire, DecodesOnlyAcceptableMessages) {
    const struct {
        std::string text;
        bool accepted;
    } cases[] = {
        {R"({"kind":"reply","id":3,"ok":false})", false},
        {R"({"kind":"reply","id":3,"ok":false,"error":"noProcess"})", true},
        {R"({"kind":"reply","id":3,"ok":true,"extra":[1,2]})", true},
        {R"({"kind":"reply","ok":true})", false},
        {R"({"kind":"reply","id":3})", false},
        {R"({"kind":"reply","id":3,"ok":false,"error":"exploded"})", false},
        {R"({"kind":"reply","id":-3,"ok":true})", false},
        {R"({"kind":"hello","version":1})", false},
        {R"({"kind":"hello","version":1,"pid":9})", true},
        {R"({"kind":"hello","version":1,"pid":9,"missingSymbols":[1]})", false},
        {R"({"kind":"goodbye","version":1,"pid":9})", false},
        {R"({"version":1,"pid":9})", false},
        {R"([1,2])", false},
        {"{}", false},
        {"", false},
        {"{\"kind\":\"reply\",\"id\":3,\"ok\":true,\"detail\":\"" + std::string(1000, 'd') + "\"}", false},
    };
    for (const auto& c : cases) EXPECT_EQ(FocusAgentWire::decodeMessage(c.text).has_value(), c.accepted) << c.text;
}

// Version 2 is decoded like any other; turning it down is left to the client, which can then name
// the version it got.
TEST(FocusAgentWire, ADecodedMessageKeepsItsFields) {
    const auto hello = FocusAgentWire::decodeMessage(
        R"({"kind":"hello","version":2,"pid":9,"missingSymbols":["GetProcessForPID"],"accessibilityTrusted":false})");
    ASSERT_TRUE(hello);
    EXPECT_EQ(*hello, FocusAgentMessage::make(FocusAgentMessage::Kind::hello, std::nullopt, std::nullopt, std::nullopt,
                                              std::nullopt, 2, 9, std::vector<std::string>{"GetProcessForPID"}, false));
    const std::string longDetail(300, 'x');
    const auto reply = FocusAgentWire::decodeMessage(R"({"kind":"reply","id":1,"ok":false,"error":"callFailed","detail":")" +
                                                     longDetail + "\"}");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->detail, longDetail);  // decoded details are not clipped
}

// The third case in the second row is one above the largest 32-bit signed number, so it doesn't
// fit a pid. Numbers written as text or with a fraction are refused, not converted.
TEST(FocusAgentWire, DecodesRequestsStrictly) {
    EXPECT_EQ(FocusAgentWire::decodeRequest(R"({"id":5,"pid":10,"windowID":9,"other":true})"), (FocusAgentRequest{5, 10, 9, std::nullopt}));
    EXPECT_EQ(FocusAgentWire::decodeRequest(R"({"id":5,"pid":10,"windowID":9,"sameAppFocusedWindow":4})"), (FocusAgentRequest{5, 10, 9, 4}));
    for (const char* bad : {R"({"pid":10,"windowID":9})", R"({"id":5,"windowID":9})", R"({"id":5,"pid":10})",
                            R"({"id":5,"pid":10,"windowID":-9})", R"({"id":5,"pid":2147483648,"windowID":9})",
                            R"({"id":5,"pid":10,"windowID":"9"})", R"({"id":5,"pid":10,"windowID":9,"sameAppFocusedWindow":-1})",
                            R"({"id":5.5,"pid":10,"windowID":9})", "[]", "", "not json", "{\"id\":5,"})
        EXPECT_EQ(FocusAgentWire::decodeRequest(bad), std::nullopt) << bad;
}

TEST(FocusAgentWire, BuiltDetailsAreClippedToCharacters) {
    const std::string twoHundred(200, 'a');
    EXPECT_EQ(FocusAgentMessage::failure(1, Error::callFailed, twoHundred).detail, std::string(160, 'a'));
    const std::string exact(160, 'b');
    EXPECT_EQ(FocusAgentMessage::failure(1, Error::callFailed, exact).detail, exact);
    std::string accents;
    // Each round adds an "e" and a combining accent: two code points and three bytes, but one
    // character to a reader. Of the 170 characters 160 remain, 480 bytes. Counting code points
    // would keep only 80 pairs, 240 bytes.
    for (int i = 0; i < 170; ++i) accents += "e\u0301";
    const auto clipped = *FocusAgentMessage::failure(1, Error::callFailed, accents).detail;
    EXPECT_EQ(clipped.size(), 160u * 3);  // 160 characters of three bytes each, never a split one
}

}  // namespace
}  // namespace kelvory
