/*
 * Drives a UtilityRegistry through launch, switching and shutdown, with fake utilities that append
 * each call to one shared list. The fixture supplies in-memory defaults, a presenter that stores
 * what it is asked to show, and a log capture, so a test can compare the order of calls, the
 * stored switches, the running set, the problem texts and the log lines. Tests steer the fakes
 * through error fields and hooks, which may call back into the registry or throw. Errors and hooks
 * have to be set before the registry call they are meant to affect.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/PlaceholderUtility.hpp"
#include "app/UtilityRegistry.hpp"
#include "platform/foundation/UserDefaults.hpp"
#include "platform/oslog/LogCapture.hpp"

namespace kelvory {
namespace {

using Calls = std::vector<std::string>;

// A utility that records its calls; failable ones answer with the queued errors.
class FakeUtility : public virtual KelvoryUtility {
public:
    // The list is held by reference, so it has to outlive the utility; sharing one list is what
    // makes the order across several utilities visible.
    FakeUtility(std::string id, bool onByDefault, Calls& calls) : id_(std::move(id)), default_(onByDefault), calls_(calls) {}
    std::string id() const override { return id_; }
    std::string title() const override { return "T-" + id_; }
    std::string symbol() const override { return "circle"; }
    bool enabledByDefault() const override { return default_; }
    // The call is recorded before the hook runs, so it stays in the list even when the hook throws
    // or calls the registry again.
    void start() override {
        calls_.push_back("start " + id_);
        if (duringStart) duringStart();
    }
    void stop() override {
        calls_.push_back("stop " + id_);
        if (duringStop) duringStop();
    }
    ui::View settingsView() override { return ui::Empty(); }
    std::function<void()> duringStart;
    std::function<void()> duringStop;

protected:
    std::string id_;
    bool default_;
    Calls& calls_;
};

// Both bases bring a start and a stop, so this class has to choose. It takes those of
// FailableUtility, which leaves FakeUtility's versions, and with them the duringStart and
// duringStop hooks, out of play here.
class FakeFailable : public FakeUtility, public FailableUtility {
public:
    using FakeUtility::FakeUtility;
    void start() override { FailableUtility::start(); }
    void stop() override { FailableUtility::stop(); }
    // The error is copied and stays set, so every further attempt fails the same way until the
    // test resets the field.
    std::expected<void, UtilityError> tryStart() override {
        calls_.push_back("tryStart " + id_);
        if (startError) return std::unexpected(UtilityError{*startError});
        return {};
    }
    std::expected<void, UtilityError> tryStop() override {
        calls_.push_back("tryStop " + id_);
        if (stopError) return std::unexpected(UtilityError{*stopError});
        return {};
    }
    std::optional<std::string> startError;
    std::optional<std::string> stopError;
};

// Each call to show adds one pair of page and message, so the size of the list tells how often
// Settings was opened and not just with what.
struct Presenter : SettingsPresenting {
    std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> shown;
    void show(std::optional<std::string> page, std::optional<std::string> message) override {
        shown.emplace_back(std::move(page), std::move(message));
    }
};

// Whether the shell's "platform" log has exactly this line at this level.
bool logged(const LogCapture& log, const std::string& message, LogLevel level) {
    // The message has to match to the character, including leading spaces and a trailing newline;
    // the description test relies on that.
    for (const auto& record : log.records())
        if (record.message == message && record.level == level && record.subsystem == "com.pomerind.kelvory" &&
            record.category == "platform")
            return true;
    return false;
}

class UtilityRegistryTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so a switch stored in one test is never seen
    // by the next.
    std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    Calls calls;
    std::shared_ptr<Presenter> presenter = std::make_shared<Presenter>();
    // Exists before the test body makes a registry, so whatever the registry logs from its
    // construction onwards is captured.
    LogCapture log;

    std::shared_ptr<FakeUtility> plain(std::string id, bool onByDefault = true) {
        return std::make_shared<FakeUtility>(std::move(id), onByDefault, calls);
    }
    std::shared_ptr<FakeFailable> failable(std::string id, bool onByDefault = true) {
        return std::make_shared<FakeFailable>(std::move(id), onByDefault, calls);
    }
    // The presenter is set before the registry is handed out, so even a failure in the first
    // startEnabled has somewhere to be shown.
    std::unique_ptr<UtilityRegistry> make(std::vector<std::shared_ptr<KelvoryUtility>> list) {
        auto registry = std::make_unique<UtilityRegistry>(std::move(list), *defaults);
        registry->setPresenter(presenter);
        return registry;
    }
};

TEST_F(UtilityRegistryTest, FirstLaunchStartsTheDefaultsInOrderAndWritesNoSwitch) {
    auto registry = make(makePlaceholderUtilities({}));
    registry->startEnabled();
    EXPECT_EQ(registry->running(),
              (UtilityRegistry::RunningSet{"menubar", "fans", "keepawake", "displays", "cleaning", "servers"}));
    EXPECT_TRUE(presenter->shown.empty());
    // Looks for the stored object instead of reading a bool, because a stored false would look the
    // same as an absent key.
    for (const auto& utility : registry->utilities())
        EXPECT_FALSE(defaults->objectForKey(UtilityRegistry::enabledKey(utility->id()))) << utility->id();
    EXPECT_TRUE(logged(log, "Started menubar", LogLevel::notice));
    EXPECT_FALSE(logged(log, "Started tablet", LogLevel::notice));
}

TEST_F(UtilityRegistryTest, SwitchesReadOnlyBoolsFromTheDefaults) {
    struct Case {
        const char* id;
        UserDefaults::Value stored;
        bool expected;
    };
    // Only a stored Bool counts; anything else means the utility's default.
    const Case cases[] = {
        {"tablet", UserDefaults::Value("yes"), false},      // default off
        {"autoraise", UserDefaults::Value(1), false},       // default off; a number is not a Bool
        {"displays", UserDefaults::Value(0), true},         // default on
        {"menubar", UserDefaults::Value("NO"), true},       // default on
        {"keepawake", UserDefaults::Value(0.0), true},      // default on
        {"servers", UserDefaults::Value(false), false},
        {"cleaning", UserDefaults::Value(true), true},
    };
    // The five values that are not Bools are picked so that a loose reading would flip the result:
    // 1 would turn autoraise on although its default is off, and 0 would turn displays off
    // although its default is on.
    for (const auto& c : cases) defaults->set(c.stored, UtilityRegistry::enabledKey(c.id));
    auto registry = make(makePlaceholderUtilities({}));
    for (const auto& c : cases) EXPECT_EQ(registry->enabled().at(c.id), c.expected) << c.id;
    EXPECT_TRUE(registry->enabled().at("fans"));  // absent: its default
    // The seven ids of the table plus fans; an utility without a stored switch still has its
    // entry.
    EXPECT_EQ(registry->enabled().size(), 8u);
}

TEST_F(UtilityRegistryTest, DuplicateIdKeepsTheFirstAndLogsOneFault) {
    auto first = plain("fans");
    // The second fans is off by default and the first one on, so the switch checked at the end
    // shows whose default was used.
    auto registry = make({first, plain("keepawake"), plain("fans", false)});
    ASSERT_EQ(registry->utilities().size(), 2u);
    // Compares the pointers, since both utilities have the same id and the same title.
    EXPECT_EQ(registry->utility("fans"), first);
    EXPECT_EQ(registry->utility("nothing"), nullptr);
    int faults = 0;
    for (const auto& record : log.records())
        if (record.message == "Utility id fans is registered twice; ignoring the second one" &&
            record.level == LogLevel::fault && record.category == "platform")
            ++faults;
    EXPECT_EQ(faults, 1);
    // The dropped one never reaches the switches either.
    EXPECT_TRUE(registry->enabled().at("fans"));
}

TEST_F(UtilityRegistryTest, StartProblemTextTrimsAndEndsTheDescription) {
    struct Case {
        std::string description;
        std::string problem;
    };
    // Blanks are trimmed at both ends, then a full stop is added unless the text already ends a
    // sentence: "  helper refused\n" becomes "helper refused." while "Nope!" stays as it is. A
    // description with nothing left after trimming gets no full stop, so the problem ends in the
    // space after "start.".
    const Case cases[] = {
        {"  helper refused\n", "T-x couldn't start. helper refused."},
        {"\u00a0no access\u2028", "T-x couldn't start. no access."},  // Unicode spaces and line breaks
        {"Nope!", "T-x couldn't start. Nope!"},
        {"Really?", "T-x couldn't start. Really?"},
        {"Done.", "T-x couldn't start. Done."},
        {"   \n ", "T-x couldn't start. "},
        {"", "T-x couldn't start. "},
        {"a . b", "T-x couldn't start. a . b."},
        {"Nein…", "T-x couldn't start. Nein…."},  // only ".", "!" and "?" end a sentence here
    };
    for (const auto& c : cases) {
        auto utility = failable("x");
        utility->startError = c.description;
        auto registry = make({utility});
        // A direct start returns the failure to its caller and also keeps it as the utility's
        // state, so the same text is expected in both places.
        auto failure = registry->start(*utility);
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->message, c.problem);
        EXPECT_EQ(registry->state("x"), UtilityRegistry::State::failed(c.problem));
        EXPECT_FALSE(registry->running().contains("x"));
    }
    // The log keeps the description as it came.
    EXPECT_TRUE(logged(log, "x failed to start:   helper refused\n", LogLevel::error));
}

TEST_F(UtilityRegistryTest, TwoFailuresOpenSettingsAtTheFirstWithBothLines) {
    auto fans = failable("fans");
    fans->startError = "no helper";
    auto autoraise = failable("autoraise");
    autoraise->startError = "no access";
    auto registry = make({plain("menubar"), fans, autoraise});
    registry->startEnabled();
    // The failures of one launch are gathered into a single call; showing each by itself would
    // give two entries here. The page is that of the first failure in list order, and the lines
    // follow the same order.
    ASSERT_EQ(presenter->shown.size(), 1u);
    EXPECT_EQ(presenter->shown[0].first, "fans");
    EXPECT_EQ(presenter->shown[0].second,
              "T-fans couldn't start. no helper.\nT-autoraise couldn't start. no access.");
    EXPECT_EQ(registry->running(), UtilityRegistry::RunningSet{"menubar"});
    // The switch stays on: the next launch tries again.
    EXPECT_TRUE(registry->enabled().at("fans"));
}

TEST_F(UtilityRegistryTest, FailuresAreNotShownWithoutAPresenter) {
    auto fans = failable("fans");
    fans->startError = "no helper";
    auto registry = make({fans});
    // Drops the fixture's own pointer, the one that kept the presenter alive.
    presenter.reset();
    registry->startEnabled();  // the presenter is held weakly and gone: nothing to call
    EXPECT_TRUE(registry->problems().contains("fans"));
}

// The utility b is off by default and so appears in neither direction: the starts are a, c and the
// stops c, a.
TEST_F(UtilityRegistryTest, StopAllGoesInReverseOrderAndOnlyTouchesRunningOnes) {
    auto registry = make({plain("a"), plain("b", false), plain("c")});
    registry->startEnabled();
    EXPECT_EQ(calls, (Calls{"start a", "start c"}));
    registry->startEnabled();  // what runs is not started again
    EXPECT_EQ(calls.size(), 2u);
    calls.clear();
    registry->stopAll();
    EXPECT_EQ(calls, (Calls{"stop c", "stop a"}));
    EXPECT_TRUE(registry->running().empty());
    EXPECT_TRUE(logged(log, "Stopped c", LogLevel::notice));
}

TEST_F(UtilityRegistryTest, FailedStopKeepsTheUtilityRunningUntilAStopSucceeds) {
    auto fans = failable("fans");
    auto registry = make({plain("menubar"), fans});
    registry->startEnabled();
    fans->stopError = "the helper didn't confirm";
    registry->stopAll();
    const std::string problem =
        "T-fans couldn't turn off completely. the helper didn't confirm. Kelvory will try again when it quits.";
    // Running and failed hold at the same time. The failed stop leaves the id in the running set,
    // which is how a later stopAll finds it, while the state reports the problem instead of
    // running.
    EXPECT_TRUE(registry->running().contains("fans"));
    EXPECT_EQ(registry->state("fans"), UtilityRegistry::State::failed(problem));
    EXPECT_TRUE(presenter->shown.empty());  // quitting opens no Settings
    EXPECT_TRUE(logged(log, "fans failed to stop: the helper didn't confirm", LogLevel::error));

    // The delegate's stopAll at termination finds only fans and tries it once more.
    fans->stopError.reset();
    // Cleared so that only the second pass is compared; menubar stopped in the first pass and must
    // not show up again.
    calls.clear();
    registry->stopAll();
    EXPECT_EQ(calls, (Calls{"tryStop fans"}));
    // The successful stop has to remove the old problem too, or the state would still be failed.
    EXPECT_EQ(registry->state("fans"), UtilityRegistry::State::off());
}

TEST_F(UtilityRegistryTest, SetEnabledStoresThenActs) {
    auto tablet = plain("tablet", false);
    auto registry = make({tablet});
    registry->setEnabled(true, "tablet");
    EXPECT_EQ(defaults->objectForKey("utility.tablet.enabled"), UserDefaults::Value(true));
    EXPECT_EQ(registry->state("tablet"), UtilityRegistry::State::running());
    registry->setEnabled(false, "tablet");
    // Switching off stores an explicit false and doesn't remove the key, so a utility that is on
    // by default stays off at the next launch.
    EXPECT_EQ(defaults->objectForKey("utility.tablet.enabled"), UserDefaults::Value(false));
    EXPECT_EQ(registry->state("tablet"), UtilityRegistry::State::off());
    EXPECT_EQ(calls, (Calls{"start tablet", "stop tablet"}));

    registry->setEnabled(true, "unknown");  // nothing stored for an unknown id
    EXPECT_FALSE(defaults->objectForKey("utility.unknown.enabled"));
    EXPECT_FALSE(registry->enabled().contains("unknown"));
    // Asking for the state of an id that isn't registered answers off and is no error.
    EXPECT_EQ(registry->state("unknown"), UtilityRegistry::State::off());
}

TEST_F(UtilityRegistryTest, SetEnabledFailureShowsThatOneProblem) {
    auto autoraise = failable("autoraise", false);
    autoraise->startError = "Pointer tracking was refused";
    auto registry = make({autoraise});
    registry->setEnabled(true, "autoraise");
    // A single switch shows its failure right away, with one line and that utility's own page.
    ASSERT_EQ(presenter->shown.size(), 1u);
    EXPECT_EQ(presenter->shown[0].first, "autoraise");
    EXPECT_EQ(presenter->shown[0].second, "T-autoraise couldn't start. Pointer tracking was refused.");
}

TEST_F(UtilityRegistryTest, SwitchingToTheCurrentStateClearsTheProblem) {
    auto fans = failable("fans");
    auto registry = make({fans});
    registry->startEnabled();
    fans->stopError = "busy";
    registry->setEnabled(false, "fans");  // the stop fails: still running, with a problem
    const std::string problem = "T-fans couldn't turn off completely. busy. Kelvory will try again when it quits.";
    ASSERT_EQ(registry->state("fans"), UtilityRegistry::State::failed(problem));
    EXPECT_TRUE(registry->running().contains("fans"));
    // The switch's own failure is shown at once, at the utility's page.
    ASSERT_EQ(presenter->shown.size(), 1u);
    EXPECT_EQ(presenter->shown[0], (std::pair<std::optional<std::string>, std::optional<std::string>>{"fans", problem}));
    // The switch now agrees with what is running, so there is nothing left to report and the
    // problem from the failed stop goes away.
    registry->setEnabled(true, "fans");  // switched on and already running
    EXPECT_EQ(registry->state("fans"), UtilityRegistry::State::running());

    // The mirrored case: a failed start leaves the utility switched on but not running, and
    // switching it off clears the problem. The new id keeps it apart from the switch for fans
    // stored in the same defaults.
    auto other = failable("other", false);
    other->startError = "no";
    auto second = make({other});
    second->setEnabled(true, "other");
    ASSERT_EQ(second->state("other").kind, UtilityRegistry::State::Kind::failed);
    second->setEnabled(false, "other");  // off and not running
    EXPECT_EQ(second->state("other"), UtilityRegistry::State::off());
}

TEST_F(UtilityRegistryTest, SwitchDuringItsOwnStartOrStopIsDropped) {
    auto fans = plain("fans", false);
    auto registry = make({fans});
    // The registry is called again for the same utility while its start is still under way. The
    // inner call must neither store false nor stop the utility, so the outer true is what remains.
    fans->duringStart = [&] { registry->setEnabled(false, "fans"); };
    registry->setEnabled(true, "fans");
    EXPECT_EQ(defaults->objectForKey("utility.fans.enabled"), UserDefaults::Value(true));
    EXPECT_TRUE(registry->enabled().at("fans"));
    EXPECT_TRUE(registry->running().contains("fans"));

    // The same from the other side: the inner true is dropped during the stop. The final list of
    // exactly one start and one stop shows that neither inner call was carried out later.
    fans->duringStop = [&] { registry->setEnabled(true, "fans"); };
    registry->setEnabled(false, "fans");
    EXPECT_EQ(defaults->objectForKey("utility.fans.enabled"), UserDefaults::Value(false));
    EXPECT_FALSE(registry->enabled().at("fans"));
    EXPECT_FALSE(registry->running().contains("fans"));
    EXPECT_EQ(calls, (Calls{"start fans", "stop fans"}));
}

TEST_F(UtilityRegistryTest, AnotherUtilitysSwitchDuringAStartIsActedOn) {
    auto menubar = plain("menubar");
    auto tablet = plain("tablet", false);
    auto registry = make({menubar, tablet});
    // Only the utility being started is busy, so a switch for another one goes through. By the
    // time startEnabled is done with the list, tablet must have been started once, not a second
    // time by the launch itself.
    menubar->duringStart = [&] { registry->setEnabled(true, "tablet"); };
    registry->startEnabled();
    EXPECT_EQ(calls, (Calls{"start menubar", "start tablet"}));
    EXPECT_EQ(registry->running(), (UtilityRegistry::RunningSet{"menubar", "tablet"}));
}

TEST_F(UtilityRegistryTest, AUtilityThatThrowsCountsAsFailingAndTheOthersStillStop) {
    auto menubar = plain("menubar");
    auto fans = plain("fans");
    auto servers = plain("servers");
    auto registry = make({menubar, fans, servers});
    // This is a plain utility without tryStart, so the exception is its only way to fail; the text
    // of what() takes the place of the error description.
    fans->duringStart = [] { throw std::runtime_error("boom"); };
    registry->startEnabled();
    ASSERT_EQ(presenter->shown.size(), 1u);
    EXPECT_EQ(presenter->shown[0].second, "T-fans couldn't start. boom.");
    EXPECT_EQ(registry->running(), (UtilityRegistry::RunningSet{"menubar", "servers"}));

    fans->duringStart = nullptr;
    registry->setEnabled(true, "fans");  // not left busy: the switch still works
    EXPECT_EQ(registry->state("fans"), UtilityRegistry::State::running());

    // An int is no std::exception and has no text to show, so the registry has to catch
    // everything. Only the kind of state is checked for that reason.
    fans->duringStop = [] { throw 42; };
    calls.clear();
    registry->stopAll();
    // The stops run in reverse, so menubar comes after the one that throws; its entry shows that
    // the exception didn't end the loop.
    EXPECT_EQ(calls, (Calls{"stop servers", "stop fans", "stop menubar"}));
    EXPECT_EQ(registry->running(), UtilityRegistry::RunningSet{"fans"});
    EXPECT_EQ(registry->state("fans").kind, UtilityRegistry::State::Kind::failed);
}

TEST_F(UtilityRegistryTest, ObserversHearOnlyRealChanges) {
    auto registry = make({plain("a")});
    int changes = 0;
    auto token = registry->observeChanges([&] { ++changes; });
    registry->startEnabled();  // running changes
    EXPECT_EQ(changes, 1);
    registry->setEnabled(true, "a");  // enabled unchanged, no problem to clear
    EXPECT_EQ(changes, 1);
    registry->setEnabled(false, "a");  // enabled and running change
    // Goes from 1 to 3 because the switch and the running set are announced separately, so an
    // observer is called twice for one switch.
    EXPECT_EQ(changes, 3);
}

}  // namespace
}  // namespace kelvory
