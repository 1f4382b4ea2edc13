// launchd in simmac: daemons come from the calling bundle's plists and start on first lookup.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/dispatch/VirtualClock.hpp"
#include "simmac/DaemonDefinition.hpp"
#include "simmac/LocalMachine.hpp"

namespace kelvory::simmac {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kPlist = "com.example.helper.plist";

std::string plistXML(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + body + "</dict>\n</plist>\n";
}

// The label and the Mach service are two names for one daemon, and the tests look it up by either.
// BundleProgram is relative to the bundle.
const std::string kHelperPlist = plistXML(
    "<key>Label</key><string>com.example.helper</string>\n"
    "<key>BundleProgram</key><string>Contents/MacOS/Helper</string>\n"
    "<key>MachServices</key><dict><key>com.example.helper.xpc</key><true/></dict>\n");

// An app inside a temporary bundle registers daemons, a tool approves them and looks them up, and
// the machine starts them through a launcher made of four lambdas. No process runs: a daemon is a
// number in alive_, and erasing the number is how a test lets it exit.
class DaemonTest : public ::testing::Test {
protected:
    DaemonTest() : local_(clock_) {
        folder_ = fs::temp_directory_path() / ("simmac-daemon-" + std::to_string(::getpid()));
        bundle_ = folder_ / "Example.app";
        fs::create_directories(bundle_ / "Contents/Library/LaunchDaemons");
        writePlist(kPlist, kHelperPlist);
        local_.with([&](Machine& m) {
            m.loadProfile(Machine::readProfile("laptop-14"));
            m.setDaemonLauncher({.start = [this](const DaemonDefinition& d) {
                                     // The machine learns a daemon's pid from this lambda's return
                                     // value, so the first start yields 4000 and the next 4001.
                                     // The definition is kept to let a test check what would have
                                     // been run.
                                     started_.push_back(d);
                                     alive_.insert(nextPid_);
                                     return nextPid_++;
                                 },
                                 .stop = [this](int pid) { stopped_.push_back(pid), alive_.erase(pid); },
                                 .alive = [this](int pid) { return alive_.contains(pid); },
                                 .pathExists = [this](const std::string& path) { return paths_.contains(path); }});
        });
        app_ = local_.connect({.pid = 77, .executablePath = (bundle_ / "Contents/MacOS/Example").string(), .name = "Example"});
        // The bundle path given here is where the machine looks for the plists that the app later
        // names, so hello comes before the daemon requests.
        ask(*app_, {{"op", "hello"}, {"bundleIdentifier", "com.example"}, {"name", "Example"}, {"bundlePath", bundle_.string()}});
        tool_ = local_.connect({.pid = 900, .name = "simmac"});
    }
    ~DaemonTest() override { fs::remove_all(folder_); }

    void writePlist(const std::string& name, const std::string& text) {
        // Opening the stream empties an existing file, so a test can replace the helper's plist.
        // The temporary stream closes at the end of the statement, which puts the text on disk
        // before the machine reads it.
        std::ofstream(bundle_ / "Contents/Library/LaunchDaemons" / name) << text;
    }
    // For requests that must succeed: a refusal fails the test but lets it go on with null.
    // Requests that should be refused go to request directly.
    json ask(MachineAccess& access, const json& request) {
        auto reply = access.request(request);
        EXPECT_TRUE(reply.has_value()) << request.dump() << ": " << (reply ? "" : reply.error().message);
        return reply.value_or(json(nullptr));
    }
    json daemon(const char* op, const char* plist = kPlist) { return ask(*app_, {{"op", op}, {"plist", plist}}); }
    json lookUp(const std::string& name) { return ask(*tool_, {{"op", "daemon.lookup"}, {"name", name}}); }

