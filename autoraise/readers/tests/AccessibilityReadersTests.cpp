/*
 * Runs the accessibility readers against an in-process simulated Mac with two overlapping windows,
 * and checks what they make of the window list, element frames, parent chains and points on the
 * screen. The fixture holds two connections: the tool's arranges windows and accessibility nodes
 * through JSON requests, while the reader's is the one the readers work through. A test changes
 * the machine with ask, then reads it back through a hit test or a freshly fetched window list, so
 * a change has to come before the read that should see it.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "autoraise/readers/AccessibilityReaders.hpp"
#include "platform/ax/AXContext.hpp"
#include "platform/ax/AXElementImpl.hpp"
#include "platform/dispatch/VirtualClock.hpp"
#include "platform/testing/LocalSimmac.hpp"

namespace kelvory {
namespace {

using nlohmann::json;
namespace readers = AccessibilityReaders;

// The profile below repeats the first two numbers as literals, so a change here needs the same
// change there.
constexpr int kFront = 4400001, kBack = 4400002, kReaderPid = 7000;
// SetUp grants the accessibility permission to this path, so the connection and the request must
// name the same one.
constexpr const char* kReader = "/opt/Reader.app/Contents/MacOS/Reader";

// A 1000 x 800 screen: Back's window (x 300..700) lies behind Front's (x 100..500); both span
// y 400..700 from the top.
json profile() {
    // Profile frames count y from the bottom of the screen: y 100 with height 300 on a screen 800
    // high puts the top edge at 800 - (100 + 300) = 400, the value the tests expect.
    return json::parse(R"({
      "name": "readers-test",
      "screens": [{"name": "Display", "frame": [0, 0, 1000, 800], "menuBarHeight": 24}],
      "applications": [
        {"pid": 4400002, "bundleIdentifier": "com.example.back", "name": "Back",
         "windows": [{"title": "Back window", "frame": [300, 100, 400, 300], "style": ["titled"]}]},
        {"pid": 4400001, "bundleIdentifier": "com.example.front", "name": "Front",
         "windows": [{"title": "Front window", "frame": [100, 100, 400, 300], "style": ["titled"]}]}
      ],
      "frontmost": "com.example.front"
    })");
}

class ReadersTest : public ::testing::Test {
protected:
    void SetUp() override {
        local_.with([&](simmac::Machine& m) { m.loadProfile(profile()); });
        tool_ = local_.connect({.pid = 900, .executablePath = "/usr/bin/simmac", .name = "simmac"});
        reader_ = local_.connect({.pid = kReaderPid, .executablePath = kReader, .name = "Reader"});
        // Whatever seconds the context hands to this callback move the virtual clock on instead of
        // sleeping.
        context_ = std::make_unique<AXContext>(reader_, [this](TimeInterval seconds) { clock_.advance(seconds); });
        ask({{"op", "permission.set"}, {"executable", kReader}, {"name", "accessibility"}, {"value", true}});
    }

    // A failed request marks the test as failed and gives a JSON null, so the helper itself
    // doesn't stop the test.
    json ask(const json& request) {
        auto reply = tool_->request(request);
        EXPECT_TRUE(reply.has_value()) << request.dump() << ": " << (reply ? "" : reply.error().message);
        return reply.value_or(json(nullptr));
    }
    // Takes the first on-screen entry of the process at layer 0. A window already moved to another
    // level isn't found, so tests fetch its number before they change its level.
    int windowNumber(int pid) {
        for (const auto& w : ask({{"op", "windows.list"}, {"onScreenOnly", true}}))
            if (w["kCGWindowOwnerPID"] == pid && w["kCGWindowLayer"] == 0) return w["kCGWindowNumber"];
        ADD_FAILURE() << "no window of " << pid;
        return 0;
    }
    // An element a test adds to an application, found again through a hit test.
    json addNode(json fields) {
        // The returned element can be passed as the "parent" of the next node, which is how the
        // tests build chains.
        fields["op"] = "ax.node.add";
        return ask(fields)["element"];
    }
    // When nothing is hit the test is marked as failed, and the system-wide element stands in so
    // that the caller still has an element to work with.
    AXUIElement hit(float x, float y) {
        auto element = context_->createSystemWide().copyElementAtPosition(x, y);
        EXPECT_TRUE(element.has_value());
        return element.value_or(context_->createSystemWide());
    }
    // Different texts for no element and for one without a readable title let a failed comparison
    // show which of the two it was.
    std::string title(const std::optional<AXUIElement>& e) {
        if (!e) return "<none>";
        return readers::stringAttribute(*e, "AXTitle").value_or("<untitled>");
    }
    // Fetches the window list anew on each call, so changes made since the last call count. The
    // reader's pid goes along as the process's own.
    std::optional<std::pair<std::int32_t, AXUIElement>> windowAt(double x, double y) {
        return readers::windowAt(*context_, readers::windowList(*reader_), {x, y}, kReaderPid);
    }

    // Members are destroyed in reverse order: the context goes before the connections, and the
    // machine before the clock it refers to.
    VirtualClock clock_;
    simmac::LocalMachine local_{clock_};
    std::unique_ptr<simmac::MachineAccess> tool_;
    std::shared_ptr<simmac::MachineAccess> reader_;
    std::unique_ptr<AXContext> context_;
};

TEST_F(ReadersTest, TheWindowListKeepsWhatItCanReadOfEntriesWithMissingOrMistypedKeys) {
    const int back = windowNumber(kBack), front = windowNumber(kFront);
    // Neither key is one that drops an entry: alpha falls back to 1.0 and the name to "pid
    // 4400001".
    ask({{"op", "window.listPatch"}, {"number", front}, {"patch", {{"kCGWindowAlpha", nullptr}, {"kCGWindowOwnerName", 5}}}});
    auto list = readers::windowList(*reader_);
    ASSERT_GE(list.size(), 2u);
    const auto frontAt = std::ranges::find(list, static_cast<std::uint32_t>(front), &AccessibilityReaders::WindowInfo::number);
    ASSERT_NE(frontAt, list.end());
    EXPECT_EQ(frontAt->alpha, 1.0);
    EXPECT_EQ(frontAt->ownerName, "pid " + std::to_string(kFront));
    EXPECT_EQ(frontAt->bounds, (CGRect{{100, 400}, {400, 300}}));

    // A layer given as text isn't read as 0. Back's entry goes, while Front's stays in spite of
    // its own patched keys.
    ask({{"op", "window.listPatch"}, {"number", back}, {"patch", {{"kCGWindowLayer", "0"}}}});
    list = readers::windowList(*reader_);
    EXPECT_EQ(std::ranges::count(list, static_cast<std::uint32_t>(back), &AccessibilityReaders::WindowInfo::number), 0);
    EXPECT_EQ(std::ranges::count(list, static_cast<std::uint32_t>(front), &AccessibilityReaders::WindowInfo::number), 1);
}

TEST_F(ReadersTest, AFrameKeepsZeroForEachPartThatCannotBeRead) {
    const int back = windowNumber(kBack);
    struct Case {
        json fields;
        CGRect frame;
    };
    // A part that is withheld or has the wrong type reads as zero without taking the other part
    // with it.
    const Case cases[] = {
        {{}, {{610, 410}, {30, 40}}},
        {{{"withhold", {"AXPosition"}}}, {{0, 0}, {30, 40}}},
        {{{"withhold", {"AXPosition", "AXSize"}}}, {}},
        {{{"mistype", {"AXSize"}}}, {{610, 410}, {0, 0}}},
    };
    // Each node sits 60 below the one before and is 40 high, so the rows don't overlap and each
    // hit finds its own node. At x 615 they also lie clear of Front, which ends at 500.
    int y = 0;
    for (const auto& c : cases) {
        json fields = c.fields;
        fields.update({{"pid", kBack}, {"window", back}, {"frame", {610, 410 + y, 30, 40}}});
        addNode(fields);
        // Found by the hit test through its frame in the machine, whatever it answers.
        auto expected = c.frame;
        // Only a position that could be read moves down with the row; an unread one stays at 0.
        if (expected.origin.y != 0) expected.origin.y += y;
        EXPECT_EQ(readers::axFrame(hit(615, 415 + y)), expected) << c.fields.dump();
        y += 60;
    }
}

TEST_F(ReadersTest, AnElementsWindowIsFoundItselfThroughItsWindowAttributeOrUpItsParents) {
    const int back = windowNumber(kBack);
    const auto window = readers::windowAt(*context_, readers::windowList(*reader_), {650, 500}, kReaderPid);
    ASSERT_TRUE(window);
    EXPECT_EQ(title(readers::windowOf(window->second, "AXWindow")), "Back window");

    // Attribute first; a node without one walks up from the window's content.
    addNode({{"pid", kBack}, {"window", back}, {"frame", {610, 410, 20, 20}}});
    EXPECT_EQ(title(readers::windowOf(hit(615, 415), std::nullopt)), "Back window");
    json parent = {{"kind", "content"}, {"pid", kBack}, {"id", back}};
    // Five nested nodes and the one hit below make six levels up to the content. Withholding
    // AXWindow from the last one forces the walk through its parents.
    for (int i = 0; i < 5; ++i) parent = addNode({{"pid", kBack}, {"parent", parent}});
    addNode({{"pid", kBack}, {"parent", parent}, {"withhold", {"AXWindow"}}, {"window", back}, {"frame", {640, 410, 20, 20}}});
    EXPECT_EQ(title(readers::windowOf(hit(645, 415), std::nullopt)), "Back window");
}

TEST_F(ReadersTest, AParentChainReachingTheApplicationOrTooDeepOrCyclicGivesNone) {
    const int back = windowNumber(kBack);
    // Straight under the application.
    addNode({{"pid", kBack}, {"window", back}, {"withhold", {"AXWindow"}}, {"parent", {{"kind", "application"}, {"pid", kBack}, {"id", 0}}},
             {"frame", {610, 410, 20, 20}}});
    EXPECT_FALSE(readers::windowOf(hit(615, 415), std::nullopt));

    // 21 levels below the window's content.
    json parent = {{"kind", "content"}, {"pid", kBack}, {"id", back}};
    // Twenty nested nodes and the hit one make the 21. The same walk finds the window from six
    // levels down, so it is the depth that ends it here.
    for (int i = 0; i < 20; ++i) parent = addNode({{"pid", kBack}, {"parent", parent}});
    addNode({{"pid", kBack}, {"parent", parent}, {"withhold", {"AXWindow"}}, {"window", back}, {"frame", {640, 410, 20, 20}}});
    EXPECT_FALSE(readers::windowOf(hit(645, 415), std::nullopt));

    // Two elements that are each other's parent.
    auto a = addNode({{"pid", kBack}, {"window", back}, {"withhold", {"AXWindow"}}, {"frame", {670, 410, 20, 20}}});
    auto b = addNode({{"pid", kBack}, {"parent", a}});
    // The loop can only be closed once both nodes exist: b is made under a, then a is moved under
    // b. The lookup has to end with none instead of going round.
    ask({{"op", "ax.node.set"}, {"node", a["id"]}, {"parent", b}});
    EXPECT_FALSE(readers::windowOf(hit(675, 415), std::nullopt));
}

TEST_F(ReadersTest, TheWindowUnderAPointIsTheFrontOrdinaryVisibleEntrysAccessibilityWindow) {
    auto found = windowAt(350, 500);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->first, kFront);
    EXPECT_EQ(title(found->second), "Front window");
    // Edges: the left and top belong to the window, the right and bottom do not.
    EXPECT_EQ(windowAt(100, 400)->first, kFront);
    // x 500 is Front's right edge, 100 + 400, and falls within Back's 300 to 700.
    EXPECT_EQ(windowAt(500, 500)->first, kBack);
    EXPECT_FALSE(windowAt(650, 700));

    // A transparent overlay and a floating window are looked through.
    const int front = windowNumber(kFront);
    ask({{"op", "window.set"}, {"number", front}, {"alpha", 0.0}});
    EXPECT_EQ(windowAt(350, 500)->first, kBack);
    // Alpha goes back to 1.0 first, so the level alone is what makes Front be passed over.
    ask({{"op", "window.set"}, {"number", front}, {"alpha", 1.0}, {"level", 3}});
    EXPECT_EQ(windowAt(350, 500)->first, kBack);
}

TEST_F(ReadersTest, TheProcesssOwnWindowInFrontHidesEverythingBelowIt) {
    // Opened over the reader's own connection, the window belongs to the pid that windowAt passes
    // as its own. It covers the whole screen, and the result is none, not the window beneath.
    auto opened = reader_->request({{"op", "window.open"}, {"title", "Own"}, {"frame", {0, 0, 1000, 800}}, {"style", {"titled"}}});
    ASSERT_TRUE(opened) << opened.error().message;
    reader_->request({{"op", "window.orderFront"}, {"number", (*opened)["number"]}});
    EXPECT_FALSE(windowAt(350, 500));
}

TEST_F(ReadersTest, AnAccessibilityWindowOffByMoreThanOnePointIsNotTheWindow) {
    ask({{"op", "ax.behave"}, {"pid", kFront}, {"frameOffset", {1, 1}}});
    EXPECT_EQ(windowAt(350, 500)->first, kFront);
    // The point (350, 500) lies in Back as well, yet a mismatch on Front gives none; the search
    // doesn't go on to the window behind.
    ask({{"op", "ax.behave"}, {"pid", kFront}, {"frameOffset", {2, 0}}});
    EXPECT_FALSE(windowAt(350, 500));
}

}  // namespace
}  // namespace kelvory
