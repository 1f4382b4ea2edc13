/*
 * Checks how saved status item positions are matched to the icons of a menu bar, which
 * applications get read for that, and how stored preferences turn into numbers. A fixture runs a
 * simulated Mac on a virtual clock with two connections: one plays a command-line tool that seeds
 * preferences, the other belongs to the application under test and goes into the system that is
 * handed to the matching. The sandbox question is tried from two sides, with real child processes
 * on this host and with signatures that the simulated Mac's profile declares. Matching keeps its
 * verdicts in a shared cache that outlives a single call.
 */
#include "menubar-model/live/MenuBarSavedPositions.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/dispatch/VirtualClock.hpp"
#include "platform/foundation/DefaultsValue.hpp"
#include "platform/testing/LocalSimmac.hpp"

extern char** environ;

namespace kelvory {
namespace {

using nlohmann::json;
using Values = std::vector<std::optional<double>>;

// The first is the pid the fixture connects with and stores as ownPID; the second is the pid under
// which the tests address com.example.weatherbar.
constexpr int kOwn = 7000, kWeather = 4200204;

// Another application as a real process, running until its standard input closes.
class FixtureProcess {
public:
    // Returns after the child has written its first line, so a test that asks about pid() meets a
    // program that is already running its own code.
    explicit FixtureProcess(const std::string& name) {
        const std::string path = std::string(SANDBOX_FIXTURE_DIR) + "/" + name;
        int in[2], out[2];
        // Close-on-exec keeps these ends out of fixtures started later. If a later child inherited
        // this write end, closing it here would not give the earlier child its end of file. The
        // copies made by adddup2 stay open in the child.
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
        EXPECT_EQ(::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ), 0) << path;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        // Holding the write end is what keeps the child running.
        input_ = in[1];
        char c = 0;
        // End of file ends the loop as well: when the child dies early or was never spawned, no
        // write end is left open and the test goes on instead of blocking.
        while (::read(out[0], &c, 1) == 1 && c != '\n') {
        }
        ::close(out[0]);
    }
    // The order matters: the child ends on end of file, so waiting before the close would block
    // forever. The wait also reaps the child, so no zombie is left behind.
    ~FixtureProcess() {
        ::close(input_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = 0;
    int input_ = -1;
};

class MenuBarSavedPositionsTest : public ::testing::Test {
protected:
    // The profile is a parameter because it has to be changed before the machine loads it; a
    // derived fixture passes its own version up.
    explicit MenuBarSavedPositionsTest(const json& profile = simmac::Machine::readProfile("menu-extras")) {
        local_.with([&](simmac::Machine& m) { m.loadProfile(profile); });
        // A separate connection with its own pid, so that seeding and inspecting the Mac doesn't
        // happen as the application under test.
        tool_ = local_.connect({.pid = 900, .executablePath = "/usr/bin/simmac", .name = "simmac"});
        system_.machine = local_.connect({.pid = kOwn, .executablePath = "/opt/Kelvory", .name = "Kelvory"});
        system_.clock = &clock_;
        system_.ownPID = kOwn;
    }

    json ask(const json& request) {
        auto reply = tool_->request(request);
        EXPECT_TRUE(reply.has_value()) << request.dump();
        return reply.value_or(json(nullptr));
    }
    // Values for the "any" host and the "current" host are stored side by side under the same
    // domain and key, so a test can save both and see which one the reading takes.
    void save(const std::string& domain, const std::string& key, const json& value, const char* host = "any") {
        ask({{"op", "defaults.write"}, {"domain", domain}, {"key", key}, {"value", value}, {"host", host}});
    }
    // Takes the centre, not the left edge: midX 400 gives a frame from 392 to 408, and the
    // matching reports its readings by that centre again.
    static MenuBarIcon icon(int pid, const std::string& bundle, const std::string& app, double midX,
                            std::string identifier = "") {
        return {.pid = pid, .bundleID = bundle, .appName = app, .label = app, .identifier = std::move(identifier),
                .frame = {{midX - 8, 0}, {16, 37}}};
    }
    // Keeps the order of the readings and drops their centre and pid, so expected values can be
    // written as one list in icon order.
    static Values valuesOf(const MenuBarSavedPositions::Found& found) {
        Values values;
        for (const auto& reading : found.readings) values.push_back(reading.value);
        return values;
    }

    // Members are built in this order and destroyed in reverse: the machine needs the clock to
    // exist first, and both connections are gone before the machine is.
    VirtualClock clock_;
    simmac::LocalMachine local_{clock_};
    std::unique_ptr<simmac::MachineAccess> tool_;
    MenuBarSystem system_;
};

// An own icon still gets a reading, with its centre and pid but no value, and isn't reported as
// skipped. Skipped is kept for applications that could not be read.
TEST_F(MenuBarSavedPositionsTest, NothingForNoIconsAndOwnIconsAreNeverRead) {
    auto found = MenuBarSavedPositions::match(system_, {});
    EXPECT_TRUE(found.readings.empty());
    EXPECT_TRUE(found.skipped.empty());
    found = MenuBarSavedPositions::match(system_, {icon(kOwn, "com.pomerind.kelvory", "Kelvory", 900)});
    EXPECT_EQ(found.readings, (std::vector<MenuBarSavedValues::Reading>{{900, std::nullopt, kOwn}}));
    EXPECT_TRUE(found.skipped.empty());
}

TEST_F(MenuBarSavedPositionsTest, ReadsOnlyApplicationsThatAreNotSandboxed) {
    FixtureProcess open("SandboxFixtureUnsandboxed"), sandboxed("SandboxFixtureSandboxed"),
        text("SandboxFixtureSandboxText"), other("SandboxFixtureOtherEntitlement"),
        unreadable("SandboxFixtureUnreadable");
    for (const auto* domain : {"com.example.unsandboxed", "com.example.sandboxed", "com.example.sandboxtext",
                               "com.example.otherentitlement", "com.example.unreadable"}) {
        // The domains all hold the same two values, so a missing value below comes from the
        // verdict on the process and not from missing preferences.
        save(domain, "NSStatusItem Preferred Position a", 300);
        save(domain, "NSStatusItem Preferred Position b", 120);
    }
    // Within one application the larger saved position goes to the icon further left: Open at 400
    // takes 300 and Open at 500 takes 120.
    const std::vector<MenuBarIcon> icons{
        icon(open.pid(), "com.example.unsandboxed", "Open", 20),  // parked: no part in the matching
        icon(open.pid(), "com.example.unsandboxed", "Open", 400), icon(open.pid(), "com.example.unsandboxed", "Open", 500),
        icon(sandboxed.pid(), "com.example.sandboxed", "Boxed", 600),
        icon(sandboxed.pid(), "com.example.sandboxed", "Boxed", 610),
        icon(sandboxed.pid(), "com.example.sandboxed", "Boxed", 620),
        icon(text.pid(), "com.example.sandboxtext", "Text", 700), icon(text.pid(), "com.example.sandboxtext", "Text", 710),
        icon(other.pid(), "com.example.otherentitlement", "Other", 800),
        icon(other.pid(), "com.example.otherentitlement", "Other", 810),
        icon(unreadable.pid(), "com.example.unreadable", "Unreadable", 900),
        icon(unreadable.pid(), "com.example.unreadable", "Unreadable", 910),
    };
    MenuBarSavedPositions::SandboxCache cache;
    EXPECT_EQ(MenuBarSavedPositions::isSandboxed(sandboxed.pid(), "com.example.sandboxed", cache), true);
    EXPECT_EQ(MenuBarSavedPositions::isSandboxed(text.pid(), "com.example.sandboxtext", cache), false);
    EXPECT_EQ(MenuBarSavedPositions::isSandboxed(other.pid(), "com.example.otherentitlement", cache), false);
    EXPECT_EQ(MenuBarSavedPositions::isSandboxed(open.pid(), "com.example.unsandboxed", cache), false);
    // No answer differs from false: it isn't kept in the cache, and the matching skips the
    // application just as it does a sandboxed one.
    EXPECT_EQ(MenuBarSavedPositions::isSandboxed(unreadable.pid(), "com.example.unreadable", cache), std::nullopt);
    // The key joins pid and bundle identifier, so a pid that is reused by another application
    // doesn't find the old verdict.
    EXPECT_EQ(cache.verdict(std::to_string(sandboxed.pid()) + "|com.example.sandboxed"), true);
    EXPECT_EQ(cache.verdict(std::to_string(unreadable.pid()) + "|com.example.unreadable"), std::nullopt);

    const auto found = MenuBarSavedPositions::match(system_, icons);
    // One entry per icon, in the order handed in: nothing for the parked one, 300 and 120 for
    // Open, three empty ones for Boxed, two pairs for Text and Other, and two empty ones for
    // Unreadable.
    EXPECT_EQ(valuesOf(found), (Values{std::nullopt, 300, 120, std::nullopt, std::nullopt, std::nullopt, 300, 120, 300,
                                       120, std::nullopt, std::nullopt}));
    // Named once each, in ascending pid order.
    std::vector<std::pair<pid_t, std::string>> skipped{{sandboxed.pid(), "Boxed"}, {unreadable.pid(), "Unreadable"}};
    // The host hands out the pids and may wrap around, so the order of starting says nothing
    // certain about their order.
    std::sort(skipped.begin(), skipped.end());
    EXPECT_EQ(found.skipped, (std::vector<std::string>{skipped[0].second, skipped[1].second}));
}

// Applications the simulated Mac plays have no process on this host: the Mac declares their
// signatures. Weather Bar declares none of its own (signed, no entitlements), Boxed the sandbox,
// Sealed a signature that can't be examined.
json withDeclaredSignatures() {
    auto profile = simmac::Machine::readProfile("menu-extras");
    // Both added applications have a saved position of 300, so an empty value in the test shows
    // that it wasn't read, not that there was nothing to read.
    const auto fixture = [](int pid, const std::string& bundle, const std::string& name) {
        return json{{"pid", pid}, {"bundleIdentifier", bundle}, {"name", name}, {"activationPolicy", "accessory"},
                    {"preferences", {{"NSStatusItem Preferred Position a", 300}}}};
    };
    auto boxed = fixture(4200901, "com.example.boxed", "Boxed");
    boxed["entitlements"] = {{"com.apple.security.app-sandbox", true}};
    auto sealed = fixture(4200902, "com.example.sealed", "Sealed");
    sealed["unreadableSignature"] = true;
    profile["applications"].push_back(boxed);
    profile["applications"].push_back(sealed);
    return profile;
}

// Passes the extended profile to the base constructor, because the signatures have to be in place
// when the Mac loads it.
struct DeclaredSignaturesTest : MenuBarSavedPositionsTest {
    DeclaredSignaturesTest() : MenuBarSavedPositionsTest(withDeclaredSignatures()) {}
};

TEST_F(DeclaredSignaturesTest, ProfileApplicationsAreJudgedByTheSignaturesTheMacDeclares) {
    const std::vector<MenuBarIcon> icons{icon(kWeather, "com.example.weatherbar", "Weather Bar", 700),
                                         icon(4200901, "com.example.boxed", "Boxed", 800),
                                         icon(4200902, "com.example.sealed", "Sealed", 900)};
    // The second round meets the verdicts the first one left in the shared cache and must come to
    // the same result, including for Sealed, which has no stored verdict to fall back on.
    for (int call = 0; call < 2; ++call) {
        const auto found = MenuBarSavedPositions::match(system_, icons);
        EXPECT_EQ(found.skipped, (std::vector<std::string>{"Boxed", "Sealed"}));
        EXPECT_EQ(valuesOf(found), (Values{330, std::nullopt, std::nullopt}));
    }
    auto& cache = MenuBarSavedPositions::SandboxCache::shared();
    EXPECT_EQ(cache.verdict(std::to_string(kWeather) + "|com.example.weatherbar"), false);
    EXPECT_EQ(cache.verdict("4200901|com.example.boxed"), true);
    EXPECT_EQ(cache.verdict("4200902|com.example.sealed"), std::nullopt) << "asked again next time";
    // Without the Mac to ask, a pid with no process here cannot be examined.
    MenuBarSavedPositions::SandboxCache fresh;
    // The fresh cache matters: the shared one already holds false for this key and would answer
    // without examining anything.
    EXPECT_EQ(MenuBarSavedPositions::isSandboxed(kWeather, "com.example.weatherbar", fresh), std::nullopt);
}

TEST_F(MenuBarSavedPositionsTest, TheCurrentHostWinsAndOnlyNumbersCount) {
    const std::string domain = "com.example.hosts";
    save(domain, "NSStatusItem Preferred Position a", 300);
    // Key a exists for both hosts, and the current host's 280 replaces the 300 saved above. Keys b
    // and c exist for one host each and are both found.
    save(domain, "NSStatusItem Preferred Position a", 280, "current");
    save(domain, "NSStatusItem Preferred Position b", 200, "current");
    save(domain, "NSStatusItem Preferred Position c", 100);
    // A stored 0 puts c among the hidden names, while true for b below does not. Being hidden
    // doesn't remove a saved position: c keeps its 100.
    save(domain, "NSStatusItem Visible c", 0);
    save(domain, "NSStatusItem VisibleCC b", true);
    // Text is dropped even when it spells a number, so d is missing from the positions.
    save(domain, "NSStatusItem Preferred Position d", "150");
    save(domain, "Unrelated", 5);
    const auto keys = MenuBarSavedPositions::readAppKeys(system_, domain);
    EXPECT_EQ(keys.positions, (std::map<std::string, double>{{"a", 280}, {"b", 200}, {"c", 100}}));
    EXPECT_EQ(keys.hidden, (std::set<std::string>{"c"}));
    // This request counts itself, so 2 means that reading the keys synchronized the domain exactly
    // once.
    EXPECT_EQ(ask({{"op", "defaults.synchronize"}, {"domain", domain}})["count"], 2);  // once by the reading
}

TEST_F(MenuBarSavedPositionsTest, ProfileApplicationsKeepCurrentHostValuesBesideTheirDomain) {
    EXPECT_EQ(ask({{"op", "defaults.read"}, {"domain", "com.example.weatherbar"}, {"key", "NSStatusItem Preferred Position weather"}}), 330);
    // Without a key the whole domain comes back. It is empty here, which shows that the profile's
    // preferences were not loaded as current-host values.
    EXPECT_EQ(ask({{"op", "defaults.read"}, {"domain", "com.example.weatherbar"}, {"host", "current"}}), json::object());
    save("com.example.weatherbar", "NSStatusItem Preferred Position weather", 310, "current");
    EXPECT_EQ(MenuBarSavedPositions::readAppKeys(system_, "com.example.weatherbar").positions.at("weather"), 310);
    // A host other than the known ones is refused and not quietly treated as "any".
    auto bad = tool_->request({{"op", "defaults.read"}, {"domain", "x"}, {"host", "elsewhere"}});
    EXPECT_FALSE(bad.has_value());
}

// The conversion needs no Mac, so this runs without the fixture. A boolean becomes 1.0, while text
// is not parsed at all.
TEST(MenuBarSavedPositionsNumbers, BooleansAndIntegersAreNumbersTextsAreNot) {
    EXPECT_EQ(MenuBarSavedPositions::numberValue(DefaultsValue(true)), 1.0);
    EXPECT_EQ(MenuBarSavedPositions::numberValue(DefaultsValue(3)), 3.0);
    EXPECT_EQ(MenuBarSavedPositions::numberValue(DefaultsValue(2.5)), 2.5);
    EXPECT_EQ(MenuBarSavedPositions::numberValue(DefaultsValue("2.5")), std::nullopt);
}

}  // namespace
}  // namespace kelvory
