// Window contents and status-item images handed over by their owners, and the screenshot
// that composites them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cairo.h>
#include <glib.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "platform/dispatch/VirtualClock.hpp"
#include "simmac/LocalMachine.hpp"
#include "simmac/Screenshot.hpp"

namespace kelvory::simmac {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A solid-colour PNG as base64.
std::string solidPNG(int width, int height, double r, double g, double b) {
    // Painting with a plain RGB source makes each pixel fully opaque, so the colour comes back
    // unchanged when the picture is drawn over something else.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, r, g, b);
    cairo_paint(cr);
    cairo_destroy(cr);
    std::string bytes;
    // cairo hands the PNG over in pieces, and each call appends its piece to bytes through the
    // closure pointer. The lambda captures nothing, as it has to convert to a plain function
    // pointer.
    cairo_surface_write_to_png_stream(
        surface,
        [](void* closure, const unsigned char* data, unsigned int length) {
            static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
            return CAIRO_STATUS_SUCCESS;
        },
        &bytes);
    cairo_surface_destroy(surface);
    // GLib allocates this text, so it is copied into a std::string and then given back with
    // g_free.
    gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string result(text);
    g_free(text);
    return result;
}

// app_ owns one titled window, opened before each test; tool_ is a second process that reads the
// screen's state and may not draw into that window.
class ScreenContentsTest : public ::testing::Test {
protected:
    ScreenContentsTest() : local_(clock_) {
        local_.with([&](Machine& m) { m.loadProfile(Machine::readProfile("laptop-14")); });
        tool_ = local_.connect({.pid = 900, .name = "simmac"});
        app_ = local_.connect({.pid = 77, .name = "Example"});
        ask(*app_, {{"op", "hello"}, {"bundleIdentifier", "com.example"}, {"name", "Example"}});
        window_ = ask(*app_, {{"op", "window.open"}, {"title", "Settings"}, {"style", {"titled"}},
                              {"frame", {{"x", 100}, {"y", 100}, {"width", 200}, {"height", 128}}}})["number"];
    }
    json ask(MachineAccess& access, const json& request) {
        auto reply = access.request(request);
        EXPECT_TRUE(reply.has_value()) << request.dump() << ": " << (reply ? "" : reply.error().message);
        return reply.value_or(json(nullptr));
    }

