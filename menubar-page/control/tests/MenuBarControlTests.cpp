// The `menubar` commands' declarations, argument readers and replies, over an in-memory store and
// a house manager whose bar has no items yet (so its safety check always finds the buttons missing).
#include <gtest/gtest.h>

#include "app/StatusItems.hpp"
#include "houses/HouseManager.hpp"
#include "houses/HouseStore.hpp"
#include "menubar-model/live/tests/MenuExtrasMacTest.hpp"
#include "menubar-page/control/MenuBarControl.hpp"
#include "platform/appkit/Application.hpp"
#include "platform/appkit/StatusBar.hpp"
#include "platform/appkit/StatusBarPort.hpp"
#include "platform/ax/AXContext.hpp"
#include "platform/dispatch/TestDispatch.hpp"
#include "platform/foundation/UserDefaults.hpp"
#include "platform/testing/LocalSimmac.hpp"

namespace kelvory {
namespace {

// A house manager over the stored houses on a 14-inch laptop's screen, trusted, that places
// nothing and stays quiet: what the commands read while the page does not arrange.
std::shared_ptr<HouseManager> quietManager(std::shared_ptr<StatusItems> statusItems, UserDefaults& defaults,
                                           DispatchQueuePtr mainQueue) {
    // Both fixtures save their houses under this key before they build the manager, so a test that
    // wants other houses has to write them first. The defaults are also handed over as a bare
    // pointer and must therefore outlive the manager.
    return HouseManager::make(HouseStore(defaults, "houses.v1"),
                              {.statusItems = std::move(statusItems),
                               .defaults = &defaults,
                               .mainQueue = std::move(mainQueue),
                               .screen = [] { return MenuBarScreen{1512, 856}; },
                               .accessibilityTrusted = [] { return true; },
                               .beep = [] {},
                               .stayOpen = false,
                               .firstRunPlan = nullptr,
                               .verifyFirstRun = nullptr});
}

// A bar that hands out no items: whatever asks it for one gets null and nothing appears on screen.
// With the manager on top of it, the level commands run into a failing safety check, which is what
// the "buttons missing" reply below rests on.
class EmptyBar : public StatusBarPort {
public:
    std::shared_ptr<StatusItemHandle> newItem(double) override { return nullptr; }
    void removeItem(StatusItemHandle&) override {}
};

// The names are compared as one list, so adding, dropping or reordering a command shows up here.
// The checks by index further down depend on that same order.
TEST(MenuBarCommandTable, TenCommandsInOrderAndOnlyTheReadersLeaveStateAlone) {
    const auto specs = MenuBarControl::commandSpecs();
    std::vector<std::string> names, readers;
    for (const auto& spec : specs) {
        names.push_back(spec.name);
        // Readers are collected in table order, so the expected list has "state" before
        // "menu-items".
        if (!spec.changesState) readers.push_back(spec.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"state", "click", "open", "close", "wall", "icon", "own", "houses", "menu-items",
                                               "press"}));
    EXPECT_EQ(readers, (std::vector<std::string>{"state", "menu-items"}));
    // Indexes count from zero: 7 is "houses", 2 is "open" and 6 is "own". A command inserted
    // earlier in the table shifts all three.
    EXPECT_EQ(specs[7].arguments[0].choices, (std::vector<std::string>{"add", "remove", "rename", "symbol"}));
    EXPECT_TRUE(specs[2].arguments[0].isOptional);
    EXPECT_EQ(specs[6].options.size(), 1u);
    EXPECT_TRUE(specs[6].options[0].takesValue);
}

// House numbers run from 1 to the count, and 0 stands for the always-visible part where the caller
// allows it. Each refusal spells out the range that would have been accepted, so the text changes
// with both the count and the flag.
TEST(MenuBarCommandTable, HouseNumbers) {
    struct Case {
        // Without a value the argument was not given at all, which has to fail like a bad number.
        std::optional<std::string> text;
        int count;
        bool allowVisible;
        // The error side holds the bare text; the loop wraps it into a usage error before
        // comparing.
        std::expected<int, std::string> result;
    };
    const auto fails = [](std::string text) { return std::unexpected(std::move(text)); };
    // A plus sign is accepted for a house ("+3" gives 3), but zero has to be written exactly "0"
    // or "visible": "+0" and "00" fail even when visible is allowed. With a count of 1 the range
    // shrinks from "1…3" to "1". The twenty-digit number is larger than 64 bits can hold and must
    // be refused, not wrapped into some valid house.
    for (const auto& c : std::vector<Case>{
             {"2", 3, false, 2},
             {"+3", 3, false, 3},
             {"4", 3, false, fails("house must be 1\u20263.")},
             {"4", 3, true, fails("house must be 1\u20263 or 'visible'.")},
             {"2", 1, false, fails("house must be 1.")},
             {"2", 1, true, fails("house must be 1 or 'visible'.")},
             {"visible", 3, true, 0},
             {"0", 3, true, 0},
             {"visible", 3, false, fails("house must be 1\u20263.")},
             {"0", 3, false, fails("house must be 1\u20263.")},
             {"+0", 3, true, fails("house must be 1\u20263 or 'visible'.")},
             {"00", 3, true, fails("house must be 1\u20263 or 'visible'.")},
             {" 1", 3, false, fails("house must be 1\u20263.")},
             {std::nullopt, 3, false, fails("house must be 1\u20263.")},
             {"99999999999999999999", 3, false, fails("house must be 1\u20263.")},
         }) {
        const auto got = MenuBarControl::parseHouseNumber(c.text, c.count, c.allowVisible);
        // This asks whether a value is expected, not whether it is nonzero, so the rows expecting
        // 0 take the success branch too.
        if (c.result) {
            // Comparing the whole result with a number is enough: a result that holds an error is
            // unequal to any number, so the test fails without reading a missing value.
            EXPECT_EQ(got, *c.result) << c.text.value_or("(none)");
        } else {
            // An assertion rather than an expectation, because error() may not be called on a
            // result that holds a value. It leaves the test, so later rows are not run.
            ASSERT_FALSE(got) << c.text.value_or("(none)");
            EXPECT_EQ(got.error(), ControlError::usage(c.result.error()));
        }
    }
}

// Counts have a lower limit of 0 and no upper one at this stage; the commands check their own
// ranges afterwards. The whole text has to be a number: "1.5" is not read as 1, and a leading
// space, a lone minus or empty text is refused.
TEST(MenuBarCommandTable, Counts) {
    struct Case {
        std::optional<std::string> text;
        // No value means the text must be refused.
        std::optional<std::int64_t> value;
    };
    for (const auto& c : std::vector<Case>{{"+2", 2}, {"0", 0}, {"-1", std::nullopt}, {"two", std::nullopt}, {" 1", std::nullopt},
                                           {"1.5", std::nullopt}, {"", std::nullopt}, {"-", std::nullopt}}) {
        // The second argument is the word that opens the error text; "open" gets the same message
        // with "level" in its place.
        const auto got = MenuBarControl::parseCount(c.text, "gap");
        if (c.value) {
            EXPECT_EQ(got, *c.value) << *c.text;
        } else {
            EXPECT_EQ(got, std::unexpected(ControlError::usage("gap must be a number \u2265 0."))) << *c.text;
        }
    }
}

TEST(MenuBarStatePieces, SafetyTextsAndRounding) {
    EXPECT_EQ(MenuBarControl::safetyCheckSummary(SafetyVerdict::ok()), "ok");
    EXPECT_EQ(MenuBarControl::safetyCheckSummary({SafetyVerdict::Kind::buttonsBehindNotch, 0}), "buttons behind the notch");
    // The verdict's number becomes part of the text here, whereas the notch text above leaves its
    // number out.
    EXPECT_EQ(MenuBarControl::safetyCheckSummary(SafetyVerdict::dividerRightOfButtons(2)), "wall 2 right of the buttons");
    EXPECT_EQ(MenuBarControl::rounded(1.234, 2), 1.23);
    // 0.125 and 2.25 are exact in binary, so they are true ties and show the rounding rule: halves
    // go up, to 0.13 and 2.3. Rounding halves to the even digit would give 0.12 and 2.2.
    EXPECT_EQ(MenuBarControl::rounded(0.125, 2), 0.13);
    EXPECT_EQ(MenuBarControl::rounded(2.25, 1), 2.3);
    EXPECT_EQ(MenuBarControl::rounded(0.04, 1), 0);
}

// Runs commands with the menu bar off until a test calls turnOn(): a null manager is what "off"
// means to the commands. The member order matters, since the status items are built from the
// defaults declared above them, and the manager, declared last, is destroyed before the defaults
// it points to.
struct MenuBarControlTest : ::testing::Test {
    TestDispatch dispatch;
    std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    std::shared_ptr<StatusItems> statusItems = std::make_shared<StatusItems>(std::make_shared<EmptyBar>(), *defaults);
    std::shared_ptr<HouseManager> manager;

