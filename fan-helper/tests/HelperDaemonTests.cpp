// KelvoryFanHelper as launchd runs it: started by simmac's launchd from a bundle of its own, asked
// by a client signed as the application, killed, restarted, replaced and removed.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fan-helper/records/FanHelperIdentity.hpp"
#include "fan-helper/records/HelperReply.hpp"
#include "fan-helper/records/SleepDisableRecords.hpp"
#include "platform/foundation/EmbeddedInfo.hpp"
#include "platform/foundation/ProcessInfo.hpp"
#include "platform/testing/AttackTesting.hpp"
#include "platform/testing/ProcessTesting.hpp"
#include "platform/testing/RootTesting.hpp"
#include "platform/xpc/XPCConnection.hpp"
#include "platform/xpc/XPCListener.hpp"

namespace kelvory {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string kBuild = KELVORY_BUILD_DIR;
const std::string kHelper = kBuild + "/Kelvory.app/Contents/MacOS/KelvoryFanHelper";
const std::string kProbe = KELVORY_FAN_HELPER_PROBE;
const std::string kSimmac = kBuild + "/bin/simmac";
const std::string kPlist = "com.pomerind.kelvory.fanhelper.plist";

TEST(HelperProcess, RefusesToRunWithoutRoot) {
    KELVORY_REQUIRE_OTHER_USERS("run the helper as another user");
    char folder[] = "/tmp/kelvory-helper-user-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::vector<std::string> asNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                               kHelper, "--other"};
    auto [status, output] = testing::runToEnd(asNobody, {"PATH=/usr/bin:/bin"}, fs::path(folder) / "out", true);
    EXPECT_EQ(status, 77);
    EXPECT_EQ(output, "") << "nothing on standard output";
    auto [again, both] = testing::runToEnd(asNobody, {"PATH=/usr/bin:/bin"}, fs::path(folder) / "both");
    EXPECT_EQ(again, 77);
    EXPECT_EQ(both, "KelvoryFanHelper only runs as a launchd daemon (root). Exiting.\n");
    fs::remove_all(folder);
}

TEST(HelperProcess, CarriesItsInformationList) {
    auto info = readEmbeddedInfoPlist(kHelper);
    ASSERT_TRUE(info);
    const std::pair<const char*, const char*> texts[] = {
        {"CFBundleIdentifier", "com.pomerind.kelvory.fanhelper"}, {"CFBundleExecutable", "KelvoryFanHelper"},
        {"CFBundleName", "KelvoryFanHelper"}, {"CFBundleShortVersionString", "0.1.0"}, {"CFBundleVersion", "113"},
        {"LSMinimumSystemVersion", "26.0"}, {"CFBundleInfoDictionaryVersion", "6.0"}, {"CFBundleDevelopmentRegion", "en"}};
    for (const auto& [key, value] : texts) EXPECT_EQ(info->string(key), value) << key;
    const auto* platforms = info->find("CFBundleSupportedPlatforms");
    ASSERT_TRUE(platforms && platforms->array());
    ASSERT_EQ(platforms->array()->size(), 1u);
    EXPECT_EQ(*platforms->array()->front().string(), "MacOSX");
}

class HelperDaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the helper runs only as root";
        if (!fs::exists(kSimmac) || !fs::exists(kHelper)) GTEST_SKIP() << "simmac or the helper is not built";
        char folder[] = "/tmp/kelvory-helper-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        folder_ = folder;
        ::chmod(folder, 0755);
        root_ = folder_ + "/root";
        bundle_ = folder_ + "/Kelvory.app";
        // The system folders every Mac has.
        fs::create_directories(root_ + "/Library/Application Support");
        fs::create_directories(root_ + "/Library/Logs");
        fs::create_directories(bundle_ + "/Contents/MacOS");
        fs::create_directories(bundle_ + "/Contents/Library/LaunchDaemons");
        fs::copy_file(kBuild + "/Kelvory.app/Contents/Info.plist", bundle_ + "/Contents/Info.plist");
        fs::copy_file(kBuild + "/Kelvory.app/Contents/Library/LaunchDaemons/" + kPlist,
                      bundle_ + "/Contents/Library/LaunchDaemons/" + kPlist);
        fs::copy_file(kHelper, helperPath());
        fs::copy_file(kProbe, bundle_ + "/Contents/MacOS/FanHelperProbe");
        socket_ = folder_ + "/simmac.sock";
    }

    void TearDown() override {
        if (folder_.empty()) return;
        if (simmac_) {
            const int pid = helperPid();
            testing::askSimmac(socket_, {{"op", "daemon.unregister"}, {"plist", kPlist}});
            if (pid > 0 && !testing::eventually([&] { return !alive(pid); }, 60s)) ::kill(pid, SIGKILL);
            simmac_.reset();
        }
        fs::remove_all(folder_);
    }

    std::string helperPath() const { return bundle_ + "/Contents/MacOS/KelvoryFanHelper"; }
    std::string recordPath() const { return root_ + "/Library/Application Support/Kelvory/fan-helper-state.json"; }
    std::string sleepRecordPath() const { return root_ + "/Library/Application Support/Kelvory/sleep-helper-state.json"; }
    std::string eventLog() const { return testing::fileContents(root_ + "/Library/Logs/Kelvory/fan-helper.log"); }

    void startMac(const std::string& profile = "laptop-14") {
        simmac_ = std::make_unique<testing::TestChild>(
            std::vector<std::string>{kSimmac, "serve", "--profile", profile, "--socket", socket_},
            std::vector<std::string>{"HOME=" + folder_, "PATH=/usr/bin:/bin", "KELVORY_SYSTEM_ROOT=" + root_},
            fs::path(folder_) / "simmac.out");
        ASSERT_TRUE(testing::eventually([&] { return testing::askSimmac(socket_, {{"op", "daemons"}}).has_value(); }));
        ASSERT_TRUE(testing::askSimmac(socket_, {{"op", "daemon.register"}, {"plist", kPlist}, {"bundlePath", bundle_}}));
        ASSERT_TRUE(testing::askSimmac(socket_, {{"op", "daemon.approve"}, {"plist", kPlist}}));
    }

    std::vector<std::string> clientEnvironment() const {
        return {"SIMMAC_SOCKET=" + socket_, "KELVORY_SYSTEM_ROOT=" + root_, "HOME=" + folder_, "PATH=/usr/bin:/bin"};
    }
    std::string signedProbe() const { return bundle_ + "/Contents/MacOS/FanHelperProbe"; }

    // One call of the probe: its exit status and the reply it printed.
    std::pair<int, std::optional<HelperReply>> probe(std::vector<std::string> arguments, bool signedClient = true) {
        if (!signedClient) return probeAs(kProbe, std::move(arguments));
        arguments.insert(arguments.begin(), signedProbe());
        return run(std::move(arguments));
    }
    // One call from a copy of the probe that need not be the application, so it doesn't check the service either.
    std::pair<int, std::optional<HelperReply>> probeAs(const std::string& executable, std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {executable, "--no-service-check"});
        return run(std::move(arguments));
    }
    std::pair<int, std::optional<HelperReply>> run(std::vector<std::string> arguments) {
        auto [status, output] = testing::runToEnd(arguments, clientEnvironment(), fs::path(folder_) / "probe.out", true);
        if (!output.empty() && output.back() == '\n') output.pop_back();
        return {status, HelperReply::decode(output)};
    }

    HelperStatus status() {
        auto [code, reply] = probe({"heartbeat"});
        EXPECT_EQ(code, 0);
        if (!reply || !reply->status) {
            ADD_FAILURE() << "no status";
            return {};
        }
        return *reply->status;
    }

    int helperPid() {
        auto daemons = testing::askSimmac(socket_, {{"op", "daemons"}});
        if (!daemons || !daemons->contains(kPlist)) return 0;
        return (*daemons)[kPlist].value("pid", 0);
    }

    static bool alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

    // What a process costs: its threads and open descriptors.
    static int threadsOf(int pid) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
        return -1;
    }
    // What each open descriptor of a process refers to, a line each.
    static std::string descriptorList(int pid) {
        std::string text;
        std::error_code error;
        for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end; !error && it != end;
             it.increment(error))
            text += it->path().filename().string() + " -> " + fs::read_symlink(it->path(), error).string() + "\n";
        return text;
    }
    static int descriptorsOf(int pid) {
        std::error_code error;
        int count = 0;
        for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end; !error && it != end;
             it.increment(error))
            ++count;
        return error ? -1 : count;
    }

    // Seconds a fresh client takes from its start to the helper's answer to a heartbeat.
    double timedHeartbeat() {
        const auto started = std::chrono::steady_clock::now();
        auto [code, reply] = probe({"heartbeat"});
        EXPECT_EQ(code, 0);
        EXPECT_TRUE(reply && reply->status);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }

    // Every fan the SMC has in manual mode while no helper runs.
    int fansManualWithoutAHelper() {
        auto state = testing::askSimmac(socket_, {{"op", "smc.show"}});
        if (!state) return -1;
        if (alive(helperPid())) return 0;
        int manual = 0;
        for (const auto& fan : (*state)["fans"]) manual += fan["manual"] == true;
        return manual;
    }

    // The system power setting as the simulated Mac keeps it; none when it can't be asked.
    std::optional<bool> sleepDisabled() {
        auto shown = testing::askSimmac(socket_, {{"op", "power.settings"}});
        if (!shown) return std::nullopt;
        return (*shown)["settings"].value("SleepDisabled", false);
    }

    json powerState() {
        auto state = testing::askSimmac(socket_, {{"op", "power.state"}});
        return state ? *state : json();
    }

    json smcFan(int index) {
        auto state = testing::askSimmac(socket_, {{"op", "smc.show"}});
        return state ? (*state)["fans"][index] : json();
    }

    // Fan 0 held at 3000 rpm by the helper.
    bool holdsFan0() {
        auto s = status();
        return !s.fans.empty() && s.fans[0].requestedRPM == 3000.0 && s.fans[0].control == HelperFanControl::manual;
    }

    void setFan0() {
        auto [code, reply] = probe({"speed", "0", "3000"});
        ASSERT_EQ(code, 0);
        ASSERT_TRUE(reply && reply->status);
        EXPECT_EQ(reply->error, std::nullopt);
        // The record holds the speed by the time the request is answered.
        EXPECT_NE(testing::fileContents(recordPath()).find("3000"), std::string::npos)
            << reply->status->holdRecord.value_or("no record state");
        ASSERT_TRUE(testing::eventually([&] { return holdsFan0(); }));
    }

    // The application's own executable in the test's bundle: the same root-owned file.
    std::string linkApplication() {
        const std::string kelvory = bundle_ + "/Contents/MacOS/Kelvory";
        std::error_code error;
        fs::create_hard_link(testing::kelvoryPath(), kelvory, error);
        if (error) fs::copy_file(testing::kelvoryPath(), kelvory);
        return kelvory;
    }
    std::string serviceSocket() const { return root_ + "/var/run/com.pomerind.kelvory.fanhelper/service.sock"; }
    // Fan 1 as a hostile client asks for it, or any trace of that speed having been set.
    bool fan1WasDriven() {
        return smcFan(1)["manual"] == true || eventLog().find("2345 rpm") != std::string::npos;
    }

    std::string folder_, root_, bundle_, socket_;
    std::unique_ptr<testing::TestChild> simmac_;
};

