// Real listeners, the real simmac and Kelvory, and `Kelvory --ctl servers`: asserts only on the
// test's own processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/testing/KelvoryProcessTest.hpp"
#include "platform/testing/PictureFile.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using kelvory::testing::eventually;
using kelvory::testing::runToEnd;
using Child = kelvory::testing::TestChild;

namespace {

constexpr auto patience = std::chrono::seconds(60);
const std::string fixturePath = SERVERS_LISTENER_FIXTURE;

std::optional<int> readNumber(const fs::path& file) {
    std::ifstream in(file);
    int value = 0;
    if (in >> value) return value;
    return std::nullopt;
}

// A shell that starts a listener in the background and waits for it, so the shell is the
// listener's parent; the listener (by the pid the shell wrote) and then the shell are
// killed when the test ends.
class ShellListener {
public:
    ShellListener(const std::string& command, const fs::path& folder, const std::vector<std::string>& environment,
                  const std::string& name)
        : pidFile_(folder / (name + ".pid")),
          shell_({"/bin/sh", "-c", command + " & echo $! > '" + pidFile_.string() + "'; wait", "sh"}, environment,
                 folder / (name + ".log")) {}
    ~ShellListener() {
        if (auto child = pid(); child && *child > 0) ::kill(*child, SIGKILL);
    }
    std::optional<int> pid() const { return readNumber(pidFile_); }
    bool waitForPID() const {
        return eventually([&] { return pid().has_value(); }, patience);
    }

private:
    fs::path pidFile_;
    Child shell_;
};

struct ServersProcessTest : kelvory::testing::KelvoryProcessTest {
    ServersProcessTest() : KelvoryProcessTest("kelvory-servers") {}

    void SetUp() override {
        KelvoryProcessTest::SetUp();
        if (IsSkipped()) return;
        // Tools are looked for in this empty system folder and the test's home, never in the
        // machine's own /usr/local/bin.
        fs::create_directories(root / "system");
        environment.push_back("KELVORY_SYSTEM_ROOT=" + (root / "system").string());
        ASSERT_NO_FATAL_FAILURE(allowControl());
    }

    void startKelvory() {
        ASSERT_NO_FATAL_FAILURE(startSimmac());
        ASSERT_NO_FATAL_FAILURE(KelvoryProcessTest::startKelvory());
        ASSERT_TRUE(eventually([&] { return ctl({"servers", "list"}).first == 0; }, patience))
            << ctl({"servers", "list"}, false).second;
    }

    json list(bool all = false) {
        std::vector<std::string> words{"servers", "list", "--json"};
        if (all) words.push_back("--all");
        auto [status, text] = ctl(words, true);
        if (status != 0) return json();
        auto reply = json::parse(text, nullptr, false);
        return reply.is_discarded() ? json() : reply;
    }

    static std::optional<json> entry(const json& reply, const char* section, int pid) {
        if (!reply.is_object() || !reply.contains(section)) return std::nullopt;
        for (const auto& server : reply[section])
            if (server.value("pid", 0) == pid) return server;
        return std::nullopt;
    }

