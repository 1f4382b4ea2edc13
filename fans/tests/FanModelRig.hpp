/*
 * Gives a test a whole fan model whose surroundings it controls through public fields. Calls go
 * from the model through the client to a FakeConnection, which queues them for
 * FakeHelper::answer(); that records the call, changes the shared status and returns an encoded
 * reply. The connections of a rig share one FakeHelper, so its state outlives any of them. Sampler
 * results come back through the main queue, and queued work proceeds as the test runs the dispatch
 * or moves its clock. A test usually builds the rig, sets the fakes, activates the model and then
 * advances time.
 */
#pragma once

// A Fans model in virtual time over fakes: a sampler that reads the fans the test sets, the
// helper's daemon service, and a helper that answers from its own queue the way the real one
// does (holding fans, giving them back, restarting into a new instance), or stays silent.

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fan-helper/records/FanHelperXPC.hpp"
#include "fan-helper/records/FanLimitRequest.hpp"
#include "fan-helper/records/HeartbeatRequest.hpp"
#include "fans/FanModel.hpp"
#include "platform/dispatch/TestDispatch.hpp"
#include "platform/foundation/NotificationCenter.hpp"
#include "platform/foundation/UserDefaults.hpp"

namespace kelvory::testing {

// Answers from the fields as they are when the call is made, so a change to fans shows from the
// next sample on and not in one already queued.
class FakeSampler final : public FanSampling {
public:
    explicit FakeSampler(DispatchQueuePtr main) : main_(std::move(main)) {}
    void sample(std::vector<SMCKey> keys, std::function<void(Sample)> completion) override {
        ++samples;
        requestedKeys.push_back(keys);
        Sample result{fans, temperatures, keys, unlockFlag, error};
        // Completing through the main queue keeps the answer from arriving inside the call that
        // asked for it.
        main_->async([completion = std::move(completion), result = std::move(result)]() mutable { completion(result); });
    }
    void discover(std::function<void(Discovery)> completion) override {
        ++discoveries;
        // Lets a test keep a discovery open and finish it by calling heldDiscovery itself. A
        // second held discovery replaces the first.
        if (holdDiscovery) {
            heldDiscovery = std::move(completion);
            return;
        }
        Discovery result{"Mac16,8", catalog, std::nullopt};
        main_->async([completion = std::move(completion), result = std::move(result)]() mutable { completion(result); });
    }

    std::vector<FanReading> fans;
    TemperatureMap temperatures;
    std::optional<std::uint8_t> unlockFlag;
    std::optional<std::string> error;
    std::optional<SensorCatalog> catalog;
    bool holdDiscovery = false;
    std::function<void(Discovery)> heldDiscovery;
    int samples = 0;
    int discoveries = 0;
    std::vector<std::vector<SMCKey>> requestedKeys;

private:
    DispatchQueuePtr main_;
};

class FakeService final : public FanHelperService {
public:
    std::int64_t status() override { return statusValue; }
    std::expected<void, AppServiceError> registerService() override {
        ++registrations;
        // The status changes before the error is looked at, so a registration can be refused and
        // still leave the service at requiresApproval.
        statusValue = statusAfterRegister;
        if (registerError) return std::unexpected(*registerError);
        return {};
    }
    // The completion runs inside the call, and the status becomes notRegistered even if
    // unregisterError is set.
    void unregisterService(std::function<void(std::optional<AppServiceError>)> completion) override {
        ++unregistrations;
        statusValue = notRegisteredStatus;
        completion(unregisterError);
    }
    void openLoginItems() override { ++loginItemsOpened; }

    std::int64_t statusValue = enabledStatus;
    std::int64_t statusAfterRegister = enabledStatus;
    std::optional<AppServiceError> registerError;
    std::optional<AppServiceError> unregisterError;
    int registrations = 0;
    int unregistrations = 0;
    int loginItemsOpened = 0;
};

// The helper process: one state shared by every connection.
class FakeHelper {
public:
    struct Call {
        std::string method;
        std::vector<XPCValue> arguments;
    };

    // Starts with build "100", the same as the rig's appBuild, so the build check passes unless a
    // test changes one of them. Both fans begin with default entries that carry just their index.
    explicit FakeHelper(DispatchQueuePtr queue) : queue_(std::move(queue)) {
        status.protocolVersion = 5;
        status.instance = "helper-1";
        status.build = "100";
        for (int fan = 0; fan < 2; ++fan) status.fans.push_back(HelperFanStatus{.index = fan});
    }

    std::vector<std::string> methods() const {
        std::vector<std::string> names;
        for (const auto& call : calls) names.push_back(call.method);
        return names;
    }
    // Counts recorded calls, including those refused as busy or left unanswered by a silent
    // helper.
    int count(std::string_view method) const {
        int n = 0;
        for (const auto& call : calls) n += call.method == method;
        return n;
    }
    // Makes a fan look held, with the readback already at the requested speed. callerOwns belongs
    // to the whole status, so holding one fan sets it for both.
    void setHeld(int fan, double rpm, bool callerOwns = true) {
        auto& entry = status.fans.at(static_cast<std::size_t>(fan));
        entry.control = HelperFanControl::manual;
        entry.requestedRPM = rpm;
        entry.targetReadback = rpm;
        status.callerOwns = callerOwns;
    }