TEST_F(HelperDaemonTest, KeepsAHeldSpeedAcrossAKillARestartAndRemoval) {
    startMac();
    setFan0();
    const int first = helperPid();
    ASSERT_GT(first, 0);

    // Killed: the next connection has launchd start a helper that adopts the record.
    ::kill(first, SIGKILL);
    ASSERT_TRUE(testing::eventually([&] { return !alive(first); }));
    auto adopted = status();
    EXPECT_NE(helperPid(), first);
    ASSERT_TRUE(adopted.startState);
    EXPECT_NE(adopted.startState->find("(in the record) until Kelvory sets them again"), std::string::npos)
        << *adopted.startState;
    ASSERT_TRUE(testing::eventually([&] { return holdsFan0(); }));

    // A restart request: answered, then the helper leaves the fans as they are.
    const int second = helperPid();
    auto [code, reply] = probe({"restart"});
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(reply && reply->status);
    EXPECT_EQ(reply->error, std::nullopt);
    ASSERT_TRUE(testing::eventually([&] { return !alive(second); }));
    EXPECT_EQ(smcFan(0)["manual"], true);
    auto next = status();
    ASSERT_TRUE(next.startState);
    EXPECT_NE(next.startState->find("(in the record)"), std::string::npos) << *next.startState;
    ASSERT_TRUE(testing::eventually([&] { return holdsFan0(); }));

    // Removed: SIGTERM gives the fans back and deletes the record.
    const int third = helperPid();
    ASSERT_TRUE(testing::askSimmac(socket_, {{"op", "daemon.unregister"}, {"plist", kPlist}}));
    ASSERT_TRUE(testing::eventually([&] { return !alive(third); }));
    EXPECT_FALSE(fs::exists(recordPath()));
    EXPECT_EQ(smcFan(0)["manual"], false);
}

