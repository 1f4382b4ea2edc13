#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/ax/AXContext.hpp"
#include "platform/ax/AXElementImpl.hpp"
#include "platform/ax/tests/AXReaderMacTest.hpp"

namespace kelvory {
namespace {

using nlohmann::json;

constexpr int kFront = 4300001, kBack = 4300002, kOther = 4300003;
constexpr const char* kReader = "/opt/Reader.app/Contents/MacOS/Reader";

// A 1000 x 800 screen (no menu bar in the way) with three applications: Back's window is
// opened first, Front's overlaps its left part, Other's stands apart. Accessibility counts y
// down from the top, so a window at AppKit y 100 with height 300 spans AX y 400..700.
json screenProfile() {
    return json::parse(R"({
      "name": "ax-test",
      "screens": [{"name": "Display", "frame": [0, 0, 1000, 800], "menuBarHeight": 24}],
      "applications": [
        {"pid": 4300002, "bundleIdentifier": "com.example.back", "name": "Back",
         "windows": [{"title": "Back window", "frame": [300, 100, 400, 300], "style": ["titled"]}]},
        {"pid": 4300001, "bundleIdentifier": "com.example.front", "name": "Front",
         "windows": [{"title": "Front window", "frame": [100, 100, 400, 300], "style": ["titled"]}]},
        {"pid": 4300003, "bundleIdentifier": "com.example.other", "name": "Other",
         "windows": [{"title": "Other window", "frame": [800, 500, 150, 100], "style": ["titled"]}]}
      ],
      "frontmost": "com.example.front"
    })");
}

class AXTest : public AXReaderMacTest {
protected:
    void SetUp() override { load(screenProfile(), kReader); }

    void trust(bool granted = true) {
        ask({{"op", "permission.set"}, {"executable", kReader}, {"name", "accessibility"}, {"value", granted}});
    }
    void behave(int pid, json fields) {
        fields["op"] = "ax.behave";
        fields["pid"] = pid;
        ask(fields);
    }