    VirtualClock clock_;
    LocalMachine local_;
    std::unique_ptr<MachineAccess> tool_, app_;
    int window_ = 0;
};

TEST_F(ScreenContentsTest, OnlyTheOwnerHandsOverAPNGAndItEndsWithTheWindow) {
    const auto red = solidPNG(4, 4, 1, 0, 0);
    ask(*app_, {{"op", "window.content"}, {"window", window_}, {"png", red}});
    // The contents are keyed by the window number as text and come back as the same base64 text
    // that was handed in.
    EXPECT_EQ(ask(*tool_, {{"op", "screen.contents"}})["windows"][std::to_string(window_)], red);

    // In turn: text that is not base64, base64 that decodes to three zero bytes and so is no PNG,
    // a good PNG whose text has lost its last character, and a value that is not text.
    for (const auto& bad : {json("not base64!"), json("AAAA"), json(red.substr(0, red.size() - 1)), json(42)})
        EXPECT_FALSE(app_->request({{"op", "window.content"}, {"window", window_}, {"png", bad}}).has_value()) << bad;
    EXPECT_FALSE(tool_->request({{"op", "window.content"}, {"window", window_}, {"png", red}}).has_value())
        << "another process cannot draw into the window";
    EXPECT_FALSE(app_->request({{"op", "window.content"}, {"window", 999999}, {"png", red}}).has_value());

    // The drawing belongs to the window, so closing the window has to drop it from the contents
    // too.
    ask(*app_, {{"op", "window.close"}, {"number", window_}});
    EXPECT_TRUE(ask(*tool_, {{"op", "screen.contents"}})["windows"].empty());
}

TEST_F(ScreenContentsTest, StatusItemImagesEndWithTheProcess) {
    const auto item = ask(*app_, {{"op", "statusitem.create"}, {"autosaveName", "main"}, {"length", -2}})["item"];
    ask(*app_, {{"op", "statusitem.image"}, {"item", item}, {"png", solidPNG(36, 36, 0, 0, 1)}});
    EXPECT_EQ(ask(*tool_, {{"op", "screen.contents"}})["statusItems"].size(), 1u);
    // Ends the owning process without removing the item first; its image must not outlive it.
    app_.reset();
    EXPECT_TRUE(ask(*tool_, {{"op", "screen.contents"}})["statusItems"].empty());
}

TEST_F(ScreenContentsTest, TheScreenshotCompositesTheOwnersDrawings) {
    ask(*app_, {{"op", "window.content"}, {"window", window_}, {"png", solidPNG(400, 200, 1, 0, 0)}});
    const auto item = ask(*app_, {{"op", "statusitem.create"}, {"autosaveName", "main"}, {"length", -2}})["item"];
    ask(*app_, {{"op", "statusitem.image"}, {"item", item}, {"png", solidPNG(36, 36, 0, 0, 1)}});
    // drawScreenshot works from this collected state and does not ask the machine itself, so the
    // state has to be gathered after the drawings were handed over.
    const json state = {{"screens", ask(*tool_, {{"op", "screens"}})},
                        {"statusbar", ask(*tool_, {{"op", "statusbar"}})},
                        {"apps", ask(*tool_, {{"op", "apps"}})},
                        {"windows", ask(*tool_, {{"op", "windows.list"}, {"onScreenOnly", true}})},
                        {"contents", ask(*tool_, {{"op", "screen.contents"}})}};
    // The pid in the name keeps test processes that run at the same time from writing to each
    // other's picture.
    const auto path = (fs::temp_directory_path() / ("simmac-contents-" + std::to_string(::getpid()) + ".png")).string();
    // An empty text means that the picture was written; anything else is the error.
    ASSERT_EQ(drawScreenshot(state, path), "");
    cairo_surface_t* shot = cairo_image_surface_create_from_png(path.c_str());
    fs::remove(path);
    ASSERT_EQ(cairo_surface_status(shot), CAIRO_STATUS_SUCCESS);
    // cairo wants pending drawing flushed before the pixel data is read directly.
    cairo_surface_flush(shot);
    auto pixel = [&](double x, double y) {
        const auto* data = cairo_image_surface_get_data(shot);
        // A row starts at y times the stride, which is in bytes and may be larger than the width
        // times 4. Each pixel is a 32-bit word with red, green and blue in the lower three bytes;
        // the mask drops the top one, so pure red reads as 0xFF0000.
        return *reinterpret_cast<const std::uint32_t*>(data + static_cast<int>(y) * cairo_image_surface_get_stride(shot) + static_cast<int>(x) * 4) & 0xFFFFFFu;
    };
    // The window list is y down from the top: its bounds say where the content lands.
    json bounds;
    for (const auto& w : state["windows"])
        if (w["kCGWindowNumber"] == window_) bounds = w["kCGWindowBounds"];
    ASSERT_TRUE(bounds.is_object());
    // 100 points in and 80 down is the middle of the 200-point width and well below the window's
    // top edge.
    EXPECT_EQ(pixel(bounds["X"].get<double>() + 100, bounds["Y"].get<double>() + 80), 0xFF0000u) << "the content fills the window";
    json frame;
    for (const auto& i : state["statusbar"]["items"])
        if (i["item"] == item) frame = i["frame"];
    ASSERT_TRUE(frame.is_object());
    const double top = state["screens"]["screens"][0]["frame"]["height"].get<double>();
    // The item's frame has y counted up, while image rows count down from the top. An item at y
    // 958 and 24 high on a screen 982 high would be sampled at row 982 − 958 − 12 = 12.
    EXPECT_EQ(pixel(frame["x"].get<double>() + frame["width"].get<double>() / 2,
                    top - frame["y"].get<double>() - frame["height"].get<double>() / 2),
              0x0000FFu)
        << "the item's image stands in its button";
    cairo_surface_destroy(shot);
}

// A screenshot of the machine as the tool takes it, read back as 0xRRGGBB pixels.
class Screenshot {
public:
    explicit Screenshot(MachineAccess& tool) {
        // A refused request becomes null in the state and does not fail the test here; a test
        // notices only through ok() or the pixels it reads.
        auto ask = [&](const json& request) { return tool.request(request).value_or(json(nullptr)); };
        const json state = {{"screens", ask({{"op", "screens"}})},
                            {"statusbar", ask({{"op", "statusbar"}})},
                            {"apps", ask({{"op", "apps"}})},
                            {"windows", ask({{"op", "windows.list"}, {"onScreenOnly", true}})},
                            {"windowDetails", ask({{"op", "windows.detail"}})},
                            {"contents", ask({{"op", "screen.contents"}})},
                            {"openMenu", ask({{"op", "menu.show"}})}};
        const auto path = (fs::temp_directory_path() / ("simmac-shot-" + std::to_string(::getpid()) + ".png")).string();
        error_ = drawScreenshot(state, path);
        // The picture is loaded only if drawing succeeded. Otherwise surface_ stays null, so a
        // test has to check ok() before it asks for the size or a pixel.
        if (error_.empty()) surface_ = cairo_image_surface_create_from_png(path.c_str());
        fs::remove(path);
        if (surface_) cairo_surface_flush(surface_);
    }
    ~Screenshot() {
        if (surface_) cairo_surface_destroy(surface_);
    }
    // cairo reports a failed load through an error surface and not through null, so the surface's
    // status is checked besides the pointer.
    bool ok() const { return error_.empty() && surface_ && cairo_surface_status(surface_) == CAIRO_STATUS_SUCCESS; }
    const std::string& error() const { return error_; }
    int width() const { return cairo_image_surface_get_width(surface_); }
    int height() const { return cairo_image_surface_get_height(surface_); }
    // Takes image points, with y down from the top, and cuts fractions off. The point has to lie
    // inside the picture.
    std::uint32_t at(double x, double y) const {
        const auto* data = cairo_image_surface_get_data(surface_);
        return *reinterpret_cast<const std::uint32_t*>(data + static_cast<int>(y) * cairo_image_surface_get_stride(surface_) + static_cast<int>(x) * 4) &
               0xFFFFFFu;
    }

private:
    std::string error_;
    cairo_surface_t* surface_ = nullptr;
};

TEST(OverlayScreenshotTest, AnOverlayPanelOnEachScreenShowsOverEveryWindowAndTheMenuBar) {
    VirtualClock clock;
    LocalMachine local(clock);
    local.with([&](Machine& m) { m.loadProfile(Machine::readProfile("laptop-docked")); });
    auto tool = local.connect({.pid = 900, .name = "simmac"});
    auto app = local.connect({.pid = 77, .name = "Example"});
    ASSERT_TRUE(app->request({{"op", "hello"}, {"bundleIdentifier", "com.example"}, {"name", "Example"}}));
    // A titled window on the first external monitor, drawn red; Finder's window is on the laptop.
    const auto red = app->request({{"op", "window.open"}, {"title", "Red"}, {"style", {"titled"}}, {"frame", {2000, 100, 600, 400}}});
    ASSERT_TRUE(red);
    // The small 8 by 8 picture is enough, since the content is stretched to fill the window.
    ASSERT_TRUE(app->request({{"op", "window.content"}, {"window", (*red)["number"]}, {"png", solidPNG(8, 8, 1, 0, 0)}}));

    // Image points: the screens span x 0…5992; the laptop's top (y 982) is the image's top.
    const struct {
        const char* what;
        double x, y;
    } points[] = {{"the laptop's menu bar", 300, 10}, {"Finder's window", 400, 400}, {"the red window", 2300, 982 - 300},
                  {"the second monitor's desktop", 5000, 500}};
    {
        Screenshot before(*tool);
        ASSERT_TRUE(before.ok()) << before.error();
        // The picture covers all screens with one pixel per point. The sample points depend on
        // this, because they are used as pixel positions without scaling.
        EXPECT_EQ(before.width(), 5992);
        EXPECT_EQ(before.height(), 1440);
        // The window covers x 2000 to 2600 and, counted up, y 100 to 500. Its centre at 2300, 300
        // is therefore image row 982 − 300 = 682.
        EXPECT_EQ(before.at(2300, 982 - 300), 0xFF0000u) << "the red window stands on the first monitor";
        // Rules out that a point was green beforehand, so that green in the second picture can
        // come only from the panels.
        for (const auto& p : points) EXPECT_NE(before.at(p.x, p.y), 0x00FF00u) << p.what;
    }

    // One borderless, mouse-transparent panel per screen at the overlay level, ordered front
    // without activating, each drawn green.
    const auto screens = tool->request({{"op", "screens"}});
    ASSERT_TRUE(screens);
    for (const auto& screen : (*screens)["screens"]) {
        // The panel takes the whole frame of its screen and is opened invisible. Its content is
        // handed over next and it is ordered front last, so it first appears with its drawing in
        // place.
        auto panel = app->request({{"op", "window.open"}, {"className", "NSPanel"}, {"style", json::array({"nonactivatingPanel"})},
                                   {"level", kOverlayWindowLevel}, {"ignoresMouseEvents", true}, {"collectionBehavior", 0x151},
                                   {"backgroundColor", "clear"}, {"opaque", false}, {"frame", screen["frame"]}, {"visible", false}});
        ASSERT_TRUE(panel);
        ASSERT_TRUE(app->request({{"op", "window.content"}, {"window", (*panel)["number"]}, {"png", solidPNG(8, 8, 0, 1, 0)}}));
        ASSERT_TRUE(app->request({{"op", "window.orderFront"}, {"number", (*panel)["number"]}}));
    }
    // A window brought forward afterwards stays beneath the overlays.
    ASSERT_TRUE(app->request({{"op", "window.makeKey"}, {"number", (*red)["number"]}}));
    Screenshot after(*tool);
    ASSERT_TRUE(after.ok()) << after.error();
    // The same four points must now all be green: the menu bar, both windows and the empty desktop
    // are covered, on more than one screen.
    for (const auto& p : points) EXPECT_EQ(after.at(p.x, p.y), 0x00FF00u) << p.what;
}

// The screenshot as the tool draws it, read back as pixels (0xRRGGBB).
class Shot {
public:
    // Takes a state the test has already gathered, so the test can look up frames in the very
    // state that was drawn. The file is loaded even after a drawing error, because cairo then
    // returns an error surface that may still be flushed and destroyed; ok() tells the two apart.
    Shot(const json& state) {
        const auto path = (fs::temp_directory_path() / ("simmac-shot-" + std::to_string(::getpid()) + ".png")).string();
        error = drawScreenshot(state, path);
        surface_ = cairo_image_surface_create_from_png(path.c_str());
        fs::remove(path);
        cairo_surface_flush(surface_);
    }
    ~Shot() { cairo_surface_destroy(surface_); }
    // The destructor destroys the surface, so a copy would release it a second time.
    Shot(const Shot&) = delete;
    Shot& operator=(const Shot&) = delete;
    bool ok() const { return error.empty() && cairo_surface_status(surface_) == CAIRO_STATUS_SUCCESS; }
    // Takes image points, y down from the top, inside the picture. The mask drops the top byte of
    // each pixel and leaves 0xRRGGBB.
    std::uint32_t pixel(double x, double y) const {
        const auto* data = cairo_image_surface_get_data(surface_);
        return *reinterpret_cast<const std::uint32_t*>(data + static_cast<int>(y) * cairo_image_surface_get_stride(surface_) +
                                                       static_cast<int>(x) * 4) & 0xFFFFFFu;
    }
    std::string error;

private:
    cairo_surface_t* surface_ = nullptr;
};

// A menu's light, nearly opaque background.
bool menuGrey(std::uint32_t pixel) {
    // A little of what lies behind may show through the menu, so each channel only has to reach
    // 0xF0, which is 240 of 255. 0xF4F4F4 passes, while pure red fails on green and blue.
    const auto r = (pixel >> 16) & 0xFF, g = (pixel >> 8) & 0xFF, b = pixel & 0xFF;
    return r >= 0xF0 && g >= 0xF0 && b >= 0xF0;
}

TEST_F(ScreenContentsTest, AnOpenMenuIsDrawnUnderItsItemOrWhereItWasPoppedUp) {
    const auto item = ask(*app_, {{"op", "statusitem.create"}, {"autosaveName", "main"}, {"title", "Probe"}})["item"];
    ask(*app_, {{"op", "statusitem.setMenu"}, {"item", item},
                {"menu", {{{"title", "Tools"}, {"sectionHeader", true}}, {{"title", "Say Hello"}, {"symbol", "checkmark.circle"}},
                          {{"separator", true}}, {{"title", "Nested"}, {"indentationLevel", 2}}}}});
    // Asks for everything anew on each call, so the three pictures below show the machine before
    // the menu opens, with it open, and with a pop-up in its place.
    auto state = [&] {
        return json{{"screens", ask(*tool_, {{"op", "screens"}})},
                    {"statusbar", ask(*tool_, {{"op", "statusbar"}})},
                    {"apps", ask(*tool_, {{"op", "apps"}})},
                    {"windows", ask(*tool_, {{"op", "windows.list"}, {"onScreenOnly", true}})},
                    {"windowDetails", ask(*tool_, {{"op", "windows.detail"}})},
                    {"openMenu", ask(*tool_, {{"op", "menu.show"}})}};
    };
    json frame;
    const auto closed = state();
    for (const auto& i : closed["statusbar"]["items"])
        if (i["item"] == item) frame = i["frame"];
    ASSERT_TRUE(frame.is_object());
    const double bar = closed["screens"]["screens"][0]["menuBarHeight"].get<double>();
    const double width = closed["screens"]["screens"][0]["frame"]["width"].get<double>();
    // The point lies 300 right of the item's left edge and 12 below the menu bar. Near the right
    // edge the start is held to the width less 320, so the point stays at least 20 inside the
    // screen: an item at x 1400 on a width of 1512 gives 1192 + 300 = 1492.
    const double menuX = std::min(frame["x"].get<double>(), width - 320) + 300, menuY = bar + 12;
    Shot before(closed);
    ASSERT_TRUE(before.ok()) << before.error;

    ask(*tool_, {{"op", "menu.open"}, {"item", item}});
    Shot open(state());
    ASSERT_TRUE(open.ok()) << open.error;
    // Both checks are needed: a light desktop could pass for a menu, and a mere difference would
    // not show that a menu caused it.
    EXPECT_NE(open.pixel(menuX, menuY), before.pixel(menuX, menuY)) << "the menu hangs below its item";
    EXPECT_TRUE(menuGrey(open.pixel(menuX, menuY))) << std::hex << open.pixel(menuX, menuY);
    // Closed before the pop-up opens, so that the last check can find the first point looking as
    // it did at the start.
    ask(*tool_, {{"op", "menu.close"}});

    // A pop-up menu stands at its point (screen coordinates, y up).
    const double top = closed["screens"]["screens"][0]["frame"]["height"].get<double>();
    // y is counted up here, so top − 400 is image row 400. The menu's upper left corner stands at
    // that point, and the sample at 210, 410 lies 10 inside it in both directions.
    ask(*app_, {{"op", "menu.popUp"}, {"menu", {{{"title", "Copy"}}}}, {"location", {{"x", 200}, {"y", top - 400}}}});
    Shot popped(state());
    ASSERT_TRUE(popped.ok()) << popped.error;
    EXPECT_TRUE(menuGrey(popped.pixel(210, 410))) << std::hex << popped.pixel(210, 410);
    EXPECT_EQ(popped.pixel(menuX, menuY), before.pixel(menuX, menuY)) << "the item's menu is closed";
}

TEST_F(ScreenContentsTest, APopoverIsDrawnBelowItsButtonWithTheOwnersContent) {
    const int item = ask(*app_, {{"op", "statusitem.create"}, {"autosaveName", "main"}, {"length", -2}})["item"];
    // The edge and the behavior are left out here, and the popover still hangs below its button.
    const auto popover = ask(*app_, {{"op", "popover.show"}, {"item", item}, {"size", {{"width", 200}, {"height", 120}}}});
    // A popover's content is handed over like any window's, under the window number from the reply
    // to popover.show.
    ask(*app_, {{"op", "window.content"}, {"window", popover["window"]}, {"png", solidPNG(400, 240, 0, 1, 0)}});
    Screenshot shot(*tool_);
    ASSERT_TRUE(shot.ok()) << shot.error();
    const double top = ask(*tool_, {{"op", "screens"}})["screens"][0]["frame"]["height"];
    const auto& frame = popover["frame"];
    // The popover is 200 by 120, so 100 and 60 lead from its corner to its centre; the subtraction
    // from the top turns y, counted up, into an image row.
    EXPECT_EQ(shot.at(frame["x"].get<double>() + 100, top - frame["y"].get<double>() - 60), 0x00FF00u);
}

// A template image is drawn as a shape in the bar's text colour, any other in its own colours;
// an item set to show its title alone shows no image.
TEST_F(ScreenContentsTest, StatusItemImagesFollowTheButtonsLook) {
    // look holds the fields added to the create request, and middle is the pixel expected at the
    // centre of the item's button.
    struct Case {
        json look;
        std::uint32_t middle;
    };
    // Both cases are given the same red picture. As a template only its shape counts and it comes
    // out black; otherwise it keeps its red.
    const std::vector<Case> cases = {
        {{{"imageTemplate", true}}, 0x000000u},
        {{{"imageTemplate", false}}, 0xFF0000u},
    };
    for (const auto& c : cases) {
        json create = c.look;
        create["op"] = "statusitem.create";
        create["length"] = -2;
        const int item = ask(*app_, create)["item"];
        ask(*app_, {{"op", "statusitem.image"}, {"item", item}, {"png", solidPNG(36, 36, 1, 0, 0)}});
        // Asked for after the image was handed over, so that the sample point comes from the
        // item's current frame.
        const auto frame = ask(*tool_, {{"op", "statusitem.get"}, {"item", item}})["frame"];
        const double top = ask(*tool_, {{"op", "screens"}})["screens"][0]["frame"]["height"];
        const double x = frame["x"].get<double>() + frame["width"].get<double>() / 2;
        const double y = top - frame["y"].get<double>() - frame["height"].get<double>() / 2;
        {
            Screenshot shot(*tool_);
            ASSERT_TRUE(shot.ok()) << shot.error();
            EXPECT_EQ(shot.at(x, y), c.middle) << c.look.dump();
        }
        // The image stays with the item and only the button's layout changes, so a change at the
        // centre shows that the setting is obeyed.
        ask(*app_, {{"op", "statusitem.set"}, {"item", item}, {"imagePosition", "noImage"}});
        Screenshot titleOnly(*tool_);
        ASSERT_TRUE(titleOnly.ok());
        EXPECT_NE(titleOnly.at(x, y), c.middle) << "no image shows";
        // Removes the item, so that the next case starts without one left over from this case in
        // the bar.
        ask(*app_, {{"op", "statusitem.remove"}, {"item", item}});
    }
}

}  // namespace
}  // namespace kelvory::simmac
