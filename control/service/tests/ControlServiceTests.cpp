/*
 * Runs a ControlService on fakes, in-memory defaults and a temporary folder, and checks when it
 * listens, what it logs and how it answers. Some tests go through start() and the allow switch,
 * where a change takes effect once dispatch_ is pumped. Others call the static answer() directly
 * and need neither a socket nor a started service. The last one joins both halves: a real client
 * on its own thread talks to the socket while the test thread pumps the queue.
 */
#include "control/service/ControlService.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "control/ControlClient.hpp"
#include "control/service/ControlCoreCommandRunner.hpp"
#include "control/service/tests/ControlServiceFakes.hpp"
#include "platform/dispatch/TestDispatch.hpp"
#include "platform/foundation/DistributedNotificationCenter.hpp"
#include "platform/oslog/LogCapture.hpp"

namespace kelvory {
namespace {

namespace fs = std::filesystem;

class ControlServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp() overwrites the six X in place, so the string must be writable and holds the
        // real folder name afterwards. The short prefix keeps socketPath() at 48 characters, well
        // under the 103 bytes a Unix socket path may have here.
        std::string pattern = "/tmp/kelvory-service-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        center_ = std::make_unique<DistributedNotificationCenter>(dispatch_.mainQueue(), folder_ / "notify");
        defaults_ = UserDefaults::inMemory();
        registry_ = std::make_unique<UtilityRegistry>(testing::registryUtilities(), *defaults_);
        app_ = std::make_shared<testing::FakeApplication>();
    }
    void TearDown() override {
        // The service goes first because it was given center_ as a raw pointer. The folder goes
        // last because the socket and the notification files lie in it, and the error_code form
        // keeps a failed removal from throwing.
        if (service_) service_->stop();
        service_.reset();
        center_.reset();
        std::error_code error;
        fs::remove_all(folder_, error);
    }

    std::string socketPath() const { return (folder_ / "control" / "kelvory.sock").string(); }

    std::shared_ptr<ControlService> makeService(bool signedCopy = true) {
        ControlHost host;
        host.registry = registry_.get();
        host.application = app_;
        ControlService::Options options;
        options.socketPath = socketPath();
        options.center = center_.get();
        // Captured by value: the signature is read off the main queue, possibly after
        // makeService() has returned.
        options.checkOwnSignature = [signedCopy] { return signedCopy; };
        // Accepts any connection and reports this test process as the peer, so tests over the
        // socket don't depend on how the test program is signed.
        options.authorize = [](int, WallTime) -> ControlAuthorization {
            return ControlPeer{static_cast<std::int32_t>(::getpid()), ::getuid()};
        };
        service_ = ControlService::make(host, *defaults_, dispatch_, options);
        return service_;
    }

    // Writes the stored value and nothing more. A running service reacts through its observation,
    // so a test has to pump dispatch_ before it looks at the result.
    void setSwitch(bool on) { defaults_->set(UserDefaults::Value(on), GeneralPageControl::allowKey); }

    // Runs the request's coroutine to its end on the test dispatch. The peer is made up here, so
    // no socket or authorization takes part, and the default pid 812 is what the expected log
    // lines contain.
    ControlReply answer(std::vector<std::string> words, std::int32_t pid = 812) {
        return dispatch_.run(ControlService::answer(service_, ControlRequest{1, std::move(words), false},
                                                    ControlPeer{pid, ::getuid()}));
    }

    // Declared first and so destroyed last: the notification centre and the service are both built
    // on it.
    TestDispatch dispatch_;
    fs::path folder_;
    std::unique_ptr<DistributedNotificationCenter> center_;
    std::unique_ptr<UserDefaults> defaults_;
    std::unique_ptr<UtilityRegistry> registry_;
    std::shared_ptr<testing::FakeApplication> app_;
    std::shared_ptr<ControlService> service_;
    LogCapture log_;
};

TEST_F(ControlServiceTest, SwitchOffAtStartCreatesNothing) {
    makeService()->start();
    EXPECT_FALSE(service_->isAllowed());
    EXPECT_FALSE(service_->isListening());
    EXPECT_FALSE(fs::exists(folder_ / "control"));
    EXPECT_TRUE(log_.messages().empty());
}

