// The Fans model's life: creation, turning on and off (the give-back at stop), wake and
// sleep, the readout, and the update hand-off.
#include "fans/FanModel.hpp"

#include <fmt/core.h>

#include "fan-helper/records/FanHelperIdentity.hpp"
#include "platform/appkit/Workspace.hpp"
#include "platform/dispatch/DispatchEnvironment.hpp"
#include "platform/dispatch/TimerSource.hpp"
#include "platform/foundation/NotificationCenter.hpp"
#include "platform/oslog/Logger.hpp"

namespace kelvory {

namespace {

// Guards currentModel, which is weak so that this global never keeps a model alive.
std::mutex currentMutex;
std::weak_ptr<FanModel> currentModel;

const Logger& fansLog() {
    static const Logger logger("com.pomerind.kelvory", "fans");
    return logger;
}

std::string selectionText(const std::optional<PresetSelection>& selection) {
    if (!selection) return "none (changed by hand)";
    switch (selection->kind) {
        case PresetSelection::Kind::automatic: return "Automatic";
        case PresetSelection::Kind::fullBlast: return "Full blast";
        case PresetSelection::Kind::custom: return "saved preset " + selection->id.uuidString();
    }
    return "?";
}

std::string caseName(HelperReplyReading::HandBackOutcome outcome) {
    switch (outcome) {
        case HelperReplyReading::HandBackOutcome::confirmed: return "confirmed";
        case HelperReplyReading::HandBackOutcome::notConfirmed: return "notConfirmed";
        case HelperReplyReading::HandBackOutcome::refusedBusy: return "refusedBusy";
        case HelperReplyReading::HandBackOutcome::noAnswer: return "noAnswer";
    }
    return "?";
}

}  // namespace

std::string description(FanStopError) {
    return "The fan helper didn't confirm that every fan is back under macOS's control. It keeps giving them back on its "
           "own.";
}

const SpeedSmoother FanModel::defaultSmoother{};

// Shared, so that a Subscription can check whether it still exists. Ids only grow, so an old
// subscription can't remove a newer handler, and the map runs handlers in the order they
// subscribed.
struct FanModel::Observers {
    std::map<std::uint64_t, std::function<void()>> handlers;
    std::uint64_t next = 1;
};

// The other members read environment_, not the parameter, whose contents have been moved out by
// then; environment_ therefore has to be declared before them.
FanModel::FanModel(Environment environment)
    : environment_(std::move(environment)),
      store_(environment_.defaults),
      sensorHealth_({}, SensorHealth::standardStuckAfter, SensorHealth::standardHoldFor,
                    SensorHealth::standardPlaceholders()),
      ownExecutable_(environment_.ownExecutablePath, HelperExecutableIdentity::read(environment_.ownExecutablePath)),
      observers_(std::make_shared<Observers>()) {}

// Destruction gives no fans back; that takes a call to stop() beforehand.
FanModel::~FanModel() {
    if (timer_) timer_->cancel();
}

std::shared_ptr<FanModel> FanModel::make(Environment environment) {
    auto model = std::shared_ptr<FanModel>(new FanModel(std::move(environment)));
    model->settings_ = model->store_.load();
    const auto registration = model->environment_.helper->registration();
    if (registration != Registration::notRegistered) model->registration_ = registration;
    model->hardwareModel_ = model->environment_.hardwareModel;
    // Published last, so current() can't return a model whose settings aren't loaded. A later
    // model replaces an earlier one here.
    std::lock_guard lock(currentMutex);
    currentModel = model;
    return model;
}

// Null before the first model is made and after the latest one is destroyed.
std::shared_ptr<FanModel> FanModel::current() {
    std::lock_guard lock(currentMutex);
    return currentModel.lock();
}

Subscription FanModel::observeChanges(std::function<void()> handler) {
    const auto id = observers_->next++;
    observers_->handlers.emplace(id, std::move(handler));
    // Held weakly, so a subscription that outlives the model ends without effect.
    std::weak_ptr<Observers> weak = observers_;
    return Subscription([weak, id] {
        if (auto observers = weak.lock()) observers->handlers.erase(id);
    });
}

void FanModel::changed() {
    // A copy: a handler may subscribe or unsubscribe.
    auto handlers = observers_->handlers;
    // A handler removed by an earlier one in this round is skipped, and one added during the round
    // waits for the next change.
    for (auto& [id, handler] : handlers)
        if (observers_->handlers.contains(id)) handler();
}

double FanModel::uptime() const { return toSeconds(environment_.dispatch->clock().uptime()); }
WallTime FanModel::wallNow() const { return environment_.dispatch->clock().now(); }
const Logger& FanModel::log() const { return fansLog(); }

void FanModel::refreshRegistration() { assign(registration_, environment_.helper->registration()); }

bool FanModel::conflictingAppRunning() const {
    return environment_.isApplicationRunning &&
           environment_.isApplicationRunning(FanHelperIdentity::conflictingAppBundleIdentifier);
}

// An unset time is outside the window. With 100 stored, uptime 159 is inside and 160 is outside.
bool FanModel::withinWindow(const std::optional<double>& at) const { return at && uptime() - *at < 60; }

// Wraps a reply handler so that it runs on the main queue, because the client completes on the
// connection's queue or, with no connection, inside the sending call. The model is held weakly all
// the way, so a reply that comes after its end is dropped.
FanHelperClient::Completion FanModel::toMain(std::function<void(FanModel&, std::optional<HelperReply>)> handler) {
    std::weak_ptr<FanModel> weak = weak_from_this();
    auto main = environment_.mainQueue;
    return [weak, main, handler = std::move(handler)](std::optional<HelperReply> reply) {
        main->async([weak, handler, reply = std::move(reply)]() mutable {
            if (auto model = weak.lock()) handler(*model, std::move(reply));
        });
    };
}

void FanModel::closeConnection() { environment_.helper->dropConnection(); }

void FanModel::activate() {
    // A second call while active must not add observers again or reset the state below.
    if (isActive_) return;
    assign(isActive_, true);
    askedAboutHeldFans_ = false;
    refreshRegistration();
    if (!settings_.configuration.isAllAutomatic())
        log().notice("starting with custom fan control saved (%{public}s): it is re-applied once the helper is reachable",
                     selectionText(settings_.selection));
    if (environment_.workspaceCenter) {
        std::weak_ptr<FanModel> weak = weak_from_this();
        // The closures capture the model weakly, since the model owns these observers and a strong
        // pointer would keep both alive.
        wakeObserver_ = environment_.workspaceCenter->addObserver(
            std::string(Workspace::didWakeNotification), std::nullopt, environment_.mainQueue, [weak](const Notification&) {
                if (auto model = weak.lock()) model->fullWake();
            });
        sleepObserver_ = environment_.workspaceCenter->addObserver(
            std::string(Workspace::willSleepNotification), std::nullopt, environment_.mainQueue,
            [weak](const Notification&) {
                if (auto model = weak.lock()) model->willSleep();
            });
    }
    syncStatusItem();
    startTimer();
    // Without a timer nothing else would make the first pass.
    if (!timer_) tick();
}

// Decides whether stop() contacts the helper at all. A status with a held fan but callerOwns
// unknown and ownerLive true settles nothing, so the record is read.
bool FanModel::somethingHeldAtStop() {
    // A status that shows this application's hold (or an owner gone) answers; otherwise the
    // record on disk does, and a record that can't be read counts as holding.
    if (helperStatus_ && (helperStatus_->holdsAnyFan() || helperStatus_->limit) &&
        (helperStatus_->callerOwns == true || helperStatus_->ownerLive == false))
        return true;
    return environment_.helper->readHoldRecord().value_or(true);
}

// Can be called again after a failure: the teardown is skipped as the model is inactive, but a
// releasePending_ still set makes it try the hand-back once more. It may block the calling thread
// while it waits for the helper.
std::optional<FanStopError> FanModel::stop() {
    if (isActive_) {
        assign(isActive_, false);
        wakeObserver_ = Subscription();
        sleepObserver_ = Subscription();
        if (statusItem_) {
            statusItem_->remove();
            statusItem_.reset();
        }
        smoothers_.clear();
        assign(blocker_, std::optional<std::string>());
        // Only an enabled daemon can be holding fans for this model to release; with any other
        // status the whole hand-back is skipped.
        releasePending_ = environment_.helper->service().status() == FanHelperService::enabledStatus;
    }
    bool fail = false;
    if (releasePending_) {
        const double now = uptime();
        using Outcome = HelperReplyReading::HandBackOutcome;
        // Stays confirmed on the paths that don't contact the helper, so they clear
        // releasePending_ like a real confirmation.
        Outcome outcome = Outcome::confirmed;
        // A stop 59 s after the updater's notice keeps the speeds; at 60 s the notice has expired
        // and the fans are given back as usual.
        if (updateQuitAt_ && now - *updateQuitAt_ >= 0 && now - *updateQuitAt_ < 60) {
            log().notice("Fans is stopping for the update: the fans keep their speeds until the new Kelvory re-applies them");
        } else if (somethingHeldAtStop()) {
            retiredForUpdateAt_.reset();
            (void)takeBackNotice(std::nullopt);
            log().notice("Fans is stopping: asking the helper to give this Kelvory's fans back");
            // Copied so that the callbacks below hold the client itself instead of reaching it
            // through the model.
            auto helper = environment_.helper;
            outcome = HelperReplyReading::awaitHandBack(
                answerRetry_, helperStatus_ && helperStatus_->callerOwns == true,
                [helper](double left) { return helper->giveEveryFanBackAndConfirm(left); },
                [helper] { helper->dropConnection(); }, 10, now, [helper](double seconds) { helper->sleep(seconds); },
                [helper] { return helper->uptime(); });
        } else {
            log().notice("Fans is stopping: nothing of this Kelvory's is held, so the helper isn't contacted");
        }
        closeConnection();
        // What was learnt over the closed connection is forgotten whatever the outcome, so a later
        // start has to establish it again.
        assign(helperStatus_, std::optional<HelperStatus>());
        claimedInstance_.reset();
        buildVerifiedInstance_.reset();
        handBacksInFlight_.clear();
        switch (outcome) {
            // Counts as success: the fans belong to another owner, so trying again would achieve
            // nothing.
            case Outcome::refusedBusy:
                log().notice("Fans is stopping: another Kelvory owns the fans; nothing of this one's to give back");
                [[fallthrough]];
            case Outcome::confirmed: releasePending_ = false; break;
            case Outcome::notConfirmed:
            case Outcome::noAnswer:
                // Remains set, so the debt outlives this call although the model is already
                // inactive.
                releasePending_ = true;
                log().error("Fans is stopping: the helper didn't confirm the fans are back (%{public}s)", caseName(outcome));
                fail = true;
                break;
        }
    }
    // Comes after isActive_ and releasePending_ have their final values, and runs even when the
    // hand-back failed.
    startTimer();
    if (fail) return FanStopError::notConfirmed;
    return std::nullopt;
}

// Old smoothing state is discarded because it describes the time before sleep.
void FanModel::fullWake() {
    smoothers_.clear();
    // Within 60 s of asking the helper to exit for an update no heartbeat is sent, since a call
    // could make launchd start it again.
    if (registration_ == Registration::enabled && !withinWindow(retiredForUpdateAt_)) {
        // With no connection and no wish for control, a heartbeat would start the helper for
        // nothing.
        if (environment_.helper->hasConnection() || wantsControl()) {
            log().notice("full wake: telling the helper (again with every heartbeat until it re-applies)");
            // Set before the heartbeat goes out, so it is already in place when the reply is
            // absorbed.
            wakeNoticePending_ = true;
            environment_.helper->heartbeat(true, toMain([](FanModel& model, std::optional<HelperReply> reply) {
                                               model.absorbReply(std::move(reply));
                                           }));
        }
    }
    tick();
}

// A notice still pending belongs to the previous wake; the next full wake sets it anew.
void FanModel::willSleep() { wakeNoticePending_ = false; }

// Brings the menu bar item in line with the settings: made when first needed, updated while shown,
// removed when disabled or inactive. If none can be made, the next call tries again.
void FanModel::syncStatusItem() {
    if (isActive_ && settings_.menuBar.enabled) {
        if (!statusItem_) {
            if (environment_.makeStatusItem) statusItem_ = environment_.makeStatusItem(*this);
            if (!statusItem_) return;
        }
        statusItem_->update(readoutText(), settings_.menuBar.twoLines);
    } else if (statusItem_) {
        statusItem_->remove();
        statusItem_.reset();
    }
}

// --- The update hand-off

void FanModel::updateWillInstall(const MakeClient& makeClientWithoutModel) {
    // A living model takes over completely, because it also has state to clear; the factory serves
    // only when there is none.
    if (auto model = current()) {
        model->prepareForUpdate();
        return;
    }
    if (!makeClientWithoutModel) return;
    auto client = makeClientWithoutModel();
    // If the daemon isn't enabled there is no helper to ask, and a request would only use up the
    // wait.
    if (!client || client->service().status() != FanHelperService::enabledStatus) return;
    fansLog().notice("an update is about to install: asking the fan helper to exit (the fans keep their speeds)");
    (void)client->restartAndWait(3);
}

void FanModel::prepareForUpdate() {
    // The stored registration may be stale, and the next check decides whether the helper is
    // contacted.
    refreshRegistration();
    if (registration_ != Registration::enabled || isRemovingHelper_) return;
    // Recorded before the blocking request, so the window counts from the asking and not from the
    // reply.
    retiredForUpdateAt_ = uptime();
    smoothers_.clear();
    log().notice(
        "an update is about to install: asking the fan helper to exit while this Kelvory can still verify it; the fans "
        "keep their speeds");
    // Blocks for up to 3 s and drops the connection. The steps after it are the same with or
    // without a reply.
    auto reply = environment_.helper->restartAndWait(3);
    if (!reply)
        log().notice("no reply from the fan helper within %ld s; it also retires by itself once the update replaces it",
                     3L);
    else
        log().notice("the fan helper is exiting for the update, keeping the fans at their speeds");
    assign(helperStatus_, std::optional<HelperStatus>());
    claimedInstance_.reset();
    buildVerifiedInstance_.reset();
    handBacksInFlight_.clear();
    // The fans are meant to keep their speeds, so no hand-back is owed any more.
    releasePending_ = false;
    // The reason is shown only to a user whose settings need the helper; with nothing to control
    // there is nothing blocked.
    assign(blocker_, wantsControl() ? std::optional<std::string>(updateBlocker) : std::nullopt);
}

// Only marks the time. The stop() that follows within 60 s reads it and leaves the fans as they
// are.
void FanModel::updaterWillQuit() {
    if (auto model = current()) model->updateQuitAt_ = model->uptime();
    fansLog().notice("the updater is quitting Kelvory for an install: the fans keep their speeds");
}

void FanModel::updateDidNotProceed() {
    auto model = current();
    // Without an earlier updaterWillQuit there is nothing to undo, so repeated calls do nothing
    // and log nothing.
    if (!model || !model->updateQuitAt_) return;
    model->updateQuitAt_.reset();
    fansLog().notice("the update didn't go ahead: quitting gives the fans back again");
}

}  // namespace kelvory
