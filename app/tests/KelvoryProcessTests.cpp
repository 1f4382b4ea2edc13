// Starts the real simmac and Kelvory in a temporary home and checks what a user would see.
#include <gtest/gtest.h>

#include <elf.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/testing/ProcessTesting.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using kelvory::testing::eventually;
using kelvory::testing::runToEnd;
using Child = kelvory::testing::TestChild;

namespace {

// Runs the built simmac and Kelvory as separate processes and judges them from outside: by exit
// status, printed output, simmac's replies and the messages in the log store. The tests share one
// pattern: start simmac on the home's socket, wait until it answers a ping, then start Kelvory in
// the same environment. That environment ties a process to its simulated Mac, so defaults, the
// open command and control clients run in it too. Processes start and react in their own time, so
// a result is polled for with eventually unless a process exit already settles it.
const std::string buildDir = kelvory::testing::buildDir();
const std::string simmacPath = kelvory::testing::simmacPath();
const std::string kelvoryPath = kelvory::testing::kelvoryPath();

// Points the executable's section-header table at one header, past its end, that claims
// 2^34 entries (a terabyte), then makes the file a terabyte long: sparse, so it takes no room.
bool claimATerabyteOfSectionHeaders(const fs::path& path) {
    // Opening for both reading and writing keeps the existing contents, and a missing file makes
    // the read below fail instead of creating one.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    Elf64_Ehdr header{};
    if (!file.read(reinterpret_cast<char*>(&header), sizeof header)) return false;
    file.seekp(0, std::ios::end);
    const auto end = static_cast<std::uint64_t>(file.tellp());
    // In ELF, a section count too large for e_shnum is stored in sh_size of the first section
    // header. Each header takes 64 bytes, so 2^34 of them span 2^40 bytes.
    Elf64_Shdr first{};
    first.sh_size = std::uint64_t{1} << 34;
    file.write(reinterpret_cast<const char*>(&first), sizeof first);
    // The table now starts where the file used to end, so the code and data before it stay as they
    // were.
    header.e_shoff = end;
    header.e_shnum = 0;  // the count is in the first header
    header.e_shstrndx = 1;
    // The changed header goes back over the old one at offset 0. Until then the file still
    // describes its former table.
    file.seekp(0);
    file.write(reinterpret_cast<const char*>(&header), sizeof header);
    // Closing flushes the buffered writes before the file is resized by path. A failed write or
    // close stays recorded in the stream, which is why good() can still report it at the end.
    file.close();
    std::error_code error;
    // The length is the table's offset plus its full 2^40 bytes, so the claimed table lies wholly
    // inside the file and a plain bounds check wouldn't reject it.
    fs::resize_file(path, (std::uint64_t{1} << 40) + end, error);
    return !error && file.good();
}

// The home comes first because the other members are initialized from it. Children are locals of a
// test, so they are destroyed before the home they run in.
struct KelvoryProcessTest : ::testing::Test {
    kelvory::testing::TestHome place;
    const fs::path root = place.root();
    const std::string socketPath = place.socket();
    const std::vector<std::string>& environment = place.environment;

