// The model's dealings with the helper beyond the reconcile pass: the suspending ask, the
// build check with its fresh-connection tries, the status ask of the reports, and
// installing and removing the helper.
#include <cmath>

#include "fans/FanModel.hpp"
#include "platform/dispatch/DispatchEnvironment.hpp"
#include "platform/oslog/Logger.hpp"

namespace kelvory {

namespace {

// Stands in for a build or other text the helper may leave out, so the log line still shows that
// the value was missing.
std::string orQuestion(const std::optional<std::string>& text) { return text.value_or("?"); }
// Rounds down and never goes below zero: 7.9 gives 7 and -0.2 gives 0. NaN gives 0 as well,
// because std::max keeps its first argument when the comparison is false.
long wholeSeconds(double seconds) { return static_cast<long>(std::floor(std::max(0.0, seconds))); }

}  // namespace

// Turns a callback call of the helper client into something a coroutine can await, for at most
// wait seconds. An empty result means that either the time ran out or the client itself delivered
// nothing, and callers can't tell the two apart. A reply that comes after the time-out is dropped,
// though the helper may still have acted on the request.
Task<std::optional<HelperReply>> FanModel::askHelper(int wait, std::function<void(FanHelperClient::Completion)> operation) {
    // Copied out so that the lambda captures the queue itself and not this.
    auto main = environment_.mainQueue;
    // The first of the reply and the time-out wins; the continuation ignores the other.
    auto start = [main, wait, operation](Continuation<std::optional<HelperReply>> once) {
        operation([once](std::optional<HelperReply> reply) mutable { once.resume(std::move(reply)); });
        // Nothing cancels this timer when the reply comes first. It still fires later and finds
        // the continuation used up.
        main->asyncAfter(wait, [once]() mutable { once.resume(std::nullopt); });
    };
    co_return co_await suspendUntil<std::optional<HelperReply>>(start);
}

// The coroutines below ask this again after their waits, because the user can set the fans to
// Auto, remove the helper or take its approval back while they are suspended. A false answer means
// stop quietly, without showing a problem.
bool FanModel::helperCheckAllowed() const {
    return isActive_ && wantsControl() && !isRemovingHelper_ && !withinWindow(retiredForUpdateAt_) &&
           registration_ == Registration::enabled;
}

// Asks for the helper's status until it answers or answerRetry_ allows no further try. The empty
// result covers both giving up and a check that is no longer allowed, so checkHelperBuild asks
// helperCheckAllowed() once more to tell them apart.
Task<std::optional<HelperReply>> FanModel::reachHelper() {
    // Keeps the model alive across the suspensions. Without it the coroutine could resume on a
    // destroyed object.
    auto self = shared_from_this();
    auto helper = environment_.helper;
    const double start = uptime();
    int tries = 0;
    for (;;) {
        ++tries;
        // A heartbeat without a wake notice serves as the plain status question.
        auto status = [helper](FanHelperClient::Completion done) { helper->heartbeat(std::nullopt, std::move(done)); };
        auto reply = co_await askHelper(static_cast<int>(answerRetry_.answerWait), status);
        // Comes before the look at the reply, so an answer that arrives after control was given up
        // is dropped.
        if (!helperCheckAllowed()) {
            assign(isReachingHelper_, false);
            co_return std::nullopt;
        }
        if (reply) {
            if (tries > 1)
                log().notice("helper build check: the helper answered on try %ld, after %ld s", static_cast<long>(tries),
                             wholeSeconds(uptime() - start));
            assign(isReachingHelper_, false);
            co_return reply;
        }
        log().notice(
            "helper build check: no answer on try %ld (a helper whose executable was just replaced retires by itself "
            "within seconds); trying a fresh connection",
            static_cast<long>(tries));
        // An empty pause means no more tries. The connection is dropped in either case, so whoever
        // asks next doesn't inherit the one that stayed silent.
        auto pause = answerRetry_.pause(tries, uptime() - start);
        helper->dropConnection();
        if (!pause) {
            log().error("helper build check: no answer after %ld tries over %ld s", static_cast<long>(tries),
                        wholeSeconds(uptime() - start));
            assign(isReachingHelper_, false);
            co_return std::nullopt;
        }
        // Raised only after a failed try, so a helper that answers the first time never makes the
        // connecting text appear.
        assign(isReachingHelper_, true);
        assign(blocker_, std::optional<std::string>("Connecting to the fan helper…"));
        co_await sleep(*pause, TimeBase::continuous);
        // The pause is a suspension too, so the conditions may have changed since the check before
        // it.
        if (!helperCheckAllowed()) {
            assign(isReachingHelper_, false);
            co_return std::nullopt;
        }
    }
}

// Polls once for each entry of waitDelays, sleeping before each ask so the old helper has time to
// exit. The new helper is known by its instance, which must differ from oldInstance. The build
// isn't judged here, since the caller passes the result through the build check again. Empty means
// the delays ran out or the check was called off.
Task<std::optional<HelperStatus>> FanModel::waitForNewHelper(std::string oldInstance) {
    auto self = shared_from_this();
    auto helper = environment_.helper;
    const auto& waits = HelperBuildCheck::waitDelays;
    for (std::size_t poll = 0; poll < waits.size(); ++poll) {
        co_await sleep(waits[poll], TimeBase::continuous);
        if (!helperCheckAllowed()) co_return std::nullopt;
        auto status = [helper](FanHelperClient::Completion done) { helper->heartbeat(std::nullopt, std::move(done)); };
        auto reply = co_await askHelper(8, status);
        if (!helperCheckAllowed()) co_return std::nullopt;
        // A reply without a status doesn't say which instance sent it, so the polling goes on.
        if (reply && reply->status && reply->status->instance != oldInstance) {
            log().notice("helper build check: a new helper answered (attempt %ld) with build %{public}s",
                         static_cast<long>(poll + 1), orQuestion(reply->status->build));
            // Copied before the reply is moved into absorbReply, since a moved-from reply can't be
            // read afterwards.
            auto found = *reply->status;
            absorbReply(std::move(reply));
            co_return found;
        }
        log().notice("helper build check: attempt %ld: %{public}s; trying again", static_cast<long>(poll + 1),
                     std::string(reply ? "the old helper still answers" : "no answer"));
        // Lets the next poll connect afresh instead of asking over a connection made to the old
        // helper.
        helper->dropConnection();
    }
    co_return std::nullopt;
}

// Decides whether the running helper may be given fan commands. Proceed stores its instance in
// buildVerifiedInstance_, which reconcile demands before it sends a speed. Reinstall stores a text
// in helperBuildProblem_, which blockerText() then returns. What remains is a restart, after which
// the new helper's status goes round the loop again. Every way out lowers isUpdatingHelper_.
Task<void> FanModel::checkHelperBuild() {
    auto self = shared_from_this();
    auto helper = environment_.helper;
    buildCheck_.expectedBuild = helper->appHelperBuild();
    auto reply = co_await reachHelper();
    // Tested before the empty reply, because a check called off by the user also comes back empty
    // and must not be shown as a helper that doesn't respond.
    if (!helperCheckAllowed()) {
        assign(isUpdatingHelper_, false);
        co_return;
    }
    if (!reply) {
        assign(helperProblem_, std::optional<std::string>(unansweredText()));
        // reconcile reads this time and starts no new check until answerRetry_.budget seconds have
        // passed.
        reachGaveUpAt_ = uptime();
        assign(isUpdatingHelper_, false);
        co_return;
    }
    reachGaveUpAt_.reset();
    absorbReply(reply);
    // Without a status there is no instance to verify. buildVerifiedInstance_ stays as it was, so
    // a later pass can start the check again.
    if (!reply->status) {
        assign(isUpdatingHelper_, false);
        co_return;
    }
    HelperStatus status = *reply->status;
    auto step = buildCheck_.step(status);
    for (;;) {
        if (auto* proceed = std::get_if<HelperBuildCheck::Proceed>(&step)) {
            if (proceed->note)
                log().notice("helper build check: %{public}s", *proceed->note);
            else
                log().notice("helper build check: the helper runs build %{public}s, as in Kelvory.app",
                             orQuestion(status.build));
            // Ties the verdict to this one helper process. A later status with another instance no
            // longer matches, and reconcile checks again.
            buildVerifiedInstance_ = status.instance;
            assign(helperBuildProblem_, std::optional<std::string>());
            buildRecheckAfterTimeout_ = false;
            assign(isUpdatingHelper_, false);
            co_return;
        }
        if (auto* reinstall = std::get_if<HelperBuildCheck::Reinstall>(&step)) {
            log().error("helper build check: %{public}s", reinstall->text);
            assign(helperBuildProblem_, std::optional<std::string>(reinstall->text));
            // With the flag down, reconcile stops at the problem text instead of starting another
            // check on each pass.
            buildRecheckAfterTimeout_ = false;
            assign(isUpdatingHelper_, false);
            co_return;
        }
        if (std::holds_alternative<HelperBuildCheck::WaitForNewHelper>(step)) {
            // The cast relies on giveUpWaiting() returning Reinstall here, as std::get throws if
            // the variant holds anything else.
            auto gaveUp = std::get<HelperBuildCheck::Reinstall>(buildCheck_.giveUpWaiting());
            assign(helperBuildProblem_, std::optional<std::string>(gaveUp.text));
            assign(isUpdatingHelper_, false);
            co_return;
        }
        // Restart: the helper runs another build; ask it to make way for the one on disk.
        assign(isUpdatingHelper_, true);
        assign(blocker_, std::optional<std::string>("Updating the fan helper for this version of Kelvory…"));
        log().notice(
            "helper build check: the helper runs build %{public}s (protocol %ld), Kelvory.app has build %{public}s "
            "(protocol %ld): asking it to restart",
            orQuestion(status.build), static_cast<long>(status.protocolVersion), orQuestion(buildCheck_.expectedBuild),
            5L);
        auto restart = [helper](FanHelperClient::Completion done) { helper->restart(std::move(done)); };
        auto restarted = co_await askHelper(5, restart);
        log().notice("helper build check: %{public}s",
                     std::string(restarted ? "the helper is restarting" : "no reply to restart (the helper may have exited first)"));
        // Noted even when no reply came, since the helper may have exited before it could answer.
        buildCheck_.noteRestart(status.instance);
        helper->dropConnection();
        // What the old process reported no longer counts. The local copy in status still has the
        // instance that waitForNewHelper must compare against.
        assign(helperStatus_, std::optional<HelperStatus>());
        if (!helperCheckAllowed()) {
            assign(isUpdatingHelper_, false);
            co_return;
        }
        auto fresh = co_await waitForNewHelper(status.instance);
        if (!fresh) {
            // The wait also comes back empty when the check was called off, and then no problem is
            // recorded.
            if (helperCheckAllowed()) {
                auto gaveUp = std::get<HelperBuildCheck::Reinstall>(buildCheck_.giveUpWaiting());
                log().error("helper build check: %{public}s", gaveUp.text);
                assign(helperBuildProblem_, std::optional<std::string>(gaveUp.text));
                // Unlike a plain reinstall verdict, this one may be cured by a helper that turns
                // up late, so reconcile is allowed to run the check again.
                buildRecheckAfterTimeout_ = true;
            }
            assign(isUpdatingHelper_, false);
            co_return;
        }
        // The new helper isn't taken on trust: its status goes through the same step and may end
        // in any of the outcomes above.
        status = *fresh;
        step = buildCheck_.step(status);
    }
}

// Asks once for the reports, with a second try only when an open connection stays silent, and
// leaves in lastHelperQueryWait_ a sentence on how the ask went. The registration is refreshed
// first, so a helper that isn't enabled is never asked.
Task<std::optional<HelperReply>> FanModel::askHelperStatus() {
    auto self = shared_from_this();
    auto helper = environment_.helper;
    refreshRegistration();
    if (registration_ != Registration::enabled) co_return std::nullopt;
    if (withinWindow(retiredForUpdateAt_)) {
        lastHelperQueryWait_ = "not asked: the helper exited for the update that is installing";
        co_return std::nullopt;
    }
    const bool wasOpen = helper->hasConnection();
    // A connection that must first be made gets the longer wait. The open one can cost 3 s and
    // then 5 s on a fresh connection, which comes to the same 8 s at worst.
    const int wait = wasOpen ? 3 : 8;
    auto status = [helper](FanHelperClient::Completion done) { helper->heartbeat(std::nullopt, std::move(done)); };
    auto reply = co_await askHelper(wait, status);
    lastHelperQueryWait_ = reply ? std::string("answered") : "no answer within " + std::to_string(wait) + " s";
    if (!reply && wasOpen) {
        // While the last status shows a held fan, the open connection is left in place and the ask
        // ends without an answer.
        if (helperStatus_ && helperStatus_->holdsAnyFan()) co_return std::nullopt;
        helper->dropConnection();
        auto again = co_await askHelper(5, status);
        lastHelperQueryWait_ = again ? "answered on a fresh connection (no answer within 3 s on the open one)"
                                     : "no answer within 3 s on the open one, nor within 5 s on a fresh connection";
        if (again) absorbReply(again);
        co_return again;
    }
    // When no control is wanted, a connection made just for this question is closed again. The
    // reply then goes to the caller alone and doesn't become helperStatus_, which would otherwise
    // describe a helper the model has no connection to.
    if (!wasOpen) {
        if (wantsControl()) {
            if (reply) absorbReply(reply);
            co_return reply;
        }
        helper->dropConnection();
        co_return reply;
    }
    // Only an answer over the connection that was already open gets this far.
    absorbReply(reply);
    co_return reply;
}

// Forgets every earlier verdict and waiting time, so the next pass checks the installed helper
// from the start. The outcome is judged by the refreshed registration_, and the result of the call
// itself only picks the error text.
void FanModel::installHelper() {
    buildCheck_.reset();
    buildVerifiedInstance_.reset();
    assign(helperBuildProblem_, std::optional<std::string>());
    buildRecheckAfterTimeout_ = false;
    reachGaveUpAt_.reset();
    auto registered = environment_.helper->registerHelper();
    refreshRegistration();
    switch (registration_) {
        case Registration::requiresApproval:
            assign(helperInstallError_, std::optional<std::string>());
            // Waiting for approval isn't an error: only the user can give it, in System Settings,
            // so that page is opened.
            environment_.helper->service().openLoginItems();
            break;
        case Registration::enabled: assign(helperInstallError_, std::optional<std::string>()); break;
        case Registration::notRegistered:
        case Registration::notFound:
            assign(helperInstallError_, std::optional<std::string>(registered ? std::string("macOS didn't register the helper.")
                                                                              : helperErrorText(registered.error())));
            break;
    }
    // Starts a sample now, so the user needn't wait for the timer to see the effect.
    tick();
}

// Removes the helper in three stages: the settings go to Auto, a background queue asks for the
// fans back, and the main queue then unregisters the helper whether or not that was confirmed.
// isRemovingHelper_ turns away a second call while the hand-back runs.
void FanModel::removeHelper() {
    if (isRemovingHelper_) return;
    auto automatic = settings_;
    automatic.configuration = FanConfiguration::allAutomatic();
    automatic.selection = PresetSelection::automatic();
    commitSettings(std::move(automatic));
    // From here reconcile returns at its first line and helperCheckAllowed() is false, so no fan
    // is requested again while the helper hands them back.
    assign(isRemovingHelper_, true);
    retiredForUpdateAt_.reset();
    buildCheck_.reset();
    buildVerifiedInstance_.reset();
    assign(helperBuildProblem_, std::optional<std::string>());
    buildRecheckAfterTimeout_ = false;
    reachGaveUpAt_.reset();
    log().notice("removing the helper: asking it to give every fan back first");

    std::weak_ptr<FanModel> weak = weak_from_this();
    auto helper = environment_.helper;
    auto main = environment_.mainQueue;
    // Copied because the removal queue must not read members of the model, which belong to the
    // main queue.
    auto retry = answerRetry_;
    // The wait blocks a queue of its own, never the main queue.
    auto queue = environment_.dispatch->makeSerialQueue("com.pomerind.kelvory.fans.removal");
    queue->async([weak, helper, main, retry, queue] {
        const double start = helper->uptime();
        // The ask, the connection, the sleep and the clock all come from the helper client, so
        // this blocking wait never touches the model.
        const auto outcome = HelperReplyReading::awaitHandBack(
            retry, false, [helper](double left) { return helper->giveEveryFanBackAndConfirm(left); },
            [helper] { helper->dropConnection(); }, 10, start, [helper](double seconds) { helper->sleep(seconds); },
            [helper] { return helper->uptime(); });
        if (weak.expired()) return;
        main->async([weak, helper, main, outcome] {
            auto model = weak.lock();
            if (!model) return;
            using Outcome = HelperReplyReading::HandBackOutcome;
            // A refusal because the helper is busy counts as confirmed, so it adds no warning.
            const bool confirmed = outcome == Outcome::confirmed || outcome == Outcome::refusedBusy;
            model->assign(model->isRemovingHelper_, false);
            model->assign(model->helperStatus_, std::optional<HelperStatus>());
            // The claim and the open requests belonged to the helper being removed. Left in place,
            // they could hold back requests to one installed later.
            model->claimedInstance_.reset();
            model->handBacksInFlight_.clear();
            std::optional<std::string> message;
            if (!confirmed) {
                model->log().error(
                    "removing the helper: it didn't confirm the fans are back, even after its re-checks; removing it "
                    "anyway");
                message = description(FanStopError::notConfirmed);
            }
            helper->unregister([weak, main, message](std::optional<AppServiceError> error) {
                main->async([weak, message, error] {
                    auto model = weak.lock();
                    if (!model) return;
                    // A failed removal matters more than unconfirmed fans, so its text wins. With
                    // neither, the empty text clears an older problem.
                    auto text = error ? std::optional<std::string>("Couldn't remove the fan helper: " +
                                                                   error->localizedDescription)
                                      : message;
                    model->refreshRegistration();
                    model->assign(model->helperProblem_, text);
                });
            });
        });
    });
}

}  // namespace kelvory