TEST_F(HelperDaemonTest, AClientThatIsNotTheApplicationCannotConnect) {
    if (::access("/usr/bin/objcopy", X_OK) != 0) GTEST_SKIP() << "objcopy isn't installed to craft the clients";
    startMac();
    // Copies of the probe beside the application in its bundle, each short of the application's
    // identity in one way; and the probe signed as the application but outside the bundle.
    const std::string team = FanHelperIdentity::teamIdentifier();
    const auto signature = [](const std::string& identifier, const std::string& teamIdentifier) {
        return R"({"identifier":")" + identifier + R"(","teamIdentifier":")" + teamIdentifier + R"("})";
    };
    const struct {
        const char* name;
        std::optional<std::string> signature;  // none: the section is removed
        bool groupWritable;
    } clients[] = {
        {"another identifier", signature("com.pomerind.kelvory.other", team), false},
        {"another team", signature("com.pomerind.kelvory", "Q2K4DNRM7P"), false},
        {"unsigned", std::nullopt, false},
        {"unreadable signature", std::string("{\"identifier\":"), false},
        {"writable by its group", signature("com.pomerind.kelvory", team), true},
    };
    std::vector<std::pair<std::string, std::string>> crafted;
    int index = 0;
    for (const auto& client : clients) {
        const std::string path = bundle_ + "/Contents/MacOS/Crafted" + std::to_string(index);
        const std::string section = folder_ + "/section" + std::to_string(index++);
        std::string command = "/usr/bin/objcopy --remove-section .kelvory_signature ";
        if (client.signature) {
            std::ofstream(section) << *client.signature;
            command += "--add-section .kelvory_signature=" + section + " ";
        }
        ASSERT_EQ(std::system((command + kProbe + " " + path).c_str()), 0) << client.name;
        fs::permissions(path, client.groupWritable ? fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read |
                                                         fs::perms::others_exec
                                                   : fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                         fs::perms::others_read | fs::perms::others_exec);
        crafted.emplace_back(client.name, path);
    }
    crafted.emplace_back("outside the bundle", kProbe);
    // The crafted copies still reach the helper as the application would: the same copy with the
    // application's own signature put back is let in.
    {
        const std::string path = bundle_ + "/Contents/MacOS/CraftedControl";
        const std::string section = folder_ + "/section-control";
        std::ofstream(section) << signature("com.pomerind.kelvory", team);
        ASSERT_EQ(std::system(("/usr/bin/objcopy --remove-section .kelvory_signature --add-section .kelvory_signature=" +
                               section + " " + kProbe + " " + path).c_str()),
                  0);
        auto [code, reply] = probeAs(path, {"heartbeat"});
        EXPECT_EQ(code, 0) << "the control copy";
        EXPECT_TRUE(reply && reply->status);
    }
    const int pid = helperPid();
    for (const auto& [name, path] : crafted) {
        auto [code, reply] = probeAs(path, {"speed", "0", "3000"});
        EXPECT_EQ(code, 2) << name;
        EXPECT_FALSE(reply) << name;
        EXPECT_EQ(probeAs(path, {"restart"}).first, 2) << name;
    }
    auto s = status();
    ASSERT_FALSE(s.fans.empty());
    EXPECT_EQ(s.fans[0].control, HelperFanControl::automatic);
    EXPECT_EQ(helperPid(), pid) << "the helper did not retire";
    EXPECT_EQ(smcFan(0)["manual"], false);
}

