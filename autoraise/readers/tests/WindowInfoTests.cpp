/*
 * Checks the plain conversions around the window list without a simulated machine: JSON entries
 * into WindowInfo, WindowInfo into the stacked windows of LateRaiseCheck, and accessibility result
 * codes into text. The JSON tests start from one whole entry and take away or replace a single
 * key, so a difference in the result comes from that key.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "autoraise/readers/AccessibilityReaders.hpp"
#include "autoraise/readers/WindowInfo.hpp"

namespace kelvory {
namespace {

using nlohmann::json;

// The number, pid and alpha differ from the defaults 0, 0 and 1.0, so a value that wasn't read
// shows up in a comparison.
json entry() {
    return {{"kCGWindowNumber", 41},
            {"kCGWindowOwnerPID", 512},
            {"kCGWindowOwnerName", "Notes"},
            {"kCGWindowLayer", 0},
            {"kCGWindowAlpha", 0.5},
            {"kCGWindowBounds", {{"X", 10}, {"Y", 20}, {"Width", 300}, {"Height", 200}}}};
}

// Works on a fresh entry each time. Erasing a key that isn't there does nothing, so a misspelt key
// would leave the entry whole.
json without(std::string key) {
    auto e = entry();
    e.erase(key);
    return e;
}

json with(std::string key, json value) {
    auto e = entry();
    e[key] = std::move(value);
    return e;
}

TEST(WindowInfoTest, AWholeEntryReadsEveryKey) {
    const auto list = AccessibilityReaders::WindowInfo::entriesOf(json::array({entry()}));
    ASSERT_EQ(list.size(), 1u);
    // The braces fill the fields in the order they are declared, so reordering WindowInfo changes
    // what these values mean.
    EXPECT_EQ(list[0], (AccessibilityReaders::WindowInfo{41, 512, 0, 0.5, {{10, 20}, {300, 200}}, "Notes"}));
}

TEST(WindowInfoTest, MissingOrMistypedKeysFallBackOrDropTheEntry) {
    struct Case {
        const char* what;
        json entry;
        std::optional<AccessibilityReaders::WindowInfo> read;  // none: dropped
    };
    const CGRect bounds{{10, 20}, {300, 200}};
    // Pid, layer and bounds decide whether an entry is kept; number, alpha and name have
    // fallbacks. Booleans don't count as numbers: an alpha of false gives 1.0, not 0, and a layer
    // of true drops the entry. 0x100000029 is 2^32 + 41, so its low 32 bits give 41.
    const Case cases[] = {
        {"no number", without("kCGWindowNumber"), AccessibilityReaders::WindowInfo{0, 512, 0, 0.5, bounds, "Notes"}},
        {"number as text", with("kCGWindowNumber", "41"), AccessibilityReaders::WindowInfo{0, 512, 0, 0.5, bounds, "Notes"}},
        {"number past 32 bits keeps its low bits", with("kCGWindowNumber", 0x100000029LL), AccessibilityReaders::WindowInfo{41, 512, 0, 0.5, bounds, "Notes"}},
        {"no alpha is opaque", without("kCGWindowAlpha"), AccessibilityReaders::WindowInfo{41, 512, 0, 1.0, bounds, "Notes"}},
        {"alpha as Boolean is opaque", with("kCGWindowAlpha", false), AccessibilityReaders::WindowInfo{41, 512, 0, 1.0, bounds, "Notes"}},
        {"no owner name", without("kCGWindowOwnerName"), AccessibilityReaders::WindowInfo{41, 512, 0, 0.5, bounds, "pid 512"}},
        {"owner name as number", with("kCGWindowOwnerName", 3), AccessibilityReaders::WindowInfo{41, 512, 0, 0.5, bounds, "pid 512"}},
        {"no pid", without("kCGWindowOwnerPID"), std::nullopt},
        {"pid as text", with("kCGWindowOwnerPID", "512"), std::nullopt},
        {"no layer", without("kCGWindowLayer"), std::nullopt},
        {"layer as Boolean", with("kCGWindowLayer", true), std::nullopt},
        {"no bounds", without("kCGWindowBounds"), std::nullopt},
        {"bounds as array", with("kCGWindowBounds", json::array({10, 20, 300, 200})), std::nullopt},
        {"bounds without height", with("kCGWindowBounds", {{"X", 10}, {"Y", 20}, {"Width", 300}}), std::nullopt},
        {"bounds with a text", with("kCGWindowBounds", {{"X", 10}, {"Y", "20"}, {"Width", 300}, {"Height", 200}}), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto list = AccessibilityReaders::WindowInfo::entriesOf(json::array({c.entry}));
        if (!c.read) {
            EXPECT_TRUE(list.empty()) << c.what;
            continue;
        }
        // Must stop the test on a mismatch, since the next line reads the first element.
        ASSERT_EQ(list.size(), 1u) << c.what;
        EXPECT_EQ(list[0], *c.read) << c.what;
    }
}

TEST(WindowInfoTest, ALeftOutEntryKeepsTheOthersInOrderAndANonListReadsEmpty) {
    auto second = entry();
    second["kCGWindowNumber"] = 42;
    // The middle entry goes and the numbers 41 and 42 close up in their old order.
    const auto list = AccessibilityReaders::WindowInfo::entriesOf(json::array({entry(), without("kCGWindowLayer"), second}));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].number, 41u);
    EXPECT_EQ(list[1].number, 42u);

    EXPECT_TRUE(AccessibilityReaders::WindowInfo::entriesOf(json::object()).empty());
    EXPECT_TRUE(AccessibilityReaders::WindowInfo::entriesOf(json(nullptr)).empty());
    // An element that isn't a dictionary empties the whole result, even beside a whole entry,
    // whereas a dictionary with an unusable key drops only itself.
    EXPECT_TRUE(AccessibilityReaders::WindowInfo::entriesOf(json::array({entry(), 3})).empty());
}

TEST(WindowInfoTest, StackedWindowsKeepNumberLayerAlphaAndBounds) {
    // The values differ from field to field, so a swapped pair would show. Pid and owner name
    // aren't carried over, and the bounds become four plain numbers: {{1, 2}, {3, 4}} turns into
    // {1, 2, 3, 4}.
    const std::vector<AccessibilityReaders::WindowInfo> list{{7, 1, 3, 0.25, {{1, 2}, {3, 4}}, "A"}, {8, 2, 0, 1, {{5, 6}, {7, 8}}, "B"}};
    const auto stacked = AccessibilityReaders::stackedWindows(list);
    ASSERT_EQ(stacked.size(), 2u);
    EXPECT_EQ(stacked[0], (LateRaiseCheck::StackedWindow{7, 3, 0.25, {1, 2, 3, 4}}));
    EXPECT_EQ(stacked[1], (LateRaiseCheck::StackedWindow{8, 0, 1, {5, 6, 7, 8}}));
}

TEST(WindowInfoTest, ResultCodesReadAsTheirNames) {
    // A code without a name of its own reads as "error" and its number, sign included. That holds
    // for -25203 too, though it lies between named codes.
    const std::pair<AXError, const char*> cases[] = {
        {0, "ok"},
        {-25200, "failure"},
        {-25201, "illegal argument"},
        {-25202, "invalid element"},
        {-25204, "cannot complete"},
        {-25205, "attribute unsupported"},
        {-25206, "action unsupported"},
        {-25208, "not implemented"},
        {-25211, "API disabled"},
        {-25212, "no value"},
        {-25203, "error -25203"},
        {7, "error 7"},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(AccessibilityReaders::axErrorText(code), text) << code;
}

}  // namespace
}  // namespace kelvory