TEST_F(ControlServiceTest, FollowsTheSwitchThroughItsObservation) {
    makeService()->start();
    int changes = 0;
    auto subscription = service_->observeChanges([&] { ++changes; });

    setSwitch(true);
    EXPECT_FALSE(service_->isListening());  // applied later, on the main queue
    dispatch_.runUntilIdle();
    EXPECT_TRUE(service_->isListening());
    EXPECT_TRUE(fs::exists(socketPath()));
    EXPECT_EQ(log_.messages(), std::vector<std::string>{"Control from Terminal is on: listening at " + socketPath()});
    // Applying an unchanged switch has to leave the running server in place: the same server
    // afterwards, and still a single log line.
    auto server = service_->server();
    service_->apply();
    EXPECT_EQ(service_->server(), server);
    EXPECT_EQ(log_.messages().size(), 1u);

    setSwitch(false);
    dispatch_.runUntilIdle();
    EXPECT_FALSE(service_->isListening());
    EXPECT_FALSE(fs::exists(socketPath()));
    EXPECT_TRUE(log_.contains("Control from Terminal is off"));
    // One change for on and one for off. The apply() in between altered nothing and so reported
    // nothing.
    EXPECT_EQ(changes, 2);
}

TEST_F(ControlServiceTest, AFailedStartKeepsItsProblemUntilTheNextStart) {
    fs::create_directories(folder_ / "control");
    ::chmod((folder_ / "control").c_str(), 0700);
    // An ordinary file where the socket should go makes the start fail. isAllowed() still says
    // true below, since it reflects the switch and not whether listening worked.
    std::ofstream(socketPath()) << "not a socket";
    setSwitch(true);
    makeService()->start();
    EXPECT_TRUE(service_->isAllowed());
    EXPECT_FALSE(service_->isListening());
    ASSERT_TRUE(service_->problem());
    EXPECT_TRUE(log_.contains("Control from Terminal couldn't start: " + *service_->problem()));

    // Switching off is no new start, so the old problem stays readable. It clears below, once the
    // file is out of the way and a start succeeds.
    setSwitch(false);
    dispatch_.runUntilIdle();
    EXPECT_TRUE(service_->problem());

    fs::remove(socketPath());
    setSwitch(true);
    dispatch_.runUntilIdle();
    EXPECT_TRUE(service_->isListening());
    EXPECT_FALSE(service_->problem());
}

TEST_F(ControlServiceTest, AnUnsignedCopyStillListensAndSaysSo) {
    setSwitch(true);
    // The switch is already on, so start() listens at once, before any queue is pumped.
    makeService(false)->start();
    EXPECT_TRUE(service_->isListening());
    dispatch_.runUntilIdle();  // the copy's own signature is read off the main queue
    EXPECT_TRUE(log_.contains(std::string("This copy isn't signed as Kelvory by team ") + kControlTeamIdentifier +
                              ": its own --ctl will be refused"));
}

TEST_F(ControlServiceTest, NothingStartsOnceStopped) {
    makeService()->start();
    service_->stop();
    setSwitch(true);
    dispatch_.runUntilIdle();
    EXPECT_FALSE(service_->isListening());

    // The recheck still reads the switch, but a quit in progress never listens again.
    ASSERT_TRUE(center_->post(std::string(ControlService::recheckNotification)));
    // Waits until the service has read the switch. Without this the checks below could pass merely
    // because the notification had not arrived yet.
    dispatch_.runUntil([&] { return service_->isAllowed(); });
    EXPECT_TRUE(service_->isAllowed());
    EXPECT_FALSE(service_->isListening());
    EXPECT_FALSE(fs::exists(socketPath()));
}

TEST_F(ControlServiceTest, TheRecheckNotificationApplies) {
    makeService()->start();
    defaults_->set(UserDefaults::Value(true), GeneralPageControl::allowKey);
    ASSERT_TRUE(center_->post(std::string(ControlService::recheckNotification)));
    EXPECT_TRUE(dispatch_.runUntil([&] { return service_->isListening(); }));
}

TEST_F(ControlServiceTest, CatalogueHoldsTheControllableUtilitiesInOrder) {
    auto catalog = makeService()->catalog();
    EXPECT_EQ(catalog.core, ControlCoreCommandRunner::coreCommands());
    ASSERT_EQ(catalog.utilities.size(), 8u);
    EXPECT_EQ(catalog.utilities[5].id, "tablet");
    EXPECT_EQ(catalog.utilities[5].commands.size(), 1u);
    // Entry 0 is "menubar", which has no commands and is listed all the same, so the size above is
    // that of the whole registry.
    EXPECT_TRUE(catalog.utilities[0].commands.empty());
}

