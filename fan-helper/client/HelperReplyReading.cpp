/*
 * Turns helper replies into a verdict on whether the fans were handed back, and into text for the
 * user. handBackOutcome() asks once and then rechecks on the same exchange while the verdict is
 * stillChecking. awaitHandBack() wraps such an exchange in fresh tries, dropping the connection
 * between them, until the outcome is final or the budget runs out.
 */
#include "fan-helper/client/HelperReplyReading.hpp"

#include <algorithm>

#include "fan-helper/records/FanHelperIdentity.hpp"

namespace kelvory::HelperReplyReading {

HandBackVerdict handBackVerdict(const HelperReply& reply) {
    if (!reply.status) return HandBackVerdict::notConfirmed;
    const auto& status = *reply.status;
    // An unconfirmed release is judged before the error, so a reply that carries an error can
    // still mean stillChecking until the release is overdue.
    if (status.releaseUnconfirmed.value_or(false))
        return status.releaseOverdue() ? HandBackVerdict::notConfirmed : HandBackVerdict::stillChecking;
    if (!reply.error) return status.holdsAnyFan() ? HandBackVerdict::notConfirmed : HandBackVerdict::confirmed;
    // An error rules out confirmation even if the status shows no fan held.
    return HandBackVerdict::notConfirmed;
}

HandBackOutcome handBackOutcome(const std::function<std::optional<HelperReply>()>& ask,
                                const std::function<std::optional<HelperReply>()>& recheck,
                                const std::function<void(double)>& pause, double budget, double interval,
                                const std::function<double()>& now) {
    // Written as a negation so that a NaN budget is refused too.
    if (!(budget > 0)) return HandBackOutcome::noAnswer;
    // Taken before the first question, so the time spent on the answer counts against the budget.
    const double deadline = now() + budget;
    auto reply = ask();
    if (!reply) return HandBackOutcome::noAnswer;
    // Only the first answer is tested for busy; a recheck that reports busy goes through the
    // verdict like any other error.
    if (reply->error == HelperError::busy) return HandBackOutcome::refusedBusy;
    for (;;) {
        switch (handBackVerdict(*reply)) {
            case HandBackVerdict::confirmed: return HandBackOutcome::confirmed;
            case HandBackVerdict::notConfirmed: return HandBackOutcome::notConfirmed;
            case HandBackVerdict::stillChecking: break;
        }
        // The budget is tested before the pause, so one last recheck may happen up to an interval
        // after the deadline.
        if (!(deadline > now())) return HandBackOutcome::notConfirmed;
        pause(interval);
        reply = recheck();
        if (!reply) return HandBackOutcome::noAnswer;
    }
}

HandBackOutcome awaitHandBack(const HelperAnswerRetry& schedule, bool retryWhenBusy,
                              const std::function<HandBackOutcome(double)>& ask,
                              const std::function<void()>& dropConnection, double budget, double start,
                              const std::function<void(double)>& sleep, const std::function<double()>& now) {
    const auto left = [&] { return budget - (now() - start); };
    // Whether an outcome ends the wait.
    const auto final = [&](HandBackOutcome outcome) {
        if (outcome == HandBackOutcome::confirmed || outcome == HandBackOutcome::notConfirmed) return true;
        return outcome == HandBackOutcome::refusedBusy && !retryWhenBusy;
    };
    // Less than 0.05 s left is treated as no time for a question.
    if (left() <= 0.05) return HandBackOutcome::noAnswer;
    auto outcome = ask(left());
    if (final(outcome)) return outcome;
    for (std::size_t k = 1;; ++k) {
        if (left() <= 0.05) return outcome;
        double p = 1;
        // k counts from 1 and sticks at the last pause: with 1, 1, 1, 2, the fourth and all later
        // rounds wait 2 s.
        if (!schedule.pauses.empty()) p = schedule.pauses[std::min(k, schedule.pauses.size()) - 1];
        // The pause is cut to what is left. With 0.5 s left and a pause of 1, it sleeps 0.5 s and
        // then returns the last outcome without asking again.
        const double wait = std::min(left(), p);
        dropConnection();
        sleep(wait);
        if (left() <= 0.05) return outcome;
        outcome = ask(left());
        if (final(outcome)) return outcome;
    }
}

// The order sets the priority: a protocol mismatch hides the rest, and an SMC read error comes
// before the state of the release.
std::optional<std::string> problemText(const HelperReply& reply) {
    if (reply.error == HelperError::protocolMismatch) return std::string(message(HelperError::protocolMismatch));
    // A helper with another protocol rejecting the request is not shown as a problem here.
    if (reply.status && reply.status->protocolVersion != FanHelperIdentity::protocolVersion &&
        reply.error == HelperError::badRequest)
        return std::nullopt;
    if (reply.status && reply.status->smcError) return "The helper can't read the fans: " + *reply.status->smcError;
    if (reply.status && reply.status->releaseUnconfirmed.value_or(false)) {
        if (reply.status->releaseOverdue())
            return std::string(
                "The helper still hasn't confirmed that the fans are back under macOS's control. It keeps checking on its own.");
        // While the release is still being checked and isn't overdue, these errors show no text;
        // others do.
        if (!reply.error || *reply.error == HelperError::writeFailed || *reply.error == HelperError::smcUnreadable)
            return std::nullopt;
        return std::string(message(*reply.error));
    }
    if (reply.error) return std::string(message(*reply.error));
    return std::nullopt;
}

}  // namespace kelvory::HelperReplyReading