    AXUIElement app(int pid) const { return context_->createApplication(pid); }
    AXUIElement window(int pid, const std::string& title) {
        auto windows = app(pid).copyAttributeValue("AXWindows");
        if (windows && windows->array())
            for (const auto& w : *windows->array())
                if (auto t = w.element()->copyAttributeValue("AXTitle"); t && t->string() && *t->string() == title) return *w.element();
        ADD_FAILURE() << "no window " << title;
        return app(pid);
    }
    std::string string(const AXUIElement& e, const std::string& attribute) {
        auto v = e.copyAttributeValue(attribute);
        return v && v->string() ? *v->string() : "<none>";
    }
    std::optional<AXUIElement> element(const AXUIElement& e, const std::string& attribute) {
        auto v = e.copyAttributeValue(attribute);
        if (v && v->element()) return *v->element();
        return std::nullopt;
    }
    // The window that the element under a point belongs to.
    std::optional<AXUIElement> windowAt(float x, float y) {
        auto hit = context_->createSystemWide().copyElementAtPosition(x, y);
        if (!hit) return std::nullopt;
        if (string(*hit, "AXRole") == "AXWindow") return *hit;
        return element(*hit, "AXWindow");
    }
    std::vector<int> windowOrder() {
        std::vector<int> owners;
        for (const auto& w : ask({{"op", "windows.list"}, {"onScreenOnly", true}}))
            if (w["kCGWindowLayer"] == 0) owners.push_back(w["kCGWindowOwnerPID"]);
        return owners;
    }
};

TEST_F(AXTest, AnUntrustedProcessIsRefusedEveryCallAtOnceEvenByAHungApplication) {
    behave(kBack, {{"hangs", true}});
    EXPECT_FALSE(context_->isProcessTrusted());
    const auto back = app(kBack);
    EXPECT_EQ(back.copyAttributeValue("AXTitle").error(), kAXErrorAPIDisabled);
    EXPECT_EQ(back.setAttributeValue("AXFrontmost", true), kAXErrorAPIDisabled);
    EXPECT_EQ(back.performAction("AXRaise"), kAXErrorAPIDisabled);
    EXPECT_EQ(back.copyActionNames().error(), kAXErrorAPIDisabled);
    EXPECT_EQ(context_->createSystemWide().copyElementAtPosition(500, 500).error(), kAXErrorAPIDisabled);
    EXPECT_EQ(waited_, 0);
    // What is answered locally still works.
    EXPECT_EQ(back.getPid().value(), kBack);
    EXPECT_EQ(back.setMessagingTimeout(0.3f), kAXErrorSuccess);

    trust();
    EXPECT_TRUE(context_->isProcessTrusted());
    EXPECT_EQ(string(app(kFront), "AXTitle"), "Front");
    trust(false);
    EXPECT_EQ(app(kFront).copyAttributeValue("AXTitle").error(), kAXErrorAPIDisabled);
}

TEST_F(AXTest, AHitTestOnAWindowBehindAnotherFindsTheWindowUnderThePointAndAXRaiseOrdersItFront) {
    trust();
    // x 550 lies only in Back's window (300..700); x 400 lies where Front's covers it.
    auto behind = windowAt(550, 550);
    ASSERT_TRUE(behind);
    EXPECT_EQ(string(*behind, "AXTitle"), "Back window");
    EXPECT_EQ(behind->getPid().value(), kBack);
    auto overlap = windowAt(400, 550);
    ASSERT_TRUE(overlap);
    EXPECT_EQ(string(*overlap, "AXTitle"), "Front window");

    EXPECT_EQ(behind->performAction("AXRaise"), kAXErrorSuccess);
    overlap = windowAt(400, 550);
    ASSERT_TRUE(overlap);
    EXPECT_TRUE(*overlap == *behind);
    EXPECT_EQ(windowOrder().front(), kBack);
    // Raising a window does not activate its application.
    EXPECT_EQ(app(kBack).copyAttributeValue("AXFrontmost")->boolean(), false);
    EXPECT_EQ(app(kFront).copyAttributeValue("AXFrontmost")->boolean(), true);
}

TEST_F(AXTest, HitTestsAnswerThePlatformsCodesWhereNothingUsableIsThere) {
    trust();
    const auto systemWide = context_->createSystemWide();
    EXPECT_EQ(systemWide.copyElementAtPosition(5, 5).error(), kAXErrorNoValue);  // bare desktop
    EXPECT_EQ(systemWide.copyElementAtPosition(NAN, 5).error(), kAXErrorIllegalArgument);
    // A point in the title bar gives the window itself; below it, the view inside it.
    auto title = systemWide.copyElementAtPosition(850, 210);
    ASSERT_TRUE(title);
    EXPECT_EQ(string(*title, "AXRole"), "AXWindow");
    auto view = systemWide.copyElementAtPosition(850, 260);
    ASSERT_TRUE(view);
    EXPECT_EQ(string(*view, "AXRole"), "AXGroup");
    // Asked of one application, only its elements count.
    auto mine = app(kBack).copyElementAtPosition(400, 550);
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->getPid().value(), kBack);
    EXPECT_EQ(app(kOther).copyElementAtPosition(400, 550).error(), kAXErrorNoValue);
    EXPECT_EQ(systemWide.getPid().error(), kAXErrorIllegalArgument);
}

