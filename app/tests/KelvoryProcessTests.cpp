// Starts the real simmac and Kelvory in a temporary home and checks what a user would see.
#include <gtest/gtest.h>

#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const std::string buildDir = KELVORY_BUILD_DIR;
const std::string simmacPath = buildDir + "/bin/simmac";
const std::string kelvoryPath = buildDir + "/Kelvory.app/Contents/MacOS/Kelvory";

// A child process that is killed and reaped if the test did not end it.
class Child {
public:
    Child(const std::vector<std::string>& arguments, const std::vector<std::string>& environment) {
        std::vector<char*> argv, envp;
        for (auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // The exit status within the time allowed; none when it is still running.
    std::optional<int> waitForExit(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }

private:
    pid_t pid_ = -1;
};

// One request to simmac over its socket.
std::optional<json> ask(const std::string& socketPath, const json& request) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    std::optional<json> result;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string line = request.dump() + "\n";
        if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == ssize_t(line.size())) {
            std::string reply;
            char buffer[4096];
            while (reply.find('\n') == std::string::npos) {
                const auto n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                reply.append(buffer, std::size_t(n));
            }
            auto parsed = json::parse(reply.substr(0, reply.find('\n')), nullptr, false);
            if (!parsed.is_discarded() && parsed.value("ok", false)) result = parsed["result"];
        }
    }
    ::close(fd);
    return result;
}

template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return done();
}

std::vector<std::string> logMessages(const fs::path& home, pid_t pid) {
    std::vector<std::string> messages;
    std::error_code error;
    const auto store = home / "Library/Logs/com.pomerind.kelvory/unified";
    for (const auto& entry : fs::directory_iterator(store, error)) {
        std::ifstream file(entry.path());
        for (std::string line; std::getline(file, line);) {
            auto record = json::parse(line, nullptr, false);
            if (!record.is_discarded() && record.value("pid", 0) == pid) messages.push_back(record.value("message", ""));
        }
    }
    return messages;
}

