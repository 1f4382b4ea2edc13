// The viewer's two pure parts: the page's input turned into the tool's requests, and pictures of
// the screen turned into the tiles a page needs to follow them.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/dispatch/VirtualClock.hpp"
#include "platform/foundation/Base64.hpp"
#include "platform/ui/Renderer.hpp"
#include "simmac/Machine.hpp"
#include "simmac/ScreenFrames.hpp"
#include "simmac/Server.hpp"
#include "simmac/Viewer.hpp"
#include "simmac/ViewerInput.hpp"

namespace kelvory::simmac {
namespace {

using nlohmann::json;

// A simmac told to quit just after it began (as a test's fixture or a script does) must end, however
// late its page server's thread got going. Ended in a child, so a viewer that never stops can be
// reported instead of hanging the test program.
TEST(ViewerTest, AViewerEndedRightAfterItBeganStops) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        VirtualClock clock;
        Machine machine{clock};
        Server server(machine, (std::filesystem::temp_directory_path() / "kelvory-viewer-unused.sock").string());
        for (int i = 0; i < 100; ++i) Viewer viewer(machine, server, 0);
        ::_exit(0);
    }
    int status = 0;
    pid_t ended = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (ended == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "a viewer ended right after it began never stopped serving";
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST(ViewerInputTest, EachInputBecomesTheRequestTheToolSendsForIt) {
    struct Case {
        const char* input;
        json request;
    };
    const std::vector<Case> cases = {
        {R"({"kind":"pointer","x":12.5,"y":-3})", {{"op", "input.pointer"}, {"x", 12.5}, {"y", -3}, {"trackpad", false}}},
        {R"({"kind":"button","button":"right","phase":"down","x":1,"y":2,"count":2})",
         {{"op", "input.click"}, {"button", "right"}, {"phase", "down"}, {"x", 1}, {"y", 2}, {"count", 2}, {"trackpad", false}}},
        {R"({"kind":"button","button":"left","phase":"up","x":1,"y":2})",
         {{"op", "input.click"}, {"button", "left"}, {"phase", "up"}, {"x", 1}, {"y", 2}, {"count", 1}, {"trackpad", false}}},
        {R"({"kind":"scroll","dy":-1.5,"continuous":true})",
         {{"op", "input.scroll"}, {"dy", -1.5}, {"dx", 0}, {"continuous", true}, {"trackpad", false}}},
        {R"({"kind":"key","key":"rcmd","phase":"down"})", {{"op", "input.key"}, {"key", "rcmd"}, {"phase", "down"}, {"repeat", 0}}},
        {R"({"kind":"key","key":"media:volume-up","phase":"press"})",
         {{"op", "input.key"}, {"key", "media:volume-up"}, {"phase", "press"}, {"repeat", 0}}},
        {R"({"kind":"trust","on":false})", {{"op", "permission.set"}, {"executable", "*"}, {"name", "accessibility"}, {"value", false}}},
        {R"({"kind":"lid","closed":true})", {{"op", "power.lid"}, {"state", "closed"}}},
        {R"({"kind":"sleep"})", {{"op", "power.sleep"}, {"idle", false}}},
        {R"({"kind":"wake"})", {{"op", "power.wake"}, {"dark", false}}},
        {R"({"kind":"screen.add"})", {{"op", "screen.add"}}},
        {R"({"kind":"screen.remove","displayID":69733248})", {{"op", "screen.remove"}, {"displayID", 69733248}}},
        {R"({"kind":"touch","script":"page-1","time":0.25,"contacts":[{"id":3,"x":0.5,"y":1}]})",
         {{"op", "trackpad.frame"},
          {"script", "page-1"},
          {"scriptTime", 0.25},
          {"contacts", {{{"id", 3}, {"x", 0.5}, {"y", 1}, {"size", 0.3}, {"pressure", 0}, {"density", 0.9}, {"state", 4}}}}}},
    };
    for (const auto& c : cases) {
        auto requests = ViewerInput::requests(std::string("[") + c.input + "]");
        ASSERT_TRUE(requests.has_value()) << c.input << ": " << requests.error();
        ASSERT_EQ(requests->size(), 1u) << c.input;
        EXPECT_EQ(requests->front(), c.request) << c.input;
    }
}

TEST(ViewerInputTest, ABatchKeepsItsOrder) {
    auto requests = ViewerInput::requests(
        R"([{"kind":"key","key":"cmd","phase":"down"},{"kind":"key","key":"q","phase":"press"},{"kind":"key","key":"cmd","phase":"up"}])");
    ASSERT_TRUE(requests.has_value()) << requests.error();
    ASSERT_EQ(requests->size(), 3u);
    EXPECT_EQ((*requests)[0]["key"], "cmd");
    EXPECT_EQ((*requests)[1]["key"], "q");
    EXPECT_EQ((*requests)[2]["phase"], "up");
}

// Anything the page never sends is refused whole, so half a batch never reaches the machine.
TEST(ViewerInputTest, RefusesWholeWhatThePageNeverSends) {
    const std::vector<std::string> refused = {
        "",
        "{",
        R"({"kind":"pointer","x":1,"y":2})",                                   // not a list
        R"([{"kind":"pointer","x":1}])",                                       // no y
        R"([{"kind":"pointer","x":"1","y":2}])",                               // a text for a number
        R"([{"kind":"pointer","x":1e300,"y":2}])",                             // beyond any screen
        R"([{"kind":"button","button":"middle","phase":"down","x":1,"y":2}])",  // no such button
        R"([{"kind":"button","button":"left","phase":"click","x":1,"y":2}])",   // the page sends presses and releases
        R"([{"kind":"button","button":"left","phase":"down","x":1,"y":2,"count":4}])",
        R"([{"kind":"key","key":"cmd+nothing","phase":"down"}])",
        R"([{"kind":"key","key":"a","phase":"sideways"}])",
        R"([{"kind":"trust","on":"yes"}])",
        R"([{"kind":"screen.remove","displayID":-1}])",
        R"([{"kind":"touch","script":"s","time":0,"contacts":[{"id":1,"x":1.5,"y":0}]}])",
        R"([{"kind":"touch","script":"s","time":-1,"contacts":[]}])",
        R"([{"kind":"defaults.write","domain":"x"}])",                         // nothing beyond input and switches
        R"([{"kind":"pointer","x":1,"y":2},{"op":"app.quit"}])",
    };
    for (const auto& input : refused) {
        auto requests = ViewerInput::requests(input);
        EXPECT_FALSE(requests.has_value()) << input;
        if (!requests) {
            EXPECT_FALSE(requests.error().empty()) << input;
        }
    }
    EXPECT_FALSE(ViewerInput::requests(std::string(ViewerInput::maxBodyBytes + 1, ' ')).has_value());
    std::string tooMany = "[";
    for (std::size_t i = 0; i <= ViewerInput::maxMessages; ++i) tooMany += std::string(i ? "," : "") + R"({"kind":"sleep"})";
    EXPECT_FALSE(ViewerInput::requests(tooMany + "]").has_value());
}

// ---- ScreenFrames

ScreenPicture picture(int width, int height, std::uint32_t colour = 0xff336699) {
    ScreenPicture p;
    p.width = width;
    p.height = height;
    p.pixels.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), colour);
    return p;
}

