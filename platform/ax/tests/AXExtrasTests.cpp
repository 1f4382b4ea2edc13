#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/ax/AXContext.hpp"
#include "platform/ax/tests/AXReaderMacTest.hpp"

namespace kelvory {
namespace {

using nlohmann::json;

constexpr int kControlCenter = 4200201, kSystemUI = 4200202, kWeather = 4200204, kNoBundle = 4200205, kNameless = 4200206,
              kStuck = 4200208, kLag = 4200209;

// One menu-bar extra as a reader sees it.
struct Extra {
    AXUIElement element;
    std::optional<std::string> description, title, identifier;
    CGRect frame;
};

// The crowded menu bar of the "menu-extras" profile, read in-process through Accessibility.
class AXExtrasTest : public AXReaderMacTest {
protected:
    AXExtrasTest() {
        load(simmac::Machine::readProfile("menu-extras"), "/opt/Reader");
        ask({{"op", "permission.set"}, {"executable", "*"}, {"name", "accessibility"}, {"value", true}});
    }

    static std::optional<std::string> text(const AXUIElement& e, const std::string& attribute) {
        auto v = e.copyAttributeValue(attribute);
        return v && v->string() ? std::optional(*v->string()) : std::nullopt;
    }

    std::expected<std::vector<Extra>, AXError> extrasOf(int pid) {
        const auto app = context_->createApplication(pid);
        app.setMessagingTimeout(0.3f);
        auto bar = app.copyAttributeValue("AXExtrasMenuBar");
        if (!bar) return std::unexpected(bar.error());
        auto children = bar->element()->copyAttributeValue("AXChildren");
        if (!children) return std::unexpected(children.error());
        std::vector<Extra> list;
        for (const auto& child : *children->array()) {
            const auto& e = *child.element();
            Extra extra{e, text(e, "AXDescription"), text(e, "AXTitle"), text(e, "AXIdentifier"), {}};
            if (auto p = e.copyAttributeValue("AXPosition"); p && p->axValue() && p->axValue()->point())
                extra.frame.origin = *p->axValue()->point();
            if (auto s = e.copyAttributeValue("AXSize"); s && s->axValue() && s->axValue()->size()) extra.frame.size = *s->axValue()->size();
            list.push_back(extra);
        }
        return list;
    }

    Extra extra(int pid, const std::string& description) {
        for (const auto& e : extrasOf(pid).value_or(std::vector<Extra>{}))
            if (e.description == description) return e;
        ADD_FAILURE() << "no extra " << description;
        return extrasOf(kControlCenter)->front();
    }

    // The bar's own frame of an item, with y counted down from the top as Accessibility does.
    CGRect barFrame(const std::string& autosaveName) {
        const auto bar = ask({{"op", "statusbar"}});
        for (const auto& item : bar["items"])
            if (item["autosaveName"] == autosaveName && item["frame"].is_object()) {
                const auto& f = item["frame"];
                return {{f["x"], 982.0 - f["y"].get<double>() - f["height"].get<double>()}, {f["width"], f["height"]}};
            }
        ADD_FAILURE() << "no frame for " << autosaveName;
        return {};
    }