    // The houses are stored before the test body starts, so they are there both for the commands
    // that read the store while off and for the manager that turnOn() builds.
    void SetUp() override {
        HouseStore(*defaults, "houses.v1")
            .save({{UUID::random(), "Work", "briefcase"}, {UUID::random(), "Chat", "bubble"}, {UUID::random(), "Misc", "star"}});
    }
    void turnOn() {
        manager = quietManager(statusItems, *defaults, dispatch.mainQueue());
    }
    // Runs one command to its end and returns its reply. Each call builds a new control, so
    // anything that carries over from one command to the next lives in the manager, the status
    // items or the defaults.
    std::expected<ControlValue, ControlError> run(std::string command, ControlArguments values = {}) {
        MenuBarSystem system;
        // The commands take their time from the test's clock, so a wait inside one passes when the
        // test fast-forwards.
        system.clock = &dispatch.clock();
        // The houses callback looks the manager up when it is called, which lets a test turn the
        // bar on between commands. No arranger is given, so the commands see no Settings page.
        auto control = std::make_shared<MenuBarControl>(MenuBarControl::Environment{
            .system = system, .defaults = defaults.get(), .statusItems = statusItems,
            .houses = [this] { return manager; }, .arranger = nullptr});
        // Shared between this function and the spawned task, so it stays valid whichever of them
        // lets go first.
        auto result = std::make_shared<TaskResult<std::expected<ControlValue, ControlError>>>();
        spawn(dispatch.mainQueue(), control->handle(std::move(command), std::move(values)), result);
        // Drives the queue in virtual time until the reply is in, for at most 60 virtual seconds.
        // A command that hangs therefore fails here instead of blocking the run.
        EXPECT_TRUE(dispatch.fastForwardUntil([&] { return result->value.has_value(); }, 60));
        return result->take();
    }
};

TEST_F(MenuBarControlTest, WhileOffStateGivesTheStoredHousesAndTheLevelCommandsFail) {
    const auto state = run("state");
    ASSERT_TRUE(state);
    EXPECT_EQ(*state, ControlValue::object({{"running", false},
                                            {"houses", ControlValue::array({ControlValue::object({{"name", "Work"}, {"symbol", "briefcase"}}),
                                                                            ControlValue::object({{"name", "Chat"}, {"symbol", "bubble"}}),
                                                                            ControlValue::object({{"name", "Misc"}, {"symbol", "star"}})})}}));
    // All six get the same single argument, although "wall" also needs a gap and "icon" a name.
    // They still answer that the bar is off, so that check comes before the arguments are read.
    for (const char* command : {"click", "open", "close", "wall", "icon", "own"})
        EXPECT_EQ(run(command, {.arguments = {{"house", "1"}}}),
                  std::unexpected(ControlError::failed("Menu Bar is off. Turn it on with: utility menubar on")))
            << command;
    // An unknown command is a usage error even while the bar is off.
    EXPECT_EQ(run("shuffle"), std::unexpected(ControlError::usage("Unknown command shuffle.")));
}

TEST_F(MenuBarControlTest, LevelCommandsCheckTheirWordsAndReplyWithTheLevel) {
    turnOn();
    // Every row here is a refusal, and the loop dereferences the usage text without checking it,
    // so a new row has to set it.
    struct Case {
        std::string command;
        ControlArguments values;
        std::optional<std::string> usage;
    };
    // The level is the number of open houses, 0 to 3 with three stored. "4" is a proper count and
    // fails the range check, while "-1" and "two" fail earlier as counts and get the other text.
    // "click" needs a real house, so "visible" is no answer for it.
    for (const auto& c : std::vector<Case>{{"click", {.arguments = {{"house", "4"}}}, "house must be 1\u20263."},
                                           {"click", {.arguments = {{"house", "visible"}}}, "house must be 1\u20263."},
                                           {"open", {.arguments = {{"level", "4"}}}, "level must be 0\u20263."},
                                           {"open", {.arguments = {{"level", "-1"}}}, "level must be a number \u2265 0."},
                                           {"open", {.arguments = {{"level", "two"}}}, "level must be a number \u2265 0."}})
        EXPECT_EQ(run(c.command, c.values), std::unexpected(ControlError::usage(*c.usage))) << c.command;
    // The bar has no buttons, so the safety check refuses to hide and every house stays open.
    const auto closed = run("close");
    ASSERT_TRUE(closed);
    // In this reply "houses" is the number of houses, not the list that "state" returns.
    EXPECT_EQ(*closed->member("houses"), ControlValue(3));
    // Level 3 of 3 means that all are still open. The command succeeds even though nothing was
    // hidden, so a caller has to read the level to learn what happened.
    EXPECT_EQ(*closed->member("level"), ControlValue(3));
    EXPECT_EQ(*closed->member("lastSafetyCheck"), ControlValue("buttons missing"));
    EXPECT_EQ(*closed->member("arranging"), ControlValue(false));
    // Opening two would hide the third: refused the same way.
    const auto opened = run("open", {.arguments = {{"level", "+2"}}});
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened->member("level"), ControlValue(3));
}

