/*
 * Checks the hot-key calls of CarbonEventManager against a LocalMachine. A test installs Handler
 * objects on the application event target, registers combinations, and has a second connection,
 * the tool, press or type them. The main queue is then run until idle, the handlers write what
 * they did into one shared log, and the test compares that log with the expected lines. Because
 * the log keeps order, it shows which handlers ran as well as which came first.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/carbon/CarbonEvents.hpp"
#include "platform/dispatch/TestDispatch.hpp"
#include "simmac/LocalMachine.hpp"

namespace kelvory {
namespace {

using nlohmann::json;

constexpr OSType kKeepAwake = fourCharCode("KVKA");
constexpr OSType kTablet = fourCharCode("KVTB");
constexpr EventTypeSpec kPressed{kEventClassKeyboard, kEventHotKeyPressed};

// A handler as the utilities write them: its signature, and an id unless any id will do.
struct Handler {
    std::string name;
    OSType signature;
    // With nullopt the signature alone decides; with a value both signature and id must match.
    std::optional<std::uint32_t> id;
    // Borrowed from the fixture, so the handlers of one test write into the same sequence of
    // lines.
    std::vector<std::string>* log;
    // Must be set when callsNext is true, since handle() uses it without a check; otherwise it is
    // not read.
    CarbonEventManager* manager = nullptr;
    bool callsNext = false;

    // Static, so that its address fits EventHandlerUPP; the object comes back through userData.
    // The manager is given only the address of the Handler, so the object has to stay in place for
    // as long as events can still reach it.
    static OSStatus handle(EventHandlerCallRef next, EventRef event, void* userData) {
        if (!event || !userData) return eventNotHandledErr;
        auto& self = *static_cast<Handler*>(userData);
        EventHotKeyID hotKey;
        const OSStatus read =
            GetEventParameter(event, kEventParamDirectObject, typeEventHotKeyID, nullptr, sizeof hotKey, nullptr, &hotKey);
        // An event whose hot key can't be read is answered with the read's own status, and nothing
        // is logged.
        if (read != noErr) return read;
        // For example, a press carrying {kTablet, 2} that reaches a handler for {kTablet, 1} has
        // the right signature but the wrong id, so it is passed on.
        if (hotKey.signature != self.signature || (self.id && hotKey.id != *self.id)) {
            self.log->push_back(self.name + " passes");
            return eventNotHandledErr;
        }
        // The argument is built before push_back appends it, so the lines of the handlers called
        // here land in the log ahead of this one. The number at its end is the status they
        // returned.
        if (self.callsNext) self.log->push_back(self.name + " first lets the next run: " + std::to_string(self.manager->CallNextEventHandler(next, event)));
        self.log->push_back(self.name + " runs");
        return noErr;
    }
};

// Sets up one simulated Mac with two connections: manager_ acts as the application under test with
// pid 4100, and tool_, with pid 900, plays the user or the system. The machine and the managers
// depend on dispatch_, whose main queue runs the handlers, so a test sees their effects only after
// that queue has been run.
class CarbonEventsTest : public ::testing::Test {
protected:
    CarbonEventsTest() : local_(dispatch_.clock()) {
        local_.with([](simmac::Machine& m) {
            auto profile = simmac::Machine::readProfile("laptop-14");
            // The system holds key 49 with Command from the start, which gives the tests a
            // combination that no process registered.
            profile["hotKeys"] = {{"system", {{{"keyCode", 49}, {"modifiers", cmdKey}, {"name", "Spotlight"}}}}};
            m.loadProfile(profile);
        });
        tool_ = local_.connect({.pid = 900, .name = "simmac"});
        manager_ = makeManager(4100);
    }

    // Connects under the given pid, so two managers with different pids count as two processes
    // although they share one main queue.
    std::unique_ptr<CarbonEventManager> makeManager(int pid) {
        return std::make_unique<CarbonEventManager>(std::shared_ptr<simmac::MachineAccess>(local_.connect({.pid = pid})), dispatch_.mainQueue());
    }
    // Returns the reference RemoveEventHandler needs. EXPECT is used here, and in the helpers
    // below, because ASSERT can't be used in a function that returns a value.
    EventHandlerRef install(CarbonEventManager& manager, Handler& handler, EventTypeSpec type = kPressed) {
        EventHandlerRef ref = nullptr;
        EXPECT_EQ(manager.InstallEventHandler(manager.GetApplicationEventTarget(), &Handler::handle, 1, &type, &handler, &ref), noErr);
        return ref;
    }
    // Registers on manager_, with the expectation that the combination is free; refusals are
    // tested with direct calls instead.
    EventHotKeyRef hold(std::uint32_t keyCode, std::uint32_t modifiers, EventHotKeyID id) {
        EventHotKeyRef ref = nullptr;
        EXPECT_EQ(manager_->RegisterEventHotKey(keyCode, modifiers, id, manager_->GetApplicationEventTarget(), 0, &ref), noErr);
        return ref;
    }
    json press(std::uint32_t keyCode, std::uint32_t modifiers) {
        auto reply = tool_->request({{"op", "hotkey.press"}, {"keyCode", keyCode}, {"modifiers", modifiers}});
        // A failed request is reported here and yields a null json. Indexing that gives null
        // again, so a caller's comparison with true, false or a string fails too, without an
        // exception.
        EXPECT_TRUE(reply);
        // The handlers run on the main queue, so without this the caller would look at the log
        // before they had written to it.
        dispatch_.runUntilIdle();
        return reply ? *reply : json();
    }

    // The order of the members matters: local_ is built from the clock of dispatch_, so dispatch_
    // comes first. Destruction runs the other way, so manager_ goes before the machine and the
    // queue.
    TestDispatch dispatch_;
    simmac::LocalMachine local_;
    std::unique_ptr<simmac::MachineAccess> tool_;
    std::unique_ptr<CarbonEventManager> manager_;
    std::vector<std::string> log_;
};

// Keep Awake's handler and the tablet's two, installed in that order: each press reaches the
// newest handler first and is passed on until its own handler takes it.
TEST_F(CarbonEventsTest, APressRunsOnlyItsOwnHandlerTheOthersPassItOn) {
    Handler keepAwake{"keep awake", kKeepAwake, std::nullopt, &log_};
    Handler shortcut{"tablet shortcut", kTablet, 1, &log_};
    Handler escape{"tablet escape", kTablet, 2, &log_};
    install(*manager_, keepAwake);
    install(*manager_, shortcut);
    install(*manager_, escape);
    // The id 9 is arbitrary, as keepAwake asks for none: its signature is enough.
    hold(40, controlKey | optionKey, {kKeepAwake, 9});
    hold(17, controlKey | optionKey | cmdKey, {kTablet, 1});
    hold(53, 0, {kTablet, 2});

    // Each row is a key code and the full log of its press. Key 53 belongs to the newest handler
    // and stops there; key 40 belongs to the oldest, so both newer ones log a pass first.
    const std::vector<std::pair<std::uint32_t, std::vector<std::string>>> presses = {
        {53, {"tablet escape runs"}},
        {17, {"tablet escape passes", "tablet shortcut runs"}},
        {40, {"tablet escape passes", "tablet shortcut passes", "keep awake runs"}},
    };
    const std::map<std::uint32_t, std::uint32_t> modifiers = {{53, 0}, {17, controlKey | optionKey | cmdKey}, {40, controlKey | optionKey}};
    for (const auto& [keyCode, expected] : presses) {
        // Every row expects only its own lines.
        log_.clear();
        EXPECT_EQ(press(keyCode, modifiers.at(keyCode))["delivered"], true);
        EXPECT_EQ(log_, expected) << "key " << keyCode;
    }
}

TEST_F(CarbonEventsTest, AHandlerThatCallsTheNextOneRunsTheRestOfTheChainOnce) {
    Handler older{"older", kKeepAwake, std::nullopt, &log_};
    // Installed last, so it gets the press first and decides when the older one runs.
    Handler newer{"newer", kKeepAwake, std::nullopt, &log_, manager_.get(), true};
    install(*manager_, older);
    install(*manager_, newer);
    hold(40, controlKey, {kKeepAwake, 1});
    press(40, controlKey);
    // The older handler's line comes first because it runs inside the newer one's call, and the 0
    // is its noErr. Its line appears once: the newer handler returns noErr as well, so the press
    // is not passed on a second time.
    EXPECT_EQ(log_, (std::vector<std::string>{"older runs", "newer first lets the next run: 0", "newer runs"}));
}

TEST_F(CarbonEventsTest, NothingHandlesAPressOnceItsHandlerIsRemovedOrItsHotKeyUnregistered) {
    Handler keepAwake{"keep awake", kKeepAwake, std::nullopt, &log_};
    auto handler = install(*manager_, keepAwake);
    auto hotKey = hold(40, controlKey, {kKeepAwake, 1});
    EXPECT_EQ(manager_->RemoveEventHandler(handler), noErr);
    // The hot key is still registered here; only the handler is gone.
    press(40, controlKey);
    EXPECT_TRUE(log_.empty());

    // With a handler in place again, the silence that follows can only come from the missing
    // registration.
    install(*manager_, keepAwake);
    EXPECT_EQ(manager_->UnregisterEventHotKey(hotKey), noErr);
    // With the registration gone, even the machine reports that it found nobody to give the press
    // to.
    EXPECT_EQ(press(40, controlKey)["delivered"], false);
    EXPECT_TRUE(log_.empty());
    EXPECT_EQ(manager_->UnregisterEventHotKey(hotKey), eventHotKeyInvalidErr) << "a reference is good once";
}

TEST_F(CarbonEventsTest, TheReleaseGoesOnlyToHandlersOfReleases) {
    Handler pressed{"pressed", kKeepAwake, std::nullopt, &log_};
    Handler released{"released", kKeepAwake, std::nullopt, &log_};
    install(*manager_, pressed);
    install(*manager_, released, {kEventClassKeyboard, kEventHotKeyReleased});
    hold(40, controlKey, {kKeepAwake, 1});
    press(40, controlKey);
    // One press request brings both events, the press and then the release. The released handler
    // is the newer one, so if it also received presses it would take this one first and the
    // pressed handler would log nothing.
    EXPECT_EQ(log_, (std::vector<std::string>{"pressed runs", "released runs"}));
}

// Typing a held combination on the keyboard presses the hot key once, however long the key
// repeats, and releases it when the key comes up even after its modifiers; the key itself then
// reaches no application. Other keys, and combinations nobody holds, are typed as usual.
TEST_F(CarbonEventsTest, TypingAHeldCombinationPressesItsHotKeyInsteadOfTypingIt) {
    Handler pressed{"pressed", kKeepAwake, std::nullopt, &log_};
    Handler released{"released", kKeepAwake, std::nullopt, &log_};
    install(*manager_, pressed);
    install(*manager_, released, {kEventClassKeyboard, kEventHotKeyReleased});
    hold(40, controlKey | optionKey, {kKeepAwake, 1});

    struct Case {
        json typing;  // input.key requests, in order
        std::vector<std::string> handled;
        std::string keyOutcome;  // what became of the last key down
    };
    // The first row holds the key through repeats and still expects one press. The second lets go
    // of the modifiers before the key and still expects the release. Plain k and ctrl+k show that
    // the modifiers must match in full: the combination held is control with option.
    const std::vector<Case> cases = {
        {json::array({{{"key", "ctrl+opt+k"}, {"repeat", 3}}}), {"pressed runs", "released runs"}, "hotKey"},
        {json::array({{{"key", "ctrl+opt+k"}, {"phase", "down"}}, {{"key", "ctrl+opt"}, {"phase", "up"}}, {{"key", "k"}, {"phase", "up"}}}),
         {"pressed runs", "released runs"}, "hotKey"},
        {json::array({{{"key", "k"}}}), {}, "delivered"},
        {json::array({{{"key", "ctrl+k"}}}), {}, "delivered"},
        {json::array({{{"key", "cmd+space"}}}), {}, "hotKey"},  // the system's own: taken, nobody told
    };
    for (const auto& c : cases) {
        log_.clear();
        // Each request is copied, so adding the op leaves the case unchanged for the failure
        // messages.
        for (auto request : c.typing) {
            request["op"] = "input.key";
            ASSERT_TRUE(tool_->request(request)) << request.dump();
        }
        dispatch_.runUntilIdle();
        EXPECT_EQ(log_, c.handled) << c.typing.dump();
        std::string outcome;
        // The event log also holds the earlier rows' events, so the loop keeps overwriting outcome
        // and the last key down wins. value_or returns a json by value, which lives as long as the
        // loop; dereferencing the temporary reply would not guarantee that. If the request fails,
        // outcome stays empty and the comparison fails.
        for (const auto& line : tool_->request({{"op", "events"}, {"last", 40}}).value_or(json::array()))
            if (line["cgEvent"].value("type", 0) == 10) outcome = line.value("outcome", "");  // key down
        EXPECT_EQ(outcome, c.keyOutcome) << c.typing.dump();
    }
}

TEST_F(CarbonEventsTest, ACombinationAnotherProcessOrTheSystemHoldsIsRefused) {
    auto other = makeManager(4200);
    EventHotKeyRef theirs = nullptr;
    ASSERT_EQ(other->RegisterEventHotKey(40, controlKey | optionKey, {kKeepAwake, 1}, other->GetApplicationEventTarget(), 0, &theirs), noErr);

    struct Case {
        std::uint32_t keyCode, modifiers;
        OSStatus status;
    };
    // The other process holds 0x1000 | 0x0800 = 0x1800 on key 40. Adding 0x0400 gives 0x1C00,
    // which is still refused, while adding cmdKey gives 0x1900, a combination of its own.
    const std::vector<Case> cases = {
        {40, controlKey | optionKey, eventHotKeyExistsErr},
        {40, controlKey | optionKey | 0x0400, eventHotKeyExistsErr},  // Caps Lock makes no other combination
        {49, cmdKey, eventHotKeyExistsErr},                           // the system's
        {40, controlKey | optionKey | cmdKey, noErr},
        {49, cmdKey | shiftKey, noErr},
    };
    for (const auto& c : cases) {
        // Starts as a non-null pointer that is never followed, so a null afterwards proves that
        // the refused call cleared it.
        EventHotKeyRef ref = reinterpret_cast<EventHotKeyRef>(this);
        EXPECT_EQ(manager_->RegisterEventHotKey(c.keyCode, c.modifiers, {kTablet, 1}, manager_->GetApplicationEventTarget(), 0, &ref), c.status)
            << c.keyCode << "/" << c.modifiers;
        EXPECT_EQ(ref == nullptr, c.status != noErr);
    }

    // The holder quits: the combination is free.
    other.reset();
    // Nobody holds the combination now, so the press is undelivered; this is checked before
    // manager_ takes it below.
    EXPECT_EQ(tool_->request({{"op", "hotkey.press"}, {"keyCode", 40}, {"modifiers", controlKey | optionKey}})->at("delivered"), false);
    EventHotKeyRef ours = nullptr;
    EXPECT_EQ(manager_->RegisterEventHotKey(40, controlKey | optionKey, {kTablet, 1}, manager_->GetApplicationEventTarget(), 0, &ours), noErr);
}

TEST_F(CarbonEventsTest, TheSystemCanTakeAndLetGoOfACombination) {
    // No modifiers are given, and the hold still collides with the registration with modifiers 0
    // below.
    ASSERT_TRUE(tool_->request({{"op", "hotkey.hold"}, {"keyCode", 53}, {"name", "Screen reader"}}));
    EventHotKeyRef ref = nullptr;
    EXPECT_EQ(manager_->RegisterEventHotKey(53, 0, {kTablet, 2}, manager_->GetApplicationEventTarget(), 0, &ref), eventHotKeyExistsErr);
    EXPECT_EQ(press(53, 0)["owner"], "system");
    ASSERT_TRUE(tool_->request({{"op", "hotkey.release"}, {"keyCode", 53}}));
    EXPECT_EQ(manager_->RegisterEventHotKey(53, 0, {kTablet, 2}, manager_->GetApplicationEventTarget(), 0, &ref), noErr);
    EXPECT_FALSE(tool_->request({{"op", "hotkey.release"}, {"keyCode", 53}})) << "the process holds it, not the system";
}

TEST_F(CarbonEventsTest, BadCallsAreRefusedWithTheirStatus) {
    EventHandlerRef handler = nullptr;
    EXPECT_EQ(manager_->InstallEventHandler(nullptr, &Handler::handle, 1, &kPressed, nullptr, &handler), paramErr);
    EXPECT_EQ(manager_->InstallEventHandler(manager_->GetApplicationEventTarget(), nullptr, 1, &kPressed, nullptr, &handler), paramErr);
    EXPECT_EQ(manager_->RemoveEventHandler(nullptr), paramErr);
    EXPECT_EQ(manager_->RegisterEventHotKey(40, 0, {kKeepAwake, 1}, manager_->GetApplicationEventTarget(), 0, nullptr), paramErr);
    EventHotKeyRef ref = nullptr;
    EXPECT_EQ(manager_->RegisterEventHotKey(40, 0, {kKeepAwake, 1}, nullptr, 0, &ref), paramErr);
    // A null hot key gets the same status as a used-up reference, not the paramErr that a null
    // handler gets.
    EXPECT_EQ(manager_->UnregisterEventHotKey(nullptr), eventHotKeyInvalidErr);

    // Made by hand and without parameters, so the same read can be tried first with nothing there
    // and then with a value of the wrong type.
    CarbonEvent event(kEventClassKeyboard, kEventHotKeyPressed);
    EventHotKeyID id;
    EXPECT_EQ(GetEventParameter(nullptr, kEventParamDirectObject, typeEventHotKeyID, nullptr, sizeof id, nullptr, &id), paramErr);
    EXPECT_EQ(GetEventParameter(&event, kEventParamDirectObject, typeEventHotKeyID, nullptr, sizeof id, nullptr, &id),
              eventParameterNotFoundErr);
    const std::uint32_t number = 5;
    // The name is now present but under another type, which moves the result from not found to a
    // failed coercion.
    event.setParameter(kEventParamDirectObject, fourCharCode("magn"), &number, sizeof number);
    EXPECT_EQ(GetEventParameter(&event, kEventParamDirectObject, typeEventHotKeyID, nullptr, sizeof id, nullptr, &id), errAECoercionFail);
    // With nothing installed, an event is not handled.
    EXPECT_EQ(manager_->SendEventToEventTarget(&event, manager_->GetApplicationEventTarget()), eventNotHandledErr);
}

}  // namespace
}  // namespace kelvory
