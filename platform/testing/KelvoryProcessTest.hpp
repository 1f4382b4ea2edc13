#pragma once

// The world of an end-to-end test: a temporary home, the real simmac serving on its socket and
// the real Kelvory with control from Terminal allowed, stopped Kelvory first when the test ends.
// A test's SetUp calls this SetUp, changes `environment` where it needs to, then takes the steps
// it needs with ASSERT_NO_FATAL_FAILURE. When a test fails, Kelvory's and simmac's output follow.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/testing/ProcessTesting.hpp"

namespace kelvory::testing {

class KelvoryProcessTest : public ::testing::Test {
protected:
    static constexpr auto patience = std::chrono::seconds(60);
    static constexpr double tapBudget = 30;

    explicit KelvoryProcessTest(const std::string& prefix) : place(prefix) {}

    void SetUp() override {
        if (!std::filesystem::exists(simmacPath()) || !std::filesystem::exists(kelvoryPath()))
            GTEST_SKIP() << "simmac or Kelvory isn't in this build";
        ASSERT_TRUE(place.isReady());
    }
    void TearDown() override {
        if (HasFailure())
            std::fprintf(stderr, "Kelvory's output:\n%s\nsimmac's output:\n%s\n", fileContents(root / "kelvory.log").c_str(),
                         fileContents(root / "simmac.log").c_str());
        kelvory.reset();
        simmac.reset();
    }

    // Kelvory from its own copy of the built bundle in the home's Applications folder, as a user
    // installs it, for tests that register what the bundle holds or look at where it lies. Hard
    // links: the bundle is large, and the disk is shared. Before startKelvory.
    void installBundle() {
        ::chmod(root.c_str(), 0755);  // readable by all, as /Applications is
        std::filesystem::create_directories(bundle.parent_path());
        std::filesystem::copy(buildDir() + "/Kelvory.app", bundle,
                              std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks |
                                  std::filesystem::copy_options::create_hard_links);
        executable = (bundle / "Contents/MacOS/Kelvory").string();
    }

    // Debug lines reach the log store too, for tests that look for them.
    void logDebugLines() {
        std::erase_if(environment, [](const std::string& entry) { return entry.starts_with("KELVORY_LOG_LEVEL="); });
        environment.push_back("KELVORY_LOG_LEVEL=debug");
    }
    // `simmac serve` on this home's socket, with extra arguments such as a profile, until it answers.
    void startSimmac(std::vector<std::string> extra = {}) {
        std::vector<std::string> words{simmacPath(), "serve", "--socket", place.socket()};
        words.insert(words.end(), extra.begin(), extra.end());
        simmac = std::make_unique<TestChild>(words, environment, root / "simmac.log");
        ASSERT_GT(simmac->pid(), 0);
        ASSERT_TRUE(eventually([&] { return place.ask({{"op", "ping"}}).has_value(); }, patience))
            << "simmac never answered";
        // An active tap's events wait for the main thread of its process, which on a loaded machine
        // may be busy for longer than the system's one-second budget; a test is not about that
        // budget unless it says so.
        ASSERT_TRUE(place.ask({{"op", "input.configure"}, {"tapTimeout", tapBudget}}).has_value());
    }
    // Accessibility for every executable on the simulated Mac.
    void trust() {
        ASSERT_TRUE(place.ask({{"op", "permission.set"}, {"executable", "*"}, {"name", "accessibility"}, {"value", true}}));
    }
    void allowControl() {
        ASSERT_EQ(defaults({"write", "com.pomerind.kelvory", "allowControlFromTerminal", "-bool", "YES"}), 0);
    }
    // Kelvory, until simmac lists it and its control answers.
    void startKelvory() {
        kelvory = std::make_unique<TestChild>(std::vector<std::string>{executable}, environment, root / "kelvory.log");
        ASSERT_GT(kelvory->pid(), 0);
        ASSERT_TRUE(eventually([&] { return place.listsKelvory(kelvory->pid()); }, patience));
        ASSERT_TRUE(eventually([&] { return ctl({"status"}).first == 0; }, patience))
            << ctl({"status"}).second << fileContents(root / "kelvory.log");
    }