TEST_F(AXTest, AHungApplicationTimesOutAfterTheCallersTimeOutWhileOthersAnswer) {
    trust();
    behave(kBack, {{"hangs", true}});
    const auto back = app(kBack);
    ASSERT_EQ(back.setMessagingTimeout(0.3f), kAXErrorSuccess);
    EXPECT_EQ(back.copyAttributeValue("AXTitle").error(), kAXErrorCannotComplete);
    EXPECT_NEAR(waited_, 0.3, 1e-6);
    EXPECT_EQ(string(app(kFront), "AXTitle"), "Front");
    EXPECT_NEAR(waited_, 0.3, 1e-6);
    // Asked of the hung application itself, a hit test times out even over a bare spot.
    EXPECT_EQ(back.copyElementAtPosition(5, 5).error(), kAXErrorCannotComplete);
    EXPECT_NEAR(waited_, 0.6, 1e-6);
    waited_ = 0.3;

    // The hit test is answered by the application under the point, within the global time-out.
    const auto systemWide = context_->createSystemWide();
    waited_ = 0;
    EXPECT_EQ(systemWide.copyElementAtPosition(550, 550).error(), kAXErrorCannotComplete);
    EXPECT_NEAR(waited_, AXContext::defaultMessagingTimeout, 1e-6);
    ASSERT_EQ(systemWide.setMessagingTimeout(1.5f), kAXErrorSuccess);
    waited_ = 0;
    EXPECT_EQ(systemWide.copyElementAtPosition(550, 550).error(), kAXErrorCannotComplete);
    EXPECT_NEAR(waited_, 1.5, 1e-6);
    EXPECT_TRUE(systemWide.copyElementAtPosition(400, 550).has_value());

    // A hung application does not act on what it was asked.
    behave(kBack, {{"hangs", false}});
    const auto win = window(kBack, "Back window");
    behave(kBack, {{"hangs", true}});
    EXPECT_EQ(win.performAction("AXRaise"), kAXErrorCannotComplete);
    EXPECT_EQ(windowOrder().front(), kFront);
    EXPECT_EQ(back.setMessagingTimeout(-1.0f), kAXErrorIllegalArgument);
}

TEST_F(AXTest, AnApplicationAnsweringLateAnswersWithinTheTimeOutAndTimesOutBeyondIt) {
    trust();
    const auto back = app(kBack);
    back.setMessagingTimeout(0.3f);
    behave(kBack, {{"answerDelay", 0.1}});
    EXPECT_EQ(string(back, "AXTitle"), "Back");
    EXPECT_NEAR(waited_, 0.1, 1e-6);
    behave(kBack, {{"answerDelay", 0.5}});
    waited_ = 0;
    EXPECT_EQ(back.copyAttributeValue("AXTitle").error(), kAXErrorCannotComplete);
    EXPECT_NEAR(waited_, 0.3, 1e-6);
}

TEST_F(AXTest, SeveralAttributesAskedAtOnceAnswerAndTakeAsLongAsSingleCopies) {
    trust();
    const auto back = app(kBack);
    back.setMessagingTimeout(0.3f);
    const std::vector<std::string> attributes{"AXTitle", "AXNoSuchAttribute", "AXRole"};
    auto values = back.copyMultipleAttributeValues(attributes);
    ASSERT_EQ(values.size(), attributes.size());
    for (std::size_t i = 0; i < attributes.size(); ++i) {
        const auto single = back.copyAttributeValue(attributes[i]);
        ASSERT_EQ(values[i].has_value(), single.has_value()) << attributes[i];
        if (single) EXPECT_EQ(*values[i]->string(), *single->string()) << attributes[i];
        else EXPECT_EQ(values[i].error(), single.error()) << attributes[i];
    }
    EXPECT_EQ(*values[0]->string(), "Back");

    // The owner answers them in turn: a late one is waited for per attribute, a hung one costs
    // the time-out per attribute.
    behave(kBack, {{"answerDelay", 0.1}});
    waited_ = 0;
    values = back.copyMultipleAttributeValues(attributes);
    EXPECT_NEAR(waited_, 0.3, 1e-6);
    EXPECT_EQ(*values[2]->string(), "AXApplication");
    behave(kBack, {{"answerDelay", 0}, {"hangs", true}});
    waited_ = 0;
    values = back.copyMultipleAttributeValues(attributes);
    EXPECT_NEAR(waited_, 0.9, 1e-6);
    for (const auto& value : values) EXPECT_EQ(value.error(), kAXErrorCannotComplete);
}

