// Cleaning mode end to end: a real Kelvory on a simulated Mac with several screens, driven with
// `Kelvory --ctl cleaning` and the `simmac` tool as a user and a script would.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/testing/KelvoryProcessTest.hpp"
#include "platform/ui/Renderer.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using kelvory::testing::eventually;

namespace {

const std::string kelvoryPath = kelvory::testing::kelvoryPath();

// Each test gets a simulated Mac and a Kelvory process of its own. Unlike the tests with a virtual
// clock, these run in real time in separate processes, so effects that arrive later are polled for
// up to the fixture's patience instead of being read once.
struct CleaningProcessTest : kelvory::testing::KelvoryProcessTest {
    CleaningProcessTest() : KelvoryProcessTest("kelvory-cleaning") {}

    void SetUp() override {
        KelvoryProcessTest::SetUp();
        // A skip in the base class only leaves the base's own SetUp, so it has to be checked again
        // before anything is launched.
        if (IsSkipped()) return;
        // A fatal failure inside a helper returns from that helper alone; the wrapper stops SetUp
        // as well, so no later step runs on a half-built setup.
        ASSERT_NO_FATAL_FAILURE(startSimmac({"--profile", "laptop-docked"}));
        ASSERT_NO_FATAL_FAILURE(allowControl());
        ASSERT_NO_FATAL_FAILURE(startKelvory());
        // A launched process may not answer control commands yet, so the first status that is an
        // object marks it as ready.
        ASSERT_TRUE(eventually([&] { return status().is_object(); }, patience)) << "cleaning never answered";
    }

    std::pair<int, std::string> cleaning(const std::string& command, bool asJSON = true) {
        std::vector<std::string> words{kelvoryPath, "--ctl", "cleaning", command};
        if (asJSON) words.push_back("--json");
        return run(words, asJSON);
    }
    // Gives null when the command fails or its output can't be parsed, which lets polling callers
    // check for an object instead of catching exceptions.
    json status() {
        auto [exit, shown] = cleaning("status");
        if (exit != 0) return nullptr;
        auto reply = json::parse(shown, nullptr, false);
        return reply.is_discarded() ? json(nullptr) : reply;
    }
    json simmacJSON(std::vector<std::string> words) {
        words.push_back("--json");
        auto [exit, shown] = tool(words);
        auto reply = json::parse(shown, nullptr, false);
        return exit == 0 && !reply.is_discarded() ? reply : json(nullptr);
    }
    bool simmacSays(const std::vector<std::string>& words) { return tool(words, false).first == 0; }
    // The screen as simmac draws it (the main screen at one pixel a point).
    kelvory::ui::Bitmap screenshot(const fs::path& path) {
        EXPECT_TRUE(simmacSays({"screenshot", "--out", path.string()}));
        std::ifstream file(path, std::ios::binary);
        const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file), {}};
        auto bitmap = kelvory::ui::decodePNG(bytes);
        EXPECT_TRUE(bitmap.has_value()) << path << ": " << (bitmap ? "" : bitmap.error());
        // An undecodable picture is reported above and comes back empty, so callers check the
        // width before they read pixels.
        return bitmap ? *bitmap : kelvory::ui::Bitmap{};
    }
    // Sends input as the devices do and waits until the pipeline has decided on every event of
    // it: the outcome of its last event ("dropped" or "delivered").
    std::string outcomeOf(json request) {
        // Sending returns the sequence numbers of the events made. A key press or a click makes
        // several, and once the last one is decided the request is through.
        auto sent = place.ask(request);
        if (!sent || !sent->contains("events") || (*sent)["events"].empty()) return "not sent";
        const auto last = (*sent)["events"].back();
        std::string outcome = "never decided";
        eventually([&] {
            auto events = place.ask({{"op", "events"}, {"last", 50}});
            if (!events || !events->is_array()) return false;
            // The log also holds events from earlier requests, so the entry is matched by its
            // sequence number. An entry with no outcome yet keeps the polling going.
            for (const auto& e : *events)
                if (e.value("seq", json()) == last) return !(outcome = e.value("outcome", "")).empty();
            return false;
        }, patience);
        return outcome;
    }
    std::string typed(const std::string& key) { return outcomeOf({{"op", "input.key"}, {"key", key}}); }
    std::string clicked() { return outcomeOf({{"op", "input.click"}, {"x", 300}, {"y", 300}}); }
    // Kelvory's windows on screen at the screen-saver level: the overlay panels.
    std::size_t overlaysOnScreen() {
        auto list = place.ask({{"op", "windows.list"}, {"onScreenOnly", true}});
        std::size_t n = 0;
        // Filters on the process number too, since other applications' windows may be in the list.
        if (list && list->is_array())
            for (const auto& w : *list)
                if (w.value("kCGWindowOwnerPID", 0) == kelvory->pid() && w.value("kCGWindowLayer", 0) == 1000) ++n;
        return n;
    }
    std::size_t screens() {
        auto reply = place.ask({{"op", "screens"}});
        return reply ? reply->value("screens", json::array()).size() : 0;
    }
    json started() {
        auto [exit, shown] = cleaning("start");
        // The function returns a value, and the fatal ASSERT macros work only in functions that
        // return void.
        EXPECT_EQ(exit, 0) << shown;
        auto reply = json::parse(shown, nullptr, false);
        return reply.is_discarded() ? json(nullptr) : reply;
    }
    std::string endedBecause() {
        std::string reason;
        eventually([&] {
            auto now = status();
            // A missing "on" counts as still running, so only a clear false ends the wait. The
            // reason is read from that same reply and can't belong to another moment. If the wait
            // runs out, the result is empty.
            if (!now.is_object() || now.value("on", true)) return false;
            reason = now.value("lastEnd", json::object()).value("reason", "");
            return true;
        }, patience);
        return reason;
    }
};