    // Quits Kelvory as the user does (it writes back what it keeps on quitting); killed when it
    // doesn't end in time.
    void quitKelvory() {
        if (!kelvory || !kelvory->running()) return;
        ctl({"quit"});
        if (!kelvory->waitForExit(patience)) ::kill(kelvory->pid(), SIGKILL);
    }
    // Whether the running (or last) Kelvory logged a message holding `text`.
    bool logged(const std::string& text) {
        if (!kelvory) return false;
        for (const auto& message : logMessagesIn(place.logStore(), kelvory->pid()))
            if (message.find(text) != std::string::npos) return true;
        return false;
    }

    // Menu Bar's first start tells the user something in Settings (Accessibility, or the welcome);
    // a test that begins without a window closes it once it has been said.
    void closeMenuBarNotice() {
        ASSERT_TRUE(eventually(
            [&] {
                for (const auto& message : logMessagesIn(place.logStore(), kelvory->pid()))
                    if (message.starts_with("telling the user: ")) return true;
                return false;
            },
            patience))
            << "Menu Bar never said anything";
        ASSERT_EQ(ctl({"settings", "close"}).first, 0);
    }
    // A command run to its end in this home: exit status and output (standard error too, unless
    // `outputOnly`).
    std::pair<int, std::string> run(const std::vector<std::string>& words, bool outputOnly = false) {
        return runToEnd(words, environment, root / "run.out", outputOnly);
    }
    std::pair<int, std::string> ctl(std::vector<std::string> words, bool outputOnly = true) {
        words.insert(words.begin(), {executable, "--ctl"});
        return run(words, outputOnly);
    }
    // The report of one `Kelvory --diagnose` run with these extra words, which must end with 0 within `wait`.
    std::string diagnose(const std::vector<std::string>& words, std::chrono::seconds wait = patience) {
        const auto report = root / "report.txt";
        std::vector<std::string> arguments{kelvoryPath(), "--diagnose", report.string()};
        arguments.insert(arguments.end(), words.begin(), words.end());
        TestChild diagnosis(arguments, environment, root / "output.txt");
        EXPECT_EQ(diagnosis.waitForExit(wait), 0) << fileContents(root / "output.txt");
        return fileContents(report);
    }
    // What a command prints with --json, or null when it failed.
    nlohmann::json ctlJSON(std::vector<std::string> words) {
        words.push_back("--json");
        auto [exit, shown] = ctl(words);
        auto reply = nlohmann::json::parse(shown, nullptr, false);
        return exit == 0 && !reply.is_discarded() ? reply : nlohmann::json(nullptr);
    }
    // The `simmac` tool, as the user at the simulated Mac.
    std::pair<int, std::string> tool(std::vector<std::string> words, bool outputOnly = true) {
        words.insert(words.begin(), simmacPath());
        return run(words, outputOnly);
    }
    int defaults(std::vector<std::string> words) {
        words.insert(words.begin(), buildDir() + "/bin/defaults");
        return run(words).first;
    }