// With no manager the edits go straight to the store. A full list and a last house are answered
// with the list as it was, where the same edits through the Settings page fail.
TEST_F(MenuBarControlTest, WhileOffHousesEditsTheStoredList) {
    struct Case {
        std::vector<std::string> stored;
        std::map<std::string, std::string> words;
        // Either the names expected afterwards, in both the reply and the store, or the error.
        std::expected<std::vector<std::string>, ControlError> result;
    };
    const std::vector<std::string> three{"Work", "Chat", "Misc"}, six{"1", "2", "3", "4", "5", "6"};
    const auto usage = [](std::string text) { return std::unexpected(ControlError::usage(std::move(text))); };
    // Removing "+2" from Work, Chat, Misc takes out Chat, and adding to three houses names the new
    // one "House 4". A rename checks its house first: house 4 without a value is refused for the
    // house, not for the missing name.
    for (const auto& c : std::vector<Case>{
             {three, {{"action", "add"}}, std::vector<std::string>{"Work", "Chat", "Misc", "House 4"}},
             {six, {{"action", "add"}}, six},  // no room: the list as it was
             {three, {{"action", "remove"}, {"house", "+2"}}, std::vector<std::string>{"Work", "Misc"}},
             {{"Only"}, {{"action", "remove"}, {"house", "1"}}, std::vector<std::string>{"Only"}},
             {{"Only"}, {{"action", "remove"}, {"house", "2"}}, usage("house must be 1\u20261.")},
             {three, {{"action", "remove"}, {"house", "visible"}}, usage("house must be 1\u20263.")},
             {three, {{"action", "remove"}}, usage("house must be 1\u20263.")},
             {three, {{"action", "rename"}, {"house", "3"}, {"value", "Later"}}, std::vector<std::string>{"Work", "Chat", "Later"}},
             {three, {{"action", "rename"}, {"house", "3"}, {"value", ""}}, usage("Give the new name.")},
             {three, {{"action", "rename"}, {"house", "4"}}, usage("house must be 1\u20263.")},
             {three, {{"action", "symbol"}, {"house", "1"}, {"value", "archivebox"}}, three},
             // The symbol is checked before the house here.
             {three, {{"action", "symbol"}, {"house", "4"}, {"value", "no.such.symbol"}},
              usage("Give an SF Symbol name, e.g. archivebox.")},
             {three, {{"action", "symbol"}, {"house", "4"}, {"value", "archivebox"}}, usage("house must be 1\u20263.")},
         }) {
        // Each row overwrites the store, so no row depends on the one before. The symbol starts as
        // "star", which makes the change to "archivebox" visible.
        std::vector<House> houses;
        for (const auto& name : c.stored) houses.push_back({UUID::random(), name, "star"});
        HouseStore(*defaults, "houses.v1").save(houses);
        const auto reply = run("houses", {.arguments = c.words});
        // Read back through a new store over the same defaults, so this is what the command really
        // wrote.
        const auto saved = HouseStore(*defaults, "houses.v1").load();
        std::vector<std::string> savedNames;
        for (const auto& house : saved) savedNames.push_back(house.name);
        if (!c.result) {
            EXPECT_EQ(reply, std::unexpected(c.result.error())) << c.words.at("action");
            // A refused edit must leave the stored list untouched.
            EXPECT_EQ(savedNames, c.stored);
            continue;
        }
        ControlValue::Array names;
        for (const auto& name : *c.result) names.emplace_back(name);
        // While off, the reply lists the houses as plain names; "state" gives objects with name
        // and symbol instead.
        EXPECT_EQ(reply, ControlValue::object({{"running", false}, {"houses", ControlValue(std::move(names))}}))
            << c.words.at("action");
        EXPECT_EQ(savedNames, *c.result);
        // The key is looked up with contains first because at() throws when it is missing, as it
        // is for "add". The row that succeeds with this value names house 1, hence index 0.
        if (c.words.contains("value") && c.words.at("value") == "archivebox") {
            EXPECT_EQ(saved[0].symbol, "archivebox");
        }
    }
}