// Runs a command to its end with its output (standard error too, unless `outputOnly`) in a file;
// the status and the output.
std::pair<int, std::string> runToEnd(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                                     const fs::path& outputFile, bool outputOnly = false) {
    std::vector<char*> argv, envp;
    for (auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!outputOnly) posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return {-1, ""};
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::ifstream file(outputFile);
    std::string output((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

struct KelvoryProcessTest : ::testing::Test {
    fs::path root;
    std::string socketPath;
    std::vector<std::string> environment;

    void SetUp() override {
        if (!fs::exists(simmacPath) || !fs::exists(kelvoryPath)) GTEST_SKIP() << "simmac or Kelvory isn't in this build";
        char pattern[] = "/tmp/kelvory-process-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        fs::create_directories(root / "home");
        fs::create_directories(root / "runtime");
        socketPath = (root / "simmac.sock").string();
        for (char** entry = environ; *entry; ++entry) {
            std::string text = *entry;
            for (const char* name : {"HOME=", "SIMMAC_SOCKET=", "XDG_RUNTIME_DIR=", "KELVORY_NOTIFY_DIR=", "KELVORY_LOG_STORE=", "TMPDIR="})
                if (text.starts_with(name)) text.clear();
            if (!text.empty()) environment.push_back(text);
        }
        environment.push_back("HOME=" + (root / "home").string());
        environment.push_back("SIMMAC_SOCKET=" + socketPath);
        environment.push_back("XDG_RUNTIME_DIR=" + (root / "runtime").string());
        environment.push_back("TMPDIR=" + (root / "runtime").string());
    }
    void TearDown() override {
        if (root.empty()) return;
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

TEST_F(KelvoryProcessTest, WithoutSimmacItSaysSoAndExitsOne) {
    Child kelvory({kelvoryPath}, environment);
    ASSERT_GT(kelvory.pid(), 0);
    EXPECT_EQ(kelvory.waitForExit(std::chrono::seconds(10)), 1);
}

TEST_F(KelvoryProcessTest, RunsAsTheMenuBarApplicationAndQuitsInOrderOnSIGTERM) {
    Child simmac({simmacPath, "serve", "--socket", socketPath}, environment);
    ASSERT_GT(simmac.pid(), 0);
    ASSERT_TRUE(eventually([&] { return ask(socketPath, {{"id", 1}, {"op", "ping"}}).has_value(); }));

    Child kelvory({kelvoryPath}, environment);
    ASSERT_GT(kelvory.pid(), 0);
    const pid_t pid = kelvory.pid();
    auto listed = [&] {
        auto apps = ask(socketPath, {{"id", 2}, {"op", "apps"}});
        if (!apps) return false;
        for (const auto& app : (*apps)["applications"])
            if (app.value("pid", 0) == pid && app.value("bundleIdentifier", "") == "com.pomerind.kelvory" &&
                !app.value("terminated", false))
                return true;
        return false;
    };
    ASSERT_TRUE(eventually(listed)) << "simmac never listed Kelvory with its pid";
    const fs::path home = root / "home";
    ASSERT_TRUE(eventually([&] {
        auto messages = logMessages(home, pid);
        return std::find(messages.begin(), messages.end(), "Started servers") != messages.end();
    }));

    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(kelvory.waitForExit(std::chrono::seconds(10)), 0);

    const std::vector<std::string> registryOrder{"menubar", "fans", "keepawake", "autoraise",
                                                 "displays", "tablet", "cleaning", "servers"};
    std::vector<std::string> started, stopped;
    for (const auto& message : logMessages(home, pid)) {
        if (message.starts_with("Started ")) started.push_back(message.substr(8));
        if (message.starts_with("Stopped ")) stopped.push_back(message.substr(8));
    }
    EXPECT_TRUE(std::ranges::includes(registryOrder, started, [&](const std::string& a, const std::string& b) {
        return std::ranges::find(registryOrder, a) < std::ranges::find(registryOrder, b);
    }));
    ASSERT_FALSE(started.empty());
    EXPECT_EQ(stopped, std::vector<std::string>(started.rbegin(), started.rend()));
    auto messages = logMessages(home, pid);
    EXPECT_NE(std::ranges::find(messages, "Received signal 15"), messages.end());
}

TEST_F(KelvoryProcessTest, AnswersControlFromTerminalAndQuitsOnRequest) {
    const fs::path output = root / "ctl-output";
    auto ctl = [&](std::vector<std::string> words) {
        words.insert(words.begin(), {kelvoryPath, "--ctl"});
        return runToEnd(words, environment, output);
    };
    EXPECT_EQ(ctl({}).first, 64);
    EXPECT_EQ(ctl({"status", "--out"}), std::make_pair(64, std::string("--out needs a path.\n")));
    EXPECT_EQ(ctl({"status"}), std::make_pair(2, std::string("Kelvory isn't running.\n")));

    Child simmac({simmacPath, "serve", "--socket", socketPath}, environment);
    ASSERT_TRUE(eventually([&] { return ask(socketPath, {{"id", 1}, {"op", "ping"}}).has_value(); }));
    Child kelvory({kelvoryPath}, environment);
    ASSERT_GT(kelvory.pid(), 0);

    // Control is off until the user allows it.
    std::pair<int, std::string> off;
    ASSERT_TRUE(eventually([&] { return (off = ctl({"status"})).first == 3; })) << off.second;
    EXPECT_NE(off.second.find("defaults write com.pomerind.kelvory allowControlFromTerminal -bool YES"), std::string::npos)
        << off.second;
    ASSERT_EQ(runToEnd({buildDir + "/bin/defaults", "write", "com.pomerind.kelvory", "allowControlFromTerminal", "-bool", "YES"},
                       environment, output).first, 0);

    std::pair<int, std::string> status;
    ASSERT_TRUE(eventually([&] {
        status = runToEnd({kelvoryPath, "--ctl", "status", "--json"}, environment, output, true);
        return status.first == 0;
    })) << "status never answered: " << status.second;
    auto reply = json::parse(status.second, nullptr, false);
    ASSERT_FALSE(reply.is_discarded()) << status.second;
    EXPECT_EQ(reply["app"].value("pid", 0), kelvory.pid());
    std::vector<std::string> ids;
    for (const auto& utility : reply["utilities"]) ids.push_back(utility.value("id", ""));
    EXPECT_EQ(ids, (std::vector<std::string>{"menubar", "fans", "keepawake", "autoraise", "displays", "tablet",
                                             "cleaning", "servers"}));
    EXPECT_NE(status.second.find("\n  \"app\" : {"), std::string::npos) << "pretty, sorted JSON";

    struct Case {
        std::vector<std::string> words;
        int exit;
        std::string shows;
    };
    const fs::path png = root / "s.png";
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
    EXPECT_EQ(runToEnd({buildDir + "/bin/defaults", "read", "com.pomerind.kelvory", "utility.tablet.enabled"}, environment,
                       output),
              std::make_pair(0, std::string("1\n")));
    std::ifstream image(png, std::ios::binary);
    std::string signature(8, '\0');
    image.read(signature.data(), 8);
    EXPECT_EQ(signature, "\x89PNG\r\n\x1a\n");

    // A copy of the client outside the bundle is not Kelvory as signed.
    const fs::path outside = root / "Kelvory";
    fs::copy_file(kelvoryPath, outside);
    auto refused = runToEnd({outside.string(), "--ctl", "status"}, environment, output);
    EXPECT_EQ(refused.first, 3) << refused.second;
    EXPECT_TRUE(refused.second.starts_with("Refused: ")) << refused.second;

    // A request over the limit is dropped; the server goes on serving.
    auto tooLarge = ctl({"utility", std::string(70 * 1024, 'x')});
    EXPECT_EQ(tooLarge.first, 1) << tooLarge.second;
    EXPECT_TRUE(tooLarge.second.starts_with("Lost the connection")) << tooLarge.second;
    EXPECT_EQ(ctl({"status"}).first, 0);

    EXPECT_EQ(ctl({"quit"}).first, 0);
    EXPECT_EQ(kelvory.waitForExit(std::chrono::seconds(10)), 0);
    EXPECT_EQ(ctl({"status"}).first, 2);
}

TEST_F(KelvoryProcessTest, OpenLaunchesTheBundleWithItsArguments) {
    Child simmac({simmacPath, "serve", "--socket", socketPath}, environment);
    ASSERT_TRUE(eventually([&] { return ask(socketPath, {{"id", 1}, {"op", "ping"}}).has_value(); }));
    const fs::path output = root / "open-output";
    ASSERT_EQ(runToEnd({buildDir + "/bin/open", buildDir + "/Kelvory.app", "--args", "--show-settings"}, environment, output).first, 0);

    // The copy simmac started shows Settings at once, so it has a titled window.
    pid_t launched = 0;
    ASSERT_TRUE(eventually([&] {
        auto windows = ask(socketPath, {{"id", 2}, {"op", "windows.list"}});
        auto apps = ask(socketPath, {{"id", 3}, {"op", "apps"}});
        if (!windows || !apps) return false;
        for (const auto& app : (*apps)["applications"])
            if (app.value("bundleIdentifier", "") == "com.pomerind.kelvory" && !app.value("terminated", false))
                launched = app.value("pid", 0);
        if (launched == 0) return false;
        for (const auto& window : windows->is_array() ? *windows : (*windows)["windows"])
            if (window.value("kCGWindowOwnerPID", 0) == launched && !window.value("kCGWindowName", "").empty()) return true;
        return false;
    })) << "the opened copy never showed its Settings window";
    ASSERT_EQ(::kill(launched, SIGTERM), 0);
    EXPECT_TRUE(eventually([&] { return ::kill(launched, 0) != 0; }));
}

}  // namespace
