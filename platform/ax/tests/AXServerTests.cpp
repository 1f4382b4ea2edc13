/*
 * Runs Accessibility calls from this process against a separately started simmac server, so
 * time-outs pass in real time and not on a virtual clock. SetUp starts the server with the
 * "menu-extras" profile, connects to it and builds the context on that connection; ask uses the
 * same connection to arrange the Mac and to check the outcome. Both tests grant the accessibility
 * permission before they read any element.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/ax/AXContext.hpp"
#include "platform/testing/SimmacConnection.hpp"
#include "platform/testing/SimmacServer.hpp"

namespace kelvory {
namespace {

using nlohmann::json;

// This test process reads the menu-bar extras of a real `simmac serve` through Accessibility,
// as the menu-bar readers do, and presses them.
class AXOverServer : public ::testing::Test {
protected:
    // A skip or a fatal failure here keeps the test body from running, so the tests can use
    // machine_ and context_ without checking them.
    void SetUp() override {
        if (!testing::SimmacServer::isBuilt()) GTEST_SKIP() << "simmac is not built";
        ASSERT_TRUE(server_.start("menu-extras"));
        machine_ = testing::connectToSimmac(server_.socket());
        ASSERT_TRUE(machine_);
        context_ = std::make_unique<AXContext>(machine_);
    }

    // A failed request marks the test as failed but doesn't stop it: the caller goes on with null.
    json ask(const json& request) {
        auto reply = machine_->request(request, 30.0);
        EXPECT_TRUE(reply.has_value()) << request.dump() << ": " << (reply ? "" : reply.error().message);
        return reply.value_or(json(nullptr));
    }

    // An error, a value of another type and an empty string all come back as "", so callers can't
    // tell them apart.
    static std::string text(const AXUIElement& e, const std::string& attribute) {
        auto v = e.copyAttributeValue(attribute);
        return v && v->string() ? *v->string() : "";
    }

    // Members are destroyed in reverse order, so the context and the fixture's hold on the
    // connection go before the server.
    testing::SimmacServer server_;
    std::shared_ptr<simmac::MachineAccess> machine_;
    std::unique_ptr<AXContext> context_;
};

TEST_F(AXOverServer, ATestProcessReadsTheExtrasWithTheirLabelsAndFramesAndPressOpensAMenuWindow) {
    EXPECT_FALSE(context_->isProcessTrusted());
    ask({{"op", "permission.set"}, {"executable", "*"}, {"name", "accessibility"}, {"value", true}});
    ASSERT_TRUE(context_->isProcessTrusted());

    // What the bar shows, y counted down from the top of the 982-point screen.
    std::map<std::string, CGRect> barFrames;
    const auto bar = ask({{"op", "statusbar"}});
    for (const auto& item : bar["items"]) {
        if (!item["frame"].is_object()) continue;
        const auto& f = item["frame"];
        // The bar counts y up from the bottom: an item at y 945 with height 37 has its top at 982
        // - 945 - 37 = 0.
        barFrames[item["accessibilityLabel"]] = {{f["x"], 982.0 - f["y"].get<double>() - f["height"].get<double>()}, {f["width"], f["height"]}};
    }

    // Every running application's extras, as the reader asks them.
    std::map<std::string, std::pair<AXUIElement, CGRect>> extras;
    std::map<std::string, std::string> identifiers;
    const auto apps = ask({{"op", "apps"}});
    for (const auto& app : apps["applications"]) {
        const auto element = context_->createApplication(app["pid"].get<int>());
        // The short time-out bounds how long a hung application can hold up this loop; its failed
        // copy is then skipped below, like that of an application without an extras bar.
        element.setMessagingTimeout(0.3f);
        auto extrasBar = element.copyAttributeValue("AXExtrasMenuBar");
        if (!extrasBar || !extrasBar->element()) continue;
        auto children = extrasBar->element()->copyAttributeValue("AXChildren");
        ASSERT_TRUE(children && children->array());
        for (const auto& child : *children->array()) {
            const auto& e = *child.element();
            CGRect frame{*e.copyAttributeValue("AXPosition")->axValue()->point(), *e.copyAttributeValue("AXSize")->axValue()->size()};
            // If two extras share a description, emplace keeps the first element and frame, while
            // the assignment below keeps the last identifier.
            extras.emplace(text(e, "AXDescription"), std::pair{e, frame});
            identifiers[text(e, "AXDescription")] = text(e, "AXIdentifier");
        }
    }
    ASSERT_TRUE(extras.contains("Wi‑Fi, connected"));
    EXPECT_EQ(identifiers["Wi‑Fi, connected"], "com.apple.menuextra.wifi");
    EXPECT_EQ(extras.at("Wi‑Fi, connected").second, barFrames.at("Wi‑Fi, connected"));
    EXPECT_EQ(identifiers["Microphone and camera in use"], "com.apple.menuextra.audiovideo");
    ASSERT_TRUE(extras.contains("Weather"));
    EXPECT_EQ(extras.at("Weather").second, barFrames.at("Weather"));
    EXPECT_FALSE(extras.contains("Meter")) << "a hung application shows no extras to a reader";

    // AXPress opens Weather Bar's menu as a window at the pop-up menu level.
    const auto& [weather, frame] = extras.at("Weather");
    ASSERT_EQ(weather.performAction("AXPress"), kAXErrorSuccess);
    json menuWindow;
    for (const auto& w : ask({{"op", "windows.list"}, {"onScreenOnly", true}}))
        if (w["kCGWindowOwnerPID"] == 4200204 && w["kCGWindowLayer"] == 101) menuWindow = w;
    ASSERT_TRUE(menuWindow.is_object());
    EXPECT_EQ(menuWindow["kCGWindowBounds"]["X"], frame.origin.x);
    // With y growing downwards, origin plus height is the item's bottom edge, where the menu
    // starts.
    EXPECT_EQ(menuWindow["kCGWindowBounds"]["Y"], frame.origin.y + frame.size.height);
}

TEST_F(AXOverServer, APressOnAHungApplicationTimesOutAfterTheCallersTimeOut) {
    ask({{"op", "permission.set"}, {"executable", "*"}, {"name", "accessibility"}, {"value", true}});
    json meter;
    const auto bar = ask({{"op", "statusbar"}});
    for (const auto& item : bar["items"])
        if (item["accessibilityLabel"] == "Meter") meter = item;
    ASSERT_TRUE(meter.is_object());
    // Found while the application still answers; then it hangs.
    ask({{"op", "ax.behave"}, {"pid", 4200208}, {"hangs", false}});
    // The point lies 4 in from the item's left edge and 10 down from the top of the screen, so
    // that it falls inside the item.
    auto element = context_->createSystemWide().copyElementAtPosition(meter["frame"]["x"].get<float>() + 4, 10);
    ASSERT_TRUE(element);
    ask({{"op", "ax.behave"}, {"pid", 4200208}, {"hangs", true}});

    element->setMessagingTimeout(2.0f);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(element->performAction("AXPress"), kAXErrorCannotComplete);
    // The bound sits 10 ms under the 2.0 s time-out to leave room for rounding, and there is no
    // upper bound, so a slow machine doesn't fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1990));
    // A null reply shows that the press that timed out opened no menu.
    EXPECT_TRUE(ask({{"op", "menu.show"}}).is_null());
    // Others still answer.
    EXPECT_EQ(text(context_->createApplication(4200204), "AXTitle"), "Weather Bar");
}

}  // namespace
}  // namespace kelvory