// The crowded menu-extras bar in-process, in virtual time, with a house manager that has not put
// its items up: the state reply's shape while the Settings page does not arrange.
class MenuBarStateTest : public testing::MenuExtrasMacTest {
protected:
    // The houses are saved before the manager is built. The status items sit on the base class's
    // simulated bar, so unlike the fixture above this one has a bar that can be read.
    MenuBarStateTest() : MenuExtrasMacTest("kelvory-mbstate") {
        statusItems_ = std::make_shared<StatusItems>(bar_, *defaults_);
        HouseStore(*defaults_, "houses.v1").save({{UUID::random(), "Work", "briefcase"}, {UUID::random(), "Chat", "bubble"}});
        manager_ = quietManager(statusItems_, *defaults_, dispatch_.mainQueue());
    }

    // Declared before the manager, so it is destroyed after it.
    std::shared_ptr<StatusItems> statusItems_;
    std::shared_ptr<HouseManager> manager_;
};

TEST_F(MenuBarStateTest, WithoutTheSettingsPageTheWallsAreUnknownAndEveryIconIsListed) {
    auto control = std::make_shared<MenuBarControl>(MenuBarControl::Environment{
        .system = system_, .defaults = defaults_.get(), .statusItems = statusItems_,
        .houses = [this] { return manager_; }, .arranger = nullptr});
    const auto reply = dispatch_.run(control->handle("state", {}));
    ASSERT_TRUE(reply) << reply.error().text;
    EXPECT_EQ(*reply->member("running"), ControlValue(true));
    EXPECT_EQ(*reply->member("wallsKnown"), ControlValue(false));
    EXPECT_EQ(*reply->member("lastSafetyCheck"), ControlValue("ok"));
    EXPECT_EQ(*reply->member("notchEdge"), ControlValue(856));
    ASSERT_TRUE(reply->member("note"));
    // Positions that are not known are given as null instead of being left out, so the keys of
    // this object stay the same.
    EXPECT_EQ(*reply->member("buttons"), ControlValue::object({{"macOSKey", nullptr}, {"remembered", nullptr}, {"x", nullptr}}));
    // A pointer into the reply, usable as long as the reply lives. The size is asserted next
    // because the lines after it index the array.
    const auto* houses = reply->member("houses")->arrayValue();
    ASSERT_EQ(houses->size(), 2u);
    // Houses are numbered from 1, so the entry at index 1 carries number 2.
    EXPECT_EQ(*(*houses)[1].member("number"), ControlValue(2));
    EXPECT_EQ(*(*houses)[1].member("name"), ControlValue("Chat"));
    // The member is present but null, in step with "wallsKnown" being false.
    EXPECT_TRUE((*houses)[1].member("wallGap")->isNull());
    EXPECT_TRUE((*houses)[1].member("divider")->stringValue()->starts_with("kelvory.divider."));
    const auto* icons = reply->member("icons")->arrayValue();
    ASSERT_FALSE(icons->empty());
    bool wifi = false;
    for (const auto& entry : *icons) {
        // member() gives a null pointer for an absent key. Which house an icon belongs to depends
        // on the walls, so with those unknown the key is left out, not guessed.
        EXPECT_FALSE(entry.member("house")) << entry.rendered();
        EXPECT_TRUE(entry.member("where") && entry.member("spot") && entry.member("savedValue")) << entry.rendered();
        // The name contains a non-breaking hyphen (U+2011). An ordinary hyphen looks the same but
        // would not compare equal.
        wifi = wifi || *entry.member("name") == ControlValue("Wi\u2011Fi");
    }
    EXPECT_TRUE(wifi);
    // No arranger was given, so the key is absent altogether.
    EXPECT_FALSE(reply->member("settingsPage"));
}