// A patch's PNG back as pixels (opaque, so comparable with the picture's own).
std::vector<std::uint32_t> pixelsOf(const ScreenFrames::Patch& patch) {
    std::vector<std::uint32_t> pixels;
    const auto bytes = base64Decoded(patch.pngBase64);
    const auto picture = bytes ? ui::decodePNG(*bytes) : std::unexpected(std::string("not base64"));
    EXPECT_TRUE(picture) << picture.error();
    if (!picture) return pixels;
    EXPECT_EQ(picture->width, patch.width);
    EXPECT_EQ(picture->height, patch.height);
    for (const std::uint32_t pixel : picture->pixels) pixels.push_back(pixel | 0xff000000);
    return pixels;
}

TEST(ScreenFramesTest, TheFirstPictureGoesWholeAndAnUnchangedOneSendsNothing) {
    ScreenFrames frames;
    EXPECT_FALSE(frames.whole().has_value());
    auto first = frames.next(picture(150, 100));
    EXPECT_TRUE(first.whole);
    ASSERT_EQ(first.patches.size(), 1u);
    EXPECT_EQ(pixelsOf(first.patches[0]), picture(150, 100).pixels);
    const auto again = frames.next(picture(150, 100));
    EXPECT_FALSE(again.whole);
    EXPECT_TRUE(again.patches.empty());
}

