// The editor of the Ignored Apps and Keep Focus lists over an in-process simulated Mac: which
// running applications it offers and in what order, the names it shows, and the open panel.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "autoraise/AutoRaiseAppListEditor.hpp"
#include "platform/appkit/Application.hpp"
#include "platform/appkit/Workspace.hpp"
#include "platform/dispatch/VirtualClock.hpp"
#include "platform/foundation/UserDefaults.hpp"
#include "platform/testing/LocalSimmac.hpp"
#include "platform/ui/ViewDriver.hpp"
#include "platform/ui/ViewDump.hpp"

namespace kelvory {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using Kind = AutoRaiseSettings::AppListKind;

// Running applications in the system's order, most of which the menu must not offer.
json profile() {
    // App 10 stands before App 2 so that the system's order can't pass for the sorted one. Helper,
    // Daemon and Odd aren't regular applications, one entry has no identifier, and another has an
    // empty name but a bundle path.
    return json::parse(R"({
      "name": "app-list-test",
      "screens": [{"name": "Display", "frame": [0, 0, 1440, 900]}],
      "applications": [
        {"pid": 4810001, "bundleIdentifier": "com.example.app10", "name": "App 10"},
        {"pid": 4810002, "bundleIdentifier": "com.example.helper", "name": "Helper", "activationPolicy": "accessory"},
        {"pid": 4810003, "bundleIdentifier": "com.example.app2", "name": "App 2"},
        {"pid": 4810004, "bundleIdentifier": "com.example.daemon", "name": "Daemon", "activationPolicy": "prohibited"},
        {"pid": 4810005, "name": "No Identifier"},
        {"pid": 4810006, "bundleIdentifier": "com.example.nameless", "name": "", "bundlePath": "/Applications/Nameless.app"},
        {"pid": 4810007, "bundleIdentifier": "com.example.listed", "name": "Listed"},
        {"pid": 4810008, "bundleIdentifier": "com.example.maker", "name": "Maker",
         "bundlePath": "/Applications/My.app Maker.app"},
        {"pid": 4810009, "bundleIdentifier": "org.example.zed", "name": "zed"},
        {"pid": 4810010, "bundleIdentifier": "com.example.odd", "name": "Odd", "activationPolicy": "accessory",
         "bundlePath": "/Applications/Odd..appapp.app"}
      ]
    })");
}

class AppListEditorTest : public ::testing::Test {
protected:
    // The profile is loaded before anyone connects. The tool's connection plays the user, and the
    // other one is Kelvory's own. If the application can't connect, application_ stays null, and
    // the tests that depend on it assert it first.
    AppListEditorTest() {
        local_.with([&](simmac::Machine& m) { m.loadProfile(profile()); });
        tool_ = local_.connect({.pid = 900, .executablePath = "/usr/bin/simmac", .name = "simmac"});
        own_ = local_.connect({.pid = 7200, .executablePath = "/opt/Kelvory.app/Contents/MacOS/Kelvory", .name = "Kelvory"});
        // Kelvory is a regular application while its Settings window is open.
        application_ = Application::connect(own_, {.bundleIdentifier = "com.pomerind.kelvory", .name = "Kelvory",
                                                   .bundlePath = "/opt/Kelvory.app",
                                                   .activationPolicy = ActivationPolicy::regular})
                           .value_or(nullptr);
        info_.workspace = Workspace::make(own_);
        info_.machine = own_;
        info_.ownBundleID = "com.pomerind.kelvory";
    }
    ~AppListEditorTest() override {
        // The folder is made only when a test first asks for a bundle, so in the other tests the
        // path is empty and there is nothing to remove.
        if (!folder_.empty()) fs::remove_all(folder_);
    }