TEST_F(HelperDaemonTest, AReplacedExecutableRetiresAndTheNewBuildAdoptsTheFans) {
    startMac();
    setFan0();
    const int old = helperPid();
    // An update: the new build is renamed over the old one.
    fs::copy_file(kHelper, helperPath() + ".new");
    fs::rename(helperPath() + ".new", helperPath());
    ASSERT_TRUE(testing::eventually([&] { return !alive(old); }));
    EXPECT_EQ(smcFan(0)["manual"], true);
    auto s = status();
    EXPECT_NE(helperPid(), old);
    ASSERT_TRUE(s.startState);
    EXPECT_NE(s.startState->find("(in the record)"), std::string::npos) << *s.startState;
    ASSERT_TRUE(testing::eventually([&] { return holdsFan0(); }));
}

TEST_F(HelperDaemonTest, LaunchdStartsNoExecutableOthersCanWriteOrSignedAsSomethingElse) {
    fs::permissions(helperPath(), fs::perms::others_write, fs::perm_options::add);
    startMac();
    EXPECT_EQ(probe({"heartbeat"}).first, 2);
    EXPECT_EQ(helperPid(), 0);
    // Signed, but as the application rather than as the helper.
    fs::remove(helperPath());
    fs::copy_file(kProbe, helperPath());
    EXPECT_EQ(probe({"heartbeat"}).first, 2);
    EXPECT_EQ(helperPid(), 0);
}

TEST_F(HelperDaemonTest, AnIntelMacRefusesSpeedsAndLimitsButGivesFansBack) {
    startMac("intel-laptop");
    EXPECT_EQ(probe({"speed", "0", "3000"}).second->error, HelperError::unsupportedHardware);
    EXPECT_EQ(probe({"limit", "4000"}).second->error, HelperError::unsupportedHardware);
    auto [code, reply] = probe({"reset"});
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->error, std::nullopt);
    EXPECT_EQ(probe({"auto", "0"}).second->error, std::nullopt);
}