    // Waits until the fresh list shows (or no longer shows) the pid in a section.
    std::optional<json> waitForEntry(int pid, const char* section = "servers", bool all = false) {
        std::optional<json> found;
        eventually([&] { return (found = entry(list(all), section, pid)).has_value(); }, patience);
        return found;
    }
    // The start of a listener's command that runs it in a folder of its own, named after this
    // test's home: a server is named after its folder, and the menu lists every listener of the
    // user, other tests' too, so a row found by its name is this test's own.
    std::string inOwnFolder(const std::string& name) {
        const fs::path folder = root / (name + "-" + root.filename().string());
        fs::create_directories(folder);
        return "cd '" + folder.string() + "' && exec ";
    }
    // The newest alert once there is one; null when none shows.
    json newestAlert() {
        json shown;
        eventually([&] {
            auto alerts = place.ask({{"op", "alerts"}});
            if (!alerts || !alerts->is_array() || alerts->empty()) return false;
            shown = alerts->back();
            return true;
        }, patience);
        return shown;
    }
    // The confirmation that `choose` brings up for the server named `name`. The open menu is
    // kept current and other tests' listeners come and go, so a click may land on a row that
    // has just taken this server's place: a confirmation about another server is cancelled and
    // the choice made again. Null when no alert shows.
    json stopConfirmation(const std::string& name, const std::function<bool()>& choose) {
        json alert;
        eventually([&] {
            if (!choose()) {
                place.ask({{"op", "menu.close"}});
                return false;
            }
            alert = newestAlert();
            if (!alert.is_object() || alert["messageText"] == "Stop " + name + "?") return true;
            place.ask({{"op", "alert.answer"}, {"button", "Cancel"}});
            return false;
        }, patience);
        return alert;
    }
    bool waitUntilGone(int pid) {
        return eventually([&] { return !entry(list(true), "servers", pid) && !entry(list(true), "hidden", pid); }, patience);
    }
};

TEST_F(ServersProcessTest, ListsAPythonServerFromAShellAndStopsIt) {
    if (runToEnd({"/bin/sh", "-c", "command -v python3"}, environment, root / "which.out").first != 0)
        GTEST_SKIP() << "python3 isn't installed";
    startKelvory();
    fs::create_directories(root / "site");
    // Port 0: the kernel's choice, as the server then says, so no other run on this machine meets it on one port.
    ShellListener server("cd '" + (root / "site").string() + "' && exec python3 -u -m http.server 0 --bind 0.0.0.0", root,
                         environment, "python");
    ASSERT_TRUE(server.waitForPID());
    std::string port;
    ASSERT_TRUE(eventually([&] {
        const auto said = kelvory::testing::fileContents(root / "python.log");
        const auto at = said.find(" port ");
        if (at == std::string::npos) return false;
        port = said.substr(at + 6, said.find_first_not_of("0123456789", at + 6) - (at + 6));
        return !port.empty();
    }, patience)) << kelvory::testing::fileContents(root / "python.log");
    const int pid = *server.pid();
    auto found = waitForEntry(pid);
    ASSERT_TRUE(found) << list(true).dump(2);
    EXPECT_EQ((*found)["name"], "site (python)");
    EXPECT_EQ((*found)["ports"], json::array({"tcp 0.0.0.0:" + port}));
    EXPECT_EQ((*found)["reach"], "All interfaces");
    EXPECT_EQ((*found)["urls"], json::array({"http://localhost:" + port}));
    EXPECT_TRUE((*found)["origin"].get<std::string>().starts_with("Started ")) << found->dump();
    EXPECT_EQ((*found)["canStop"], true);

    auto [status, text] = ctl({"servers", "stop", std::to_string(pid), "--json"}, true);
    ASSERT_EQ(status, 0) << text;
    auto reply = json::parse(text, nullptr, false);
    EXPECT_EQ(reply["result"], "Asked it to quit.");
    EXPECT_TRUE(reply.contains("next"));
    EXPECT_TRUE(waitUntilGone(pid));
}

// A person stops a server from the Servers menu with the pointer: its row's "Stop…", then the
// confirmation alert's Stop button; Cancel (Escape) leaves it running.
TEST_F(ServersProcessTest, StopsAServerFromItsMenuAndConfirmationAlertByPointer) {
    startKelvory();
    ShellListener server(inOwnFolder("menu") + fixturePath + " tcp 0.0.0.0 0 '" + (root / "menu.port").string() + "'", root,
                         environment, "menu");
    ASSERT_TRUE(server.waitForPID());
    const int pid = *server.pid();
    auto found = waitForEntry(pid);
    ASSERT_TRUE(found) << list(true).dump(2);
    const std::string name = (*found)["name"];
    ASSERT_EQ(name, "menu-" + root.filename().string() + " (ServersListenerFixture)");
    ASSERT_TRUE(eventually([&] { return statusButton("kelvory.servers").has_value(); }, patience));
    auto chooseStop = [&] { return chooseFromMenu("kelvory.servers", {name, "Stop\u2026"}); };

    auto alert = stopConfirmation(name, chooseStop);
    ASSERT_TRUE(alert.is_object());
    EXPECT_EQ(alert["messageText"], "Stop " + name + "?");
    // Escape is Cancel once the alert is clicked (which brings Kelvory forward).
    const auto& panel = alert["layout"]["frame"];
    ASSERT_TRUE(clickAt(middle(panel).first, panel[1].get<double>() + 4));
    ASSERT_TRUE(press("escape"));
    ASSERT_TRUE(eventually([&] { return place.ask({{"op", "alerts"}})->empty(); }, patience));
    EXPECT_TRUE(entry(list(), "servers", pid)) << "Cancel leaves it running";

    alert = stopConfirmation(name, chooseStop);
    ASSERT_TRUE(alert.is_object());
    const auto& buttons = alert["buttons"];
    const auto stop = std::find(buttons.begin(), buttons.end(), "Stop") - buttons.begin();
    ASSERT_LT(static_cast<std::size_t>(stop), buttons.size()) << alert.dump();
    const auto [bx, by] = middle(alert["layout"]["buttons"][static_cast<std::size_t>(stop)]);
    ASSERT_TRUE(clickAt(bx, by));
    EXPECT_TRUE(waitUntilGone(pid));
}

// The confirmation alert as the screen shows it, answered from the keyboard alone: Escape is
// Cancel and leaves the server running, Return is the default button, Stop.
TEST_F(ServersProcessTest, TheStopAlertShowsOnTheScreenAndAnswersEscapeAndReturn) {
    startKelvory();
    ShellListener server(inOwnFolder("keys") + fixturePath + " tcp 0.0.0.0 0 '" + (root / "keys.port").string() + "'", root,
                         environment, "keys");
    ASSERT_TRUE(server.waitForPID());
    const int pid = *server.pid();
    auto found = waitForEntry(pid);
    ASSERT_TRUE(found) << list(true).dump(2);
    const std::string name = (*found)["name"];
    ASSERT_EQ(name, "keys-" + root.filename().string() + " (ServersListenerFixture)");
    ASSERT_TRUE(eventually([&] { return statusButton("kelvory.servers").has_value(); }, patience));
    auto screenshot = [&](const std::string& file) {
        const fs::path path = root / file;
        EXPECT_EQ(tool({"screenshot", "--out", path.string()}).first, 0);
        auto picture = kelvory::testing::readPicture(path);
        EXPECT_TRUE(picture) << picture.error();
        return picture.value_or(kelvory::ui::Bitmap{});
    };
    const auto screens = place.ask({{"op", "screens"}});
    ASSERT_TRUE(screens);
    const double screenWidth = (*screens)["screens"][0]["frame"]["width"].get<double>();

    struct Case {
        const char* key;
        bool stops;
    };
    for (const Case c : {Case{"escape", false}, Case{"return", true}}) {
        SCOPED_TRACE(c.key);
        const json alert = stopConfirmation(name, [&] { return chooseFromMenu("kelvory.servers", {name, "Stop\u2026"}); });
        ASSERT_TRUE(alert.is_object());
        EXPECT_EQ(alert["messageText"], "Stop " + name + "?");
        EXPECT_EQ(alert["buttons"], json::array({"Stop", "Cancel"}));
        // On the screen: the panel's middle shows the alert, and not once it is answered.
        const auto shown = screenshot(std::string("alert-") + c.key + ".png");
        const auto& panel = alert["layout"]["frame"];
        ASSERT_TRUE(panel.is_array()) << alert.dump();
        // Clicking the panel's top brings Kelvory forward, whose alert then takes the keys.
        ASSERT_TRUE(clickAt(middle(panel).first, panel[1].get<double>() + 4));
        ASSERT_TRUE(press(c.key));
        ASSERT_TRUE(eventually([&] { return place.ask({{"op", "alerts"}})->empty(); }, patience));
        const auto gone = screenshot(std::string("answered-") + c.key + ".png");
        ASSERT_EQ(shown.width, gone.width);
        const double scale = shown.width / screenWidth;
        int differing = 0, looked = 0;
        for (double y = panel[1].get<double>() + 10; y < panel[1].get<double>() + panel[3].get<double>() - 10; y += 4)
            for (double x = panel[0].get<double>() + 10; x < panel[0].get<double>() + panel[2].get<double>() - 10; x += 4) {
                ++looked;
                differing += shown.at(static_cast<int>(x * scale), static_cast<int>(y * scale)) !=
                                     gone.at(static_cast<int>(x * scale), static_cast<int>(y * scale))
                                 ? 1 : 0;
            }
        EXPECT_GT(differing, looked / 4) << "the alert's panel was on the screen";
        if (c.stops) EXPECT_TRUE(waitUntilGone(pid));
        else EXPECT_TRUE(entry(list(), "servers", pid)) << "Cancel leaves it running";
    }
}

TEST_F(ServersProcessTest, HidesInternalPortsRefusesBadPidsForceStopsAndListsUDP) {
    startKelvory();
    ShellListener internal(fixturePath + " tcp 127.0.0.1 0 '" + (root / "internal.port").string() + "'", root, environment,
                           "internal");
    ShellListener stubborn(fixturePath + " tcp 0.0.0.0 0 '" + (root / "stubborn.port").string() + "' ignore-term", root,
                           environment, "stubborn");
    ShellListener udp(inOwnFolder("udp") + fixturePath + " udp 0.0.0.0 low '" + (root / "udp.port").string() + "'", root,
                      environment, "udp");
    ASSERT_TRUE(internal.waitForPID() && stubborn.waitForPID() && udp.waitForPID());
    ASSERT_TRUE(eventually([&] { return readNumber(root / "udp.port").has_value(); }, patience));

    // A random localhost port is hidden with its reason, listed only with --all.
    auto hidden = waitForEntry(*internal.pid(), "hidden", true);
    ASSERT_TRUE(hidden) << list(true).dump(2);
    EXPECT_EQ((*hidden)["hiddenBecause"], "Only a random port on localhost, usually a tool's internal channel");
    EXPECT_FALSE(entry(list(), "servers", *internal.pid()));
    EXPECT_FALSE(list().contains("hidden"));

    for (const char* bad : {"0", "12a", "99999999999"}) {
        auto [status, text] = ctl({"servers", "stop", bad}, false);
        EXPECT_EQ(status, 1) << bad;
        EXPECT_EQ(text, "<pid> must be a process number from 'servers list'.\n") << bad;
    }
    auto [refused, refusal] = ctl({"servers", "stop", std::to_string(*internal.pid())}, false);
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(refusal, "pid " + std::to_string(*internal.pid()) +
                           " isn't one of your servers in 'servers list', so it wasn't stopped.\n");

    // UDP on a fixed port outside the ephemeral range: listed as UDP without a URL.
    auto datagram = waitForEntry(*udp.pid());
    ASSERT_TRUE(datagram);
    EXPECT_EQ((*datagram)["ports"], json::array({"udp 0.0.0.0:" + std::to_string(*readNumber(root / "udp.port"))}));
    EXPECT_FALSE(datagram->contains("urls"));

    // The status item's menu stops it too: its item's Stop…, then the confirmation's Stop.
    const std::string udpPort = std::to_string(*readNumber(root / "udp.port"));
    const json alert = stopConfirmation((*datagram)["name"], [&] {
        if (!place.ask({{"op", "menu.open"}, {"autosaveName", "kelvory.servers"}})) return false;
        std::optional<json> chosen;
        eventually([&] {
            auto open = place.ask({{"op", "menu.show"}});
            if (!open || !open->is_object() || !open->value("ready", true) || !(*open)["menu"].is_array()) return false;
            const auto& menu = (*open)["menu"];
            for (std::size_t i = 0; i < menu.size(); ++i)
                if (menu[i].value("subtitle", "").starts_with(":" + udpPort + " (UDP)"))
                    chosen = place.ask({{"op", "menu.choose"}, {"path", json::array({i, "Stop\u2026"})}});
            return chosen.has_value();
        }, patience);
        return chosen && !(*chosen)["chosen"].is_null();
    });
    ASSERT_TRUE(alert.is_object());
    EXPECT_TRUE(alert["messageText"].get<std::string>().starts_with("Stop ")) << alert.dump();
    ASSERT_TRUE(place.ask({{"op", "alert.answer"}, {"button", "Stop"}}));
    EXPECT_TRUE(waitUntilGone(*udp.pid()));

    // A listener that ignores SIGTERM is marked as still running, and --force stops it.
    const int pid = *stubborn.pid();
    ASSERT_TRUE(waitForEntry(pid));
    ASSERT_EQ(ctl({"servers", "stop", std::to_string(pid)}, false).first, 0);
    std::optional<json> still;
    ASSERT_TRUE(eventually([&] {
        still = entry(list(), "servers", pid);
        return still && still->value("stillRunningAfterStop", false);
    }, patience)) << list().dump(2);
    auto [forced, forcedText] = ctl({"servers", "stop", std::to_string(pid), "--force", "--json"}, true);
    ASSERT_EQ(forced, 0) << forcedText;
    auto forcedReply = json::parse(forcedText, nullptr, false);
    EXPECT_FALSE(forcedReply.contains("next"));
    EXPECT_TRUE(waitUntilGone(pid));
}

TEST_F(ServersProcessTest, AHostileProjectNameNeverReachesTheTerminalAndTheIconStandsAlone) {
    // The count is off: the icon stands alone whatever else listens on this machine.
    ASSERT_EQ(defaults({"write", "com.pomerind.kelvory", "servers.showCountInMenuBar", "-bool", "NO"}), 0);
    startKelvory();
    const fs::path project = root / "hostile";
    fs::create_directories(project);
    std::ofstream(project / "package.json") << R"({"name": "\u001b]0;PWNED\u0007\u001b[31mevil\u202e"})";
    ShellListener server("cd '" + project.string() + "' && exec " + fixturePath + " tcp 0.0.0.0 0 '" +
                             (root / "hostile.port").string() + "'",
                         root, environment, "hostile");
    ASSERT_TRUE(server.waitForPID());
    auto found = waitForEntry(*server.pid());
    ASSERT_TRUE(found) << list(true).dump(2);
    const auto name = (*found)["name"].get<std::string>();
    EXPECT_TRUE(name.starts_with("\uFFFD]0;PWNED\uFFFD\uFFFD[31mevil\uFFFD (")) << name;

    auto [status, text] = ctl({"servers", "list"}, true);
    ASSERT_EQ(status, 0) << text;
    EXPECT_NE(text.find("]0;PWNED"), std::string::npos) << text;
    for (char control : {'\x1b', '\x07'}) EXPECT_EQ(text.find(control), std::string::npos) << text;

    std::string position;
    ASSERT_TRUE(eventually([&] {
        auto bar = place.ask({{"op", "statusbar"}});
        if (!bar) return false;
        for (const auto& item : (*bar)["items"])
            if (item.value("autosaveName", "") == "kelvory.servers") position = item["button"].value("imagePosition", "");
        return position == "imageOnly";
    }, patience)) << position;
}

TEST_F(ServersProcessTest, MapsContainerPortsAndStopsTheContainerThroughDocker) {
    // A container runtime's port forwarder by name, and a docker of the test's own.
    fs::create_directories(root / "runtime-bin");
    const fs::path backend = root / "runtime-bin/com.docker.backend";
    fs::copy_file(fixturePath, backend);
    fs::permissions(backend, fs::perms::owner_all);
    const fs::path docker = place.home() / ".orbstack/bin/docker";
    fs::create_directories(docker.parent_path());
    const fs::path portFile = root / "backend.port";
    const fs::path stopped = root / "docker-stop.txt";
    std::ofstream(docker) << "#!/bin/sh\n"
                          << "case \"$1\" in\n"
                          << "  ps) printf 'web\\t0.0.0.0:%s->80/tcp\\n' \"$(cat '" << portFile.string() << "')\" ;;\n"
                          << "  stop) echo \"$@\" > '" << stopped.string() << "' ;;\n"
                          << "esac\n";
    fs::permissions(docker, fs::perms::owner_all);

    ShellListener runtime(backend.string() + " tcp 0.0.0.0 0 '" + portFile.string() + "'", root, environment, "backend");
    ASSERT_TRUE(runtime.waitForPID());
    ASSERT_TRUE(eventually([&] { return readNumber(portFile).has_value(); }, patience));
    const std::string port = std::to_string(*readNumber(portFile));
    startKelvory();

    auto found = waitForEntry(*runtime.pid());
    ASSERT_TRUE(found) << list(true).dump(2);
    EXPECT_EQ((*found)["name"], "Docker");
    EXPECT_EQ((*found)["origin"], "Docker container ports");
    EXPECT_EQ((*found)["containers"], json({{port, "web"}}));

    auto [status, text] = ctl({"servers", "stop", std::to_string(*runtime.pid()), "--json"}, true);
    ASSERT_EQ(status, 0) << text;
    auto reply = json::parse(text, nullptr, false);
    EXPECT_EQ(reply["result"], "Stopped container web.");
    EXPECT_FALSE(reply.contains("next"));
    EXPECT_EQ(kelvory::testing::fileContents(stopped), "stop web\n");

    // The page and the status item's menu as the user sees them.
    const fs::path page = root / "servers.png";
    auto [shot, shotText] = ctl({"screenshot", "settings", "servers", "--out", page.string()}, false);
    EXPECT_EQ(shot, 0) << shotText;
    kelvory::testing::expectSettingsPicture(page);
    std::optional<nlohmann::json> opened;
    ASSERT_TRUE(eventually([&] {
        opened = place.ask({{"op", "menu.open"}, {"autosaveName", "kelvory.servers"}});
        return opened && opened->dump().find("Docker") != std::string::npos;
    }, patience)) << (opened ? opened->dump() : "no answer");
    auto screenshot = [&](const char* name) {
        const fs::path path = root / name;
        EXPECT_EQ(runToEnd({kelvory::testing::simmacPath(), "screenshot", "--out", path.string()}, environment, root / "shot.out").first, 0);
        auto picture = kelvory::testing::readPicture(path);
        EXPECT_TRUE(picture) << picture.error();
        return picture.value_or(kelvory::ui::Bitmap{});
    };
    std::optional<double> itemX;
    if (auto items = place.ask({{"op", "statusbar"}}))
        for (const auto& item : (*items)["items"])
            if (item.value("autosaveName", "") == "kelvory.servers" && item["frame"].is_object())
                itemX = item["frame"].value("x", 0.0);
    ASSERT_TRUE(itemX) << "the Servers item has a place in the bar";
    const auto open = screenshot("bar.png");
    place.ask({{"op", "menu.close"}});
    const auto closed = screenshot("closed.png");
    ASSERT_EQ(open.width, closed.width);
    ASSERT_GT(open.width, static_cast<int>(*itemX) + 10);
    // The menu hangs below its item: under the bar, the item's column shows it while it is open.
    int changed = 0;
    const int x = static_cast<int>(*itemX) + 10;
    for (int y = 30; y < 60 && y < open.height; ++y) changed += open.at(x, y) != closed.at(x, y) ? 1 : 0;
    EXPECT_GT(changed, 15) << "rows under the Servers item";
}

}  // namespace