TEST_F(CleaningProcessTest, BlocksInputOnEveryScreenUntilBothCommandKeysAreHeldAndEndsEarlyForItsReasons) {
    // Not trusted: refused with the reason.
    EXPECT_EQ(status().value("wouldRefuse", ""), "no-accessibility");
    // Asked for without JSON, since the sentence shown to a person is what is being checked.
    auto [refusedExit, refused] = cleaning("start", false);
    EXPECT_EQ(refusedExit, 1);
    EXPECT_NE(refused.find("Not started: Cleaning mode needs Accessibility to block the keyboard and trackpad."), std::string::npos)
        << refused;
    EXPECT_EQ(cleaning("stop").second.find("Cleaning mode wasn't on.") != std::string::npos, true);

    ASSERT_TRUE(simmacSays({"trust", "on"}));
    // The change of trust happens in the simulator, and Kelvory may see it only a little later.
    ASSERT_TRUE(eventually([&] { return !status().contains("wouldRefuse"); }, patience));
    // Taken before the start, as the measure for how much the overlay dims the screen.
    const auto desktop = screenshot(root / "desktop.png");
    const auto start = std::chrono::steady_clock::now();
    auto on = started();
    // The start command answers only once the outcome is known, after the start delay. That is why
    // the reply can be checked below without polling.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1200));
    EXPECT_EQ(on.value("on", false), true);
    // The fallbacks in these checks are the opposite of what is expected, so a key missing from
    // the reply fails the test instead of passing unnoticed.
    EXPECT_EQ(on.value("starting", true), false);
    EXPECT_EQ(on.value("overlays", 0u), screens());
    EXPECT_GE(screens(), 2u);
    EXPECT_EQ(overlaysOnScreen(), screens());
    EXPECT_EQ(on.value("inputBlockSignal", false), true);
    EXPECT_EQ(on.value("tap", json::object()).value("enabled", false), true);
    EXPECT_EQ(on.value("note", ""), "Hold both ⌘ keys for 3 s to unlock, or run: Kelvory --ctl cleaning stop");
    // Polled, unlike the fields above, because the pointer is hidden only once Kelvory has come to
    // the front.
    EXPECT_TRUE(eventually([&] { return status().value("pointer", json::object()).value("hidden", false); }, patience));

    // Input is swallowed in the pipeline.
    EXPECT_EQ(typed("a"), "dropped");
    EXPECT_EQ(clicked(), "dropped");

    // The overlay and the page can be seen.
    const fs::path screen = root / "screen.png", page = root / "page.png";
    const auto covered = screenshot(screen);
    // The same x and y index both pictures, so their widths have to agree before pixels are
    // compared.
    ASSERT_EQ(covered.width, desktop.width);
    ASSERT_GT(desktop.width, 0);
    // Beside the keys the panel is black at 0.82 over the desktop, which shows through dimmed.
    const int x = desktop.width / 10, y = desktop.height / 2;
    for (int shift : {16, 8, 0}) {
        const int under = static_cast<int>((desktop.at(x, y) >> shift) & 0xFF);
        const int over = static_cast<int>((covered.at(x, y) >> shift) & 0xFF);
        // What is left of the desktop is 1 - 0.82 = 0.18 of each channel: a value of 200 should
        // come out near 36, give or take 3 for rounding.
        EXPECT_NEAR(over, under * 0.18, 3) << "channel " << shift << ": desktop " << under;
    }
    // On a black desktop both pictures would be black and the comparison above would pass with no
    // overlay at all.
    EXPECT_GT(((desktop.at(x, y) >> 16) & 0xFF) + ((desktop.at(x, y) >> 8) & 0xFF) + (desktop.at(x, y) & 0xFF), 60u)
        << "a desktop that is not near black, so the two differ";
    // Control commands still work while input is blocked, which is also what makes the stop
    // command in the note a way out.
    auto [pageExit, pageShown] = run({kelvoryPath, "--ctl", "screenshot", "settings", "cleaning", "--out", page.string()});
    EXPECT_EQ(pageExit, 0) << pageShown;
    EXPECT_TRUE(fs::exists(page));

    // Both Command keys for three seconds unlock it.
    ASSERT_TRUE(simmacSays({"key", "cmd+rcmd", "--down"}));
    EXPECT_EQ(endedBecause(), "unlocked");
    // Let go before typing again, or the next key would arrive with both Command keys held.
    ASSERT_TRUE(simmacSays({"key", "cmd+rcmd", "--up"}));
    auto off = status();
    EXPECT_EQ(off.value("inputBlockSignal", true), false);
    EXPECT_EQ(off.value("overlays", 1), 0);
    EXPECT_EQ(overlaysOnScreen(), 0u);
    // An unlock is an end the user asked for, so it leaves no problem to show.
    EXPECT_FALSE(off.contains("problem"));
    EXPECT_EQ(typed("a"), "delivered");

    // A lock, sleep and the loss of Accessibility end it early.
    ASSERT_TRUE(started().value("on", false));
    ASSERT_TRUE(simmacSays({"lock"}));
    EXPECT_EQ(endedBecause(), "session-ended");
    // Each cause is undone before the next start, so that the following end can only come from its
    // own cause.
    ASSERT_TRUE(simmacSays({"unlock"}));

    ASSERT_TRUE(started().value("on", false));
    ASSERT_TRUE(simmacSays({"sleep"}));
    EXPECT_EQ(endedBecause(), "session-ended");
    ASSERT_TRUE(simmacSays({"wake"}));

    ASSERT_TRUE(started().value("on", false));
    // No notification is sent by the test here; the running session has to notice the loss of
    // trust by itself.
    ASSERT_TRUE(simmacSays({"trust", "off"}));
    EXPECT_EQ(endedBecause(), "accessibility-lost");
    EXPECT_EQ(status().value("problem", ""), "Cleaning mode ended because Kelvory no longer has Accessibility.");
    // Losing the permission must not leave the pointer blocked.
    EXPECT_EQ(clicked(), "delivered");
}

}  // namespace