TEST_F(HelperDaemonTest, SleepWaitsForTheFansToGoBackAndAFullWakeTakesThemAgain) {
    startMac();
    setFan0();
    // The helper answers the Mac's sleep questions once it has registered and watches the display.
    ASSERT_TRUE(testing::eventually([&] {
        auto power = powerState();
        return power.is_object() && !power["registrations"].empty() && power["displayInterests"] == 1;
    }));
    // However slow this machine, only the helper's allowance lets the Mac sleep.
    ASSERT_TRUE(testing::askSimmac(socket_, {{"op", "power.set"}, {"settings", {{"allowanceTimeout", 600}}}}));

    auto [code, output] = testing::runToEnd({kSimmac, "--socket", socket_, "sleep"}, clientEnvironment(),
                                            fs::path(folder_) / "sleep.out", true);
    ASSERT_EQ(code, 0) << output;
    auto asleep = powerState();
    ASSERT_EQ(asleep["phase"], "asleep") << asleep.dump();
    EXPECT_EQ(asleep["lastSleep"]["timedOut"], false);
    const auto atSleep = asleep["lastSleep"]["snapshots"]["smc"]["fans"][0];
    EXPECT_EQ(atSleep["manual"], false) << "fan 0 was still held when the Mac went to sleep: " << atSleep.dump();

    ASSERT_TRUE(testing::askSimmac(socket_, {{"op", "power.wake"}}));
    EXPECT_TRUE(testing::eventually([&] {
        auto fan = smcFan(0);
        return fan["manual"] == true && fan["target"] == 3000;
    })) << smcFan(0).dump() << "\n" << eventLog();
    EXPECT_TRUE(holdsFan0());
}

TEST_F(HelperDaemonTest, KeepsTheMacAwakeWithTheLidClosedOnlyWhileTheHeartbeatsCome) {
    startMac();
    // Three requests 3 s apart on one connection, then silence with the connection still open.
    testing::TestChild app({signedProbe(), "keep-awake", "3"}, clientEnvironment(), fs::path(folder_) / "awake.out");
    ASSERT_TRUE(testing::eventually([&] { return sleepDisabled() == true; })) << eventLog();
    EXPECT_TRUE(fs::exists(sleepRecordPath()));

    std::vector<std::string> replies;
    ASSERT_TRUE(testing::eventually([&] {
        std::istringstream lines(testing::fileContents(fs::path(folder_) / "awake.out"));
        replies.clear();
        for (std::string line; std::getline(lines, line);) replies.push_back(line);
        return replies.size() >= 3;
    }));
    for (const auto& line : replies) {
        auto reply = SleepDisableReply::decode(line);
        ASSERT_TRUE(reply) << line;
        EXPECT_EQ(reply->state, SleepDisableState::disabledByKelvory) << line;
        EXPECT_TRUE(reply->callerOwns) << line;
        EXPECT_EQ(reply->error, std::nullopt) << line;
    }

    ASSERT_TRUE(testing::eventually([&] { return sleepDisabled() == false; })) << eventLog();
    EXPECT_TRUE(app.running()) << "the end of the heartbeats cleared it, not the end of the connection";
    // The line follows the clear.
    EXPECT_TRUE(testing::eventually([&] {
        return eventLog().find("(owner) sent no heartbeat for 10 s)") != std::string::npos;
    })) << eventLog();
    EXPECT_FALSE(fs::exists(sleepRecordPath()));
}

TEST_F(HelperDaemonTest, AKilledHelpersSleepSettingIsClearedByTheNextStart) {
    startMac();
    testing::TestChild app({signedProbe(), "keep-awake", "1000"}, clientEnvironment(), fs::path(folder_) / "awake.out");
    ASSERT_TRUE(testing::eventually([&] { return sleepDisabled() == true && fs::exists(sleepRecordPath()); }))
        << eventLog();
    const int killed = helperPid();
    ASSERT_GT(killed, 0);
    // The application falls silent without leaving, so only a helper's start can clear the setting.
    ::kill(app.pid(), SIGSTOP);
    ::kill(killed, SIGKILL);
    ASSERT_TRUE(testing::eventually([&] { return !alive(killed); }));
    ::kill(app.pid(), SIGKILL);
    ASSERT_TRUE(app.waitForExit(60s));
    EXPECT_EQ(sleepDisabled(), true);
    EXPECT_TRUE(fs::exists(sleepRecordPath()));

    // The next connection has launchd start a helper, which clears what the record says it set.
    status();
    EXPECT_NE(helperPid(), killed);
    EXPECT_TRUE(testing::eventually([&] {
        return eventLog().find("sleep: SleepDisabled off (start: the record says an earlier helper set it)") !=
               std::string::npos;
    })) << eventLog();
    EXPECT_EQ(sleepDisabled(), false);
    EXPECT_FALSE(fs::exists(sleepRecordPath()));
}

