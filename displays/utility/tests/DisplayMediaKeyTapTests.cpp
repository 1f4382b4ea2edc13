/*
 * Feeds hand-built events straight into DisplayMediaKeyTap and checks what it decodes, what it
 * swallows and what it reports. Two helpers build the two forms in which one key press arrives, a
 * key-code event and a system-defined one. The decoding tests call static functions and need no
 * tap. The others share a fixture whose clock is a plain number and whose main queue runs by hand,
 * so decisions gather in `handled` only after `dispatch.runUntilIdle()`.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "displays/utility/DisplayMediaKeyTap.hpp"
#include "platform/dispatch/TestDispatch.hpp"

namespace kelvory {
namespace {

using nlohmann::json;

CGEventRef keyEvent(CGEventType type, std::int64_t code, std::int64_t repeat = 0, CGEventFlags flags = 0) {
    simmac::InputEvent record;
    record.type = type;
    record.flags = flags;
    record.x = 2000;
    record.y = 300;
    // Field 9 carries the key code and field 8 the repeat flag; decode reads a non-zero repeat as
    // a repeated press.
    record.setIntegerField(9, code);
    record.setIntegerField(8, repeat);
    return std::make_shared<CGEvent>(record);
}

CGEventRef auxEvent(int key, bool down, CGEventFlags flags = 0, int subtype = 8) {
    simmac::InputEvent record;
    record.type = 14;
    record.subtype = subtype;
    record.flags = flags;
    record.x = 2000;
    record.y = 300;
    // The key sits above bit 16 and its state in the byte below: key 2 pressed gives 0x20A00, key
    // 7 released gives 0x70B00.
    record.data1 = (key << 16) | ((down ? 0x0A : 0x0B) << 8);
    return std::make_shared<CGEvent>(record);
}

struct Tap : ::testing::Test {
    // Must stay above `tap`: members are built in declaration order, and the tap's initializer
    // takes this object's address and main queue.
    TestDispatch dispatch;
    double uptime = 100;
    std::vector<std::pair<DisplayKeyDecision, DisplayMediaKeyPress>> handled;
    // The tests call handleEvent directly, so no event source or permission is needed. The clock
    // lambda reads `uptime` through `this`, so a test moves time by changing the field.
    std::shared_ptr<DisplayMediaKeyTap> tap = std::make_shared<DisplayMediaKeyTap>(
        DisplayMediaKeyTap::Environment{.events = nullptr,
                                        .dispatch = &dispatch,
                                        .mainQueue = dispatch.mainQueue(),
                                        .isTrusted = [] { return false; },
                                        .windowList = [] { return std::optional<json>(json::array()); },
                                        .uptime = [this] { return uptime; }},
        [this](const DisplayKeyDecision& d, const DisplayMediaKeyPress& p, CGPoint) { handled.emplace_back(d, p); });

    void SetUp() override {
        DisplayKeyContext context;
        // Display 1 ends at x 1512; display 2 spans x 1512 to 4072 and y -458 to 982. The helpers'
        // events at (2000, 300) therefore fall on display 2, the one a brightness press must name.
        context.displays = {{1, {{0, 0}, {1512, 982}}, false}, {2, {{1512, -458}, {2560, 1440}}, true}};
        tap->setContext(context);
    }
};

TEST(DisplayMediaKeyTapDecoding, ReadsKeyCodesAndAuxiliaryButtons) {
    using Press = DisplayMediaKeyPress;
    // The empty rows pin the limits: code 146 and button 4 are not handled keys, and button 2,
    // accepted with subtype 8, is refused with subtype 7.
    const struct {
        CGEventRef event;
        std::optional<Press> press;
    } cases[] = {
        {keyEvent(10, 144, 1), Press{DisplayMediaKey::brightnessUp, true, true, Press::Source::keyCode}},
        {keyEvent(11, 145), Press{DisplayMediaKey::brightnessDown, false, false, Press::Source::keyCode}},
        {keyEvent(10, 146), std::nullopt},
        {auxEvent(2, true), Press{DisplayMediaKey::brightnessUp, true, false, Press::Source::systemDefined}},
        {auxEvent(7, false), Press{DisplayMediaKey::mute, false, false, Press::Source::systemDefined}},
        {auxEvent(4, true), std::nullopt},
        {auxEvent(2, true, 0, 7), std::nullopt},
        {std::make_shared<CGEvent>(), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(DisplayMediaKeyTap::decode(c.event->type(), c.event), c.press) << c.event->type();
}

TEST(DisplayMediaKeyTapDecoding, TheFrontmostWindowIsTheFirstLargeOneOfLayerZero) {
    // Every entry but the last is passed over: layer 25, then 50 wide despite its height of 400,
    // then no bounds, then only 90 by 90. X 1600 identifies the 800 by 600 window.
    const auto list = json::parse(R"([
        {"kCGWindowLayer": 25, "kCGWindowBounds": {"X": 0, "Y": 0, "Width": 500, "Height": 500}},
        {"kCGWindowLayer": 0, "kCGWindowBounds": {"X": 5, "Y": 5, "Width": 50, "Height": 400}},
        {"kCGWindowLayer": 0},
        {"kCGWindowLayer": 0.0, "kCGWindowBounds": {"X": 9, "Y": 9, "Width": 90, "Height": 90}},
        {"kCGWindowLayer": 0, "kCGWindowBounds": {"X": 1600, "Y": 10, "Width": 800, "Height": 600}}])");
    const auto bounds = DisplayMediaKeyTap::frontmostWindowBounds(list);
    ASSERT_TRUE(bounds);
    EXPECT_EQ(bounds->origin.x, 1600);
    // A list with no usable window and a value that isn't a list both give an empty result.
    EXPECT_FALSE(DisplayMediaKeyTap::frontmostWindowBounds(json::array({{{"kCGWindowLayer", 0}}})));
    EXPECT_FALSE(DisplayMediaKeyTap::frontmostWindowBounds(json::object()));
}

TEST_F(Tap, SwallowsBothCopiesOfABrightnessPressAndHandsEveryEventToTheMainQueue) {
    EXPECT_EQ(tap->handleEvent(14, auxEvent(2, true)), nullptr);
    uptime += 0.01;
    EXPECT_EQ(tap->handleEvent(10, keyEvent(10, 144)), nullptr);
    EXPECT_EQ(tap->handleEvent(14, auxEvent(2, false)), nullptr);
    EXPECT_EQ(tap->handleEvent(11, keyEvent(11, 144)), nullptr);
    EXPECT_TRUE(handled.empty()) << "the handler runs on the main queue, later";
    dispatch.runUntilIdle();
    // Two copies, each with a press and a release, make four: swallowed releases are reported too.
    ASSERT_EQ(handled.size(), 4u);
    EXPECT_EQ(handled[0].first.kind, DisplayKeyDecision::Kind::brightness);
    EXPECT_EQ(handled[0].first.displayIDs, std::vector<std::uint32_t>{2});
}

TEST_F(Tap, PairsTheCopiesByWhenTheyHappenedNotByWhenTheTapSeesThem) {
    struct Row {
        std::uint64_t stampGap;  // nanoseconds between the events' own stamps; 0: the second has none
        double uptimeGap;        // seconds between the tap seeing the two
        DisplayKeyDecision::Kind second;
    };
    // The rows place the pairing limit between 30 and 60 ms. In the first, the tap sees the copy
    // 200 ms late, but the stamps are 10 ms apart and win.
    const Row rows[] = {
        // A busy tap thread sees the copy late; the press still acts once.
        {10'000'000, 0.2, DisplayKeyDecision::Kind::consume},
        {30'000'000, 0.0, DisplayKeyDecision::Kind::consume},
        {60'000'000, 0.0, DisplayKeyDecision::Kind::brightness},
        // Without a stamp, when the tap sees it is the best there is.
        {0, 0.03, DisplayKeyDecision::Kind::consume},
        {0, 0.06, DisplayKeyDecision::Kind::brightness},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.stampGap << " ns, " << row.uptimeGap << " s");
        handled.clear();
        // Ten seconds put the previous row's press far outside the pairing limit, so rows can't
        // pair with each other.
        uptime += 10;
        auto first = auxEvent(2, true);
        // Stamps are nanoseconds and `uptime` is seconds: in the first row 110 s becomes
        // 110,000,000,000, and the second event is stamped 10,000,000 later.
        first->mutableRecord().timestamp = row.stampGap ? static_cast<std::uint64_t>(uptime * 1e9) : 0;
        auto second = keyEvent(10, 144);
        second->mutableRecord().timestamp = row.stampGap ? first->timestamp() + row.stampGap : 0;
        tap->handleEvent(14, first);
        uptime += row.uptimeGap;
        // A paired copy and a fresh press are both swallowed, so this result can't tell them
        // apart; `handled[1]` does.
        EXPECT_EQ(tap->handleEvent(10, second), nullptr);
        tap->handleEvent(14, auxEvent(2, false));
        tap->handleEvent(11, keyEvent(11, 144));
        dispatch.runUntilIdle();
        ASSERT_EQ(handled.size(), 4u);
        EXPECT_EQ(handled[0].first.kind, DisplayKeyDecision::Kind::brightness);
        EXPECT_EQ(handled[1].first.kind, row.second);
    }
}

TEST_F(Tap, WithControlHeldTheKeysPassAndUndecodableEventsPassUntold) {
    const auto down = auxEvent(2, true, 0x40000);
    // Getting the same pointer back means the event goes on to the system unchanged.
    EXPECT_EQ(tap->handleEvent(14, down), down);
    const auto other = keyEvent(10, 0);
    EXPECT_EQ(tap->handleEvent(10, other), other);
    // A notice that the system switched the tap off passes too (no port: nothing to enable).
    const auto notice = std::make_shared<CGEvent>();
    EXPECT_EQ(tap->handleEvent(kCGEventTapDisabledByTimeout, notice), notice);
    dispatch.runUntilIdle();
    // Only the Control press is reported, as passThrough; the ordinary key and the notice never
    // reach the handler.
    ASSERT_EQ(handled.size(), 1u);
    EXPECT_EQ(handled[0].first.kind, DisplayKeyDecision::Kind::passThrough);
}

TEST_F(Tap, DoesNotStartWithoutThePermission) {
    EXPECT_FALSE(tap->start());
    EXPECT_FALSE(tap->isRunning());
    // Stopping a tap that never started must be harmless.
    tap->stop();
}

}  // namespace
}  // namespace kelvory