// Only the tiles that hold a change go, a run of them along a row as one patch, including the
// narrower tiles at the right and bottom edges; their pixels are the new picture's.
TEST(ScreenFramesTest, OnlyTheChangedTilesGoWithTheNewPixels) {
    const int width = 150, height = 100;  // tiles of 64: columns 0, 64, 128 (22 wide); rows 0, 64 (36 high)
    struct Case {
        std::vector<std::pair<int, int>> changed;  // pixels
        std::vector<std::array<int, 4>> patches;   // x, y, width, height
    };
    const std::vector<Case> cases = {
        {{{70, 10}}, {{64, 0, 64, 64}}},
        {{{149, 99}}, {{128, 64, 22, 36}}},
        {{{0, 0}, {70, 0}, {149, 5}}, {{0, 0, 150, 64}}},
        {{{0, 0}, {149, 0}}, {{0, 0, 64, 64}, {128, 0, 22, 64}}},
        {{{10, 70}, {140, 10}}, {{128, 0, 22, 64}, {0, 64, 64, 36}}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        ScreenFrames frames;
        frames.next(picture(width, height));
        auto changed = picture(width, height);
        for (auto [x, y] : cases[i].changed) changed.pixels[static_cast<std::size_t>(y * width + x)] = 0xffff0000;
        const auto frame = frames.next(changed);
        EXPECT_FALSE(frame.whole) << "case " << i;
        ASSERT_EQ(frame.patches.size(), cases[i].patches.size()) << "case " << i;
        for (std::size_t p = 0; p < frame.patches.size(); ++p) {
            const auto& patch = frame.patches[p];
            EXPECT_EQ((std::array{patch.x, patch.y, patch.width, patch.height}), cases[i].patches[p]) << "case " << i;
            std::vector<std::uint32_t> expected;
            for (int y = patch.y; y < patch.y + patch.height; ++y)
                for (int x = patch.x; x < patch.x + patch.width; ++x) expected.push_back(changed.pixels[static_cast<std::size_t>(y * width + x)]);
            EXPECT_EQ(pixelsOf(patch), expected) << "case " << i << " patch " << p;
        }
    }
}

// A screen added or removed changes the picture's size or origin: the page starts over from it whole.
TEST(ScreenFramesTest, ANewArrangementGoesWhole) {
    ScreenFrames frames;
    frames.next(picture(150, 100));
    auto wider = picture(300, 100);
    wider.originX = -150;
    const auto frame = frames.next(wider);
    EXPECT_TRUE(frame.whole);
    EXPECT_EQ(frame.width, 300);
    EXPECT_EQ(frame.originX, -150);
    ASSERT_EQ(frame.patches.size(), 1u);
    EXPECT_EQ(frame.patches[0].width, 300);
    auto moved = picture(300, 100);
    moved.originY = -40;
    EXPECT_TRUE(frames.next(moved).whole);
}

}  // namespace
}  // namespace kelvory::simmac
