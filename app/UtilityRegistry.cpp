/*
 * Runs the utilities according to the user's stored switches and publishes the outcome. The
 * constructor fixes the list and reads the switches but starts nothing; startEnabled, setEnabled
 * and stopAll then go through start and stop. Those two record the running set and the problem
 * text and hand a failure back, and the caller decides whether it is shown. While a utility's own
 * code runs its id is in busy_, which makes setEnabled ignore a switch made from inside that code.
 * Each published value is changed by editing a copy and setting it whole.
 */
#include "app/UtilityRegistry.hpp"

#include <exception>
#include <ranges>

#include "app/ShellLog.hpp"
#include "platform/foundation/UnicodeText.hpp"
#include "platform/foundation/UserDefaults.hpp"

namespace kelvory {

namespace {

// A utility's start or stop is promised not to throw; one that does anyway counts as a
// failure with the exception's text, so a faulty utility neither ends the application
// nor keeps the others from stopping at quit, and its switch never stays busy.
template <class Action>
std::expected<void, UtilityError> guarded(Action&& action) {
    try {
        return action();
    } catch (const std::exception& error) {
        return std::unexpected(UtilityError{error.what()});
    } catch (...) {
        return std::unexpected(UtilityError{"An unexpected error occurred."});
    }
}

}  // namespace

UtilityRegistry::UtilityRegistry(std::vector<std::shared_ptr<KelvoryUtility>> utilities, UserDefaults& defaults)
    : defaults_(defaults) {
    std::set<std::string, std::less<>> seen;
    for (auto& utility : utilities) {
        if (!utility) continue;
        auto id = utility->id();
        if (!seen.insert(id).second) {
            platformLog().fault("Utility id %{public}s is registered twice; ignoring the second one", id);
            continue;
        }
        utilities_.push_back(std::move(utility));
    }
    EnabledMap enabled;
    for (const auto& utility : utilities_) {
        auto id = utility->id();
        auto stored = defaults_.objectForKey(enabledKey(id));
        // A missing value and one that can't be read as a boolean both fall back to the utility's
        // default. The default isn't written to the store, so the switch keeps following it until
        // the user makes a choice.
        std::optional<bool> flag = stored ? stored->boolValue() : std::nullopt;
        enabled[id] = flag.value_or(utility->enabledByDefault());
    }
    enabled_.set(std::move(enabled));
}

Subscription UtilityRegistry::observeChanges(std::function<void()> handler) {
    // The three observables pass different types, so each gets a small adapter around one shared
    // handler. Switching one utility can call it more than once, as the switch, the running set
    // and the problems are set separately.
    auto shared = std::make_shared<std::function<void()>>(std::move(handler));
    auto subscriptions = std::make_shared<std::vector<Subscription>>();
    subscriptions->push_back(enabled_.observe([shared](const EnabledMap&) { (*shared)(); }));
    subscriptions->push_back(running_.observe([shared](const RunningSet&) { (*shared)(); }));
    subscriptions->push_back(problems_.observe([shared](const ProblemMap&) { (*shared)(); }));
    // The returned subscription owns the other three through the shared vector, so ending it ends
    // them together.
    return Subscription([subscriptions] { subscriptions->clear(); });
}

std::shared_ptr<KelvoryUtility> UtilityRegistry::utility(std::string_view id) const {
    for (const auto& utility : utilities_)
        if (utility->id() == id) return utility;
    return nullptr;
}

UtilityRegistry::State UtilityRegistry::state(std::string_view id) const {
    // A problem comes before running: a utility whose stop failed is still in the running set, yet
    // reads as failed.
    if (auto it = problems().find(id); it != problems().end()) return State::failed(it->second);
    if (running().contains(id)) return State::running();
    return State::off();
}

std::string UtilityRegistry::enabledKey(std::string_view id) { return "utility." + std::string(id) + ".enabled"; }

std::string UtilityRegistry::utilityProblemText(std::string_view description) {
    auto text = UnicodeText::trimmingWhitespaceAndNewlines(description);
    // Nothing may be added to an empty text, and back() needs at least one character. Otherwise "
    // Disk is full\n" becomes "Disk is full.", while "Try again?" keeps its own ending.
    if (text.empty()) return text;
    char last = text.back();
    if (last == '.' || last == '!' || last == '?') return text;
    return text + ".";
}

void UtilityRegistry::markRunning(const std::string& id, bool isRunning) {
    auto set = running();
    if (isRunning)
        set.insert(id);
    else
        set.erase(id);
    running_.set(std::move(set));
}

void UtilityRegistry::setProblem(const std::string& id, std::optional<std::string> problem) {
    auto map = problems();
    if (problem)
        map[id] = std::move(*problem);
    else
        map.erase(id);
    problems_.set(std::move(map));
}

std::optional<UtilityRegistry::Failure> UtilityRegistry::start(KelvoryUtility& utility) {
    auto id = utility.id();
    busy_.insert(id);
    auto result = guarded([&]() -> std::expected<void, UtilityError> {
        // A failable utility reports its error as a value; for a plain one, returning without an
        // exception counts as success.
        if (auto* failable = dynamic_cast<FailableUtility*>(&utility)) return failable->tryStart();
        utility.start();
        return {};
    });
    if (!result) {
        const auto& description = result.error().localizedDescription;
        // A utility titled "Fans" that fails with "no sensor" gives "Fans couldn't start. no
        // sensor."; the log line below keeps the raw description.
        auto message = utility.title() + " couldn't start. " + utilityProblemText(description);
        setProblem(id, message);
        platformLog().error("%{public}s failed to start: %{public}s", id, description);
        busy_.erase(id);
        return Failure{id, message};
    }
    markRunning(id, true);
    setProblem(id, std::nullopt);
    platformLog().notice("Started %{public}s", id);
    // The id is released only after the outcome is recorded, so a setEnabled for it made during
    // those updates is still ignored.
    busy_.erase(id);
    return std::nullopt;
}

std::optional<UtilityRegistry::Failure> UtilityRegistry::stop(KelvoryUtility& utility) {
    auto id = utility.id();
    busy_.insert(id);
    auto result = guarded([&]() -> std::expected<void, UtilityError> {
        if (auto* failable = dynamic_cast<FailableUtility*>(&utility)) return failable->tryStop();
        utility.stop();
        return {};
    });
    // The id stays in the running set after a failed stop. That is what lets stopAll, or another
    // switch to off, try again, as the message promises.
    if (!result) {
        const auto& description = result.error().localizedDescription;
        auto message = utility.title() + " couldn't turn off completely. " + utilityProblemText(description) +
                       " Kelvory will try again when it quits.";
        setProblem(id, message);
        platformLog().error("%{public}s failed to stop: %{public}s", id, description);
        busy_.erase(id);
        return Failure{id, message};
    }
    markRunning(id, false);
    setProblem(id, std::nullopt);
    platformLog().notice("Stopped %{public}s", id);
    busy_.erase(id);
    return std::nullopt;
}

void UtilityRegistry::show(const std::vector<Failure>& failures) {
    if (failures.empty()) return;
    auto presenter = presenter_.lock();
    // Without a presenter the message isn't shown, but the problem texts stay in problems().
    if (!presenter) return;
    std::string message;
    for (const auto& failure : failures) {
        if (!message.empty()) message += "\n";
        message += failure.message;
    }
    // One call carries every message, a line each, under the id of the first failure; separate
    // calls would each bring their own.
    presenter->show(failures.front().id, message);
}

void UtilityRegistry::startEnabled() {
    std::vector<Failure> failures;
    // A copy: a utility's start may switch another one through the registry.
    auto list = utilities_;
    for (const auto& utility : list) {
        auto id = utility->id();
        auto it = enabled().find(id);
        // Switches and running set are read afresh for each utility, so one that an earlier start
        // switched off or already started is skipped.
        if (it == enabled().end() || !it->second || running().contains(id)) continue;
        if (auto failure = start(*utility)) failures.push_back(std::move(*failure));
    }
    show(failures);
}

void UtilityRegistry::stopAll() {
    auto list = utilities_;
    // The running set is checked at each step, so a utility that another's stop has already ended
    // isn't stopped twice.
    for (const auto& utility : std::views::reverse(list))
        if (running().contains(utility->id())) stop(*utility);
}

void UtilityRegistry::setEnabled(bool on, const std::string& id) {
    auto found = utility(id);
    if (!found || busy_.contains(id)) return;
    // The choice is stored before it is acted on, so a failed start leaves the switch on and the
    // next startEnabled tries again.
    defaults_.set(on, enabledKey(id));
    auto map = enabled();
    map[id] = on;
    enabled_.set(std::move(map));
    bool isRunning = running().contains(id);
    if (on && !isRunning) {
        if (auto failure = start(*found)) show({*failure});
    } else if (!on && isRunning) {
        if (auto failure = stop(*found)) show({*failure});
    } else {
        // Nothing has to start or stop, but an old problem may remain: switching off a utility
        // that failed to start clears its failure here.
        setProblem(id, std::nullopt);
    }
}

}  // namespace kelvory
