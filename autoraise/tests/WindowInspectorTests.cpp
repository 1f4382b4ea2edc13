/*
 * Runs the window inspector on a simulated Mac with two overlapping windows and checks what it
 * decides, what it does to them and what it records later. The fixture's request describes a rest
 * of the pointer over the back window, and inspect passes it on and drains the queue for the
 * result. The follow-up check comes only when a test moves the virtual clock on. Effects are read
 * back from the machine through a tool connection, and from the focuser's history and the log. A
 * request holds the generation current when it was built, so a later bump makes it stale.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "autoraise/AutoRaiseWindowInspector.hpp"
#include "platform/appkit/Workspace.hpp"
#include "platform/ax/AXContext.hpp"
#include "platform/cg/QuartzEventServices.hpp"
#include "platform/dispatch/TestDispatch.hpp"
#include "platform/oslog/LogCapture.hpp"
#include "platform/private/DynamicLoader.hpp"
#include "platform/testing/LocalSimmac.hpp"

namespace kelvory {
namespace {

using nlohmann::json;

// kFront and kBack have to match the pids written out in the profile's JSON below.
constexpr int kFront = 4600001, kBack = 4600002, kOwn = 7000;
constexpr const char* kKelvory = "/opt/Kelvory.app/Contents/MacOS/Kelvory";

// Back's window (x 300..700, y 400..700 from the top) lies behind Front's (x 100..500);
// the point (600, 500) is over Back alone.
json profile(json extra = json::object()) {
    // Frames here have y up from the bottom, while requests measure from the top: Back's upper
    // edge is at 800 − (100 + 300) = 400.
    json p = json::parse(R"({
      "name": "inspector-test",
      "screens": [{"name": "Display", "frame": [0, 0, 1000, 800], "menuBarHeight": 24}],
      "applications": [
        {"pid": 4600002, "bundleIdentifier": "com.example.back", "name": "Back",
         "windows": [{"title": "Back window", "frame": [300, 100, 400, 300], "style": ["titled"]}]},
        {"pid": 4600001, "bundleIdentifier": "com.example.front", "name": "Front",
         "windows": [{"title": "Front window", "frame": [100, 100, 400, 300], "style": ["titled"]}]}
      ],
      "frontmost": "com.example.front"
    })");
    // Adds or replaces whole top-level keys, which is how the last fixture brings in its
    // privateSymbols entry.
    p.update(extra);
    return p;
}

class InspectorTest : public ::testing::Test {
public:
    void SetUp() override { load(profile()); }
    void load(const json& p) {
        local_.with([&](simmac::Machine& m) { m.loadProfile(p); });
        tool_ = local_.connect({.pid = 900, .executablePath = "/usr/bin/simmac", .name = "simmac"});
        std::shared_ptr<simmac::MachineAccess> own = local_.connect({.pid = kOwn, .executablePath = kKelvory, .name = "Kelvory"});
        // The inspector reads and raises windows through accessibility, so the trust is granted
        // before it is built.
        ask({{"op", "permission.set"}, {"executable", kKelvory}, {"name", "accessibility"}, {"value", true}});
        dispatch_.fastForwardBy(100);  // no key or click for a while
        loader_ = std::make_unique<DynamicLoader>(own);
        AutoRaiseSystem system{own, std::make_shared<AXContext>(own, dispatch_), Workspace::make(own),
                               std::make_shared<QuartzEventServices>(own, kOwn), &dispatch_, kOwn};
        inspector_ = std::make_shared<AutoRaiseWindowInspector>(system, AutoRaiseFocuser::make(*loader_, dispatch_, std::nullopt, kOwn));
    }

    // A refused request fails the test with its text but doesn't end it; the caller goes on with
    // JSON null.
    json ask(const json& request) {
        auto reply = tool_->request(request);
        EXPECT_TRUE(reply.has_value()) << request.dump() << ": " << (reply ? "" : reply.error().message);
        return reply.value_or(json(nullptr));
    }
    AutoRaiseInspectionRequest request(RaiseMode mode, FocusRoute route = FocusRoute::inProcess) {
        AutoRaiseInspectionRequest r;
        r.point = {600, 500};
        // Taken from the inspector at this moment; bumpGeneration after this line turns the
        // request into a stale one.
        r.generation = inspector_->generation();
        r.settings.mode = mode;
        r.frontmostPID = kFront;
        r.frontmostBundleID = "com.example.front";
        r.frontmostName = "Front";
        // The movement began 0.2 s ago on the dispatch's clock, so a request should be used before
        // a test moves the time on.
        r.movementStartedAt = toSeconds(dispatch_.clock().uptime()) - 0.2;
        // Lies far before any uptime, so no tablet event counts as recent.
        r.tabletEventAt = -1e9;
        r.route = route;
        return r;
    }
    AutoRaiseInspectionResult inspect(const AutoRaiseInspectionRequest& r) {
        // Stays empty if the callback is never called, which the expectation below tells apart
        // from a result with default values.
        std::optional<AutoRaiseInspectionResult> result;
        inspector_->inspect(r, [&](AutoRaiseInspectionResult got) { result = std::move(got); });
        // The callback writes to the local result by reference, so the queue has to be drained
        // before this method returns.
        dispatch_.runUntilIdle();
        EXPECT_TRUE(result.has_value());
        return result.value_or(AutoRaiseInspectionResult{});
    }
    std::vector<int> ownersFrontToBack() {
        std::vector<int> owners;
        // Layer 0 holds ordinary windows; menu bars and open menus are on other layers and would
        // otherwise take the front place.
        for (const auto& w : ask({{"op", "windows.list"}, {"onScreenOnly", true}}))
            if (w["kCGWindowLayer"] == 0) owners.push_back(w["kCGWindowOwnerPID"]);
        return owners;
    }
    int frontmost() {
        const auto apps = ask({{"op", "apps"}});
        // The machine may have no frontmost application; 0 then stands for none and equals no pid
        // used here.
        return apps["frontmost"].is_number_integer() ? apps["frontmost"].get<int>() : 0;
    }
    std::vector<std::string> checks() {
        std::vector<std::string> outcomes;
        for (const auto& c : inspector_->focuser().report().recentChecks) outcomes.push_back(c.outcome);
        return outcomes;
    }

    TestDispatch dispatch_;
    simmac::LocalMachine local_{dispatch_.virtualClock()};
    std::unique_ptr<simmac::MachineAccess> tool_;
    std::unique_ptr<DynamicLoader> loader_;
    std::shared_ptr<AutoRaiseWindowInspector> inspector_;
    LogCapture log_;
};

TEST_F(InspectorTest, RaiseModeBringsTheWindowAndItsAppForwardAndChecksItLater) {
    const auto result = inspect(request(RaiseMode::raise));
    EXPECT_EQ(result, (AutoRaiseInspectionResult{Decision::raise(true), "Back", "Back window", false}));
    EXPECT_EQ(ownersFrontToBack().front(), kBack);
    EXPECT_EQ(frontmost(), kBack);
    EXPECT_EQ(inspector_->pending(), (AutoRaiseWindowInspector::PendingRaise{kBack, 0}));
    EXPECT_TRUE(log_.contains("raise pid 4600002: main ok, raise ok, activate requested"));
    // The inspection only leaves a pending check behind. It comes due within 0.15 s, clears the
    // pending entry and logs where the focus really went.
    dispatch_.fastForwardBy(0.15);
    EXPECT_FALSE(inspector_->pending());
    EXPECT_TRUE(log_.contains("pid 4600002: hovered window has the focus"));
}

TEST_F(InspectorTest, FocusOnlyGivesTheFocusKeepsTheWindowBehindAndSaysSoAfterTheCheck) {
    const auto result = inspect(request(RaiseMode::focusOnly));
    EXPECT_EQ(result.decision, Decision::focus(false));
    EXPECT_EQ(frontmost(), kBack);
    // Front's window still lies on top although Back is now the frontmost application; that split
    // is what tells focus-only from raising.
    EXPECT_EQ(ownersFrontToBack().front(), kFront) << "focused, not raised";
    // Nothing is recorded as verified at the time of the post, only when the check has looked at
    // the result.
    EXPECT_TRUE(checks().empty());
    dispatch_.fastForwardBy(0.25);
    EXPECT_EQ(checks(), std::vector<std::string>{"verified: has the focus, kept behind (posted from Kelvory)"});
    EXPECT_FALSE(inspector_->pending());
    // Covers the second look at the window, which would have something to record only if the
    // window had come forward since.
    dispatch_.fastForwardBy(0.3);
    EXPECT_EQ(checks().size(), 1u) << "the re-check of a window still behind records nothing";
    EXPECT_TRUE(inspector_->focuser().health().hasWorked);
}

TEST_F(InspectorTest, AnAppThatRaisesItselfThreeTimesIsListedAndItsWindowsLeftAlone) {
    // Back raises its window 0.1 s after it gets the focus, well inside the 0.25 s the test waits
    // for the check.
    ask({{"op", "ax.behave"}, {"pid", kBack}, {"raisesItselfAfter", 0.1}});
    int changes = 0;
    inspector_->setOnSelfRaisingChange([&] { ++changes; });
    for (int round = 0; round < 3; ++round) {
        // Puts Front forward again, so that each round starts from the same order as the first.
        ask({{"op", "app.activate"}, {"pid", kFront}});
        ASSERT_EQ(inspect(request(RaiseMode::focusOnly)).decision, Decision::focus(false)) << round;
        dispatch_.fastForwardBy(0.25);
        EXPECT_EQ(checks().back(), "raised later by the app itself (posted from Kelvory)") << round;
    }
    // The listener hears of it once, when the third raise puts Back on the list, and not for each
    // raise.
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(inspector_->focuser().selfRaisingNames(), std::vector<std::string>{"Back"});
    EXPECT_TRUE(log_.contains("focus-only stops for Back this session: it raised its own window 3 times; its windows are left alone"));
    ask({{"op", "app.activate"}, {"pid", kFront}});
    // The fourth attempt under the same conditions is skipped, where the first three gave the
    // focus.
    EXPECT_EQ(inspect(request(RaiseMode::focusOnly)).decision.kind, Decision::Kind::skip);
}

TEST_F(InspectorTest, SkipsWithoutActing) {
    struct Case {
        const char* what;
        // A function and not a ready request, because a request needs the live inspector, and the
        // stale case has to bump the generation after building its own.
        std::function<AutoRaiseInspectionRequest(InspectorTest&)> make;
        Decision decision;
    };
    const Case cases[] = {
        {"a stale rest", [](InspectorTest& t) {
             auto r = t.request(RaiseMode::raise);
             t.inspector_->bumpGeneration();
             return r;
         }, Decision::skip(SkipReason::Kind::stale)},
        {"the helper is starting", [](InspectorTest& t) { return t.request(RaiseMode::focusOnly, FocusRoute::waitForHelper); },
         Decision::skip(SkipReason::Kind::focusHelper, "is starting")},
        {"nothing under the pointer", [](InspectorTest& t) {
             auto r = t.request(RaiseMode::raise);
             // Right of both windows, which end at x = 700, and above their top edge at 400.
             r.point = {900, 200};
             return r;
         }, Decision::skip(SkipReason::Kind::noWindow)},
    };
    for (const auto& c : cases) {
        const auto result = inspect(c.make(*this));
        EXPECT_EQ(result.decision, c.decision) << c.what;
        // Besides the decision, the machine has to be unchanged. That also lets the next case
        // start from the same state.
        EXPECT_EQ(frontmost(), kFront) << c.what;
        EXPECT_EQ(ownersFrontToBack().front(), kFront) << c.what;
        EXPECT_FALSE(inspector_->pending()) << c.what;
    }
}

TEST_F(InspectorTest, AnOpenMenuAnywhereEndsTheInspectionBeforeAnyHitTest) {
    // Front's context menu, far from the pointer.
    ask({{"op", "menu.popUp"}, {"owner", kFront}, {"location", {{"x", 50}, {"y", 700}}}, {"menu", json::array({{{"title", "Copy"}}})}});
    // The decision names the menu's owner. The pointer rests over Back, so the name shows that the
    // menu ended the inspection and not the window below the pointer.
    EXPECT_EQ(inspect(request(RaiseMode::raise)).decision, Decision::skip(SkipReason::Kind::menuOpen, "Front"));
    EXPECT_EQ(frontmost(), kFront);
    ask({{"op", "menu.close"}});
    // The same request goes through once the menu is closed, so the menu was the only thing in the
    // way.
    EXPECT_EQ(inspect(request(RaiseMode::raise)).decision, Decision::raise(true));
}

TEST_F(InspectorTest, AFailedPostWhileKelvoryIsInFrontLeavesTheWindowAlone) {
    // Makes the call that puts a process in front report failure, which both halves of the test
    // rely on.
    ask({{"op", "focuscalls.statuses"}, {"name", "_SLPSSetFrontProcessWithOptions"}, {"statuses", {1000, 1000}}});
    auto r = request(RaiseMode::focusOnly);
    // A failed post normally leads to a raise, but here that would cover Kelvory's own window, so
    // the inspector skips instead.
    r.kelvoryActive = true;
    EXPECT_EQ(inspect(r).decision, Decision::skip(SkipReason::Kind::wouldCoverKelvory));
    ASSERT_EQ(checks().size(), 1u);
    // The text before this ending gives details of the failure, so only the part that tells the
    // outcome is compared.
    EXPECT_TRUE(checks()[0].ends_with("); left alone, Kelvory's window is in front")) << checks()[0];
    EXPECT_EQ(frontmost(), kFront);

    // The same failure without Kelvory in front: the window is raised after all, and fellBack
    // marks that this wasn't the mode asked for.
    const auto fallback = inspect(request(RaiseMode::focusOnly));
    EXPECT_EQ(fallback.decision, Decision::raise(true));
    EXPECT_TRUE(fallback.fellBack);
    EXPECT_TRUE(checks().back().ends_with("); raised instead"));
    EXPECT_EQ(ownersFrontToBack().front(), kBack);
}

class InspectorWithoutWindowCallTest : public InspectorTest {
protected:
    // The symbol has to be missing from the profile before load makes the loader and the focuser,
    // so SetUp is replaced rather than added to.
    void SetUp() override { load(profile({{"privateSymbols", {{"withoutSymbols", {"_AXUIElementGetWindow"}}}}})); }
};

TEST_F(InspectorWithoutWindowCallTest, WithoutAWindowNumberNothingIsPosted) {
    // Without a window number there is no target for a post. The window is skipped and not raised
    // as after a failed post, so Front stays in front.
    EXPECT_EQ(inspect(request(RaiseMode::focusOnly)).decision, Decision::skip(SkipReason::Kind::notKeyable));
    EXPECT_EQ(frontmost(), kFront);
    EXPECT_FALSE(inspector_->pending());
    // Only the window call is missing; the calls for posting were found and can't be the reason
    // for the skip.
    EXPECT_EQ(inspector_->focuser().missingSymbols(), std::vector<std::string>{"_AXUIElementGetWindow"});
}

}  // namespace
}  // namespace kelvory