TEST_F(MenuBarStateTest, TheSettingsPageIsDescribedWheneverTheArrangerExists) {
    HouseArranger::Environment environment;
    environment.mainQueue = dispatch_.mainQueue();
    auto arranger = HouseArranger::make(manager_, std::move(environment));
    auto control = std::make_shared<MenuBarControl>(MenuBarControl::Environment{
        .system = system_, .defaults = defaults_.get(), .statusItems = statusItems_,
        .houses = [this] { return manager_; }, .arranger = [&] { return arranger; }});
    // Returns the settings page part of a new "state" reply, or a null value when there is none,
    // so a missing part fails the comparison instead of dereferencing null.
    const auto page = [&] {
        const auto reply = dispatch_.run(control->handle("state", {}));
        EXPECT_TRUE(reply);
        return reply && reply->member("settingsPage") ? *reply->member("settingsPage") : ControlValue();
    };
    // Notice, progress and last move are left out while they are empty, not given as null.
    EXPECT_EQ(page(), ControlValue::object({{"phase", "idle"}}));
    // The fields are set by hand to stand for a failed move. 12.25 seconds must come back as 12.3,
    // one decimal with halves rounded up.
    arranger->lastPlacement.set(HouseArranger::PlacementReport{false, 4, 12.25, "Divider 1 wouldn't stay.", true});
    // Of the notice, just the text reaches the reply; its two flags do not.
    arranger->notice.set(HouseArranger::Notice{"Couldn't make that move.", true, true});
    arranger->progress.set("Moving\u2026");
    arranger->phase.set(HouseArranger::Phase::placing);
    EXPECT_EQ(page(), ControlValue::object({{"phase", "placing"},
                                            {"notice", "Couldn't make that move."},
                                            {"progress", "Moving\u2026"},
                                            {"lastMove", ControlValue::object({{"placed", false},
                                                                               {"rounds", 4},
                                                                               {"seconds", ControlValue::number(12.3)},
                                                                               {"problem", "Divider 1 wouldn't stay."},
                                                                               {"putBack", true}})}}));
    arranger->stop();
}

}  // namespace
}  // namespace kelvory