    // Joins name and identifier as "App 2=com.example.app2", so one comparison covers both and the
    // order too.
    std::vector<std::string> offered(const std::vector<std::string>& excluding) {
        std::vector<std::string> names;
        for (const auto& app : info_.runningApps(excluding)) names.push_back(app.name + "=" + app.bundleID);
        return names;
    }
    // An application bundle on disk; no identifier: an Info.plist without one; no plist at all
    // when `plist` is false.
    fs::path bundle(const std::string& name, std::optional<std::string> identifier, bool plist = true) {
        // All bundles of a test share one folder. mkdtemp writes the final name over the X's, so
        // it needs an array it can change.
        if (folder_.empty()) {
            char folder[] = "/tmp/kelvory-applist-XXXXXX";
            folder_ = ::mkdtemp(folder);
        }
        const auto path = folder_ / name;
        fs::create_directories(path / "Contents");
        if (plist) {
            std::ofstream out(path / "Contents" / "Info.plist");
            out << R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)";
            if (identifier) out << "<key>CFBundleIdentifier</key><string>" << *identifier << "</string>";
            out << "</dict></plist>\n";
        }
        return path;
    }
    // Runs `work` (which opens the panel) while the simulated user answers it with `paths`.
    void answeringPanel(const std::vector<fs::path>& paths, const std::function<void()>& work) {
        // The work holds the calling thread until the panel is answered, so the user has to act
        // from a second thread. It looks every 5 ms for an open panel, for at most 60 s of real
        // time, not of the virtual clock. When that runs out the answer is sent all the same and
        // its result checked.
        std::thread user([&] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (std::chrono::steady_clock::now() < deadline) {
                if (auto list = tool_->request({{"op", "openpanels"}}); list && list->is_array() && !list->empty()) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            json answer = {{"op", "openpanel.answer"}};
            // No paths means the user cancels. The loop below then adds nothing, so the answer
            // carries no "paths" key; otherwise the first push_back turns the missing value into
            // an array.
            if (paths.empty()) answer["cancel"] = true;
            for (const auto& p : paths) answer["paths"].push_back(p.string());
            EXPECT_TRUE(tool_->request(answer).has_value());
        });
        work();
        // The thread refers to this call's paths, so it must end before the function returns.
        user.join();
    }

    // The order of declaration matters: the machine refers to the clock, and further down
    // settings_ is built from *defaults_, so each must come after what it uses.
    VirtualClock clock_;
    simmac::LocalMachine local_{clock_};
    std::unique_ptr<simmac::MachineAccess> tool_;
    std::shared_ptr<simmac::MachineAccess> own_;
    std::shared_ptr<Application> application_;
    AutoRaiseAppInfo info_;
    // Kept in memory, so each test begins with empty lists and leaves no preferences behind.
    std::unique_ptr<UserDefaults> defaults_ = UserDefaults::inMemory();
    AutoRaiseSettings settings_{*defaults_};
    fs::path folder_;
};

TEST_F(AppListEditorTest, TheMenuOffersRegularAppsWithAnIdentifierByNameAsFinderSortsThem) {
    ASSERT_TRUE(application_);
    struct Case {
        std::vector<std::string> list;
        std::vector<std::string> offered;
    };
    // Digits compare as numbers, which puts App 2 before App 10. Letter case doesn't count, or
    // "com.example.nameless" would come after the capitals instead of between App 10 and Listed.
    // That entry has no name, so it is shown and sorted by its identifier.
    const Case cases[] = {
        {{},
         {"App 2=com.example.app2", "App 10=com.example.app10", "com.example.nameless=com.example.nameless",
          "Listed=com.example.listed", "Maker=com.example.maker", "zed=org.example.zed"}},
        // Already listed, in any letter case: not offered again.
        {{"COM.EXAMPLE.LISTED", "com.example.App2"},
         {"App 10=com.example.app10", "com.example.nameless=com.example.nameless", "Maker=com.example.maker", "zed=org.example.zed"}},
    };
    for (const auto& c : cases) EXPECT_EQ(offered(c.list), c.offered) << ::testing::PrintToString(c.list);

    // The own identifier is left out only when it is known.
    info_.ownBundleID.reset();
    // Kelvory is connected as a regular application, so once its identifier is unknown nothing
    // keeps it out of the menu.
    const auto all = offered({});
    EXPECT_NE(std::find(all.begin(), all.end(), "Kelvory=com.pomerind.kelvory"), all.end()) << ::testing::PrintToString(all);
}

TEST_F(AppListEditorTest, EntriesShowTheInstalledNameWithoutAnyDotAppOrElseTheirIdentifier) {
    // The name comes from the bundle path where there is one, so Nameless has a name here although
    // the menu offers it by identifier. "Odd..appapp.app" loses two ".app" pieces, and what
    // remains, "Odd." and "app", joins into "Odd.app". Being an accessory doesn't matter here, and
    // an application the machine doesn't know keeps its identifier.
    const std::pair<const char*, const char*> cases[] = {
        {"com.example.app2", "App 2"},
        {"com.example.maker", "My Maker"},  // every ".app", not only the last
        {"com.example.nameless", "Nameless"},
        {"com.example.odd", "Odd.app"},  // one pass: the ".app" the removals join is kept
        {"com.example.gone", "com.example.gone"},
    };
    for (const auto& [identifier, name] : cases) EXPECT_EQ(info_.displayName(identifier), name) << identifier;
}