    // Answers one call (on the helper's queue): the reply's values, or none to stay silent.
    std::optional<std::vector<XPCValue>> answer(const std::string& method, const std::vector<XPCValue>& arguments) {
        // Recording comes before the silent check so that tests can count calls that got no
        // answer. A silent helper also leaves its state unchanged: a fan that was held stays held.
        calls.push_back({method, arguments});
        if (silent) return std::nullopt;
        HelperReply reply;
        if (busy && (method == FanHelperXPC::resetAllFans)) {
            reply.error = HelperError::busy;
            reply.status = status;
            // With busy at 2, two resets are refused and the third goes through. A refused reset
            // returns the status unchanged.
            if (--busy < 0) busy = 0;
            return encode(reply);
        }
        if (method == FanHelperXPC::setFanSpeed) {
            setHeld(static_cast<int>(std::get<std::int64_t>(arguments.at(0))), std::get<double>(arguments.at(1)));
        } else if (method == FanHelperXPC::setFanAutomatic) {
            auto& entry = status.fans.at(static_cast<std::size_t>(std::get<std::int64_t>(arguments.at(0))));
            // A new entry with the same index drops the requested speed and the readback along
            // with the manual control.
            entry = HelperFanStatus{.index = entry.index};
        } else if (method == FanHelperXPC::resetAllFans) {
            // With ignoreGiveBack set the reply looks like a normal one, but its status still
            // shows the fans as held.
            if (!ignoreGiveBack)
                for (auto& entry : status.fans) entry = HelperFanStatus{.index = entry.index};
            status.limit.reset();
        } else if (method == FanHelperXPC::setFanLimit) {
            auto body = FanLimitRequest::decode(std::get<XPCData>(arguments.at(0)).bytes);
            lastLimit = body ? body->rpm : std::nullopt;
        } else if (method == FanHelperXPC::restart) {
            // The status is copied before the instance changes, so the reply to the restart still
            // describes the old helper. The new instance and build show up from the next answered
            // call on.
            reply.status = status;
            if (restartBuild) {
                // The count is raised first, so the first restart gives 1 + 1 = 2 and thus
                // "helper-2".
                status.instance = "helper-" + std::to_string(++restarts + 1);
                status.build = *restartBuild;
            }
            return encode(reply);
        }
        reply.status = status;
        return encode(reply);
    }

    static std::vector<XPCValue> encode(const HelperReply& reply) { return {XPCData{*reply.encode()}}; }

    const DispatchQueuePtr& queue() const { return queue_; }

    HelperStatus status;
    std::vector<Call> calls;
    bool silent = false;
    bool gone = false;  // no process: every call ends at once without an answer
    int busy = 0;  // how many give-backs to refuse as busy
    bool ignoreGiveBack = false;
    std::optional<std::string> restartBuild;  // restarting starts a new instance of this build
    int restarts = 0;
    std::optional<double> lastLimit;
    int connectionsMade = 0;

private:
    DispatchQueuePtr queue_;
};

class FakeConnection final : public HelperConnection {
public:
    explicit FakeConnection(std::shared_ptr<FakeHelper> helper) : helper_(std::move(helper)) {}
    void setEndedHandler(std::function<void()> handler) override { ended_ = std::move(handler); }
    void resume() override {}
    void call(std::string method, Values arguments, std::function<void(std::optional<Values>)> reply) override {
        if (invalidated_) {
            // Even a call on an ended connection completes later, on the helper's queue, and not
            // inside call().
            helper_->queue()->async([reply = std::move(reply)] { reply(std::nullopt); });
            return;
        }
        auto helper = helper_;
        // The lambda holds the helper and not the connection, so a call queued before invalidate()
        // is still answered, even if the connection has gone by then. gone and silent are read
        // when the call runs, not when it is made.
        helper_->queue()->async([helper, method = std::move(method), arguments = std::move(arguments),
                                 reply = std::move(reply)]() mutable {
            // A silent helper never answers; the caller's own wait ends the call.
            if (helper->gone) reply(std::nullopt);
            else if (auto values = helper->answer(method, arguments)) reply(std::move(values));
        });
    }
    // The handler is queued, so it can run after the client has opened another connection. A
    // second invalidate() does nothing, which keeps the handler from being queued twice.
    void invalidate() override {
        if (invalidated_) return;
        invalidated_ = true;
        if (ended_) helper_->queue()->async([ended = ended_] { ended(); });
    }
    // Runs the handler at once on the caller's side. It doesn't mark the connection invalidated,
    // so a test can use it after invalidate() to imitate a late notice.
    void end() {
        if (ended_) ended_();
    }
    bool invalidated() const { return invalidated_; }

private:
    std::shared_ptr<FakeHelper> helper_;
    std::function<void()> ended_;
    bool invalidated_ = false;
};

// The limits of 1200 to 5800 are the same for each reading made here; the limit clamping test
// depends on them.
inline FanReading fanReading(int index, double actual = 1500, FanHardwareMode mode = FanHardwareMode::automatic()) {
    return FanReading{index, actual, std::nullopt, FanLimits{1200, 5800}, mode};
}

inline SensorCatalog testCatalog() {
    return SensorCatalog("Mac16,8", true, {{SMCKey("Tp01"), 50}, {SMCKey("Tp05"), 60}, {SMCKey("Tg01"), 55}});
}

// The closures passed to the client and the model capture this rig, so it must stay where it was
// built for as long as they are in use.
struct FanModelRig {
    explicit FanModelRig(bool appleSilicon = true, bool makeNow = true) : appleSilicon(appleSilicon) {
        sampler->fans = {fanReading(0), fanReading(1)};
        sampler->catalog = testCatalog();
        sampler->temperatures = {{SMCKey("Tp01"), 50}, {SMCKey("Tp05"), 60}, {SMCKey("Tg01"), 55}};
        // Without this the fakes exist but client and model stay null until make() is called.
        if (makeNow) make();
    }