TEST_F(ControlServiceTest, AnswersAndLogsOneLinePerRequest) {
    makeService();
    auto status = answer({"status"});
    EXPECT_TRUE(status.ok);
    auto empty = answer({});
    EXPECT_EQ(empty.error, "No command. Run 'help' for the list.");
    auto nonsense = answer({"utility", "nonsense"});
    EXPECT_FALSE(nonsense.ok);
    // A failed command is not a refusal: the client ends with status 1 for the first and 3 for the
    // second.
    EXPECT_FALSE(nonsense.refused);
    // The words are joined by spaces, so the empty request leaves two spaces before its arrow.
    EXPECT_EQ(log_.messages(), (std::vector<std::string>{
                                   "pid 812: status \u2192 ok",
                                   "pid 812:  \u2192 error: No command. Run 'help' for the list.",
                                   "pid 812: utility nonsense \u2192 error: " + *nonsense.error,
                               }));
}

TEST_F(ControlServiceTest, DispatchesUtilityCommandsEvenWhenSwitchedOff) {
    // The switch was never set and start() never ran. The switch decides about listening; answer()
    // doesn't consult it.
    makeService();
    auto pong = answer({"tablet", "ping", "hello"});
    ASSERT_TRUE(pong.ok) << pong.error.value_or("");
    EXPECT_EQ(*pong.result, ControlValue::object({{"pong", "hello"}}));
    auto bad = answer({"tablet", "ping", "fail"});
    EXPECT_EQ(bad.error, "Bad word.");
}

TEST_F(ControlServiceTest, ARequestAfterTheServiceIsGoneIsTurnedAway) {
    std::weak_ptr<ControlService> gone = makeService();
    // Drops the strong reference, so the weak one is empty when the request runs. The answer then
    // has to come without a service, and nothing is logged.
    service_.reset();
    auto reply = dispatch_.run(ControlService::answer(gone, ControlRequest{1, {"status"}, false}, ControlPeer{1, 0}));
    EXPECT_EQ(reply, ControlReply::failure("Kelvory is quitting."));
    EXPECT_TRUE(log_.messages().empty());
}

// The whole path through a real socket: the client against the running service.
TEST_F(ControlServiceTest, TheClientGetsAnAnswerOverTheSocket) {
    setSwitch(true);
    makeService()->start();
    ASSERT_TRUE(service_->isListening());

    std::vector<std::string> printed;
    std::vector<std::string> errors;
    ControlClient::Environment environment;
    environment.socketPath = socketPath();
    environment.runningCopies = [] { return std::vector<std::int32_t>{::getpid()}; };
    environment.switchIsOn = [] { return true; };
    environment.askToRecheck = [] {};
    environment.currentDirectory = folder_.string();
    environment.print = [&](const std::string& line) { printed.push_back(line); };
    environment.printError = [&](const std::string& line) { errors.push_back(line); };
    environment.socketTimeout = 5;
    environment.uptime = [] { return 0.0; };
    // A clock that stands still and a sleep that returns at once are enough, because the service
    // already listens when the client first connects.
    environment.sleep = [](TimeInterval) {};

    // Written by the client thread and polled by the loop below; -1 stands for "not finished yet".
    std::atomic<int> status{-1};
    auto main = dispatch_.mainQueue();
    std::thread client([&, main] {
        status = ControlClient::run({"utility", "tablet", "on", "--json"}, environment);
        main->async([] {});  // wakes the test's loop, which otherwise waits for more work
    });
    // Pumping has to come before join(): what the service queues on dispatch_ runs only while this
    // thread pumps it, and the client is blocked until its answer arrives.
    EXPECT_TRUE(dispatch_.runUntil([&] { return status.load() != -1; }, std::chrono::seconds(60)));
    // printed and errors are filled by the client thread without a lock, so they may be read only
    // after this.
    client.join();
    EXPECT_EQ(status.load(), 0) << (errors.empty() ? "" : errors.front());
    ASSERT_FALSE(printed.empty());
    EXPECT_NE(printed.front().find("\"enabled\" : true"), std::string::npos) << printed.front();
    // PingUtility is off by default, so a true here shows that the command reached the registry
    // and not just that a reply came back.
    EXPECT_TRUE(registry_->enabled().at("tablet"));
    EXPECT_TRUE(log_.contains("utility tablet on \u2192 ok"));
}

}  // namespace
}  // namespace kelvory