    // A build without one of the two programs skips the tests instead of failing them. With both
    // present, a home that couldn't be set up is a failure.
    void SetUp() override {
        if (!fs::exists(simmacPath) || !fs::exists(kelvoryPath)) GTEST_SKIP() << "simmac or Kelvory isn't in this build";
        ASSERT_TRUE(place.isReady());
    }
    // Reads the store afresh on each call, so it can be polled while the process runs and still be
    // read after it has exited.
    std::vector<std::string> logMessages(pid_t pid) { return kelvory::testing::logMessagesIn(place.logStore(), pid); }
};

// No simmac is started for this home, so Kelvory must end by itself with status 1 instead of
// waiting for one.
TEST_F(KelvoryProcessTest, WithoutSimmacItSaysSoAndExitsOne) {
    Child kelvory({kelvoryPath}, environment);
    ASSERT_GT(kelvory.pid(), 0);
    EXPECT_EQ(kelvory.waitForExit(std::chrono::seconds(60)), 1);
}

TEST_F(KelvoryProcessTest, RunsAsTheMenuBarApplicationAndQuitsInOrderOnSIGTERM) {
    Child simmac({simmacPath, "serve", "--socket", socketPath}, environment);
    ASSERT_GT(simmac.pid(), 0);
    // simmac needs a moment before it serves its socket. Kelvory started too early could find no
    // simmac and exit, as in the test above.
    ASSERT_TRUE(eventually([&] { return place.ask({{"id", 1}, {"op", "ping"}}).has_value(); }));

    Child kelvory({kelvoryPath}, environment);
    ASSERT_GT(kelvory.pid(), 0);
    const pid_t pid = kelvory.pid();
    ASSERT_TRUE(eventually([&] { return place.listsKelvory(pid); })) << "simmac never listed Kelvory with its pid";
    // servers is the last id in the registry order, so its message means that starting has reached
    // the end. A signal sent earlier could interrupt the start and make the lists compared below
    // depend on timing.
    ASSERT_TRUE(eventually([&] {
        auto messages = logMessages(pid);
        return std::find(messages.begin(), messages.end(), "Started servers") != messages.end();
    }));

    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(kelvory.waitForExit(std::chrono::seconds(60)), 0);

    const std::vector<std::string> registryOrder{"menubar", "fans", "keepawake", "autoraise",
                                                 "displays", "tablet", "cleaning", "servers"};
    std::vector<std::string> started, stopped;
    // Both prefixes are eight characters long, so substr(8) leaves the id: "Started fans" gives
    // "fans".
    for (const auto& message : logMessages(pid)) {
        if (message.starts_with("Started ")) started.push_back(message.substr(8));
        if (message.starts_with("Stopped ")) stopped.push_back(message.substr(8));
    }
    // Ids compare by their place in registryOrder, and includes lets started leave some out:
    // menubar followed by servers passes. An id that isn't in the registry sorts past its end and
    // fails the check.
    EXPECT_TRUE(std::ranges::includes(registryOrder, started, [&](const std::string& a, const std::string& b) {
        return std::ranges::find(registryOrder, a) < std::ranges::find(registryOrder, b);
    }));
    // An empty list would pass the check above, and the one below too if nothing had been stopped.
    ASSERT_FALSE(started.empty());
    // Utilities stop in the reverse of the order in which they started, and each one that started
    // must stop exactly once.
    EXPECT_EQ(stopped, std::vector<std::string>(started.rbegin(), started.rend()));
    auto messages = logMessages(pid);
    EXPECT_NE(std::ranges::find(messages, "Received signal 15"), messages.end());
}

// Another application asks Kelvory to quit (NSRunningApplication.terminate): it quits the way
// its Quit item does, stopping its utilities in order, with no signal involved.
TEST_F(KelvoryProcessTest, QuitsInOrderWhenAnotherApplicationAsksItToTerminate) {
    Child simmac({simmacPath, "serve", "--socket", socketPath}, environment);
    ASSERT_GT(simmac.pid(), 0);
    ASSERT_TRUE(eventually([&] { return place.ask({{"id", 1}, {"op", "ping"}}).has_value(); }));
    Child kelvory({kelvoryPath}, environment);
    const pid_t pid = kelvory.pid();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(eventually([&] { return place.listsKelvory(pid); }));
    // As in the SIGTERM test, the request must not arrive before the last utility has started.
    ASSERT_TRUE(eventually([&] { return std::ranges::count(logMessages(pid), std::string("Started servers")) == 1; }));

    auto answer = place.ask({{"op", "app.terminate"}, {"pid", pid}});
    ASSERT_TRUE(answer.has_value());
    // A reply without the field counts as not accepted.
    EXPECT_EQ(answer->value("accepted", false), true);
    EXPECT_EQ(kelvory.waitForExit(std::chrono::seconds(60)), 0);

    const auto messages = logMessages(pid);
    EXPECT_NE(std::ranges::find(messages, "Stopping utilities and quitting"), messages.end());
    EXPECT_NE(std::ranges::find(messages, "Stopped servers"), messages.end());
    // Exit status 0 alone wouldn't tell this way of quitting from SIGTERM, which also ends in 0.
    // The missing signal message does.
    EXPECT_TRUE(std::ranges::none_of(messages, [](const std::string& m) { return m.starts_with("Received signal"); }));
}

// The client's exit status tells the cases apart: 64 for wrong usage, 2 when no copy runs, 3 when
// the running copy refuses, 1 when a command fails and 0 when it succeeds. The steps share one
// Kelvory and build on each other, from not running through control off and control allowed to
// quitting, so their order matters.
TEST_F(KelvoryProcessTest, AnswersControlFromTerminalAndQuitsOnRequest) {
    const fs::path output = root / "ctl-output";
    // The words are taken by value, so putting the program and --ctl in front changes only this
    // call's copy. The result pairs the exit status with the output.
    auto ctl = [&](std::vector<std::string> words) {
        words.insert(words.begin(), {kelvoryPath, "--ctl"});
        return runToEnd(words, environment, output);
    };
    // Neither simmac nor Kelvory runs yet, so these usage errors must be found by the client
    // alone. Status 64 is EX_USAGE in sysexits.h.
    EXPECT_EQ(ctl({}).first, 64);
    EXPECT_EQ(ctl({"status", "--out"}), std::make_pair(64, std::string("--out needs a path.\n")));
    EXPECT_EQ(ctl({"status"}), std::make_pair(2, std::string("Kelvory isn't running.\n")));

    Child simmac({simmacPath, "serve", "--socket", socketPath}, environment);
    ASSERT_TRUE(eventually([&] { return place.ask({{"id", 1}, {"op", "ping"}}).has_value(); }));
    Child kelvory({kelvoryPath}, environment);
    ASSERT_GT(kelvory.pid(), 0);

    // Control is off until the user allows it.
    std::pair<int, std::string> off;
    // The client gets a different status until Kelvory is ready to answer, so this polls for 3.
    // The last attempt is kept in off for the message check that follows.
    ASSERT_TRUE(eventually([&] { return (off = ctl({"status"})).first == 3; })) << off.second;
    EXPECT_NE(off.second.find("defaults write com.pomerind.kelvory allowControlFromTerminal -bool YES"), std::string::npos)
        << off.second;
    // Writes the setting in this home's environment, just as the refusal tells the user to do.
    ASSERT_EQ(runToEnd({buildDir + "/bin/defaults", "write", "com.pomerind.kelvory", "allowControlFromTerminal", "-bool", "YES"},
                       environment, output).first, 0);

    std::pair<int, std::string> status;
    // Kelvory isn't restarted after the setting changes, so the client asks again until the
    // running copy acts on it.
    ASSERT_TRUE(eventually([&] {
        status = runToEnd({kelvoryPath, "--ctl", "status", "--json"}, environment, output, true);
        return status.first == 0;
    })) << "status never answered: " << status.second;
    // With exceptions turned off, malformed text gives a discarded value, which the next line
    // turns into a test failure that shows the text.
    auto reply = json::parse(status.second, nullptr, false);
    ASSERT_FALSE(reply.is_discarded()) << status.second;
    EXPECT_EQ(reply["app"].value("pid", 0), kelvory.pid());
    std::vector<std::string> ids;
    for (const auto& utility : reply["utilities"]) ids.push_back(utility.value("id", ""));
    // The list of started utilities in the SIGTERM test may have gaps, but status has to name the
    // whole registry, in its order.
    EXPECT_EQ(ids, (std::vector<std::string>{"menubar", "fans", "keepawake", "autoraise", "displays", "tablet",
                                             "cleaning", "servers"}));
    // Parsing ignores layout, so the raw text is searched as well: two spaces of indent and a
    // space before the colon, as Apple's pretty-printed JSON has it.
    EXPECT_NE(status.second.find("\n  \"app\" : {"), std::string::npos) << "pretty, sorted JSON";

    struct Case {
        std::vector<std::string> words;
        int exit;
        // A fragment to be found anywhere in the output, so text that varies, such as a path or a
        // pid, can follow it.
        std::string shows;
    };
    const fs::path png = root / "s.png";
    // The cases run in order against the same running copy, and two leave something that is
    // checked after the loop: the tablet setting and the saved picture.
    const std::vector<Case> cases = {
        {{"utility", "nonsense"}, 1,
         "No utility 'nonsense'. One of: menubar, fans, keepawake, autoraise, displays, tablet, cleaning, servers."},
        {{"utility", "tablet", "on"}, 0, "enabled: yes"},
        {{"help", "utility"}, 0, "utility"},
        {{"screenshot", "settings", "general", "--appearance", "dark", "--out", png.string()}, 0, "saved: "},
        {{"log", "--limit", "5"}, 0, "[control] pid "},
        {{"no-such-command"}, 1, ""},
    };
    for (const auto& test : cases) {
        auto [exit, shown] = ctl(test.words);
        EXPECT_EQ(exit, test.exit) << test.words[0] << ": " << shown;
        EXPECT_NE(shown.find(test.shows), std::string::npos) << test.words[0] << ": " << shown;
    }
    // Reads the setting from outside Kelvory, which shows that switching tablet on was stored and
    // not just kept in memory. defaults prints a true boolean as 1.
    EXPECT_EQ(runToEnd({buildDir + "/bin/defaults", "read", "com.pomerind.kelvory", "utility.tablet.enabled"}, environment,
                       output),
              std::make_pair(0, std::string("1\n")));
    std::ifstream image(png, std::ios::binary);
    // Starts as eight zero bytes, so a missing or short picture can't match the PNG signature.
    std::string signature(8, '\0');
    image.read(signature.data(), 8);
    EXPECT_EQ(signature, "\x89PNG\r\n\x1a\n");

    // A copy of the client outside the bundle is not Kelvory as signed.
    const fs::path outside = root / "Kelvory";
    // The bytes are those of the client that was just answered, so only the place it runs from can
    // cause the refusal.
    fs::copy_file(kelvoryPath, outside);
    auto refused = runToEnd({outside.string(), "--ctl", "status"}, environment, output);
    EXPECT_EQ(refused.first, 3) << refused.second;
    EXPECT_TRUE(refused.second.starts_with("Refused: ")) << refused.second;

    // A copy whose section-header table claims a terabyte, in a sparse file of that size,
    // is refused, and Kelvory goes on serving.
    const fs::path crafted = root / "Crafted";
    // Only this copy is altered. It can still be started, because the system loads a program by
    // its program headers and doesn't need the section headers.
    fs::copy_file(kelvoryPath, crafted);
    ASSERT_TRUE(claimATerabyteOfSectionHeaders(crafted));
    auto craftedRun = runToEnd({crafted.string(), "--ctl", "status"}, environment, output);
    EXPECT_EQ(craftedRun.first, 3) << craftedRun.second;
    EXPECT_TRUE(craftedRun.second.starts_with("Refused: the client isn't Kelvory signed by team ")) << craftedRun.second;
    // The ordinary client must still be answered after the crafted one was turned away.
    EXPECT_EQ(ctl({"status"}).first, 0);
    fs::remove(crafted);

    // A request over the limit is dropped; the server goes on serving.
    auto tooLarge = ctl({"utility", std::string(70 * 1024, 'x')});
    EXPECT_EQ(tooLarge.first, 1) << tooLarge.second;
    EXPECT_TRUE(tooLarge.second.starts_with("Lost the connection")) << tooLarge.second;
    EXPECT_EQ(ctl({"status"}).first, 0);

    EXPECT_EQ(ctl({"quit"}).first, 0);
    EXPECT_EQ(kelvory.waitForExit(std::chrono::seconds(60)), 0);
    // simmac is still running here, so status 2 depends on Kelvory and not on the simulated Mac.
    EXPECT_EQ(ctl({"status"}).first, 2);
}

// Two simulated Macs side by side on one host, each with its own home and its own Kelvory,
// and a third Mac with none: a client reaches only the Kelvory of the Mac it is attached to.
TEST_F(KelvoryProcessTest, EachSimulatedMacIsAWorldOfItsOwn) {
    kelvory::testing::TestHome second("kelvory-second");
    kelvory::testing::TestHome bare("kelvory-bare");
    // This home never gets a simmac, unlike bare, which gets one but no Kelvory.
    kelvory::testing::TestHome unplugged("kelvory-unplugged");
    ASSERT_TRUE(second.isReady() && bare.isReady() && unplugged.isReady());
    const fs::path output = root / "ctl-output";
    // The environment of the chosen home decides which Mac the client belongs to. Runs follow one
    // another, so they can share one output path.
    auto ctl = [&](const kelvory::testing::TestHome& world, std::vector<std::string> words) {
        words.insert(words.begin(), {kelvoryPath, "--ctl"});
        return runToEnd(words, world.environment, output);
    };

    // Declared after the homes and before the two Kelvory children, so when the test ends, early
    // or not, these are destroyed after Kelvory and before the homes. The pointers keep each Child
    // in place while the vector grows.
    std::vector<std::unique_ptr<Child>> macs;
    for (const auto* world : {&place, &second, &bare}) {
        macs.push_back(std::make_unique<Child>(std::vector<std::string>{simmacPath, "serve", "--socket", world->socket()},
                                               world->environment));
        ASSERT_TRUE(eventually([&] { return world->ask({{"id", 1}, {"op", "ping"}}).has_value(); }));
    }
    // Each copy writes to its own file, so a failure below can show what both printed.
    Child first({kelvoryPath}, environment, root / "first-output");
    Child other({kelvoryPath}, second.environment, root / "other-output");
    ASSERT_GT(first.pid(), 0);
    ASSERT_GT(other.pid(), 0);
    // Each pid is looked up in its own Mac's list, so a copy that attached to the wrong simmac
    // fails here.
    ASSERT_TRUE(eventually([&] { return place.listsKelvory(first.pid()) && second.listsKelvory(other.pid()); }))
        << kelvory::testing::fileContents(root / "first-output") << kelvory::testing::fileContents(root / "other-output");

    // No Kelvory runs on the third Mac, nor where no simulated Mac runs at all.
    EXPECT_EQ(ctl(bare, {"status"}), std::make_pair(2, std::string("Kelvory isn't running.\n")));
    EXPECT_EQ(ctl(unplugged, {"status"}), std::make_pair(2, std::string("Kelvory isn't running.\n")));
    // Control from Terminal is off on both: each client names its own Mac's copy.
    for (const auto& [world, pid] : {std::pair{&place, first.pid()}, std::pair{&second, other.pid()}}) {
        auto [exit, shown] = ctl(*world, {"status"});
        EXPECT_EQ(exit, 3) << shown;
        EXPECT_TRUE(shown.starts_with("Kelvory is running (pid " + std::to_string(pid) + "), but control from Terminal is off."))
            << shown;
    }

    // Allowed on the first Mac only: its client is answered by its copy, the other's is not.
    ASSERT_EQ(runToEnd({buildDir + "/bin/defaults", "write", "com.pomerind.kelvory", "allowControlFromTerminal", "-bool", "YES"},
                       environment, output).first, 0);
    std::pair<int, std::string> status;
    ASSERT_TRUE(eventually([&] {
        status = runToEnd({kelvoryPath, "--ctl", "status", "--json"}, environment, output, true);
        return status.first == 0;
    })) << status.second;
    auto reply = json::parse(status.second, nullptr, false);
    ASSERT_FALSE(reply.is_discarded()) << status.second;
    EXPECT_EQ(reply["app"].value("pid", 0), first.pid());
    // The setting was written in the first home only, so the second copy must go on refusing.
    EXPECT_EQ(ctl(second, {"status"}).first, 3);

    // Quitting the first copy leaves its Mac without one, whatever runs on the other.
    EXPECT_EQ(ctl(place, {"quit"}).first, 0);
    EXPECT_EQ(first.waitForExit(std::chrono::seconds(60)), 0);
    EXPECT_EQ(ctl(place, {"status"}), std::make_pair(2, std::string("Kelvory isn't running.\n")));
    // Control was never allowed on this Mac, so its copy is ended with a signal instead of the
    // quit command.
    ASSERT_EQ(::kill(other.pid(), SIGTERM), 0);
    EXPECT_EQ(other.waitForExit(std::chrono::seconds(60)), 0);
}

TEST_F(KelvoryProcessTest, OpeningTheRunningCopyAgainShowsItsSettingsInsteadOfAnotherCopy) {
    Child simmac({simmacPath, "serve", "--socket", socketPath}, environment);
    ASSERT_TRUE(eventually([&] { return place.ask({{"id", 1}, {"op", "ping"}}).has_value(); }));
    Child kelvory({kelvoryPath}, environment);
    const pid_t pid = kelvory.pid();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(eventually([&] {
        auto messages = logMessages(pid);
        return std::find(messages.begin(), messages.end(), "Started servers") != messages.end();
    }));
    // The numbers of the titled windows on screen: what the user sees of Settings (it is made
    // hidden, then shown); none when simmac doesn't answer.
    auto shownTitledWindows = [&]() -> std::optional<std::vector<int>> {
        auto windows = place.ask({{"id", 2}, {"op", "windows.list"}});
        if (!windows) return std::nullopt;
        std::vector<int> numbers;
        // The reply may be an array itself or an object that holds one under "windows". Both
        // branches refer to the stored reply, which stays alive during the loop.
        for (const auto& window : windows->is_array() ? *windows : (*windows)["windows"])
            if (window.value("kCGWindowOwnerPID", 0) == pid && !window.value("kCGWindowName", "").empty() &&
                window.value("kCGWindowIsOnscreen", false))
                numbers.push_back(window.value("kCGWindowNumber", 0));
        return numbers;
    };
    // No answer gives -1 and not 0, so a failed request can't pass for all windows being closed in
    // the wait below.
    auto titledWindows = [&] {
        auto numbers = shownTitledWindows();
        return numbers ? static_cast<int>(numbers->size()) : -1;
    };
    // Menu Bar's first start tells the user something in Settings, which opens a turn after the
    // utilities have started; once it shows, the user closes it.
    ASSERT_TRUE(eventually([&] { return titledWindows() >= 1; })) << "the first start showed no Settings";
    auto shown = shownTitledWindows();
    ASSERT_TRUE(shown);
    for (int number : *shown) ASSERT_TRUE(place.ask({{"op", "window.close"}, {"number", number}}));
    // Collects what Kelvory logged about telling the user something, to explain in the failure
    // message why a window stayed or came back.
    auto toldTheUser = [&] {
        std::string told;
        for (const auto& message : logMessages(pid))
            if (message.starts_with("telling the user")) told += message + "\n";
        return told;
    };
    // The count must reach zero before the application is opened again. Otherwise a window left
    // from the first start could be taken for the effect of opening it.
    ASSERT_TRUE(eventually([&] { return titledWindows() == 0; })) << "nothing else asked for Settings:\n" << toldTheUser();

    const fs::path output = root / "open-output";
    ASSERT_EQ(runToEnd({buildDir + "/bin/open", buildDir + "/Kelvory.app"}, environment, output).first, 0);
    EXPECT_TRUE(eventually([&] { return titledWindows() == 1; })) << "the running copy never showed Settings";
    auto apps = place.ask({{"id", 3}, {"op", "apps"}});
    ASSERT_TRUE(apps);
    int copies = 0;
    // Entries marked as terminated are left out, so the count covers live copies. A second launch
    // would make it 2.
    for (const auto& app : (*apps)["applications"])
        if (app.value("bundleIdentifier", "") == "com.pomerind.kelvory" && !app.value("terminated", false)) ++copies;
    EXPECT_EQ(copies, 1);

    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(kelvory.waitForExit(std::chrono::seconds(60)), 0);
}

TEST_F(KelvoryProcessTest, OpenLaunchesTheBundleWithItsArguments) {
    Child simmac({simmacPath, "serve", "--socket", socketPath}, environment);
    ASSERT_TRUE(eventually([&] { return place.ask({{"id", 1}, {"op", "ping"}}).has_value(); }));
    const fs::path output = root / "open-output";
    ASSERT_EQ(runToEnd({buildDir + "/bin/open", buildDir + "/Kelvory.app", "--args", "--show-settings"}, environment, output).first, 0);

    // The copy simmac started shows Settings at once, so it has a titled window.
    pid_t launched = 0;
    ASSERT_TRUE(eventually([&] {
        auto windows = place.ask({{"id", 2}, {"op", "windows.list"}});
        auto apps = place.ask({{"id", 3}, {"op", "apps"}});
        if (!windows || !apps) return false;
        for (const auto& app : (*apps)["applications"])
            if (app.value("bundleIdentifier", "") == "com.pomerind.kelvory" && !app.value("terminated", false))
                launched = app.value("pid", 0);
        if (launched == 0) return false;
        // The owner's pid must match, so a window of another application doesn't count.
        for (const auto& window : windows->is_array() ? *windows : (*windows)["windows"])
            if (window.value("kCGWindowOwnerPID", 0) == launched && !window.value("kCGWindowName", "").empty()) return true;
        return false;
    })) << "the opened copy never showed its Settings window";
    // The wait above succeeds only with a nonzero pid. That matters because kill with pid 0 would
    // signal the test's own process group.
    ASSERT_EQ(::kill(launched, SIGTERM), 0);
    // The test isn't this process's parent and can't wait for it. Signal 0 delivers nothing and
    // only reports whether the pid still exists.
    EXPECT_TRUE(eventually([&] { return ::kill(launched, 0) != 0; }));
}

}  // namespace