// Walks up "AXParent" as a reader must: at most `limit` steps, stopping at a window.
std::optional<AXUIElement> windowAbove(const AXUIElement& start, int limit, int& steps) {
    AXUIElement current = start;
    for (steps = 0; steps < limit; ++steps) {
        auto parent = current.copyAttributeValue("AXParent");
        if (!parent || !parent->element()) return std::nullopt;
        auto role = parent->element()->copyAttributeValue("AXRole");
        if (role && role->string() && *role->string() == "AXWindow") return *parent->element();
        if (role && role->string() && *role->string() == "AXApplication") return std::nullopt;
        current = *parent->element();
    }
    return std::nullopt;
}

TEST_F(AXTest, AReaderWalkingACyclicOrVeryDeepParentChainStops) {
    trust();
    const int backWindow = window(kBack, "Back window").impl().ref.id;
    // Two groups inside Back's window that are each other's parent; the first covers a point.
    auto a = ask({{"op", "ax.node.add"}, {"pid", kBack}, {"window", backWindow}, {"frame", {600, 500, 50, 50}}})["element"];
    auto b = ask({{"op", "ax.node.add"}, {"pid", kBack}, {"parent", a}})["element"];
    ask({{"op", "ax.node.set"}, {"node", a["id"]}, {"parent", b}});

    auto hit = context_->createSystemWide().copyElementAtPosition(620, 520);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->impl().ref.kind, "node");
    // Two steps up lead back to the same element.
    auto up = element(*element(*hit, "AXParent"), "AXParent");
    ASSERT_TRUE(up);
    EXPECT_TRUE(*up == *hit);
    int steps = 0;
    EXPECT_FALSE(windowAbove(*hit, 20, steps));
    EXPECT_EQ(steps, 20);
    // The hovered element still tells its window directly.
    auto direct = element(*hit, "AXWindow");
    ASSERT_TRUE(direct);
    EXPECT_EQ(string(*direct, "AXTitle"), "Back window");

    // A chain of 25 groups under the window's view, the deepest and the fourth reachable by a
    // hit test: the window is found from near the top of the chain, not from its bottom.
    json parent = {{"kind", "content"}, {"pid", kBack}, {"id", backWindow}};
    for (int i = 0; i < 25; ++i) {
        json add = {{"op", "ax.node.add"}, {"pid", kBack}, {"parent", parent}};
        if (i == 3) add.update({{"window", backWindow}, {"frame", {510, 650, 20, 20}}});
        if (i == 24) add.update({{"window", backWindow}, {"frame", {540, 650, 20, 20}}});
        parent = ask(add)["element"];
    }
    auto deepest = context_->createSystemWide().copyElementAtPosition(545, 655);
    ASSERT_TRUE(deepest);
    EXPECT_FALSE(windowAbove(*deepest, 20, steps));
    auto fourth = context_->createSystemWide().copyElementAtPosition(515, 655);
    ASSERT_TRUE(fourth);
    auto found = windowAbove(*fourth, 20, steps);
    ASSERT_TRUE(found);
    EXPECT_EQ(string(*found, "AXTitle"), "Back window");
}

