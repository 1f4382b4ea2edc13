/*
 * Holds what focus-only mode needs, namely the in-process poster, the helper agent and the window
 * number lookup, and keeps track of whether the mode still works. A missing symbol rules it out
 * from the start; later, reported call errors and misses can switch it off through the health
 * object. Health, recent checks and the list of self-raising apps each have their own lock. No
 * method holds two of them at once, so there is no lock order to keep, and log messages are
 * written after the lock is released.
 */
#include "autoraise/AutoRaiseFocuser.hpp"

#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "focus-agent/SkyLightFocusPoster.hpp"
#include "platform/ax/AXElementImpl.hpp"
#include "platform/ax/AXWire.hpp"
#include "platform/dispatch/DispatchEnvironment.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/private/DynamicLoader.hpp"

namespace kelvory {
namespace {

// The separator depends on the text so far: "A" and "B" give "A, B", and an empty list gives an
// empty string.
std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

}  // namespace

AutoRaiseFocuser::AutoRaiseFocuser(std::shared_ptr<FocusPosting> inProcess, std::shared_ptr<FocusAgentClient> agent,
                                   std::optional<GetWindowNumber> getWindowNumber, std::int32_t ownPID, const Clock& clock)
    : inProcess_(std::move(inProcess)),
      agent_(std::move(agent)),
      getWindowNumber_(std::move(getWindowNumber)),
      ownPID_(ownPID),
      clock_(clock),
      missingSymbols_(inProcess_->missingSymbols()),
      health_(true) {
    if (!getWindowNumber_) missingSymbols_.emplace_back("_AXUIElementGetWindow");
    // The health built in the initializer list is a placeholder, as the verdict has to wait until
    // the window number lookup has been added to the missing symbols. No lock is taken because no
    // other thread can know the object yet.
    health_ = FocusOnlyHealth(missingSymbols_.empty());
    if (!missingSymbols_.empty()) logger_.error("focus-only unavailable, missing: %{public}s", joined(missingSymbols_));
}

std::optional<std::string> AutoRaiseFocuser::bundledAgentPath() {
    std::error_code error;
    const auto path = Bundle::mainBundle().auxiliaryExecutablePath("KelvoryFocusAgent");
    // Both tests are needed: a directory can pass the X_OK test, and a regular file may lack the
    // execute permission. The error_code overload makes a failed lookup count as false instead of
    // throwing.
    if (!std::filesystem::is_regular_file(path, error) || ::access(path.c_str(), X_OK) != 0) return std::nullopt;
    return path.string();
}

std::unique_ptr<AutoRaiseFocuser> AutoRaiseFocuser::make(DynamicLoader& loader, DispatchEnvironment& dispatch,
                                                         std::optional<std::string> agentPath, std::int32_t ownPID) {
    auto poster = std::make_shared<SkyLightFocusPoster>(loader, dispatch, ownPID);
    auto agent = FocusAgentClient::make(std::move(agentPath), helloTimeout, replyTimeout, dispatch);
    std::optional<GetWindowNumber> getWindowNumber;
    // When the symbol isn't found the optional stays empty, and the constructor then lists it as
    // missing.
    if (auto function = loader.defaultNamespace().symbol("_AXUIElementGetWindow")) {
        getWindowNumber = [function = *function](const AXUIElement& window, std::uint32_t* number) -> AXError {
            const auto reply = function.call({{"element", AXWire::encode(window.impl().ref)}});
            // A reply that is absent or has the wrong shape becomes an ordinary AX error, so
            // callers have a single kind of failure to handle.
            if (!reply || !reply->is_object()) return kAXErrorCannotComplete;
            const auto status = reply->find("status");
            if (status == reply->end() || !status->is_number_integer()) return kAXErrorCannotComplete;
            const auto code = status->get<AXError>();
            if (code == kAXErrorSuccess && number) {
                const auto window = reply->find("window");
                // A window number has to fit 32 bits. Anything outside 1 to 0xFFFFFFFF becomes 0,
                // where a bare cast would turn 4294967297 into window 1. Callers can therefore see
                // success together with the number 0, and on failure the number isn't written at
                // all.
                const auto value = window != reply->end() && window->is_number_integer() ? window->get<std::int64_t>() : 0;
                *number = value > 0 && value <= 0xFFFFFFFF ? static_cast<std::uint32_t>(value) : 0;
            }
            return code;
        };
    }
    return std::make_unique<AutoRaiseFocuser>(std::move(poster), std::move(agent), std::move(getWindowNumber), ownPID,
                                              dispatch.clock());
}

void AutoRaiseFocuser::startAgent() {
    // Without the symbols the helper is never launched. Other reasons for being off don't prevent
    // it.
    if (health().offReason == FocusOnlyHealth::OffReason::symbolsMissing) return;
    agent_->start();
}

bool AutoRaiseFocuser::isAvailable() const {
    std::lock_guard lock(healthLock_);
    return health_.isAvailable;
}

FocusOnlyHealth AutoRaiseFocuser::health() const {
    std::lock_guard lock(healthLock_);
    return health_;
}

AutoRaiseFocuser::Report AutoRaiseFocuser::report() const {
    Report report;
    // The parts are copied one after another under separate locks, so a report may combine values
    // from slightly different moments.
    report.health = health();
    report.missingSymbols = missingSymbols_;
    {
        std::lock_guard lock(checksLock_);
        report.recentChecks = checks_.entries;
    }
    report.appsThatRaiseThemselves = selfRaisingNames();
    report.agent = agent_->snapshot();
    return report;
}

void AutoRaiseFocuser::resetSelfRaisingApps() {
    {
        std::lock_guard lock(selfRaisingLock_);
        selfRaising_.reset();
    }
    logger_.info("apps that raise themselves: list reset");
}

std::string AutoRaiseFocuser::noteCallError(const std::string& detail) {
    // Carries the outcome out of the locked block, so that logging doesn't hold up other threads
    // asking for the health. The detail is returned unchanged for the caller to pass on.
    bool switchedOff = false;
    {
        std::lock_guard lock(healthLock_);
        switchedOff = health_.noteCallError();
    }
    logger_.notice("focus-only call failed: %{public}s", detail);
    // The 3 is written out in the message and isn't taken from FocusOnlyHealth, so it has to be
    // changed by hand along with the limit there.
    if (switchedOff) logger_.error("focus-only switched off after %ld call errors in a row; raising instead", 3L);
    return detail;
}

FocusOnlyHealth::MissResponse AutoRaiseFocuser::noteMiss(const std::string& key) {
    FocusOnlyHealth::MissResponse response;
    {
        std::lock_guard lock(healthLock_);
        // The response tells the caller how to go on; switching off is logged here, so the caller
        // needn't do it.
        response = health_.noteMiss(key);
    }
    if (response == FocusOnlyHealth::MissResponse::raiseAndSwitchOff)
        logger_.error("focus-only switched off: windows of %ld apps didn't take the focus before it ever worked; raising instead", 3L);
    return response;
}

void AutoRaiseFocuser::noteWorked() {
    std::lock_guard lock(healthLock_);
    health_.noteWorked();
}

void AutoRaiseFocuser::recordCheck(const std::string& app, const std::string& outcome) {
    // The time is taken before the lock, so entries from two threads can end up slightly out of
    // order.
    Check check{clock_.now(), app, outcome};
    std::lock_guard lock(checksLock_);
    checks_.append(std::move(check));
}

bool AutoRaiseFocuser::raisesItself(const std::string& key) const {
    std::lock_guard lock(selfRaisingLock_);
    return selfRaising_.contains(key);
}

bool AutoRaiseFocuser::recordSelfRaise(const std::string& key, const std::string& name) {
    std::lock_guard lock(selfRaisingLock_);
    // The key identifies the app for raisesItself, while the name is what selfRaisingNames lists.
    return selfRaising_.record(key, name);
}

std::vector<std::string> AutoRaiseFocuser::selfRaisingNames() const {
    std::lock_guard lock(selfRaisingLock_);
    return selfRaising_.sortedNames();
}

}  // namespace kelvory
