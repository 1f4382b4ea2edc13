// The reconcile pass: after every sample, what the user wants against what the helper
// reports, and only the difference sent; the replies taken back.
#include <cmath>

#include "fans/FanModel.hpp"
#include "platform/oslog/Logger.hpp"

namespace kelvory {

namespace {

// Describes a mode for the log. A curve from 49.6 to 80.2 degrees reads "50–80 °C" after its
// sensor's ID.
std::string modeText(const FanControlMode& mode) {
    if (const auto* constant = mode.asConstant()) return "constant " + RPMFormat::format(constant->rpm);
    if (const auto* curve = mode.asSensorBased())
        return "following " + curve->curve.sensorID + " " + std::to_string(std::lround(curve->curve.lowCelsius)) + "–" +
               std::to_string(std::lround(curve->curve.highCelsius)) + " °C";
    return "automatic";
}

// std::lround has no defined result for NaN or infinity, so those are logged as 0.
long whole(double rpm) { return std::isfinite(rpm) ? std::lround(rpm) : 0; }

}  // namespace

// An inactive model wants nothing, whatever its settings say, and reconcile then takes the path
// that gives the fans back.
bool FanModel::wantsControl() const { return isActive_ && !settings_.configuration.isAllAutomatic(); }

// The first reason that applies wins: another controller, then the registration, then the
// hardware, then the build check. Empty means that control may go ahead.
std::optional<std::string> FanModel::blockerText() const {
    if (conflictingAppRunning())
        return "Macs Fan Control is running. Quit it so Kelvory can control the fans (two controllers would fight).";
    switch (registration_) {
        case Registration::requiresApproval:
            return "Allow Kelvory in System Settings › General › Login Items & Extensions to control fans.";
        case Registration::enabled:
            if (!environment_.appleSilicon) return "Fan control needs a Mac with Apple silicon.";
            // A build check that ended in "reinstall" stands until the user acts on it;
            // without this the next pass would start the check again at once.
            if (helperBuildProblem_) return helperBuildProblem_;
            return std::nullopt;
        case Registration::notFound: return "The fan helper is missing from Kelvory.app. Reinstall Kelvory.";
        case Registration::notRegistered: return "Install the fan helper to control fans.";
    }
    return std::nullopt;
}

// Decides whether to ask a helper that has told us nothing yet, on the evidence that a fan reads
// manual or unlockFlag_ is 1. With the other control app running, that app may well be the cause,
// so the question is put off.
bool FanModel::shouldAskAboutHeldFans() const {
    if (askedAboutHeldFans_ || registration_ != Registration::enabled || isRemovingHelper_) return false;
    bool taken = unlockFlag_ == 1;
    if (!taken)
        for (const auto& fan : fans_)
            if (fan.mode.isManual()) taken = true;
    return taken && !conflictingAppRunning();
}

FanLimitsMap FanModel::fanLimitsByIndex() const {
    FanLimitsMap limits;
    for (const auto& fan : fans_) limits[fan.index] = fan.limits;
    return limits;
}

std::optional<std::string> FanModel::wakeWaitText() const {
    // The field is optional, and a status that lacks it counts as not waiting.
    if (helperStatus_ && helperStatus_->waitingForFullWake == true)
        return "Waiting for the display to wake to re-apply the fan speeds.";
    return std::nullopt;
}

// The flag goes up before the coroutine is spawned, so a pass that runs in between can't start a
// second check.
void FanModel::startBuildCheck() {
    buildCheckInFlight_ = true;
    auto self = shared_from_this();
    // The model is a parameter because parameters are copied into the coroutine frame. A capture
    // would live in the lambda object, which is gone once this function returns while the
    // coroutine still runs.
    auto body = [](std::shared_ptr<FanModel> model) -> Task<void> {
        co_await model->checkHelperBuild();
        // Lowered before tick(), so the pass that follows the sample may start another check if
        // the result calls for one.
        model->buildCheckInFlight_ = false;
        if (model->isActive_) model->tick();
    };
    spawn(environment_.mainQueue, body(self));
}

// Each pass stops at the first stage that applies. With control wanted these are a blocker, an
// unverified helper, then the fan or limit requests and a heartbeat. With nothing wanted they are
// giving back, following an unfinished release, one question about held fans, and closing the
// connection. Requests are compared with the last status, so a steady state sends only the
// heartbeat.
void FanModel::reconcile(double now) {
    if (isRemovingHelper_) return;
    // For the first 60 s after the helper retired for an update nothing is sent: at 59 s the pass
    // still ends here, at 60 s it goes on.
    if (retiredForUpdateAt_ && uptime() - *retiredForUpdateAt_ < 60) {
        assign(blocker_, wantsControl() ? std::optional<std::string>(updateBlocker) : std::nullopt);
        return;
    }
    // Runs before both branches, because each of them would otherwise act on the status of a
    // helper that can't run.
    if (registration_ != Registration::enabled) forgetStoppedHelper();
    if (wantsControl()) {
        if (auto text = blockerText()) {
            assign(blocker_, text);
            // Comparing the texts makes sure that the build problem is what blocks now. If the
            // other control app is running, its text comes first and the new check waits.
            if (buildRecheckAfterTimeout_ && helperBuildProblem_ == text && !buildCheckInFlight_) startBuildCheck();
            return;
        }
        assign(blocker_, std::optional<std::string>());
        // No speed is sent until the reporting instance is the verified one. An empty status, such
        // as after a restart, also leads here.
        if (!helperStatus_ || buildVerifiedInstance_ != helperStatus_->instance) {
            if (reachGaveUpAt_ && now - *reachGaveUpAt_ < answerRetry_.budget) return;
            if (!buildCheckInFlight_) startBuildCheck();
            return;
        }
        bool claim = false;
        // A claim is due when this instance hasn't accepted a request from us or says we don't own
        // the fans; a missing callerOwns doesn't count as a no. It makes the pass send its
        // requests even where the numbers already match. With passes every 2 s, a claim at 0 s
        // that fails is repeated at 10 s, not at 2 s.
        if (!(claimedInstance_ == helperStatus_->instance && helperStatus_->callerOwns != false)) {
            if (!lastClaimAttempt_ || now - *lastClaimAttempt_ >= 10) {
                claim = true;
                lastClaimAttempt_ = now;
            }
        }
        const auto& configuration = settings_.configuration;
        if (!configuration.limitRPM) {
            for (const auto& fan : fans_) {
                auto status = helperFanStatus(fan.index);
                const auto mode = configuration.mode(fan.index);
                // The helper is holding off from this fan until another app lets go, so asking
                // again would only repeat the request. A fresh pick by the user goes through, and
                // so does Auto, which gives the fan back.
                if (status && status->retake && status->retake->waitingForOtherApp == true &&
                    !userPicked_.contains(fan.index) && !mode.isAutomatic())
                    continue;
                // Lets a request through even if the helper already reports that speed.
                const bool force = claim || userPicked_.contains(fan.index);
                if (const auto* constant = mode.asConstant()) {
                    requestSpeed(fan, status, force, fan.limits.clamp(constant->rpm));
                } else if (const auto* curve = mode.asSensorBased()) {
                    auto found = smoothers_.find(fan.index);
                    // A copy is advanced and stored back below. A fan new to a curve starts from
                    // defaultSmoother.
                    SpeedSmoother smoother = found != smoothers_.end() ? found->second : defaultSmoother;
                    // Stays empty without a catalog, a known sensor or a finite reading. The curve
                    // then gets no temperature and chooses its target without one.
                    std::optional<double> celsius;
                    if (catalog_)
                        if (auto sensor = catalog_->sensor(curve->curve.sensorID))
                            if (auto value = sensor->celsius(temperatures_); value && std::isfinite(*value)) celsius = value;
                    const auto smoothed = celsius ? smoother.smoothTemperature(celsius) : std::nullopt;
                    const double target = curve->curve.targetRPM(smoothed, fan.limits);
                    const double rpm = smoother.next(target, now, fan.limits);
                    smoothers_[fan.index] = smoother;
                    requestSpeed(fan, status, force, rpm);
                } else {
                    // A later return to a curve then starts afresh instead of from old
                    // temperatures.
                    smoothers_.erase(fan.index);
                    if (status && status->control != HelperFanControl::automatic)
                        giveBack(fan.index, "it is set to Auto", now);
                }
                // A pick forces one request. Left in the set, it would force one on each pass.
                userPicked_.erase(fan.index);
            }
        } else {
            // A limit replaces the fans' own modes, so no curve is followed in this branch.
            smoothers_.clear();
            double wanted = *configuration.limitRPM;
            // Brings the limit into the range the fans allow: with 1200 to 6000 rpm, 800 becomes
            // 1200 and 7000 becomes 6000. Without a known range it is sent as it stands.
            if (auto range = FanConfiguration::limitRange(fanLimitsByIndex()))
                wanted = std::min(range->upper, std::max(range->lower, wanted));
            std::optional<double> current;
            if (helperStatus_ && helperStatus_->limit) current = helperStatus_->limit->rpm;
            // Sent when claiming, when the helper reports no limit, or when the two differ by 1
            // rpm or more: 3000 against 3000.6 sends nothing. The negated comparison also sends if
            // the reported value is NaN. The 5 s hold applies only while a request is unanswered,
            // since the reply clears limitSentAt_.
            if ((!limitSentAt_ || now - *limitSentAt_ >= 5) &&
                (claim || !current || !(std::fabs(*current - wanted) < 1)))
                sendLimit(wanted);
        }
        // The reply brings the status that the next pass compares against. The wake notice is
        // repeated with each heartbeat until absorbReply sees that the helper isn't waiting.
        environment_.helper->heartbeat(wakeNoticePending_ ? std::optional<bool>(true) : std::nullopt,
                                       toMain([](FanModel& model, std::optional<HelperReply> reply) {
                                           model.absorbReply(std::move(reply));
                                       }));
        return;
    }

    // Nothing wanted: give back what the helper still holds for this application.
    assign(blocker_, std::optional<std::string>());
    smoothers_.clear();
    if (helperStatus_ && (helperStatus_->holdsAnyFan() || helperStatus_->limit)) {
        // Fans are given back only if they are ours or their owner is known to be gone. A missing
        // field satisfies neither test, so in doubt the fans are left to the other copy.
        if (helperStatus_->callerOwns == true || helperStatus_->ownerLive == false)
            giveBack(std::nullopt, "every fan is set to Auto", now);
        else
            assign(blocker_, std::optional<std::string>("Another copy of Kelvory (another user account) is controlling the fans."));
        return;
    }
    auto absorb = toMain([](FanModel& model, std::optional<HelperReply> reply) { model.absorbReply(std::move(reply)); });
    // Keeps asking until the release is confirmed and the error is gone. needsTimer() tests the
    // same two fields, so the passes go on meanwhile.
    if (helperStatus_ && (helperStatus_->releaseUnconfirmed.value_or(false) || helperStatus_->smcError)) {
        environment_.helper->heartbeat(wakeNoticePending_ ? std::optional<bool>(true) : std::nullopt, absorb);
        return;
    }
    if (!helperStatus_ && shouldAskAboutHeldFans()) {
        // Set before the answer is known, so a silent helper isn't asked again on every pass.
        askedAboutHeldFans_ = true;
        log().notice("every fan is saved as Auto but a fan reads taken: asking the helper whether it keeps one");
        environment_.helper->heartbeat(std::nullopt, absorb);
        return;
    }
    // Nothing is held and nothing is left to ask. The status goes with the connection, because
    // nothing would refresh it any more.
    if (environment_.helper->hasConnection()) {
        environment_.helper->dropConnection();
        assign(helperStatus_, std::optional<HelperStatus>());
        handBacksInFlight_.clear();
    }
}

// Called on each pass while the helper isn't enabled. The first call clears both things tested
// here, so later ones return at once and the notice is logged a single time.
void FanModel::forgetStoppedHelper() {
    // launchd runs no helper that isn't enabled: what it said last is past, and the fans are
    // shown as the SMC reads them.
    if (!helperStatus_ && !environment_.helper->hasConnection()) return;
    log().notice("the fan helper isn't enabled any more: its last status is dropped");
    if (environment_.helper->hasConnection()) environment_.helper->dropConnection();
    assign(helperStatus_, std::optional<HelperStatus>());
    // If the helper is enabled again, it must pass the build check and be claimed like a new one.
    claimedInstance_.reset();
    buildVerifiedInstance_.reset();
    handBacksInFlight_.clear();
}

void FanModel::requestSpeed(const FanReading& fan, const std::optional<HelperFanStatus>& status, bool force, double rpm) {
    if (!force && status && status->control != HelperFanControl::automatic && status->requestedRPM &&
        std::fabs(*status->requestedRPM - rpm) < 1)
        return;
    log().notice("asking the helper for fan %ld at %ld rpm (%{public}s)", static_cast<long>(fan.index), whole(rpm),
                 modeText(settings_.configuration.mode(fan.index)));
    environment_.helper->setFanSpeed(fan.index, rpm, toMain([](FanModel& model, std::optional<HelperReply> reply) {
                                         // Only an accepted request proves the claim. This reads
                                         // the reply before absorbReply takes it.
                                         if (reply && !reply->error && reply->status)
                                             model.claimedInstance_ = reply->status->instance;
                                         model.absorbReply(std::move(reply));
                                     }));
}

// The time is noted before sending, so passes that run before the reply don't repeat the request.
// The callback clears it even for an empty reply, which lets the next pass try again.
void FanModel::sendLimit(double rpm) {
    limitSentAt_ = uptime();
    log().notice("asking the helper for the limit: never above %ld rpm", whole(rpm));
    environment_.helper->setFanLimit(rpm, toMain([](FanModel& model, std::optional<HelperReply> reply) {
                                         model.limitSentAt_.reset();
                                         if (reply && !reply->error && reply->status)
                                             model.claimedInstance_ = reply->status->instance;
                                         model.absorbReply(std::move(reply));
                                     }));
}

// Gives back one fan, or all of them when fan is empty. An unanswered request blocks its repeat
// for 5 s, and one for all fans also blocks those for single fans, as it covers them. The reverse
// doesn't hold.
void FanModel::giveBack(std::optional<int> fan, const std::string& reason, double now) {
    if (auto found = handBacksInFlight_.find(fan); found != handBacksInFlight_.end() && now - found->second < 5) return;
    if (fan)
        if (auto every = handBacksInFlight_.find(std::nullopt); every != handBacksInFlight_.end() && now - every->second < 5)
            return;
    // Recorded before the request goes out, because the callback is what erases the entry.
    handBacksInFlight_[fan] = now;
    // Must be read now: the reply to the request replaces the status that still shows what was
    // held.
    if (auto text = takeBackNotice(fan ? std::optional<std::set<int>>(std::set<int>{*fan}) : std::nullopt))
        assign(notice_, text);
    auto done = toMain([fan](FanModel& model, std::optional<HelperReply> reply) {
        model.handBacksInFlight_.erase(fan);
        model.absorbReply(std::move(reply));
    });
    if (!fan) {
        log().notice("asking the helper to give every fan back: %{public}s", reason);
        environment_.helper->resetAllFans(std::move(done));
    } else {
        log().notice("asking the helper to give fan %ld back: %{public}s", static_cast<long>(*fan), reason);
        environment_.helper->setFanAutomatic(*fan, std::move(done));
    }
}

// Finds the highest speed macOS wanted among the held fans, if it was well above what we had asked
// for. An empty fans argument means all of them, and an empty result means there is nothing to
// tell.
std::optional<std::string> FanModel::takeBackNotice(const std::optional<std::set<int>>& fans) const {
    if (!helperStatus_) return std::nullopt;
    std::optional<double> largest;
    for (const auto& status : helperStatus_->fans) {
        if (fans && !fans->contains(static_cast<int>(status.index))) continue;
        if (status.control == HelperFanControl::automatic || !status.requestedRPM || !status.macOSWishRPM) continue;
        // The gap must exceed 1500 rpm: a wish of 4000 against 2400 counts, one of 3900 doesn't.
        // The first hit is compared with itself and so becomes the starting maximum.
        if (*status.macOSWishRPM - *status.requestedRPM > 1500)
            largest = std::max(largest.value_or(*status.macOSWishRPM), *status.macOSWishRPM);
    }
    if (!largest) return std::nullopt;
    std::string text = "macOS took the fans back at " + RPMFormat::format(*largest) + " (it wanted that much).";
    log().notice("%{public}s", text);
    return text;
}

// Takes in what comes back from the helper, including silence. An answer replaces the status and
// the problem text. Silence leaves the last status standing and becomes a problem only once it has
// lasted answerRetry_.budget seconds.
void FanModel::absorbReply(std::optional<HelperReply> reply) {
    if (!reply) {
        const double now = uptime();
        // Notes when the silence began, and starts over if that was four budgets ago or more. With
        // a budget of 10 s, misses at 0, 4 and 12 s show the problem at 12 s, while a next miss at
        // 45 s counts as a new silence.
        if (!unansweredSince_ || now - *unansweredSince_ >= 4 * answerRetry_.budget) unansweredSince_ = now;
        if (now - *unansweredSince_ >= answerRetry_.budget) assign(helperProblem_, std::optional<std::string>(unansweredText()));
        // The helper may be silent because it was stopped (its approval taken back): the next
        // pass must know.
        refreshRegistration();
        return;
    }
    unansweredSince_.reset();
    if (reply->status) {
        // The helper is no longer waiting for the wake, so the notice has done its work. A status
        // without the field counts the same.
        if (reply->status->waitingForFullWake != true) wakeNoticePending_ = false;
        // A reply without a status keeps the last known one.
        assign(helperStatus_, reply->status);
    }
    assign(helperProblem_, HelperReplyReading::problemText(*reply));
    // The new status can change what needsTimer() answers, for instance when the helper turns out
    // to hold a fan.
    startTimer();
}

// Picks the text for a silent helper. It looks at Kelvory's own executable first, because a
// replaced app needs a restart by the user and further tries won't help.
std::string FanModel::unansweredText() {
    static const std::string replaced =
        "Kelvory.app was replaced while Kelvory was running, so the fan helper can't verify this copy. Quit Kelvory and "
        "open it again.";
    if (ownExecutable_.isReplaced()) return replaced;
    // Reads the file at the app's own path again, so a replacement is noticed at the time of the
    // failure.
    const auto action = ownExecutable_.observe(HelperExecutableIdentity::read(ownExecutable_.path));
    if (std::holds_alternative<HelperExecutableWatch::Retire>(action)) {
        log().error("Kelvory's own executable was replaced while it runs; the fan helper may not accept this copy");
        return replaced;
    }
    return "The fan helper isn't responding.";
}

}  // namespace kelvory