TEST_F(AXTest, WindowsReportTheirAttributesInAccessibilityCoordinates) {
    trust();
    const auto win = window(kFront, "Front window");
    EXPECT_EQ(string(win, "AXRole"), "AXWindow");
    EXPECT_EQ(string(win, "AXSubrole"), "AXStandardWindow");
    EXPECT_EQ(win.copyAttributeValue("AXPosition")->axValue()->point(), (CGPoint{100, 400}));
    EXPECT_EQ(win.copyAttributeValue("AXSize")->axValue()->size(), (CGSize{400, 300}));
    EXPECT_FALSE(win.copyAttributeValue("AXPosition")->axValue()->size());
    EXPECT_TRUE(*element(win, "AXParent") == app(kFront));
    EXPECT_EQ(win.copyActionNames().value(), std::vector<std::string>{"AXRaise"});
    EXPECT_EQ(win.copyAttributeValue("AXNoSuchThing").error(), kAXErrorAttributeUnsupported);
    EXPECT_EQ(win.performAction("AXPress"), kAXErrorActionUnsupported);
    EXPECT_EQ(win.setAttributeValue("AXMain", "yes"), kAXErrorIllegalArgument);
    EXPECT_EQ(app(kFront).copyAttributeValue("AXExtrasMenuBar").error(), kAXErrorNoValue);
    EXPECT_EQ(app(4399999).copyAttributeValue("AXTitle").error(), kAXErrorInvalidUIElement);

    // Moving through Accessibility moves the window server's window.
    EXPECT_EQ(win.setAttributeValue("AXPosition", AXValue(CGPoint{50, 80})), kAXErrorSuccess);
    for (const auto& w : ask({{"op", "windows.list"}, {"onScreenOnly", true}}))
        if (w["kCGWindowOwnerPID"] == kFront) {
            EXPECT_EQ(w["kCGWindowBounds"], (json{{"X", 50}, {"Y", 80}, {"Width", 400}, {"Height", 300}}));
        }

    // An application whose Accessibility frames are off from the window list's bounds.
    behave(kOther, {{"frameOffset", {2, -1}}});
    EXPECT_EQ(window(kOther, "Other window").copyAttributeValue("AXPosition")->axValue()->point(), (CGPoint{802, 199}));

    // A closed window's element is gone.
    const auto other = window(kOther, "Other window");
    ask({{"op", "app.quit"}, {"pid", kOther}});
    EXPECT_EQ(other.copyAttributeValue("AXTitle").error(), kAXErrorInvalidUIElement);
}

TEST_F(AXTest, FocusRequestsFollowEachApplicationsBehaviour) {
    trust();
    const auto back = window(kBack, "Back window");
    // Taking the focus: main and key within its application, without moving in front.
    ASSERT_EQ(back.setAttributeValue("AXMain", true), kAXErrorSuccess);
    EXPECT_EQ(back.copyAttributeValue("AXMain")->boolean(), true);
    EXPECT_TRUE(*element(app(kBack), "AXFocusedWindow") == back);
    EXPECT_EQ(windowOrder().front(), kFront);

    // Missing it: the call succeeds and nothing changes.
    behave(kOther, {{"missesFocus", true}});
    const auto other = window(kOther, "Other window");
    EXPECT_EQ(other.setAttributeValue("AXMain", true), kAXErrorSuccess);
    EXPECT_EQ(other.copyAttributeValue("AXMain")->boolean(), false);

    // Raising itself some time after it got the focus.
    ask({{"op", "app.activate"}, {"pid", kOther}});
    behave(kOther, {{"missesFocus", false}});
    behave(kBack, {{"raisesItselfAfter", 0.08}});
    ASSERT_EQ(app(kBack).setAttributeValue("AXFocusedWindow", back), kAXErrorSuccess);
    EXPECT_NE(windowOrder().front(), kBack);
    clock_.advance(0.05);
    EXPECT_NE(windowOrder().front(), kBack);
    clock_.advance(0.05);
    EXPECT_EQ(windowOrder().front(), kBack);

    // Refusing activation: the request fails and the front stays where it was.
    behave(kBack, {{"refusesActivation", true}});
    EXPECT_EQ(app(kBack).setAttributeValue("AXFrontmost", true), kAXErrorFailure);
    EXPECT_EQ(ask({{"op", "app.activate"}, {"pid", kBack}})["activated"], false);
    EXPECT_EQ(app(kOther).copyAttributeValue("AXFrontmost")->boolean(), true);
    ASSERT_EQ(app(kFront).setAttributeValue("AXFrontmost", true), kAXErrorSuccess);
    EXPECT_EQ(app(kFront).copyAttributeValue("AXFrontmost")->boolean(), true);
    EXPECT_FALSE(tool_->request({{"op", "ax.behave"}, {"pid", kBack}, {"answerDelay", -1}}).has_value());
}

}  // namespace
}  // namespace kelvory