    VirtualClock clock_;
    LocalMachine local_;
    fs::path folder_, bundle_;
    std::unique_ptr<MachineAccess> app_, tool_;
    std::vector<DaemonDefinition> started_;
    std::vector<int> stopped_;
    std::set<int> alive_;
    std::set<std::string> paths_;
    int nextPid_ = 4000;
};

// Status goes from 0 to 2 on registering, and a lookup is refused until the tool approves.
// Approval only permits a start; the lookup causes it. Unregistering brings the status back to 0,
// stops pid 4000, and lookups are refused again.
TEST_F(DaemonTest, StartsOnTheFirstLookupOnlyAndStopsOnUnregister) {
    EXPECT_EQ(daemon("daemon.status")["status"], 0);
    EXPECT_EQ(daemon("daemon.register")["status"], 2);
    EXPECT_FALSE(tool_->request({{"op", "daemon.lookup"}, {"name", "com.example.helper.xpc"}}).has_value())
        << "a daemon waiting for approval does not start";
    EXPECT_TRUE(started_.empty());
    ask(*tool_, {{"op", "daemon.approve"}, {"plist", kPlist}});
    EXPECT_TRUE(started_.empty()) << "approval alone starts nothing";

    const auto first = lookUp("com.example.helper.xpc");
    EXPECT_EQ(first["pid"], 4000);
    EXPECT_TRUE(first["running"].get<bool>());
    ASSERT_EQ(started_.size(), 1u);
    EXPECT_EQ(started_[0].program, (bundle_ / "Contents/MacOS/Helper").string());
    EXPECT_EQ(started_[0].arguments, std::vector<std::string>{started_[0].program});
    EXPECT_EQ(lookUp("com.example.helper")["pid"], 4000) << "the label finds it too, and it is not started twice";
    EXPECT_EQ(started_.size(), 1u);

    const auto gone = daemon("daemon.unregister");
    EXPECT_EQ(gone["status"], 0);
    EXPECT_FALSE(gone["running"].get<bool>());
    EXPECT_EQ(stopped_, std::vector<int>{4000});
    EXPECT_FALSE(tool_->request({{"op", "daemon.lookup"}, {"name", "com.example.helper.xpc"}}).has_value());
}

TEST_F(DaemonTest, ADaemonThatExitedIsStartedAgainOnTheNextLookup) {
    daemon("daemon.register");
    ask(*tool_, {{"op", "daemon.approve"}, {"plist", kPlist}});
    EXPECT_EQ(lookUp("com.example.helper.xpc")["pid"], 4000);
    // Nobody tells the machine of the exit; it finds out by asking the launcher. Asking for the
    // status starts nothing, so the next pid, 4001, comes from the lookup.
    alive_.erase(4000);
    EXPECT_FALSE(daemon("daemon.status")["running"].get<bool>());
    EXPECT_EQ(lookUp("com.example.helper.xpc")["pid"], 4001);
}

// The registration belongs to the machine and not to the app's connection, so dropping the
// connection changes nothing for later lookups.
TEST_F(DaemonTest, RegistrationOutlivesTheAppAndDisapprovalStopsTheDaemon) {
    daemon("daemon.register");
    ask(*tool_, {{"op", "daemon.approve"}, {"plist", kPlist}});
    app_.reset();
    EXPECT_EQ(lookUp("com.example.helper.xpc")["pid"], 4000);
    ask(*tool_, {{"op", "daemon.disapprove"}, {"plist", kPlist}});
    EXPECT_EQ(stopped_, std::vector<int>{4000});
}

TEST_F(DaemonTest, KeepAliveOnAPathStartsTheDaemonAgainWhileThePathExistsAtMostOncePerThrottleInterval) {
    // The plist is replaced before registering. It names no Mach service, and no lookup happens
    // here: the starts come from keepDaemonsAlive alone.
    writePlist(kPlist, plistXML("<key>Label</key><string>com.example.helper</string>\n"
                                "<key>BundleProgram</key><string>Contents/MacOS/Helper</string>\n"
                                "<key>KeepAlive</key><dict><key>PathState</key><dict>"
                                "<key>/Library/State/held.json</key><true/></dict></dict>\n"
                                "<key>ThrottleInterval</key><integer>2</integer>\n"));
    // The result says whether there is an approved daemon to look after, not whether one was
    // started: it is true below while the path is still absent and nothing runs.
    const auto keep = [&] { return local_.with([](Machine& m) { return m.keepDaemonsAlive(); }); };
    daemon("daemon.register");
    EXPECT_FALSE(keep()) << "waiting for approval, nothing is kept alive";
    ask(*tool_, {{"op", "daemon.approve"}, {"plist", kPlist}});
    EXPECT_TRUE(keep());
    EXPECT_TRUE(started_.empty()) << "no path, no start";

    paths_.insert("/Library/State/held.json");
    keep();
    ASSERT_EQ(started_.size(), 1u);
    EXPECT_EQ(started_[0].keepAlivePathState, (std::map<std::string, bool>{{"/Library/State/held.json", true}}));
    keep();
    EXPECT_EQ(started_.size(), 1u) << "running: not started twice";

    // Killed within its throttle interval: started again once the interval has passed.
    alive_.erase(4000);
    // The throttle counts from the last start and its end is included: with an interval of 2, one
    // second after the start is too early and two seconds are enough.
    clock_.advance(1.0);
    keep();
    EXPECT_EQ(started_.size(), 1u);
    clock_.advance(1.0);
    keep();
    EXPECT_EQ(started_.size(), 2u);
    EXPECT_EQ(daemon("daemon.status")["pid"], 4001);

    // The path gone, an exit stays an exit; a daemon no longer approved is never started.
    paths_.clear();
    alive_.erase(4001);
    // Five seconds are well past the interval, so the missing path alone holds the daemon back
    // here; below, with the path present again, disapproval alone does.
    clock_.advance(5.0);
    keep();
    EXPECT_EQ(started_.size(), 2u);
    paths_.insert("/Library/State/held.json");
    ask(*tool_, {{"op", "daemon.disapprove"}, {"plist", kPlist}});
    clock_.advance(5.0);
    EXPECT_FALSE(keep());
    EXPECT_EQ(started_.size(), 2u);
}

struct BadPlist {
    const char* name;
    std::string text;  // empty: no file
};

class BadPlistTest : public DaemonTest, public ::testing::WithParamInterface<BadPlist> {};

// Status 3 covers both a plist that isn't there and one that can't be used; the reason comes only
// with the refused registration.
TEST_P(BadPlistTest, IsNotFoundAndRefusedWithAReason) {
    const auto& c = GetParam();
    if (!c.text.empty()) writePlist("bad.plist", c.text);
    EXPECT_EQ(daemon("daemon.status", "bad.plist")["status"], 3);
    const auto reply = app_->request({{"op", "daemon.register"}, {"plist", "bad.plist"}});
    ASSERT_FALSE(reply.has_value());
    EXPECT_FALSE(reply.error().message.empty());
    EXPECT_EQ(daemon("daemon.status", "bad.plist")["status"], 3) << "a refused registration leaves nothing behind";
}

// After the first two rows, each plist parses and has a single defect. A BundleProgram must stay
// inside the bundle, so an absolute path and one that climbs out with .. are both refused;
// KeepAlive can't be text, a PathState path must be absolute, and the throttle interval can't be
// negative.
INSTANTIATE_TEST_SUITE_P(
    Plists, BadPlistTest,
    ::testing::Values(BadPlist{"missing", ""}, BadPlist{"notXML", "not a plist"},
                      BadPlist{"noLabel", plistXML("<key>BundleProgram</key><string>Contents/MacOS/Helper</string>\n")},
                      BadPlist{"noProgram", plistXML("<key>Label</key><string>x</string>\n")},
                      BadPlist{"escapesTheBundle",
                               plistXML("<key>Label</key><string>x</string><key>BundleProgram</key><string>../../bin/sh</string>\n")},
                      BadPlist{"absoluteBundleProgram",
                               plistXML("<key>Label</key><string>x</string><key>BundleProgram</key><string>/bin/sh</string>\n")},
                      BadPlist{"keepAliveText", plistXML("<key>Label</key><string>x</string><key>BundleProgram</key>"
                                                         "<string>Contents/MacOS/Helper</string><key>KeepAlive</key>"
                                                         "<string>yes</string>\n")},
                      BadPlist{"relativePathState",
                               plistXML("<key>Label</key><string>x</string><key>BundleProgram</key>"
                                        "<string>Contents/MacOS/Helper</string><key>KeepAlive</key><dict><key>PathState"
                                        "</key><dict><key>held.json</key><true/></dict></dict>\n")},
                      BadPlist{"negativeThrottle", plistXML("<key>Label</key><string>x</string><key>BundleProgram</key>"
                                                            "<string>Contents/MacOS/Helper</string><key>ThrottleInterval"
                                                            "</key><integer>-1</integer>\n")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DaemonDefinitionTest, ProgramArgumentsAndLogPathsAreKept) {
    const auto folder = fs::temp_directory_path() / ("simmac-definition-" + std::to_string(::getpid()));
    fs::create_directories(folder / "A.app/Contents/Library/LaunchDaemons");
    std::ofstream(folder / "A.app/Contents/Library/LaunchDaemons/a.plist")
        << plistXML("<key>Label</key><string>a</string><key>ProgramArguments</key><array><string>/bin/sleep</string>"
                    "<string>5</string></array><key>StandardErrorPath</key><string>/tmp/a.log</string>\n");
    const auto read = readDaemonDefinition((folder / "A.app").string(), "a.plist");
    // Removed before the checks, since a failed ASSERT returns at once and would leave the folder
    // behind.
    fs::remove_all(folder);
    ASSERT_TRUE(read.has_value()) << read.error();
    // With no BundleProgram, the first of ProgramArguments is the program, and it stays in the
    // list as argument zero. An absolute path outside the bundle is accepted in this form.
    EXPECT_EQ(read->program, "/bin/sleep");
    EXPECT_EQ(read->arguments, (std::vector<std::string>{"/bin/sleep", "5"}));
    EXPECT_EQ(read->standardErrorPath, "/tmp/a.log");
    EXPECT_FALSE(readDaemonDefinition((folder / "A.app").string(), "../a.plist").has_value());
}

}  // namespace
}  // namespace kelvory::simmac