TEST_F(HelperDaemonTest, AFanIndexNoIntHoldsIsNoFan) {
    startMac();
    for (const char* index : {"4294967296", "4294967297", "-1"}) {
        auto [code, reply] = probe({"speed", index, "2500"});
        EXPECT_EQ(code, 0) << index;
        ASSERT_TRUE(reply) << index;
        EXPECT_EQ(reply->error, HelperError::invalidFan) << index;
    }
    EXPECT_EQ(smcFan(0)["manual"], false);
    EXPECT_EQ(smcFan(1)["manual"], false);
}

TEST_F(HelperDaemonTest, OnAFreshSystemTheFoldersAreMadeAndADoubleKillIsAdoptedByTheRestartedHelper) {
    // Nothing under the system root yet: the helper makes the folders above its own.
    fs::remove_all(root_ + "/Library");
    startMac();
    setFan0();
    for (const auto& folder : {root_ + "/Library", root_ + "/Library/Application Support", root_ + "/Library/Logs"}) {
        struct stat info {};
        ASSERT_EQ(::lstat(folder.c_str(), &info), 0) << folder;
        EXPECT_EQ(info.st_mode & 07777, 0755u) << folder;
        EXPECT_EQ(info.st_uid, 0u) << folder;
    }
    EXPECT_NE(eventLog().find("fan 0"), std::string::npos) << eventLog();

    // The application (the probe, already gone) and then the helper are killed: launchd starts
    // the helper again by itself, as its hold record holds a fan, and the new one adopts it.
    const int killed = helperPid();
    ASSERT_GT(killed, 0);
    const auto killedAt = std::chrono::steady_clock::now();
    ::kill(killed, SIGKILL);
    // One reading a time: until launchd reaps it, the killed helper is still listed and still answers
    // kill(pid, 0), and a moment later no helper is listed at all.
    int restarted = 0;
    ASSERT_TRUE(testing::eventually([&] {
        restarted = helperPid();
        return restarted != killed && alive(restarted);
    }, 60s)) << "launchd didn't start the helper again";
    std::printf("the killed helper was started again after %.2f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - killedAt).count());
    auto s = status();
    EXPECT_EQ(helperPid(), restarted) << "started by launchd, not by the status call\n" << eventLog();
    ASSERT_TRUE(s.startState);
    EXPECT_NE(s.startState->find("(in the record)"), std::string::npos) << *s.startState;
    ASSERT_TRUE(testing::eventually([&] { return holdsFan0(); }));
    EXPECT_EQ(smcFan(0)["manual"], true);
}

// Kill -9 of the application and the helper at random moments while the application changes
// the fans; 5 s later no fan may be manual without a live helper. KELVORY_KILL_PAIRS sets the
// number of pairs (3 by default; 50 for the full measure).
TEST_F(HelperDaemonTest, RandomKillPairsDuringFanChangesLeaveNoFanManualWithoutAHelper) {
    const char* asked = std::getenv("KELVORY_KILL_PAIRS");
    const int pairs = asked && std::atoi(asked) > 0 ? std::atoi(asked) : 3;
    startMac();
    std::mt19937 random(20261217);
    int bad = 0;
    for (int pair = 0; pair < pairs; ++pair) {
        testing::TestChild app({signedProbe(), "churn"}, clientEnvironment(), fs::path(folder_) / "churn.out");
        ASSERT_TRUE(testing::eventually([&] { return alive(helperPid()); }, 60s));
        std::this_thread::sleep_for(std::chrono::milliseconds(300 + random() % 1500));
        const int helper = helperPid();
        if (random() % 2) {
            ::kill(app.pid(), SIGKILL);
            ::kill(helper, SIGKILL);
        } else {
            ::kill(helper, SIGKILL);
            ::kill(app.pid(), SIGKILL);
        }
        ASSERT_TRUE(app.waitForExit(60s));
        // The measure is the state 5 s after the kills.
        std::this_thread::sleep_for(5s);
        const int manual = fansManualWithoutAHelper();
        if (manual != 0) {
            ++bad;
            ADD_FAILURE() << "pair " << pair << ": " << manual << " fan(s) manual without a live helper\n" << eventLog();
        }
    }
    std::printf("%d of %d kill pairs left a fan manual without a live helper 5 s later\n", bad, pairs);
}

TEST_F(HelperDaemonTest, ClientsThatStopReadingDelayNobodyElse) {
    startMac();
    const double before = timedHeartbeat();
    const int descriptors = descriptorsOf(helperPid());
    const std::string descriptorsBefore = descriptorList(helperPid());
    std::vector<std::unique_ptr<testing::TestChild>> stalled;
    for (int i = 0; i < 10; ++i) {
        const auto out = fs::path(folder_) / ("stall" + std::to_string(i) + ".out");
        stalled.push_back(std::make_unique<testing::TestChild>(std::vector<std::string>{signedProbe(), "stall", "3000"},
                                                               clientEnvironment(), out));
        ASSERT_TRUE(testing::eventually([&] { return testing::fileContents(out).find("stalling") != std::string::npos; }));
    }
    const int helper = helperPid();
    // The best of three, so that one slow start of the probe on a busy machine isn't counted.
    double during = timedHeartbeat();
    for (int i = 0; i < 2; ++i) during = std::min(during, timedHeartbeat());
    std::printf("a heartbeat took %.2f s alone and %.2f s beside 10 clients that stopped reading\n", before, during);
    EXPECT_LT(during, before + 1.0);
    EXPECT_EQ(helperPid(), helper);
    for (auto& child : stalled) EXPECT_TRUE(child->running()) << "a stalled client is left waiting, not ended";
    // Once they are gone, so are their connections, even those whose answers were waiting.
    stalled.clear();
    EXPECT_TRUE(testing::eventually([&] { return descriptorsOf(helper) <= descriptors + 2; }))
        << descriptorsOf(helper) << " descriptors, " << descriptors << " before:\n" << descriptorsBefore << "now:\n" << descriptorList(helper);
}

TEST_F(HelperDaemonTest, ConnectionsAreCappedAndNoneCostsAThread) {
    KELVORY_REQUIRE_OTHER_USERS("hold the connections as another user");
    startMac();
    status();
    const int helper = helperPid();
    ASSERT_GT(helper, 0);
    const int threads = threadsOf(helper);
    const int descriptors = descriptorsOf(helper);
    // Another user's signed client opens 1 000 connections and keeps them.
    const auto out = fs::path(folder_) / "hold.out";
    testing::TestChild holder({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", signedProbe(), "hold",
                               "1000"},
                              {"PATH=/usr/bin:/bin", "KELVORY_SYSTEM_ROOT=" + root_, "HOME=" + folder_}, out);
    ASSERT_TRUE(testing::eventually([&] { return testing::fileContents(out).find("held ") != std::string::npos; }, 120s))
        << testing::fileContents(out);
    const double answered = timedHeartbeat();
    const int threadsHeld = threadsOf(helper);
    const int descriptorsHeld = descriptorsOf(helper);
    std::printf("1000 connection attempts: helper threads %d -> %d, descriptors %d -> %d; a heartbeat took %.2f s (%s)\n",
                threads, threadsHeld, descriptors, descriptorsHeld, answered, testing::fileContents(out).c_str());
    // The connections the helper admitted were greeted and answered as any client; the others
    // never got that far.
    long made = 0;
    long greeted = 0;
    ASSERT_EQ(std::sscanf(testing::fileContents(out).c_str(), "held %ld greeted %ld", &made, &greeted), 2)
        << testing::fileContents(out);
    EXPECT_GT(greeted, 0);
    EXPECT_LE(greeted, static_cast<long>(XPCListener::connectionsPerUser));
    EXPECT_LE(threadsHeld, threads + 2);
    // Each admitted connection holds its socket and what its check keeps of the peer.
    EXPECT_LE(descriptorsHeld, descriptors + 4 * static_cast<int>(XPCListener::connectionsPerUser) + 8);
    EXPECT_EQ(helperPid(), helper);
}

}  // namespace
}  // namespace kelvory

