/*
 * Sends input events through a machine's event taps and checks who sees them, who may change or
 * drop them, and when they go on. Events enter through "input" requests, through "event.post" or
 * directly through enter. An active tap holds an event until its owner answers with "tap.reply"
 * and the event's number or its time runs out; a listen-only tap is merely told. The fixture
 * collects the pushes per connection, and tests move a virtual clock by hand and call settleInput
 * to have deadlines acted on. Key chords and event JSON are checked at the end without a machine.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/dispatch/VirtualClock.hpp"
#include "simmac/EventPipeline.hpp"
#include "simmac/KeyNames.hpp"
#include "simmac/Machine.hpp"

namespace kelvory::simmac {
namespace {

using nlohmann::json;

// A machine with processes on connections, their pushes collected per connection.
struct InputFixture : ::testing::Test {
    VirtualClock clock;
    Machine machine{clock};
    std::map<int, std::vector<json>> pushes;

    InputFixture() {
        machine.setConnectionSink([this](int connection, const json& event) { pushes[connection].push_back(event); });
    }

    // Opens a connection and sets all three permissions outright, the withheld ones too.
    // Accessibility is on by default, as it is enough for either kind of tap. The pid is part of
    // the path, /bin/process10 for 10, so each process is a program of its own.
    int process(int pid, bool accessibility = true, bool listen = false, bool post = false) {
        const auto exe = "/bin/process" + std::to_string(pid);
        const int connection = machine.connect({pid, exe, "process"});
        for (auto [name, value] : {std::pair{"accessibility", accessibility}, {"listenEvent", listen}, {"postEvent", post}})
            machine.handle(connection, {{"op", "permission.set"}, {"name", name}, {"value", value}});
        return connection;
    }
    // Returns the new tap's id, or 0 if the machine refused it. The mask has one bit per event
    // type, bit 1 for type 1, and the default asks for all of them.
    int tap(int connection, int location, const char* placement, const char* options, std::uint64_t mask = ~std::uint64_t{0}) {
        const auto reply = machine.handle(connection, {{"op", "tap.create"}, {"location", location}, {"placement", placement},
                                                       {"options", options}, {"mask", mask}});
        return reply["tap"].is_number() ? reply["tap"].get<int>() : 0;
    }
    // Sends a request as pid 1, on a connection opened for that call, so the devices' input
    // doesn't come from a process whose taps are under test.
    void hardware(const json& request) {
        auto r = request;
        machine.handle(process(1), r);
    }
    // The pushes a connection received since the last look.
    std::vector<json> take(int connection) { return std::exchange(pushes[connection], {}); }
    void answer(int connection, const json& push, const char* verdict, json extra = json::object()) {
        json request = {{"op", "tap.reply"}, {"tap", push["tap"]}, {"seq", push["seq"]}, {"verdict", verdict}};
        request.update(extra);
        machine.handle(connection, request);
    }
    json lastEvents(int n) { return machine.input().eventsJSON(n); }
};

// The taps are made in another order than the one expected: the HID tap comes last and still sees
// the event first, because location 0 lies before location 1. Of the two head taps the newer one,
// of pid 12, goes before that of pid 11, and the tail tap of pid 10 stays last though it is the
// oldest.
TEST_F(InputFixture, TapsMeetAnEventHIDFirstThenHeadInsertedNewestFirstThenTailAppended) {
    const int a = process(10), b = process(11), c = process(12), d = process(13);
    const int sessionTail = tap(a, 1, "tail", "listenOnly");
    const int sessionHead1 = tap(b, 1, "head", "listenOnly");
    const int sessionHead2 = tap(c, 1, "head", "listenOnly");
    const int hid = tap(d, 0, "tail", "listenOnly");
    machine.input().enter(InputEvent{.type = 5}, 0, 0);
    EXPECT_EQ(lastEvents(1)[0]["seenBy"], json({hid, sessionHead2, sessionHead1, sessionTail}));
    // Posted at session level, the HID tap never sees it.
    machine.input().enter(InputEvent{.type = 5}, 1, 99);
    EXPECT_EQ(lastEvents(1)[0]["seenBy"], json({sessionHead2, sessionHead1, sessionTail}));
}

TEST_F(InputFixture, AListenOnlyTapSeesWhatAnActiveTapPassedAndNeverWhatItDropped) {
    const int owner = process(20), listener = process(21);
    // Bits 1 and 2 make the mask 6, so only the click's down (type 1) and up (type 2) reach these
    // taps.
    const int active = tap(owner, 1, "head", "default", 1u << 1 | 1u << 2);
    tap(listener, 1, "tail", "listenOnly", 1u << 1 | 1u << 2);
    hardware({{"op", "input.click"}, {"x", 10}, {"y", 20}});
    auto held = take(owner);
    // The click makes two events, but the up waits until the down has its verdict, so there is one
    // push here. "reply" is true on a push that needs an answer and false on one that only
    // informs.
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0]["reply"], true);
    EXPECT_TRUE(take(listener).empty()) << "the listener waits behind the active tap";
    // Passed with a change: the listener sees the changed event.
    auto changed = held[0]["cgEvent"];
    changed["fields"]["42"] = 7;
    answer(owner, held[0], "pass", {{"cgEvent", changed}});
    auto seen = take(listener);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["cgEvent"]["fields"]["42"], 7);
    EXPECT_EQ(seen[0]["reply"], false);
    // The mouse-up is dropped: the listener never hears of it.
    held = take(owner);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0]["cgEvent"]["type"], 2);
    answer(owner, held[0], "drop");
    EXPECT_TRUE(take(listener).empty());
    EXPECT_EQ(lastEvents(1)[0]["outcome"], "dropped");
    EXPECT_EQ(lastEvents(1)[0]["droppedBy"], active);
    EXPECT_TRUE(machine.input().buttonDown(0)) << "the session saw the down and never the dropped up";
}

TEST_F(InputFixture, ATapThatDoesNotAnswerInTimeIsDisabledToldAndTheEventGoesOn) {
    const int owner = process(30), listener = process(31);
    const int active = tap(owner, 0, "head", "default");
    tap(listener, 1, "tail", "listenOnly");
    machine.input().enter(InputEvent{.type = 10}, 0, 0);
    const auto held = take(owner);
    ASSERT_EQ(held.size(), 1u);
    // The tap has one second from the moment the event entered. At 0.999 the event is still held;
    // 0.002 later, at 1.001, settleInput finds the deadline passed, disables the tap and lets the
    // event go on.
    EXPECT_EQ(machine.nextInputDeadline(), machine.time() + 1.0);
    clock.advance(0.999);
    machine.settleInput();
    EXPECT_TRUE(take(listener).empty());
    clock.advance(0.002);
    machine.settleInput();
    const auto notice = take(owner);
    ASSERT_EQ(notice.size(), 1u);
    // The type Core Graphics uses for a tap disabled by timeout. Being disabled by the user's
    // input, in the next test, gives 0xFFFFFFFF instead, so an owner can tell the two apart.
    EXPECT_EQ(notice[0]["cgEvent"]["type"], 0xFFFFFFFEu);
    EXPECT_EQ(notice[0]["reply"], false);
    EXPECT_EQ(take(listener).size(), 1u) << "the event went on unchanged";
    EXPECT_FALSE(machine.handle(owner, {{"op", "tap.isEnabled"}, {"tap", active}})["enabled"].get<bool>());
    // The late answer is taken as late, not as a verdict.
    EXPECT_FALSE(machine.handle(owner, {{"op", "tap.reply"}, {"tap", active}, {"seq", held[0]["seq"]}, {"verdict", "drop"}})["accepted"].get<bool>());
    // Its owner enables it again and it is shown the next event.
    machine.handle(owner, {{"op", "tap.enable"}, {"tap", active}, {"enabled", true}});
    machine.input().enter(InputEvent{.type = 10}, 0, 0);
    EXPECT_EQ(take(owner).size(), 1u);
}

TEST_F(InputFixture, TheUsersInputDisablesATapWithItsOwnNotice) {
    const int owner = process(32);
    const int id = tap(owner, 1, "head", "default");
    hardware({{"op", "tap.disable"}, {"tap", id}});
    const auto notice = take(owner);
    ASSERT_EQ(notice.size(), 1u);
    EXPECT_EQ(notice[0]["cgEvent"]["type"], 0xFFFFFFFFu);
}

TEST_F(InputFixture, TapsNeedTheirAccessAndTheRefusalSwitchRefusesEvenTheTrusted) {
    struct Case {
        bool accessibility, listen;
        const char* options;
        bool made;
    };
    // Accessibility is enough for both kinds of tap, listen access only for a listen-only one, and
    // without either no tap is made. An active tap can change or drop events, and listen access
    // does not reach that far.
    const std::vector<Case> cases = {
        {false, false, "default", false}, {false, false, "listenOnly", false}, {false, true, "default", false},
        {false, true, "listenOnly", true}, {true, false, "default", true},      {true, false, "listenOnly", true},
    };
    // Each row gets a new pid, 40 to 45, so no grant carries over from the row before.
    int pid = 40;
    for (const auto& c : cases) {
        const int connection = process(pid++, c.accessibility, c.listen);
        EXPECT_EQ(tap(connection, 1, "head", c.options) != 0, c.made) << c.accessibility << c.listen << c.options;
    }
    // The switch holds for the whole machine: process 46 sets it, and process 47 is refused
    // despite its accessibility.
    machine.handle(process(pid), {{"op", "input.configure"}, {"refuseTaps", true}});
    EXPECT_EQ(tap(process(pid + 1), 1, "head", "default"), 0);
}

TEST_F(InputFixture, APostedEventCarriesThePostersPidAndKeepsItsUserValue) {
    const int poster = process(50, false, false, true);
    const int listener = process(51);
    tap(listener, 0, "head", "listenOnly");
    InputEvent event{.type = 5, .x = 3, .y = 4};
    // The value needs more than the 53 bits a double holds exactly, so it comes back equal only if
    // it stays an integer all the way through JSON.
    event.setIntegerField(42, 0x4B4C56525441424CLL);
    event.setIntegerField(41, 12345);  // whatever the poster wrote, the system stamps its own
    EXPECT_TRUE(machine.handle(poster, {{"op", "event.post"}, {"location", 0}, {"cgEvent", event.toJSON()}})["posted"].get<bool>());
    const auto seen = take(listener);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["cgEvent"]["fields"]["41"], 50);
    EXPECT_EQ(seen[0]["cgEvent"]["fields"]["42"], 0x4B4C56525441424CLL);
    // Without post-event access, or with posting refused, nothing enters.
    EXPECT_FALSE(machine.handle(process(52, false), {{"op", "event.post"}, {"cgEvent", event.toJSON()}})["posted"].get<bool>());
    machine.handle(poster, {{"op", "input.configure"}, {"refusePosting", true}});
    EXPECT_FALSE(machine.handle(poster, {{"op", "event.post"}, {"cgEvent", event.toJSON()}})["posted"].get<bool>());
    EXPECT_TRUE(take(listener).empty());
}

// The event stays held while the bad replies come in: each throws RequestError and uses nothing
// up, so the proper verdict with the same number is still accepted at the end.
TEST_F(InputFixture, MalformedVerdictsAreRefusedWithTheirReason) {
    const int owner = process(60), other = process(61);
    const int id = tap(owner, 1, "head", "default");
    machine.input().enter(InputEvent{.type = 5}, 0, 0);
    const auto seq = take(owner).at(0)["seq"];
    const std::vector<std::pair<json, std::string>> cases = {
        {{{"op", "tap.reply"}, {"seq", seq}, {"verdict", "pass"}}, "missing integer “tap”"},
        {{{"op", "tap.reply"}, {"tap", id}, {"verdict", "pass"}}, "missing event number “seq”"},
        {{{"op", "tap.reply"}, {"tap", id}, {"seq", -1}, {"verdict", "pass"}}, "missing event number “seq”"},
        {{{"op", "tap.reply"}, {"tap", id}, {"seq", seq}, {"verdict", "maybe"}}, "a tap's verdict is “pass” or “drop”"},
        {{{"op", "tap.reply"}, {"tap", id}, {"seq", seq}, {"verdict", "pass"}, {"cgEvent", {{"type", "five"}}}}, "bad event: the event type is not a whole number"},
        {{{"op", "tap.reply"}, {"tap", id}, {"seq", seq}, {"verdict", "pass"}, {"cgEvent", {{"type", 5}, {"fields", {{"x", 1}}}}}},
         "bad event: field “x” is not a field number"},
        {{{"op", "tap.reply"}, {"tap", 999}, {"seq", seq}, {"verdict", "pass"}}, "no event tap 999"},
    };
    for (const auto& [request, message] : cases) {
        try {
            machine.handle(owner, request);
            ADD_FAILURE() << request.dump() << " was taken";
        } catch (const RequestError& e) {
            EXPECT_EQ(e.what(), message) << request.dump();
        }
    }
    EXPECT_THROW(machine.handle(other, {{"op", "tap.reply"}, {"tap", id}, {"seq", seq}, {"verdict", "drop"}}), RequestError)
        << "another process cannot answer for the tap";
    EXPECT_TRUE(machine.handle(owner, {{"op", "tap.reply"}, {"tap", id}, {"seq", seq}, {"verdict", "pass"}})["accepted"].get<bool>());
}

// The clock never moves here, so it is the disconnect, and not a passed deadline, that lets the
// event through to the listener. The one tap left is the listener's.
TEST_F(InputFixture, AClosedConnectionTakesItsTapsAndReleasesTheEventItHeld) {
    const int owner = process(70), listener = process(71);
    tap(owner, 1, "head", "default");
    tap(listener, 1, "tail", "listenOnly");
    machine.input().enter(InputEvent{.type = 5}, 0, 0);
    EXPECT_TRUE(take(listener).empty());
    machine.disconnect(owner);
    EXPECT_EQ(take(listener).size(), 1u);
    EXPECT_TRUE(machine.input().tapsJSON().size() == 1);
}

TEST_F(InputFixture, SecureKeyboardEntryKeepsKeysFromEveryTap) {
    const int owner = process(80);
    tap(owner, 1, "head", "listenOnly");
    hardware({{"op", "secureInput.set"}, {"on", true}});
    hardware({{"op", "input.key"}, {"key", "a"}});
    hardware({{"op", "input.click"}});
    const auto seen = take(owner);
    ASSERT_EQ(seen.size(), 2u) << "the click's down and up, no key";
    EXPECT_EQ(seen[0]["cgEvent"]["type"], 1);
}

TEST_F(InputFixture, APostMutesTheDevicesForItsSourcesSuppressionInterval) {
    const int poster = process(90, true);
    // Accessibility lets the poster post, without post-event access. The 0.25 seconds run from
    // this post: pointer input at the same moment is suppressed, and at exactly 0.25 it is
    // delivered again, so the end of the interval is not part of it.
    machine.handle(poster, {{"op", "event.post"}, {"cgEvent", InputEvent{.type = 5}.toJSON()}, {"suppressionInterval", 0.25}});
    hardware({{"op", "input.pointer"}, {"x", 1}, {"y", 1}});
    EXPECT_EQ(lastEvents(1)[0]["outcome"], "suppressed");
    clock.advance(0.25);
    hardware({{"op", "input.pointer"}, {"x", 2}, {"y", 2}});
    EXPECT_EQ(lastEvents(1)[0]["outcome"], "delivered");
    // A source with no interval mutes nothing.
    machine.handle(poster, {{"op", "event.post"}, {"cgEvent", InputEvent{.type = 5}.toJSON()}, {"suppressionInterval", 0.0}});
    hardware({{"op", "input.pointer"}, {"x", 3}, {"y", 3}});
    EXPECT_EQ(lastEvents(1)[0]["outcome"], "delivered");
}

TEST_F(InputFixture, HeldCommandKeysShowInTheSessionFlagsWithBothSidesBits) {
    hardware({{"op", "input.key"}, {"key", "cmd+rcmd"}, {"phase", "down"}});
    // 0x100000 stands for Command, 0x8 for its left key and 0x10 for its right one. Both down give
    // 0x100018; releasing the right one leaves 0x100008, and only the second release clears the
    // Command bit.
    EXPECT_EQ(machine.input().flags(), 0x100000u | 0x8 | 0x10);
    hardware({{"op", "input.key"}, {"key", "rcmd"}, {"phase", "up"}});
    EXPECT_EQ(machine.input().flags(), 0x100000u | 0x8) << "the left key still holds Command";
    hardware({{"op", "input.key"}, {"key", "cmd"}, {"phase", "up"}});
    EXPECT_EQ(machine.input().flags(), 0u);
}

TEST_F(InputFixture, WhatTheToolDoesArrivesAsTheUtilitiesReadIt) {
    const int reader = process(100);
    tap(reader, 0, "head", "listenOnly");
    struct Case {
        json request;
        std::uint32_t type;
        std::map<int, std::int64_t> fields;
    };
    // A key given by name and one given by code differ: "1" is the key with code 18, "code:1" is
    // code 1. The listen-only reader owes no verdicts, so the cases can follow each other without
    // answers; each one is checked by the last event it produced.
    const std::vector<Case> cases = {
        {{{"op", "input.key"}, {"key", "1"}, {"phase", "down"}}, 10, {{9, 18}, {8, 0}}},
        {{{"op", "input.key"}, {"key", "code:1"}, {"phase", "down"}, {"repeat", 1}}, 10, {{9, 1}, {8, 1}}},
        {{{"op", "input.click"}, {"trackpad", true}, {"phase", "down"}}, 1, {{7, 3}, {1, 1}}},
        // A lone release of a double click's second press carries its click state.
        {{{"op", "input.click"}, {"phase", "up"}, {"count", 2}}, 2, {{1, 2}}},
        {{{"op", "input.click"}, {"button", "other"}, {"phase", "down"}}, 25, {{3, 2}}},
        {{{"op", "input.scroll"}, {"dy", -3}, {"continuous", true}}, 22, {{11, -3}, {88, 1}}},
        {{{"op", "input.scroll"}, {"dy", 2}}, 22, {{11, 2}, {88, 0}}},
    };
    for (const auto& c : cases) {
        hardware(c.request);
        const auto seen = take(reader);
        ASSERT_FALSE(seen.empty()) << c.request.dump();
        const auto event = InputEvent::fromJSON(seen.back()["cgEvent"]).value();
        EXPECT_EQ(event.type, c.type) << c.request.dump();
        for (const auto& [field, value] : c.fields) EXPECT_EQ(event.integerField(field), value) << c.request.dump() << " field " << field;
    }
    // An auxiliary control button: a system-defined event as the media keys send it.
    hardware({{"op", "input.key"}, {"key", "aux:brightness-up"}});
    const auto aux = take(reader);
    ASSERT_EQ(aux.size(), 2u);
    EXPECT_EQ(aux[0]["cgEvent"]["type"], 14);
    EXPECT_EQ(aux[0]["cgEvent"]["subtype"], 8);
    // The button sits in the bits from 16 up and the phase in the byte below, 0x0A for down and
    // 0x0B for up: button 2 gives 0x20A00, then 0x20B00.
    EXPECT_EQ(aux[0]["cgEvent"]["data1"], (2 << 16) | (0x0A << 8));
    EXPECT_EQ(aux[1]["cgEvent"]["data1"], (2 << 16) | (0x0B << 8));
    // A media key as a keyboard sends it: both copies of each brightness press, the volume keys' one.
    hardware({{"op", "input.key"}, {"key", "media:brightness-down"}});
    const auto both = take(reader);
    // A brightness press arrives as a key event and as a system-defined one, for the down and
    // again for the up, which makes four. Mute comes as one copy only, so its down and up make
    // two.
    ASSERT_EQ(both.size(), 4u);
    EXPECT_EQ(both[0]["cgEvent"]["type"], 10);
    EXPECT_EQ(InputEvent::fromJSON(both[0]["cgEvent"]).value().integerField(9), 145);
    EXPECT_EQ(both[1]["cgEvent"]["data1"], (3 << 16) | (0x0A << 8));
    EXPECT_EQ(both[2]["cgEvent"]["type"], 11);
    EXPECT_EQ(both[3]["cgEvent"]["data1"], (3 << 16) | (0x0B << 8));
    hardware({{"op", "input.key"}, {"key", "media:mute"}});
    EXPECT_EQ(take(reader).size(), 2u);
    // A pressure event from the devices keeps its stage.
    hardware({{"op", "input.event"}, {"cgEvent", {{"type", 34}, {"stage", 2}, {"pressure", 0.75}}}});
    EXPECT_EQ(take(reader).at(0)["cgEvent"]["stage"], 2);
}

TEST_F(InputFixture, ADetachedCursorStaysWhileTheMouseMovesAndWarpsAndFailuresAreTheSwitchesOwn) {
    const int p = process(110);
    hardware({{"op", "input.pointer"}, {"x", 100}, {"y", 100}});
    // Detaching separates the cursor from the mouse: a move from x 100 to 130 leaves the location
    // at 100 and still reports a delta of 30. A warp does move the detached cursor.
    EXPECT_EQ(machine.handle(p, {{"op", "pointer.associate"}, {"associated", false}})["error"], 0);
    hardware({{"op", "input.pointer"}, {"x", 130}, {"y", 90}});
    const auto moved = lastEvents(1)[0]["cgEvent"];
    EXPECT_EQ(moved["location"], json({100.0, 100.0})) << "the cursor stays";
    EXPECT_EQ(moved["fields"]["4"], 30.0) << "the mouse's own delta still arrives";
    EXPECT_EQ(machine.handle(p, {{"op", "pointer.warp"}, {"x", 5}, {"y", 6}})["error"], 0);
    EXPECT_EQ(machine.input().pointerX(), 5);
    // With these set, the calls report the given errors and do nothing: the cursor stays at 5 and
    // does not go to 50, and the mouse stays detached.
    machine.handle(p, {{"op", "input.configure"}, {"warpError", 1004}, {"associateError", 1000}});
    EXPECT_EQ(machine.handle(p, {{"op", "pointer.warp"}, {"x", 50}, {"y", 60}})["error"], 1004);
    EXPECT_EQ(machine.handle(p, {{"op", "pointer.associate"}, {"associated", true}})["error"], 1000);
    EXPECT_EQ(machine.input().pointerX(), 5);
    EXPECT_FALSE(machine.input().associated());
}

TEST(KeyChord, NamesAreKeysAndCodesAreCodes) {
    struct Case {
        std::string text;
        std::optional<int> code;
        std::uint64_t flags;
    };
    // Flags pair a modifier's general bit with its left or right one: cmd is 0x100000 with 0x8,
    // shift 0x20000 with 0x2. Code 0 is the key "a", so a chord made of modifiers alone has no
    // code at all, not 0.
    const std::vector<Case> cases = {
        {"1", 18, 0}, {"code:1", 1, 0}, {"s", 1, 0}, {"cmd+shift+a", 0, 0x100000 | 0x8 | 0x20000 | 0x2},
        {"Return", 36, 0}, {"brightness-up", 144, 0}, {"code:127", 127, 0}, {"cmd+rcmd", std::nullopt, 0x100000 | 0x8 | 0x10},
    };
    for (const auto& c : cases) {
        auto chord = KeyChord::parse(c.text);
        ASSERT_TRUE(chord) << c.text << ": " << chord.error();
        EXPECT_EQ(chord->keyCode ? std::optional<int>(*chord->keyCode) : std::nullopt, c.code) << c.text;
        EXPECT_EQ(chord->flags(), c.flags) << c.text;
    }
    // Codes end at 127, so 128 is the first one refused. A chord takes one key beside its
    // modifiers, so "a+b" fails, and no part may be empty.
    for (const auto* bad : {"", "code:", "code:128", "code:x", "a+b", "cmd+", "+a", "hyper", "aux:louder"})
        EXPECT_FALSE(KeyChord::parse(bad)) << bad;
    auto aux = KeyChord::parse("aux:mute");
    ASSERT_TRUE(aux);
    EXPECT_EQ(aux->auxKey, 7);
}

TEST(InputEvent, EventsTravelAsJSONAndBadOnesSayWhy) {
    InputEvent e{.type = 14, .x = 1.5, .y = -2, .flags = 0x100008, .timestamp = 7, .subtype = 8, .data1 = 0x20A00};
    e.setIntegerField(9, 144);
    e.setDoubleField(2, 0.5);
    EXPECT_EQ(InputEvent::fromJSON(e.toJSON()).value(), e);
    // Each field can be read either way: 0.5 as an integer is cut to 0, and 144 as a double is
    // 144.0.
    EXPECT_EQ(e.integerField(2), 0);
    EXPECT_EQ(e.doubleField(9), 144.0);
    // 4294967296 is 2 to the 32nd, one more than a 32-bit type can hold. Stage 3 is out of range,
    // while the machine test above keeps a stage of 2.
    const std::vector<std::pair<json, std::string>> bad = {
        {json::array(), "an event is a JSON object"},
        {{{"type", -1}}, "the event type is out of range"},
        {{{"type", 4294967296}}, "the event type is out of range"},
        {{{"type", 5}, {"location", {1}}}, "the location is a pair of numbers"},
        {{{"type", 5}, {"flags", -1}}, "the flags are not a whole number of 0 or more"},
        {{{"type", 5}, {"fields", {{"256", 1}}}}, "field 256 is out of range"},
        {{{"type", 5}, {"fields", {{"9", "a"}}}}, "a field's value is not a number"},
        {{{"type", 34}, {"stage", 3}}, "the stage is out of range"},
    };
    for (const auto& [value, message] : bad) {
        auto decoded = InputEvent::fromJSON(value);
        ASSERT_FALSE(decoded) << value.dump();
        EXPECT_EQ(decoded.error(), message) << value.dump();
    }
}

}  // namespace
}  // namespace kelvory::simmac
