#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/KelvoryUtility.hpp"
#include "platform/dispatch/Observable.hpp"
#include "platform/dispatch/Subscription.hpp"

namespace kelvory {

class UserDefaults;

// The utilities in their fixed order, the user's switches ("utility.<id>.enabled"), the
// running set and the last start or stop problem of each. Main queue only; never throws.
class UtilityRegistry {
public:
    struct Failure {
        std::string id;
        std::string message;  // the problem text also stored in problems()
        friend bool operator==(const Failure&, const Failure&) = default;
    };

    struct State {
        enum class Kind { failed, running, off };
        Kind kind = Kind::off;
        std::string problem;  // failed only
        static State failed(std::string problem) { return {Kind::failed, std::move(problem)}; }
        static State running() { return {Kind::running, {}}; }
        static State off() { return {Kind::off, {}}; }
        friend bool operator==(const State&, const State&) = default;
    };

    using EnabledMap = std::map<std::string, bool, std::less<>>;
    using RunningSet = std::set<std::string, std::less<>>;
    using ProblemMap = std::map<std::string, std::string, std::less<>>;

    // Keeps the first utility of each id (a later one is dropped with a fault line) and
    // reads every switch from the store, which must outlive the registry.
    UtilityRegistry(std::vector<std::shared_ptr<KelvoryUtility>> utilities, UserDefaults& defaults);

    void setPresenter(std::weak_ptr<SettingsPresenting> presenter) { presenter_ = std::move(presenter); }
    std::shared_ptr<SettingsPresenting> presenter() const { return presenter_.lock(); }

    const std::vector<std::shared_ptr<KelvoryUtility>>& utilities() const { return utilities_; }
    const EnabledMap& enabled() const { return enabled_.value(); }
    const RunningSet& running() const { return running_.value(); }
    const ProblemMap& problems() const { return problems_.value(); }
    // Called after each real change of enabled, running or problems.
    Subscription observeChanges(std::function<void()> handler);

    std::shared_ptr<KelvoryUtility> utility(std::string_view id) const;
    State state(std::string_view id) const;

    // The user's switch: stored, then acted on. Ignored for an unknown id or a utility
    // whose start or stop is under way.
    void setEnabled(bool on, const std::string& id);
    // Starts every switched-on utility that is not running, in order, and shows the failures.
    void startEnabled();
    // Stops every running utility in reverse order; failures are recorded, not shown.
    void stopAll();

    std::optional<Failure> start(KelvoryUtility& utility);
    std::optional<Failure> stop(KelvoryUtility& utility);

    static std::string enabledKey(std::string_view id);
    // The error's description trimmed and ended with a full stop (empty stays empty).
    static std::string utilityProblemText(std::string_view description);

private:
    void show(const std::vector<Failure>& failures);
    void markRunning(const std::string& id, bool running);
    void setProblem(const std::string& id, std::optional<std::string> problem);

    std::vector<std::shared_ptr<KelvoryUtility>> utilities_;
    std::weak_ptr<SettingsPresenting> presenter_;
    UserDefaults& defaults_;
    Observable<EnabledMap> enabled_;
    Observable<RunningSet> running_;
    Observable<ProblemMap> problems_;
    RunningSet busy_;
};

}  // namespace kelvory