    std::vector<json> windowsOf(int pid) {
        std::vector<json> list;
        for (const auto& w : ask({{"op", "windows.list"}, {"onScreenOnly", true}}))
            if (w["kCGWindowOwnerPID"] == pid) list.push_back(w);
        return list;
    }
};

TEST_F(AXExtrasTest, ExtrasCarryTheirLabelsIdentifiersAndTheBarsFrames) {
    const auto wifi = extra(kControlCenter, "Wi‑Fi, connected");
    EXPECT_EQ(wifi.identifier, "com.apple.menuextra.wifi");
    EXPECT_EQ(wifi.frame, barFrame("WiFi"));
    EXPECT_EQ(text(wifi.element, "AXRole"), "AXMenuBarItem");
    EXPECT_EQ(text(wifi.element, "AXSubrole"), "AXMenuExtra");
    EXPECT_EQ(extra(kControlCenter, "Microphone and camera in use").identifier, "com.apple.menuextra.audiovideo");
    EXPECT_EQ(wifi.element.copyActionNames().value(), std::vector<std::string>{"AXPress"});

    // An empty description is a description; the title is still there to be read.
    const auto blank = extra(kSystemUI, "");
    EXPECT_EQ(blank.title, "Display");
    // A Control Center item parked by macOS reports where it is parked.
    EXPECT_EQ(extra(kControlCenter, "Bluetooth").frame, (CGRect{{20, 0}, {22, 37}}));

    // Applications without a bundle identifier or a name still have their extras.
    EXPECT_EQ(extrasOf(kNoBundle)->size(), 1u);
    EXPECT_EQ(extra(kNoBundle, "Helper").element.copyActionNames().value(), std::vector<std::string>{"AXShowMenu"});
    EXPECT_EQ(extra(kNoBundle, "Helper").element.performAction("AXPress"), kAXErrorActionUnsupported);
    EXPECT_EQ(context_->createApplication(kNameless).copyAttributeValue("AXTitle").error(), kAXErrorNoValue);
    std::vector<double> widths;
    const auto nameless = extrasOf(kNameless);
    for (const auto& e : *nameless) widths.push_back(e.frame.size.width);
    EXPECT_EQ(widths, (std::vector<double>{0, 1, 1.5}));

    // An application without extras has no extras bar.
    EXPECT_EQ(context_->createApplication(4200203).copyAttributeValue("AXExtrasMenuBar").error(), kAXErrorNoValue);
}

// The button's accessibility value and tool tip are what a reader finds as AXValue and AXHelp.
TEST_F(AXExtrasTest, AnExtraReportsItsButtonsValueAndToolTip) {
    EXPECT_EQ(extra(kWeather, "Weather").element.copyAttributeValue("AXValue").error(), kAXErrorNoValue) << "none set";
    ask({{"op", "statusitem.set"}, {"autosaveName", "weather"}, {"bundleIdentifier", "com.example.weatherbar"},
         {"accessibilityValue", "12 degrees"}, {"toolTip", "Sunny all day"}});
    const auto weather = extra(kWeather, "Weather");
    EXPECT_EQ(text(weather.element, "AXValue"), "12 degrees");
    EXPECT_EQ(text(weather.element, "AXHelp"), "Sunny all day");
}

TEST_F(AXExtrasTest, PressingAnExtraOpensItsMenuAsAWindowOrAsAMenuChild) {
    // As a window at the pop-up menu level, right below the item.
    const auto weather = extra(kWeather, "Weather");
    EXPECT_TRUE(windowsOf(kWeather).size() == 1u);  // its status-item window
    ASSERT_EQ(weather.element.performAction("AXPress"), kAXErrorSuccess);
    json menuWindow;
    for (const auto& w : windowsOf(kWeather))
        if (w["kCGWindowLayer"] == 101) menuWindow = w;
    ASSERT_TRUE(menuWindow.is_object());
    EXPECT_EQ(menuWindow["kCGWindowBounds"]["X"], weather.frame.origin.x);
    EXPECT_EQ(menuWindow["kCGWindowBounds"]["Y"], weather.frame.origin.y + weather.frame.size.height);
    EXPECT_EQ(weather.element.copyAttributeValue("AXChildren")->array()->size(), 0u);

    // As an AXMenu child, with no window of its own: the window list shows it at the pop-up
    // menu level, as every open menu. Pressing another item closes the first menu.
    const auto wifi = extra(kControlCenter, "Wi‑Fi, connected");
    const auto before = windowsOf(kControlCenter).size();
    ASSERT_EQ(wifi.element.performAction("AXPress"), kAXErrorSuccess);
    EXPECT_EQ(windowsOf(kControlCenter).size(), before + 1);
    EXPECT_EQ(windowsOf(kControlCenter).front()["kCGWindowLayer"], 101);
    EXPECT_EQ(windowsOf(kWeather).size(), 1u);
    auto children = wifi.element.copyAttributeValue("AXChildren");
    ASSERT_TRUE(children && children->array()->size() == 1u);
    const auto menu = *children->array()->front().element();
    EXPECT_EQ(text(menu, "AXRole"), "AXMenu");
    ask({{"op", "menu.close"}});
    EXPECT_EQ(wifi.element.copyAttributeValue("AXChildren")->array()->size(), 0u);
    EXPECT_EQ(text(menu, "AXRole"), std::nullopt);  // the menu element is gone
    EXPECT_EQ(menu.copyAttributeValue("AXRole").error(), kAXErrorInvalidUIElement);
}

TEST_F(AXExtrasTest, APressOnAHungApplicationTimesOutAfterTheCallersTwoSeconds) {
    const auto app = context_->createApplication(kStuck);
    app.setMessagingTimeout(0.3f);
    EXPECT_EQ(app.copyAttributeValue("AXExtrasMenuBar").error(), kAXErrorCannotComplete);
    EXPECT_NEAR(waited_, 0.3, 1e-6);

    // Found through a hit test of the bar, it is pressed with the probe's 2.0 s.
    json item;
    const auto bar = ask({{"op", "statusbar"}});
    for (const auto& i : bar["items"])
        if (i["owner"] == kStuck) item = i;
    ASSERT_TRUE(item.is_object());
    const double x = item["frame"]["x"].get<double>() + 4, y = 10;
    const auto systemWide = context_->createSystemWide();
    systemWide.setMessagingTimeout(0.3f);
    waited_ = 0;
    EXPECT_EQ(systemWide.copyElementAtPosition(float(x), float(y)).error(), kAXErrorCannotComplete);
    ask({{"op", "ax.behave"}, {"pid", kStuck}, {"hangs", false}});
    auto element = systemWide.copyElementAtPosition(float(x), float(y));
    ASSERT_TRUE(element);
    ask({{"op", "ax.behave"}, {"pid", kStuck}, {"hangs", true}});
    element->setMessagingTimeout(2.0f);
    waited_ = 0;
    EXPECT_EQ(element->performAction("AXPress"), kAXErrorCannotComplete);
    EXPECT_NEAR(waited_, 2.0, 1e-6);
    EXPECT_TRUE(ask({{"op", "menu.show"}}).is_null());
}

TEST_F(AXExtrasTest, FramesCatchUpWithTheBarAfterTheApplicationsLag) {
    const auto lag = extra(kLag, "Lag");
    const auto old = lag.frame;
    ASSERT_EQ(old, barFrame("lag"));
    // The item widens, so the bar moves its left edge at once.
    ask({{"op", "statusitem.set"}, {"autosaveName", "lag"}, {"owner", kLag}, {"contentWidth", 60}});
    const auto moved = barFrame("lag");
    ASSERT_NE(moved, old);
    EXPECT_EQ(extra(kLag, "Lag").frame, old);
    clock_.advance(0.3);
    EXPECT_EQ(extra(kLag, "Lag").frame, old);
    clock_.advance(0.3);
    EXPECT_EQ(extra(kLag, "Lag").frame, moved);
    // Applications without a lag follow at once.
    ask({{"op", "statusitem.set"}, {"autosaveName", "weather"}, {"owner", kWeather}, {"contentWidth", 50}});
    EXPECT_EQ(extra(kWeather, "Weather").frame, barFrame("weather"));
}

}  // namespace
}  // namespace kelvory
