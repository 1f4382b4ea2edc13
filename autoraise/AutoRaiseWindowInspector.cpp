/*
 * Finds the window under a point, decides whether to focus it, raise it or leave it, acts, and
 * looks at the effect afterwards. A request goes through a serial queue to inspectNow, which
 * gathers facts, asks RaiseDecider, tests the current input and then calls raise or focusPost.
 * These note the attempt as pending and schedule verifyRaise or checkFocus; a focus that worked
 * goes on to checkStacking, and one that didn't may end in raise. The request's generation travels
 * along, and a delayed check that finds a newer one leaves the windows alone. A lock guards the
 * pending entry.
 */
#include "autoraise/AutoRaiseWindowInspector.hpp"

#include <algorithm>
#include <cmath>

#include "autoraise/readers/AccessibilityReaders.hpp"
#include "platform/appkit/WindowLevel.hpp"
#include "platform/appkit/Workspace.hpp"
#include "platform/ax/AXContext.hpp"
#include "platform/ax/CFType.hpp"
#include "platform/cg/QuartzEventServices.hpp"
#include "platform/dispatch/DispatchEnvironment.hpp"

namespace kelvory {
namespace {

namespace readers = AccessibilityReaders;

FocusRect focusRect(const CGRect& r) { return {r.origin.x, r.origin.y, r.size.width, r.size.height}; }

// A snapshot: the attributes are read one after another from the window's application, so they can
// be out of date by the time a decision is made.
WindowFacts factsOf(const AXUIElement& window) {
    WindowFacts facts;
    facts.role = readers::stringAttribute(window, "AXRole");
    facts.subrole = readers::stringAttribute(window, "AXSubrole");
    facts.title = readers::stringAttribute(window, "AXTitle");
    facts.frame = focusRect(readers::axFrame(window));
    return facts;
}

// Turns empty text into no value, so later code has one form of "unknown" to test for.
std::optional<std::string> present(const std::string& text) { return text.empty() ? std::nullopt : std::optional(text); }

std::string nameOf(const std::optional<RunningApplicationInfo>& application, std::int32_t pid) {
    if (application && !application->localizedName.empty()) return application->localizedName;
    return "pid " + std::to_string(pid);
}

// A failed read, a value that isn't a boolean and a plain false all give false. For "AXFrontmost"
// this means that an app which doesn't answer counts as not in front.
bool readBool(const AXUIElement& element, const std::string& attribute) {
    auto value = element.copyAttributeValue(attribute);
    return value && value->boolean().value_or(false);
}

const char* yesNo(bool value) { return value ? "yes" : "no"; }

}  // namespace

AutoRaiseWindowInspector::AutoRaiseWindowInspector(AutoRaiseSystem system, std::unique_ptr<AutoRaiseFocuser> focuser)
    : system_(std::move(system)), focuser_(std::move(focuser)), queue_(system_.dispatch->makeSerialQueue(queueLabel)) {}

// The key under which an app's self-raising is counted: bundle ID, else name, else "pid 123". The
// first two outlast a restart of the app, the last doesn't.
std::string AutoRaiseWindowInspector::appKey(const std::optional<RunningApplicationInfo>& application, std::int32_t pid) {
    if (application && !application->bundleIdentifier.empty()) return application->bundleIdentifier;
    if (application && !application->localizedName.empty()) return application->localizedName;
    return "pid " + std::to_string(pid);
}

void AutoRaiseWindowInspector::inspect(AutoRaiseInspectionRequest request, std::function<void(AutoRaiseInspectionResult)> done) {
    // The block holds the inspector, so a queued request is carried out even if its owner lets go.
    // `done` is called on this queue, before any delayed check has run, and may be empty.
    queue_->async([self = shared_from_this(), request = std::move(request), done = std::move(done)] {
        auto result = self->inspectNow(request);
        if (done) done(std::move(result));
    });
}

std::optional<AutoRaiseWindowInspector::PendingRaise> AutoRaiseWindowInspector::pending() const {
    std::lock_guard lock(pendingLock_);
    return pending_;
}

// Replaces an earlier entry, as there is one pending attempt at a time.
void AutoRaiseWindowInspector::setPending(PendingRaise raise) {
    std::lock_guard lock(pendingLock_);
    pending_ = raise;
}

void AutoRaiseWindowInspector::clearPending(std::int32_t pid, std::uint64_t generation) {
    std::lock_guard lock(pendingLock_);
    // Both values must match, so a late check can't erase a newer attempt: with pid 200,
    // generation 8 pending, clearing pid 100, generation 7 changes nothing.
    if (pending_ && pending_->pid == pid && pending_->generation == generation) pending_.reset();
}

double AutoRaiseWindowInspector::uptime() const { return toSeconds(system_.dispatch->clock().uptime()); }

std::optional<RunningApplicationInfo> AutoRaiseWindowInspector::application(std::int32_t pid) const {
    return system_.workspace->runningApplication(pid);
}

template <class F>
void AutoRaiseWindowInspector::after(double seconds, F work) {
    // Unlike inspect, a delayed check holds a weak pointer: it doesn't keep the inspector alive
    // and is dropped once that is gone. It runs on the same serial queue, so it never overlaps an
    // inspection.
    std::weak_ptr<AutoRaiseWindowInspector> weak = weak_from_this();
    (void)queue_->asyncAfter(seconds, [weak, work = std::move(work)]() mutable {
        if (auto self = weak.lock()) work(*self);
    });
}

InputState AutoRaiseWindowInspector::readInput(QuartzEventServices& events, double now, double movementStartedAt,
                                               double tabletEventAt) {
    const auto state = kCGEventSourceStateCombinedSessionState;
    const auto flags = events.sourceFlagsState(state);
    InputState input;
    if (flags & simmac::cgflag::control) input.modifiers.insert(Modifiers::control);
    if (flags & simmac::cgflag::alternate) input.modifiers.insert(Modifiers::option);
    if (flags & simmac::cgflag::command) input.modifiers.insert(Modifiers::command);
    if (flags & simmac::cgflag::shift) input.modifiers.insert(Modifiers::shift);
    input.mouseButtonDown = events.sourceButtonState(state, kCGMouseButtonLeft) || events.sourceButtonState(state, kCGMouseButtonRight) ||
                            events.sourceButtonState(state, kCGMouseButtonCenter);
    input.secondsSinceKeyDown = events.sourceSecondsSinceLastEventType(state, simmac::cgtype::keyDown);
    // `now` and both time stamps must come from the same clock: a movement that started at 49.7
    // gives 0.3 s when now is 50.0.
    input.secondsSinceMovementStarted = now - movementStartedAt;
    input.secondsSinceTabletEvent = now - tabletEventAt;
    return input;
}

InputState AutoRaiseWindowInspector::inputNow(double movementStartedAt, double tabletEventAt) const {
    return readInput(*system_.events, uptime(), movementStartedAt, tabletEventAt);
}

double AutoRaiseWindowInspector::secondsSinceMouseDown() const {
    auto& events = *system_.events;
    const auto state = kCGEventSourceStateCombinedSessionState;
    // The smallest age belongs to the latest press of any button: ages of 4.0, 0.2 and 9.0 s give
    // 0.2.
    return std::min({events.sourceSecondsSinceLastEventType(state, simmac::cgtype::leftMouseDown),
                     events.sourceSecondsSinceLastEventType(state, simmac::cgtype::rightMouseDown),
                     events.sourceSecondsSinceLastEventType(state, simmac::cgtype::otherMouseDown)});
}

std::optional<std::uint32_t> AutoRaiseWindowInspector::windowNumber(const AXUIElement& window) const {
    const auto& call = focuser_->getWindowNumber();
    // The call is looked up by the focuser and can be absent. That, an error and the number 0 all
    // mean no number, and without one inspectNow posts no focus.
    if (!call) return std::nullopt;
    std::uint32_t number = 0;
    if ((*call)(window, &number) != kAXErrorSuccess || number == 0) return std::nullopt;
    return number;
}

// Has three outcomes: a Target with a hit, a Target with the text of a failure, and no Target when
// no window is there. inspectNow turns the last two into different skip reasons.
std::optional<AutoRaiseWindowInspector::Target> AutoRaiseWindowInspector::hitTest(CGPoint point, const std::vector<AccessibilityReaders::WindowInfo>& list) {
    auto found = [](Hit hit) { return Target{std::move(hit), {}}; };
    auto failed = [](std::string text) { return Target{std::nullopt, std::move(text)}; };
    const auto systemWide = system_.accessibility->createSystemWide();
    auto element = systemWide.copyElementAtPosition(static_cast<float>(point.x), static_cast<float>(point.y));
    if (element) {
        const auto pid = element->getPid();
        if (!pid) return failed("no owner");
        // The owner is all that is needed for Kelvory's own windows, so no further question is put
        // to its own process.
        if (*pid == system_.ownPID) return found({*pid, std::nullopt, std::nullopt});
        // Limits how long an app that hangs can hold up the queue with the reads that follow.
        element->setMessagingTimeout(applicationTimeout);
        const auto role = readers::stringAttribute(*element, "AXRole");
        // A menu is returned with its role but without a window, so nothing can be focused or
        // raised through it.
        if (role && RaiseDecider::menuRoles().contains(*role)) return found({*pid, role, std::nullopt});
        if (auto window = readers::windowOf(*element, role)) return found({*pid, role, window});
        // Some elements don't lead to their window. The window list then gives the one at the
        // point, but it counts just when it belongs to the same process; otherwise a window of
        // another app would be acted on.
        if (auto under = readers::windowAt(*system_.accessibility, list, point, system_.ownPID); under && under->first == *pid)
            return found({*pid, role, under->second});
        return found({*pid, role, std::nullopt});
    }
    const auto code = element.error();
    const auto text = readers::axErrorText(code);
    // With these four errors the lookup found no usable element, though a window may still be
    // there, so the window list is asked. Other errors are reported as failures.
    if (code == kAXErrorNoValue || code == kAXErrorNotImplemented || code == kAXErrorCannotComplete || code == kAXErrorIllegalArgument) {
        if (auto under = readers::windowAt(*system_.accessibility, list, point, system_.ownPID))
            return found({under->first, std::nullopt, under->second});
        return std::nullopt;
    }
    if (code == kAXErrorAPIDisabled) return failed("access is switched off");
    return failed(text);
}

AutoRaiseInspectionResult AutoRaiseWindowInspector::inspectNow(const AutoRaiseInspectionRequest& request) {
    AutoRaiseInspectionResult result;
    // The same list serves the menu test and the hit test, so both see one state of the screen.
    const auto list = readers::windowList(*system_.machine);

    // An open menu anywhere: the user is busy with it.
    const auto menu = std::ranges::find_if(list, [](const AccessibilityReaders::WindowInfo& w) {
        // Leaves out menu windows that are transparent or no more than a point wide or high. fabs
        // is there because a CGRect may have a negative width or height.
        return w.layer == WindowLevel::popUpMenu && w.alpha > 0 && std::fabs(w.bounds.size.width) > 1 && std::fabs(w.bounds.size.height) > 1;
    });
    if (menu != list.end()) return {Decision::skip(SkipReason::Kind::menuOpen, menu->ownerName), {}, {}, false};

    const auto target = hitTest(request.point, list);
    if (!target) return {Decision::skip(SkipReason::Kind::noWindow), {}, {}, false};
    if (!target->found) return {Decision::skip(SkipReason::Kind::accessibility, target->failed), {}, {}, false};
    const Hit& hit = *target->found;

    const auto owner = application(hit.pid);
    result.appName = owner ? present(owner->localizedName) : std::nullopt;
    std::optional<WindowFacts> hovered;
    if (hit.window) {
        hovered = factsOf(*hit.window);
        result.windowTitle = hovered->title;
    }
    std::optional<AXUIElement> focusedWindow;
    std::optional<WindowFacts> focused;
    // Without a known front app, or with Kelvory on either side, the focused window stays unknown
    // and no other app is asked for it.
    if (request.frontmostPID && hit.pid != system_.ownPID && *request.frontmostPID != system_.ownPID) {
        const auto frontmost = system_.accessibility->createApplication(*request.frontmostPID);
        frontmost.setMessagingTimeout(applicationTimeout);
        focusedWindow = readers::elementAttribute(frontmost, "AXFocusedWindow");
        if (focusedWindow) focused = factsOf(*focusedWindow);
    }
    const bool focusOnly = request.settings.mode == RaiseMode::focusOnly;
    std::optional<std::uint32_t> windowID;
    // The number is needed to post a focus; raising works on the element itself, so raise mode
    // skips the call.
    if (focusOnly && hit.window && hit.pid != system_.ownPID) windowID = windowNumber(*hit.window);
    const auto key = appKey(owner, hit.pid);

    HitFacts facts;
    facts.pointer = {request.point.x, request.point.y};
    facts.hitRole = hit.role;
    facts.ownerPID = hit.pid;
    facts.ownerBundleID = owner ? present(owner->bundleIdentifier) : std::nullopt;
    facts.ownerName = result.appName;
    facts.isOwnProcess = hit.pid == system_.ownPID;
    facts.window = hovered;
    facts.frontmostPID = request.frontmostPID;
    facts.frontmostName = request.frontmostName;
    facts.frontmostIsAccessory = request.frontmostIsAccessory;
    facts.focusedWindow = focused;
    // True just when both windows are known and are the same element.
    facts.hoveredIsFocused = hit.window && focusedWindow && *hit.window == *focusedWindow;
    facts.windowID = windowID;
    facts.ownerIsBackgroundOnly = owner && owner->activationPolicy == ActivationPolicy::prohibited;
    facts.ownerRaisesItself = focusOnly && focuser_->raisesItself(key);
    result.decision = RaiseDecider::decide(facts, request.settings);

    // The app name and title gathered so far go back with the decision, even when nothing is done.
    if (result.decision.kind == Decision::Kind::skip || !hit.window) return result;
    // The reads above take time. If the pointer has started something newer meanwhile, say
    // generation 8 against a request of 7, this window is no longer the one wanted.
    if (generation() != request.generation) {
        result.decision = Decision::skip(SkipReason::Kind::stale);
        return result;
    }
    // Input is read now and not taken from the request, so a key or button pressed during the
    // reads still stops the action.
    const auto input = inputNow(request.movementStartedAt, request.tabletEventAt);
    if (auto reason = Preflight::check(input, request.settings, request.menuBars, request.frontmostBundleID, request.frontmostName,
                                       facts.pointer, request.conflictingApp, ownWindowInFront())) {
        result.decision = Decision::skip(*reason);
        return result;
    }
    if (result.decision.kind == Decision::Kind::raise) {
        raise(*hit.window, hit.pid, result.decision.flag, request.generation, request.frontmostPID);
        return result;
    }
    if (!windowID) return result;
    return focusPost(request, hit, *hit.window, result.decision.flag, *windowID, focusedWindow, key, result.appName);
}

// Asks for the keyboard focus without raising the window. The result starts out as a focus
// decision; the lambdas below turn it into a skip or a raise when the post doesn't go out.
AutoRaiseInspectionResult AutoRaiseWindowInspector::focusPost(const AutoRaiseInspectionRequest& request, const Hit& hit,
                                                              const AXUIElement& window, bool withinFrontmostApp,
                                                              std::uint32_t windowID, const std::optional<AXUIElement>& focusedWindow,
                                                              const std::string& key, const std::optional<std::string>& appName) {
    AutoRaiseInspectionResult result{Decision::focus(withinFrontmostApp), appName, factsOf(window).title, false};
    const auto generation = request.generation;
    const auto pid = hit.pid;
    std::optional<std::uint32_t> sameAppFocusedWindow;
    // Needed just when the focus moves between two windows of the front app; otherwise the post
    // gets no previous window.
    if (withinFrontmostApp && focusedWindow) sameAppFocusedWindow = windowNumber(*focusedWindow);
    // The list is read again here, so the order it shows is the one right before the post.
    const auto stacked = readers::stackedWindows(readers::windowList(*system_.machine));
    std::string via = request.route == FocusRoute::inProcess ? "posted from Kelvory" : "via the helper";
    if (request.kelvoryActive) via += ", Kelvory in front";
    // Remembers a window that covers the target now. If the target is found in front of it later,
    // the target has come forward. No such window means there is nothing to compare.
    const StackingCheck check{windowID, LateRaiseCheck::coveringWindow(windowID, stacked), key, uptime(), via};
    // Set before the post, so pending() already names this attempt while the post is under way.
    setPending({pid, generation});

    auto skip = [&](SkipReason::Kind kind, std::string text = {}) {
        // No check follows a skip, so the entry has to be cleared here or it would stay until the
        // next attempt.
        clearPending(pid, generation);
        result.decision = Decision::skip(kind, std::move(text));
        return result;
    };
    auto failure = [&](const std::string& reason) {
        const auto name = appName.value_or("pid " + std::to_string(pid));
        // Raising would cover Kelvory's own window, so while Kelvory is active a failed post ends
        // in a skip.
        if (request.kelvoryActive) {
            clearPending(pid, generation);
            focuser_->recordCheck(name, "call failed (" + reason + "); left alone, Kelvory's window is in front");
            result.decision = Decision::skip(SkipReason::Kind::wouldCoverKelvory);
            return result;
        }
        focuser_->recordCheck(name, "call failed (" + reason + "); raised instead");
        // Activation is asked for just when another app is in front. raise sets the pending entry
        // itself and schedules the check that clears it.
        raise(window, pid, !withinFrontmostApp, generation, request.frontmostPID);
        result.decision = Decision::raise(!withinFrontmostApp);
        result.fellBack = true;
        return result;
    };
    auto posted = [&] {
        logger_.info("focus pid %{public}d: records posted (%{public}s); checking in %{public}ld ms", pid, via, 250L);
        const auto element = system_.accessibility->createApplication(pid);
        element.setMessagingTimeout(applicationTimeout);
        // Runs after this call has returned, so it captures copies, the window element included.
        // The pending entry stays set until checkFocus settles it.
        after(focusCheckDelay, [=, frontmostPID = request.frontmostPID, kelvoryActive = request.kelvoryActive](AutoRaiseWindowInspector& self) {
            self.checkFocus(generation, pid, window, element, check, frontmostPID, kelvoryActive);
        });
        return result;
    };

    if (pid == focuser_->ownPID()) return skip(SkipReason::Kind::notKeyable);
    // Tested before a route is chosen, and not counted through noteCallError, because no call has
    // been made.
    if (!focuser_->isAvailable()) return failure("unavailable");
    switch (request.route) {
        // A helper that isn't ready, here or in the case below, leads to a skip and not to a
        // raise: the next request can find it running.
        case FocusRoute::waitForHelper: return skip(SkipReason::Kind::focusHelper, "is starting");
        case FocusRoute::helper: {
            const auto outcome = focuser_->agent().post(pid, windowID, sameAppFocusedWindow);
            switch (outcome.kind) {
                case FocusAgentClient::Outcome::Kind::posted: return posted();
                case FocusAgentClient::Outcome::Kind::notReady: return skip(SkipReason::Kind::focusHelper, outcome.text);
                case FocusAgentClient::Outcome::Kind::noProcess: return skip(SkipReason::Kind::notKeyable);
                // Just real call failures pass through noteCallError, which hands back the text
                // used as the reason; a process that is gone is a plain skip.
                case FocusAgentClient::Outcome::Kind::failed: return failure(focuser_->noteCallError(outcome.text));
            }
            break;
        }
        case FocusRoute::inProcess: {
            const auto outcome = focuser_->inProcess().post(pid, windowID, sameAppFocusedWindow);
            switch (outcome.kind) {
                case FocusPostResult::Kind::posted: return posted();
                case FocusPostResult::Kind::noProcess: return skip(SkipReason::Kind::notKeyable);
                case FocusPostResult::Kind::unavailable: return failure(focuser_->noteCallError("unavailable"));
                case FocusPostResult::Kind::failed: return failure(focuser_->noteCallError(outcome.text));
            }
            break;
        }
    }
    return result;
}

// Makes the window main and raises it before its app is activated, so the app comes forward with
// this window on top. The answers go just to the log; whether it worked is judged by verifyRaise
// after the delay.
void AutoRaiseWindowInspector::raise(const AXUIElement& window, std::int32_t pid, bool activate, std::uint64_t generation,
                                     std::optional<std::int32_t> frontmostPID) {
    setPending({pid, generation});
    const auto element = system_.accessibility->createApplication(pid);
    element.setMessagingTimeout(applicationTimeout);
    const auto main = window.setAttributeValue("AXMain", true);
    const auto raised = window.performAction("AXRaise");
    std::string activation;
    if (activate) {
        const auto running = application(pid);
        // "refused" also covers a process the workspace no longer knows.
        activation = running && system_.workspace->activate(*running) ? "requested" : "refused";
    } else {
        // The app is in front already, so the focus is moved between its windows instead.
        activation = "same app, focus window " + readers::axErrorText(element.setAttributeValue("AXFocusedWindow", window));
    }
    logger_.info("raise pid %{public}d: main %{public}s, raise %{public}s, activate %{public}s", pid, readers::axErrorText(main),
                 readers::axErrorText(raised), activation);
    after(raiseCheckDelay, [=](AutoRaiseWindowInspector& self) {
        // A newer generation skips the verification, but the entry of this one is cleared either
        // way.
        if (self.generation() == generation) self.verifyRaise(window, element, pid, activate, frontmostPID);
        self.clearPendingGeneration(generation);
    });
}

void AutoRaiseWindowInspector::clearPendingGeneration(std::uint64_t generation) {
    std::lock_guard lock(pendingLock_);
    // Compares the generation alone, so an entry set by a later request stays.
    if (pending_ && pending_->generation == generation) pending_.reset();
}

void AutoRaiseWindowInspector::verifyRaise(const AXUIElement& window, const AXUIElement& application, std::int32_t pid,
                                           bool activate, std::optional<std::int32_t> frontmostPID) {
    if (activate && !readBool(application, "AXFrontmost")) {
        if (frontmostPID) {
            const auto previous = this->application(*frontmostPID);
            // If the app that was in front before is no longer active and the target isn't in
            // front either, a third one has taken over, and forcing the target forward would take
            // the front from it. If the earlier app is still active, the activation had no effect
            // and "AXFrontmost" is tried.
            if (!previous || !previous->isActive) {
                logger_.notice("pid %{public}d not in front, but another app took over; leaving it", pid);
                return;
            }
        }
        const auto result = application.setAttributeValue("AXFrontmost", true);
        logger_.notice("pid %{public}d not in front after activate; AXFrontmost fallback: %{public}s", pid, readers::axErrorText(result));
    }
    if (auto focused = readers::elementAttribute(application, "AXFocusedWindow"); focused && *focused == window) {
        logger_.debug("pid %{public}d: hovered window has the focus", pid);
        return;
    }
    // One more try and no further check, so an app that keeps its focus elsewhere isn't fought
    // over.
    const auto main = window.setAttributeValue("AXMain", true);
    const auto raised = window.performAction("AXRaise");
    logger_.notice("pid %{public}d: focus elsewhere after raise; retried main %{public}s, raise %{public}s", pid,
                   readers::axErrorText(main), readers::axErrorText(raised));
}

// Judges a posted focus after the delay. Success goes on to the stacking check; a miss is either
// left alone or ends in a raise. Each path that stops here clears the pending entry first.
void AutoRaiseWindowInspector::checkFocus(std::uint64_t generation, std::int32_t pid, const AXUIElement& window,
                                          const AXUIElement& application, const StackingCheck& check,
                                          std::optional<std::int32_t> frontmostPID, bool kelvoryActive) {
    if (this->generation() != generation) {
        clearPending(pid, generation);
        return;
    }
    const bool inFront = readBool(application, "AXFrontmost");
    const auto focused = readers::elementAttribute(application, "AXFocusedWindow");
    const bool windowFocused = focused && *focused == window;
    const auto running = this->application(pid);
    const auto name = nameOf(running, pid);
    // Both are needed: an app can be in front with another window focused, or have this window
    // focused while it is behind.
    if (inFront && windowFocused) {
        focuser_->noteWorked();
        clearPending(pid, generation);
        checkStacking(check, name, generation, false);
        return;
    }
    logger_.notice("check failed for %{public}s (%{public}s): app in front %{bool,public}d, window focused %{bool,public}d", name,
                   check.via, inFront, windowFocused);
    std::string outcome = std::string("check failed (app in front: ") + yesNo(inFront) + ", window focused: " + yesNo(windowFocused) +
                          "; " + check.via + ")";
    // Misses are counted by bundle ID or pid; unlike appKey, this doesn't fall back to the app's
    // name.
    const auto missKey = running && !running->bundleIdentifier.empty() ? running->bundleIdentifier : "pid " + std::to_string(pid);
    if (focuser_->noteMiss(missKey) == FocusOnlyHealth::MissResponse::leaveIt) {
        focuser_->recordCheck(name, outcome + "; left alone");
        clearPending(pid, generation);
        logger_.notice("leaving that window alone (focus-only has worked this session)");
        return;
    }
    std::optional<RunningApplicationInfo> frontmost;
    for (const auto& app : system_.workspace->runningApplications())
        if (app.isActive) frontmost = app;
    // The active app is neither the target nor the one in front before. With target 300 and 200 in
    // front earlier, 412 active now means the user or another app moved on, so nothing is raised.
    // With no earlier app known, any other active app counts.
    if (frontmost && frontmost->pid != pid && (!frontmostPID || frontmost->pid != *frontmostPID)) {
        focuser_->recordCheck(name, outcome + "; another app took over, left alone");
        clearPending(pid, generation);
        return;
    }
    if (kelvoryActive) {
        focuser_->recordCheck(name, outcome + "; left alone, Kelvory's window is in front");
        clearPending(pid, generation);
        return;
    }
    focuser_->recordCheck(name, outcome + "; raised instead");
    // Activates just if the app isn't in front; if it is, raise moves the focus to this window.
    // The pending entry isn't cleared here, as raise sets it again.
    raise(window, pid, !inFront, generation, frontmostPID);
}

// Finds out whether a window that took the focus also stayed behind. The first look records a
// verdict in every case; the second, with `recheck` set, records something just if the window has
// come forward since.
void AutoRaiseWindowInspector::checkStacking(const StackingCheck& check, const std::string& name, std::uint64_t generation,
                                             bool recheck) {
    if (!check.reference) {
        if (!recheck) {
            focuser_->recordCheck(name, "verified: has the focus (nothing was on top of it; " + check.via + ")");
            logger_.info("verified: a window of %{public}s has the focus; no window covered it", name);
        }
        return;
    }
    const double elapsed = uptime() - check.postedAt;
    auto& events = *system_.events;
    const auto state = kCGEventSourceStateCombinedSessionState;
    const bool buttonDown = events.sourceButtonState(state, kCGMouseButtonLeft) || events.sourceButtonState(state, kCGMouseButtonRight) ||
                            events.sourceButtonState(state, kCGMouseButtonCenter);
    // A button held down, or pressed since the post, may have brought the window forward, so the
    // app can't be blamed. The margin leaves out presses around the post itself: with 0.30 s
    // elapsed and a margin of, say, 0.05 s, a press counts if it is less than 0.25 s old.
    if (buttonDown || secondsSinceMouseDown() < elapsed - LateRaiseCheck::inputMargin) {
        if (!recheck) {
            focuser_->recordCheck(name, "verified: has the focus (a click followed)");
            logger_.info("verified: a window of %{public}s has the focus; stacking not judged", name);
        }
        return;
    }
    const auto stacked = readers::stackedWindows(readers::windowList(*system_.machine));
    const auto inFront = LateRaiseCheck::isInFront(check.target, *check.reference, stacked);
    // The answer has three values: true when the target is in front of the remembered window,
    // false when it is still behind, and none when the two can't be compared.
    if (inFront == true) {
        const bool third = focuser_->recordSelfRaise(check.appKey, name);
        focuser_->recordCheck(name, "raised later by the app itself (" + check.via + ")");
        logger_.notice("a window of %{public}s has the focus but was raised later by the app itself (%{public}ld ms after the request, %{public}s)",
                       name, static_cast<long>(elapsed * 1000), check.via);
        // Set when this raise brings the app to the limit. The callback then runs on this queue,
        // so its receiver must not assume the main thread.
        if (third) {
            logger_.notice("focus-only stops for %{public}s this session: it raised its own window %{public}ld times; its windows are left alone",
                           name, 3L);
            if (onSelfRaisingChange_) onSelfRaisingChange_();
        }
        return;
    }
    // Tests for a missing answer, not for false: a window still behind goes on to the verdict
    // below.
    if (!inFront) {
        if (!recheck) {
            focuser_->recordCheck(name, "verified: has the focus (the window on top went away)");
            logger_.info("verified: a window of %{public}s has the focus; stacking not judged", name);
        }
        return;
    }
    if (recheck) return;
    focuser_->recordCheck(name, "verified: has the focus, kept behind (" + check.via + ")");
    logger_.info("verified: a window of %{public}s has the focus and was kept behind (%{public}s); looking again in %{public}ld ms", name,
                 check.via, 300L);
    // Some apps raise themselves a little later, so there is one more look. It passes true, which
    // ends the chain at the return above, and it is dropped if a newer request has come in.
    after(stackingRecheckDelay, [=](AutoRaiseWindowInspector& self) {
        if (self.generation() == generation) self.checkStacking(check, name, generation, true);
    });
}

}  // namespace kelvory