    // ---- The pointer and the keys, as a person at the simulated Mac uses them. Points count y
    // down from the top of the main screen, as `simmac click` takes them.
    static std::string number(double value) {
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", value);
        return text;
    }
    bool clickAt(double x, double y, std::vector<std::string> extra = {}) {
        std::vector<std::string> words{"click", number(x), number(y)};
        words.insert(words.end(), extra.begin(), extra.end());
        return tool(words).first == 0;
    }
    bool pointerTo(double x, double y) { return tool({"pointer", number(x), number(y)}).first == 0; }
    bool press(const std::string& chord) { return tool({"key", chord}).first == 0; }
    // The middle of a rectangle [x, y, width, height].
    static std::pair<double, double> middle(const nlohmann::json& frame) {
        return {frame[0].get<double>() + frame[2].get<double>() / 2, frame[1].get<double>() + frame[3].get<double>() / 2};
    }
    // The middle of one of Kelvory's status buttons, by its autosave name; none while hidden.
    std::optional<std::pair<double, double>> statusButton(const std::string& autosaveName) {
        auto screens = place.ask({{"op", "screens"}});
        auto bar = place.ask({{"op", "statusbar"}});
        if (!screens || !bar || !kelvory) return std::nullopt;
        const auto& main = (*screens)["screens"][0]["frame"];
        const double top = main["y"].get<double>() + main["height"].get<double>();
        for (const auto& item : (*bar)["items"])
            if (item.value("autosaveName", "") == autosaveName && item.value("owner", 0) == kelvory->pid() && item["frame"].is_object()) {
                const auto& f = item["frame"];
                return std::pair{f["x"].get<double>() + f["width"].get<double>() / 2, top - f["y"].get<double>() - f["height"].get<double>() / 2};
            }
        return std::nullopt;
    }
    // Clicks a status button, then each title of `path` in its menu (a title with a submenu opens
    // it); false when a step can't be taken.
    bool chooseFromMenu(const std::string& autosaveName, const std::vector<std::string>& path) {
        const auto button = statusButton(autosaveName);
        if (!button || !clickAt(button->first, button->second)) return false;
        // Rows are clicked by a request straight to simmac rather than through the tool, so the
        // click lands while the rows stand where the menu just showed them.
        auto clickRow = [&](std::pair<double, double> at) {
            return place.ask({{"op", "input.click"}, {"x", at.first}, {"y", at.second}}).has_value();
        };
        // The middle of the row titled `title` among `rows` of `items`.
        auto rowOf = [](const nlohmann::json& items, const nlohmann::json& rows, const std::string& title) {
            std::optional<std::pair<double, double>> at;
            for (const auto& row : rows)
                if (items[row["index"].get<std::size_t>()].value("title", "") == title) at = middle(row["frame"]);
            return at;
        };
        for (std::size_t step = 0; step < path.size(); ++step) {
            std::optional<std::pair<double, double>> at;
            eventually([&] {
                auto open = place.ask({{"op", "menu.show"}});
                if (!open || !open->is_object() || !open->value("ready", true) || !open->contains("layout")) return false;
                const auto& menu = (*open)["menu"];
                if (step == 0) return (at = rowOf(menu, (*open)["layout"]["rows"], path[0])).has_value();
                // A menu kept current while open changes its items in place, and the submenu that
                // stands open is then whichever item's took the row: it is opened again from the
                // chosen item's row until it is that item's.
                const int expanded = open->value("expanded", -1);
                if (expanded < 0 || static_cast<std::size_t>(expanded) >= menu.size() ||
                    menu[static_cast<std::size_t>(expanded)].value("title", "") != path[step - 1]) {
                    if (auto parent = rowOf(menu, (*open)["layout"]["rows"], path[step - 1])) clickRow(*parent);
                    return false;
                }
                at = rowOf(menu[static_cast<std::size_t>(expanded)]["submenu"],
                           (*open)["layout"].value("submenuRows", nlohmann::json::array()), path[step]);
                return at.has_value();
            }, std::chrono::seconds(10));
            if (!at || !clickRow(*at)) return false;
        }
        return true;
    }
    // The controls of Kelvory's windows as Accessibility lists them, each with its "window".
    nlohmann::json kelvoryControls() {
        nlohmann::json list = nlohmann::json::array();
        if (!kelvory) return list;
        auto tree = place.ask({{"op", "ax.tree"}, {"app", std::to_string(kelvory->pid())}});
        if (!tree) return list;
        for (const auto& app : (*tree)["applications"])
            for (const auto& window : app["windows"])
                for (auto control : window.value("controls", nlohmann::json::array())) {
                    control["window"] = window["number"];
                    list.push_back(control);
                }
        return list;
    }
    // The first control with this title (and role, when given), waiting for it to show.
    std::optional<nlohmann::json> control(const std::string& title, const std::string& role = "") {
        std::optional<nlohmann::json> found;
        eventually([&] {
            for (const auto& c : kelvoryControls())
                if (c.value("title", "") == title && (role.empty() || c.value("role", "") == role)) {
                    found = c;
                    return true;
                }
            return false;
        }, std::chrono::seconds(20));
        return found;
    }
    // Clicks the middle of the first control with this title (and role).
    bool clickControl(const std::string& title, const std::string& role = "") {
        auto found = control(title, role);
        if (!found) return false;
        const auto [x, y] = middle((*found)["frame"]);
        return clickAt(x, y);
    }

    TestHome place;
    const std::filesystem::path root = place.root();
    std::vector<std::string> environment = place.environment;
    // Where installBundle puts the bundle, and the Kelvory that runs: the build's own unless installed.
    const std::filesystem::path bundle = root / "Applications/Kelvory.app";
    std::string executable = kelvoryPath();
    std::unique_ptr<TestChild> simmac, kelvory;
};

}  // namespace kelvory::testing