    // The client comes first because the model takes a share of it. The closures read insideApp,
    // appBuild, holdRecord and runningApps when they are called, so tests can change these later,
    // while appleSilicon is copied here and has to be chosen in the constructor.
    void make() {
        client = FanHelperClient::make({.service = service,
                                        .makeConnection =
                                            [this]() -> std::shared_ptr<HelperConnection> {
                                                ++helper->connectionsMade;
                                                auto connection = std::make_shared<FakeConnection>(helper);
                                                // Keeping each connection lets a test end an old one
                                                // after the client has let go of it.
                                                connections.push_back(connection);
                                                return connection;
                                            },
                                        .dispatch = &dispatch,
                                        .isInsideApp = [this] { return insideApp; },
                                        .appHelperBuild = [this] { return appBuild; },
                                        .readHoldRecord = [this] { return holdRecord; }});
        model = FanModel::make({.dispatch = &dispatch,
                                .mainQueue = dispatch.mainQueue(),
                                .defaults = defaults.get(),
                                .presenter = {},
                                .sampler = sampler,
                                .helper = client,
                                .workspaceCenter = &workspace,
                                .isApplicationRunning = [this](const std::string& id) { return runningApps.contains(id); },
                                .appleSilicon = appleSilicon,
                                .hardwareModel = "Mac16,8",
                                .ownExecutablePath = "/proc/self/exe",
                                .makeStatusItem = nullptr});
    }

    // Activates with fan 0 at a constant speed and runs until the helper holds it.
    void controlFan0(double rpm = 2000) {
        model->activate();
        dispatch.runUntilIdle();  // the fans are read: a mode is kept only for a fan that exists
        model->setMode(FanControlMode::constant(rpm), 0);
        // A failed ASSERT leaves this function but not the test that called it, which runs on
        // without a held fan.
        ASSERT_TRUE(dispatch.fastForwardUntil([&] { return helper->status.fans[0].control == HelperFanControl::manual; }, 30));
        // The fake holds the fan before its reply has arrived, so the queues are drained to let
        // the model take in that reply.
        dispatch.runUntilIdle();
    }

    // Stops on the main queue, as the registry does: the main queue waits with it.
    std::optional<FanStopError> stop() {
        std::optional<FanStopError> result;
        bool done = false;
        // Capturing the locals by reference is sound because runUntil() comes back after done is
        // set, when the block has finished with them.
        dispatch.mainQueue()->async([&] {
            result = model->stop();
            done = true;
        });
        dispatch.runUntil([&] { return done; });
        return result;
    }

    // Declared before the members that take queues from it: the sampler and the helper are built
    // from it, and it is destroyed after them.
    TestDispatch dispatch;
    bool appleSilicon;
    std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    std::shared_ptr<FakeSampler> sampler = std::make_shared<FakeSampler>(dispatch.mainQueue());
    std::shared_ptr<FakeService> service = std::make_shared<FakeService>();
    std::shared_ptr<FakeHelper> helper = std::make_shared<FakeHelper>(dispatch.makeSerialQueue("helper"));
    std::vector<std::shared_ptr<FakeConnection>> connections;
    NotificationCenter workspace;
    std::set<std::string> runningApps;
    std::optional<std::string> appBuild = "100";
    bool insideApp = true;  // false: the helper is missing from the bundle
    // Stands for the helper's own note of held fans: false means none, true means some, and
    // nullopt means that it can't be told.
    std::optional<bool> holdRecord = false;
    std::shared_ptr<FanHelperClient> client;
    std::shared_ptr<FanModel> model;
};

}  // namespace kelvory::testing