TEST_F(AppListEditorTest, EachListsMenuAddsAndItsRowsRemoveOnlyItsOwnEntries) {
    // Both editors work on the same settings and differ only in the kind of list. The hosts below
    // hold references to them, so the editors are declared first and outlive them.
    AutoRaiseAppListEditor ignored{settings_, Kind::ignored, info_};
    AutoRaiseAppListEditor keepFocus{settings_, Kind::keepFocus, info_};
    ui::ViewHost ignoredHost([&] { return ui::VStack(ignored.rows()); });
    ui::ViewHost keepHost([&] { return ui::VStack(keepFocus.rows()); });
    // The page rebuilds on every change of the settings.
    for (auto* host : {&ignoredHost, &keepHost}) host->keep(settings_.observe([host] { host->invalidate(); }));
    ui::ViewDriver driveIgnored(ignoredHost), driveKeep(keepHost);
    // An empty list shows this placeholder row; it has to be gone once something has been added.
    ASSERT_NE(ui::dumpTree(ignoredHost.root()).find("No apps yet"), std::string::npos);

    ASSERT_TRUE(driveIgnored.pick("Add App", "App 10"));
    ASSERT_TRUE(driveIgnored.pick("Add App", "zed"));
    // New entries go to the end, in the order they were picked.
    EXPECT_EQ(settings_.neverRaise(), (std::vector<std::string>{"com.example.app10", "org.example.zed"}));
    const auto dump = ui::dumpTree(ignoredHost.root());
    EXPECT_EQ(dump.find("No apps yet"), std::string::npos) << dump;
    EXPECT_FALSE(driveIgnored.pick("Add App", "App 10")) << "listed apps leave the menu";

    // The other list still offers it, and adding it there leaves this one alone.
    ASSERT_TRUE(driveKeep.pick("Add App", "App 10"));
    EXPECT_EQ(settings_.keepFocus(), (std::vector<std::string>{"com.example.app10"}));
    // The button is named after the shown name, not the identifier. App 10 is in both lists by
    // now, so the removal shows that only this editor's list changes.
    ASSERT_TRUE(driveIgnored.press("Remove App 10"));
    EXPECT_EQ(settings_.neverRaise(), (std::vector<std::string>{"org.example.zed"}));
    EXPECT_EQ(settings_.keepFocus(), (std::vector<std::string>{"com.example.app10"}));
}

TEST_F(AppListEditorTest, ChoosingAddsEveryBundleWithAnIdentifierInThePanelsOrder) {
    ASSERT_TRUE(application_);
    // Puts B in the list beforehand in lower case, while the bundle made below carries the same
    // identifier in capitals.
    settings_.addApps({"com.example.b"}, Kind::ignored);
    const auto a = bundle("A.app", "com.example.a"), b = bundle("B.app", "COM.EXAMPLE.B"), c = bundle("C.app", "com.example.c");
    // Two ways to have no identifier: a plist without the key, and a bundle with no plist.
    const auto nameless = bundle("Nameless.app", std::nullopt), hollow = bundle("Hollow.app", std::nullopt, false);

    std::vector<std::string> chosen;
    answeringPanel({c, nameless, b, hollow, a}, [&] { chosen = info_.chooseApps(); });
    // Both bundles without an identifier are passed over and the rest keep the panel's order. B is
    // still returned, in its own letter case, though it is listed: chooseApps doesn't look at the
    // list.
    EXPECT_EQ(chosen, (std::vector<std::string>{"com.example.c", "COM.EXAMPLE.B", "com.example.a"}));

    AutoRaiseAppListEditor editor{settings_, Kind::ignored, info_};
    ui::ViewHost host([&] { return ui::VStack(editor.rows()); });
    ui::ViewDriver drive(host);
    // ASSERT_TRUE inside the lambda returns only from the lambda, so the user's thread is still
    // joined when the pick fails.
    answeringPanel({c, b, a}, [&] { ASSERT_TRUE(drive.pick("Add App", "Choose…")); });
    // The entry from before stays first, in its own spelling, and c and a follow in the panel's
    // order.
    EXPECT_EQ(settings_.neverRaise(), (std::vector<std::string>{"com.example.b", "com.example.c", "com.example.a"}))
        << "B is already listed in another letter case";

    // chosen still holds three identifiers from the first panel, so finding it empty shows that
    // the cancelled one really gave an empty list.
    answeringPanel({}, [&] { chosen = info_.chooseApps(); });
    EXPECT_TRUE(chosen.empty()) << "a cancelled panel adds nothing";
}

}  // namespace
}  // namespace kelvory
