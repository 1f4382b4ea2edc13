/*
 * Feeds JSON text to the accessibility wire decoder and compares what comes back with a table of
 * expected codes. Reply heads and values are decoded separately, so a malformed reply and a
 * malformed value are tested apart. A further test encodes values and decodes them again,
 * expecting equal results. The element factory and the nesting helper below are shared by the
 * value tests, and no machine connection is needed.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/ax/AXContext.hpp"
#include "platform/ax/AXElementImpl.hpp"
#include "platform/ax/AXWire.hpp"

namespace kelvory {
namespace {

using nlohmann::json;

// Handed to decodeValue as the factory for element references. Each call allocates a fresh Impl.
AXUIElement makeElement(const AXWire::ElementRef& ref) { return AXUIElement(std::make_shared<AXUIElement::Impl>(nullptr, ref)); }

// Arrays inside arrays, parsed from text as a reply would be (building it by copying would
// itself recurse once per level).
json nested(int depth) { return json::parse(std::string(depth, '[') + "\"leaf\"" + std::string(depth, ']')); }

// A reply carrying an error code still counts as success here, because the head was readable;
// kAXErrorFailure means the reply itself was malformed.
struct ReplyCase {
    const char* what;
    const char* reply;
    AXError expected;  // success: the head decodes
};

// The rows for a bad delay or a bad hung flag also carry a valid code and value, so just the one
// bad field can cause the refusal.
TEST(AXWireTest, RepliesThatAreNotWellFormedAreFailures) {
    const ReplyCase cases[] = {
        {"a success", R"({"error": 0, "value": "x"})", kAXErrorSuccess},
        {"an error code", R"({"error": -25205})", kAXErrorSuccess},
        {"a hung owner", R"({"hung": true})", kAXErrorSuccess},
        {"not an object", R"([0])", kAXErrorFailure},
        {"no code", R"({"value": 1})", kAXErrorFailure},
        {"a code that is text", R"({"error": "0"})", kAXErrorFailure},
        {"a code beyond 32 bits", R"({"error": 4294967296})", kAXErrorFailure},
        {"a success without a value", R"({"error": 0})", kAXErrorFailure},
        {"a negative delay", R"({"error": 0, "value": 1, "after": -1})", kAXErrorFailure},
        {"a delay that is text", R"({"error": 0, "value": 1, "after": "soon"})", kAXErrorFailure},
        {"hung that is not a Boolean", R"({"hung": 1, "error": 0, "value": 1})", kAXErrorFailure},
    };
    for (const auto& c : cases) {
        auto head = AXWire::decodeReply(json::parse(c.reply));
        // Folds both outcomes into one code so a single column can describe them.
        EXPECT_EQ(head ? kAXErrorSuccess : head.error(), c.expected) << c.what;
    }
}

struct ValueCase {
    const char* what;
    const char* value;
    AXError expected;
};

// A null on its own means no value, while a null inside an array makes the whole array malformed;
// the two must keep different codes.
TEST(AXWireTest, ValuesOfTheWrongShapeAreFailures) {
    const ValueCase cases[] = {
        {"null is no value", "null", kAXErrorNoValue},
        {"a point of three numbers", R"({"point": [1, 2, 3]})", kAXErrorFailure},
        {"a size of text", R"({"size": ["1", "2"]})", kAXErrorFailure},
        {"an unknown wrapper", R"({"colour": [1, 2]})", kAXErrorFailure},
        {"two wrappers", R"({"point": [1, 2], "size": [1, 2]})", kAXErrorFailure},
        {"an element without a kind", R"({"element": {"pid": 1, "id": 2}})", kAXErrorFailure},
        {"an element with a pid beyond 32 bits", R"({"element": {"kind": "window", "pid": 99999999999, "id": 2}})", kAXErrorFailure},
        {"an element with a fractional id", R"({"element": {"kind": "window", "pid": 1, "id": 2.5}})", kAXErrorFailure},
        {"null inside an array", R"(["a", null])", kAXErrorFailure},
        {"a range beyond a long", R"({"range": [1e300, 1]})", kAXErrorFailure},
    };
    for (const auto& c : cases) {
        auto value = AXWire::decodeValue(json::parse(c.value), makeElement);
        // Asserts before reading the error, since error() may be read only when no value is held.
        ASSERT_FALSE(value.has_value()) << c.what;
        EXPECT_EQ(value.error(), c.expected) << c.what;
    }
}

TEST(AXWireTest, ArraysNestedDeeperThanTheLimitAreRefused) {
    // The limit is inclusive: maxDepth brackets around the leaf decode, and one more is refused.
    EXPECT_TRUE(AXWire::decodeValue(nested(AXWire::maxDepth), makeElement).has_value());
    EXPECT_EQ(AXWire::decodeValue(nested(AXWire::maxDepth + 1), makeElement).error(), kAXErrorFailure);
    // Far deeper than any stack could take one frame per level.
    EXPECT_EQ(AXWire::decodeValue(nested(10000), makeElement).error(), kAXErrorFailure);
}

TEST(AXWireTest, EveryKindOfValueTravelsBothWays) {
    const CFType values[] = {
        CFType("Wi‑Fi, connected"),
        CFType(true),
        CFType(2.5),
        CFType(AXValue(CGPoint{1.5, -3})),
        CFType(AXValue(CGSize{22, 37})),
        CFType(AXValue(CGRect{{1, 2}, {3, 4}})),
        CFType(AXValue(CFRange{4, 2})),
        CFType(makeElement({"window", 42, 101})),
        CFType(CFType::Array{CFType("a"), CFType(CFType::Array{CFType(makeElement({"extra", 7, 3}))})}),
    };
    for (const auto& value : values) {
        // The elements that come back are new objects, so equality has to rest on the reference
        // they carry and not on the shared pointer.
        auto back = AXWire::decodeValue(AXWire::encode(value), makeElement);
        ASSERT_TRUE(back.has_value()) << AXWire::encode(value).dump();
        EXPECT_TRUE(*back == value) << AXWire::encode(value).dump();
    }
    // Types never pass for one another.
    EXPECT_FALSE(CFType(AXValue(CGPoint{1, 2})) == CFType(AXValue(CGSize{1, 2})));
    // Text and number stay distinct even when they would print alike.
    EXPECT_FALSE(CFType("1") == CFType(1));
    EXPECT_FALSE(CFType(AXValue(CGPoint{1, 2})).axValue()->size());
}

}  // namespace
}  // namespace kelvory