namespace kelvory {
namespace {

// As nobody, the application's executable started with a library preloaded whose constructor
// talks to the helper as the application would (answering its greeting), before the
// application's own code runs; once with the library's traces erased from its environment.
TEST_F(HelperDaemonTest, ALibraryInjectedIntoTheApplicationCantDriveTheFans) {
    KELVORY_REQUIRE_OTHER_USERS("run the application as another user");
    if (!fs::exists(testing::kelvoryPath())) GTEST_SKIP() << "the application is not built";
    startMac();
    status();  // launchd has started the helper
    const std::string kelvory = linkApplication();
    const std::string attack = folder_ + "/attack";
    fs::create_directories(attack);
    fs::permissions(attack, fs::perms::all);
    for (bool wiped : {false, true}) {
        const std::string out = attack + (wiped ? "/wiped" : "/plain");
        std::vector<std::string> environment = {std::string("LD_PRELOAD=") + KELVORY_PRELOAD_ATTACK,
                                                "ASAN_OPTIONS=verify_asan_link_order=0",
                                                "KELVORY_ATTACK_SOCKET=" + serviceSocket(),
                                                "KELVORY_ATTACK_KIND=helper",
                                                "KELVORY_ATTACK_OUT=" + out,
                                                "HOME=" + attack,
                                                "PATH=/usr/bin:/bin"};
        if (wiped) environment.push_back("KELVORY_ATTACK_WIPE=1");
        std::vector<std::string> arguments = testing::asNobody();
        arguments.insert(arguments.end(), {kelvory, "--ctl", "status"});
        testing::runToEnd(arguments, environment, fs::path(folder_) / "attack.out");
        EXPECT_EQ(testing::fileContents(out), "closed") << (wiped ? "wiped" : "plain");
    }
    EXPECT_FALSE(fan1WasDriven());
    auto s = status();
    ASSERT_GT(s.fans.size(), 1u);
    EXPECT_EQ(s.fans[1].control, HelperFanControl::automatic);
}

// As nobody: connect, write a setFanSpeed call, then exec the application, whose check then
// passes. What was written before the exec must never be taken for a call.
TEST_F(HelperDaemonTest, BytesWrittenBeforeExecingTheApplicationAreNeverTaken) {
    KELVORY_REQUIRE_OTHER_USERS("run the attack as another user");
    if (!fs::exists(testing::kelvoryPath())) GTEST_SKIP() << "the application is not built";
    startMac();
    status();
    const std::string kelvory = linkApplication();
    // The application, once exec'd, waits on a control socket that never answers.
    const std::string home = folder_ + "/silent";
    testing::SilentSocket silent(home + "/Library/Application Support/com.pomerind.kelvory/control/kelvory.sock");
    ASSERT_TRUE(silent.isListening());
    const std::string frame = folder_ + "/frame";
    std::ofstream(frame) << xpcFrame(
        XPCMessage{XPCMessage::Kind::call, 1, "setFanSpeed:rpm:withReply:", {std::int64_t{1}, 2345.0}});
    fs::permissions(frame, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

    // How many tries reach the application before their time is up depends on the machine's load, so
    // tries go on until a hundred have (the race is then run often enough), or 600 were made.
    int ran = 0, greeted = 0, accepted = 0, attempts = 0;
    for (; ran < 100 && attempts < 600; ++attempts) {
        auto outcome = testing::runExecRace(
            KELVORY_EXEC_RACE_CLIENT, testing::asNobody(), serviceSocket(), frame, {kelvory, "--ctl", "status"},
            {"HOME=" + home, "PATH=/usr/bin:/bin"},
            [](const std::string& received) { return received.find("\"reply\"") != std::string::npos; });
        ran += outcome.ran;
        // Greeted: the application's check passed, so the race was won.
        greeted += outcome.received.find("\"hello\"") != std::string::npos;
        accepted += outcome.received.find("\"reply\"") != std::string::npos;
    }
    std::printf("connect-then-exec: %d of %d tries that reached the application accepted (%d passed the check)\n",
                accepted, ran, greeted);
    EXPECT_EQ(accepted, 0);
    EXPECT_GE(ran, 100) << "tries that reached the application in " << attempts << " attempts";
    EXPECT_FALSE(fan1WasDriven());
}
// Ten peers whose executables carry a 16 MiB signature section connect at once, ahead of the
// application: each is turned away by the cheap checks before its section is read.
TEST_F(HelperDaemonTest, PeersWithAHugeSignatureSectionDontHoldUpTheApplication) {
    if (::access("/usr/bin/objcopy", X_OK) != 0) GTEST_SKIP() << "objcopy isn't installed to craft the peers";
    startMac();
    status();
    const std::string section = folder_ + "/section", crafted = folder_ + "/crafted";
    {
        std::ofstream out(section);
        const std::string block(1 << 20, '[');
        for (int i = 0; i < 16; ++i) out << block;
    }
    const std::string command = "/usr/bin/objcopy --rename-section .kelvory_signature=.kelvory_old --add-section "
                                ".kelvory_signature=" + section + " " + kProbe + " " + crafted;
    ASSERT_EQ(std::system(command.c_str()), 0);

    auto timed = [&] {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(probe({"heartbeat"}).first, 0);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    const double alone = std::min(timed(), timed());
    std::vector<std::unique_ptr<testing::TestChild>> peers;
    for (int i = 0; i < 10; ++i) {
        peers.push_back(std::make_unique<testing::TestChild>(
            std::vector<std::string>{crafted, "--no-service-check", "heartbeat"}, clientEnvironment(),
            fs::path(folder_) / ("peer" + std::to_string(i) + ".out")));
    }
    EXPECT_TRUE(testing::eventually([&] {
        return std::all_of(peers.begin(), peers.end(), [](const auto& peer) {
            return testing::holdsConnectedSocket(peer->pid()) || !processIsAlive(peer->pid());
        });
    }));
    const double behind = timed();
    peers.clear();
    std::printf("the application alone: %.3f s; behind 10 peers with a 16 MiB signature section: %.3f s "
                "(delay %.3f s)\n",
                alone, behind, behind - alone);
    EXPECT_LT(behind - alone, 1.0);
}

}  // namespace
}  // namespace kelvory
