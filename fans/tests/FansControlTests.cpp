// `--ctl fans` over the model in virtual time: the changing commands' checks and replies, and
// the reports' texts where they hide a choice.

#include <gtest/gtest.h>

#include "fans/FansUtility.hpp"
#include "fans/tests/FanModelRig.hpp"
#include "smc/FanNaming.hpp"

namespace kelvory {
namespace {

using testing::FanModelRig;

// Each test gets a fresh rig and a utility over the rig's model. The rig has to be declared first,
// because the utility's initializer uses it.
struct FansControlTest : ::testing::Test {
    FanModelRig rig;
    std::shared_ptr<FansUtility> utility = std::make_shared<FansUtility>(rig.model);

    // Runs one command to its end in virtual time and returns its reply or error. The empty braces
    // in the middle are the part of the arguments these tests don't use.
    std::expected<ControlValue, ControlError> run(std::string command, std::map<std::string, std::string> arguments = {},
                                                  std::set<std::string> flags = {}) {
        return rig.dispatch.run(utility->handleControl(std::move(command), {std::move(arguments), {}, std::move(flags)}));
    }
    // A missing or non-text member comes back as a marker with its key, so a failed comparison
    // says what was absent instead of reading an empty optional.
    std::string text(const ControlValue& value, std::string_view key) {
        auto member = value.member(key);
        return member && member->stringValue() ? *member->stringValue() : "<" + std::string(key) + " missing>";
    }
    // Commands that change fans need Fans on and a first reading. Running until idle lets that
    // reading arrive before the test sends its command.
    void activate() {
        rig.model->activate();
        rig.dispatch.runUntilIdle();
    }
};

// Refusals come in order: the fan index first, then the mode, then the number of values for that
// mode. The settings are compared as a whole afterwards, so no refused command may leave a partial
// change.
TEST_F(FansControlTest, BadFanInputIsRefusedWithItsSentenceAndChangesNothing) {
    activate();
    const auto before = rig.model->settings();
    // Formatted by the same function as the messages, so the cases don't depend on how a range is
    // written.
    const std::string range = RPMFormat::range(FanLimits{1200, 5800});
    struct Case {
        std::map<std::string, std::string> arguments;
        std::string message;
    };
    // The index must be a whole number with nothing around it: "1.0", " 1" and one too large for
    // an integer are all refused and quoted as typed. A sign is accepted, so "+1" passes as fan 1
    // and fails only on its extra value, and "-0" is answered as fan 0.
    const Case cases[] = {
        {{{"index", "1.0"}, {"mode", "auto"}}, "No fan '1.0'. Fans: 0, 1."},
        {{{"index", "2"}, {"mode", "auto"}}, "No fan '2'. Fans: 0, 1."},
        {{{"index", " 1"}, {"mode", "auto"}}, "No fan ' 1'. Fans: 0, 1."},
        {{{"index", "99999999999999999999"}, {"mode", "auto"}}, "No fan '99999999999999999999'. Fans: 0, 1."},
        {{{"mode", "auto"}}, "No fan ''. Fans: 0, 1."},
        {{{"index", "+1"}, {"mode", "auto"}, {"value", "3000"}}, "'auto' takes nothing more."},
        {{{"index", "0"}, {"mode", "constant"}, {"value", "2000"}, {"start", "50"}},
         "Usage: fan 0 constant <rpm>, within " + range + "."},
        {{{"index", "-0"}, {"mode", "constant"}}, "Usage: fan 0 constant <rpm>, within " + range + "."},
        {{{"index", "0"}}, "Mode must be auto, constant or sensor."},
        {{{"index", "1"}, {"mode", "sensor"}, {"value", "cpu.average"}},
         "Usage: fan 1 sensor <sensor> <start °C> <full °C>, e.g. fan 1 sensor cpu.average 50 85. Sensors: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto reply = run("fan", c.arguments);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().kind, ControlError::Kind::usage);
        // Only the start is compared, because the sensor usage goes on to list the sensors there
        // are.
        EXPECT_EQ(reply.error().text.substr(0, c.message.size()), c.message);
    }
    EXPECT_EQ(rig.model->settings(), before);
}

// The reply describes the state after the change: the fan's new control, the preset label and what
// to expect next. A speed that matches no preset is reported as unsaved.
TEST_F(FansControlTest, ConstantSpeedAnswersWithTheFanAndAnUnsavedPreset) {
    activate();
    auto reply = run("fan", {{"index", "0"}, {"mode", "constant"}, {"value", "2000"}});
    ASSERT_TRUE(reply) << reply.error().text;
    EXPECT_EQ(text(*reply->member("fan"), "control"), "constant 2000 rpm");
    EXPECT_EQ(reply->member("fan")->member("index")->numberValue(), 0);
    EXPECT_EQ(text(*reply, "preset"), "Custom (unsaved)");
    EXPECT_EQ(text(*reply, "next"),
              "The helper takes the fans within a few seconds (M4 Macs: up to ~8 s). Check: Kelvory --ctl fans status");
    EXPECT_EQ(rig.model->settings().configuration.mode(0), FanControlMode::constant(2000));

    // Fan 0 was the only one set, so releasing it makes the whole configuration automatic. That
    // changes both the preset label and the hint about what comes next.
    auto automatic = run("fan", {{"index", "0"}, {"mode", "auto"}});
    ASSERT_TRUE(automatic);
    EXPECT_EQ(text(*automatic, "next"), "The fans go back to macOS. Check: Kelvory --ctl fans status");
    EXPECT_EQ(text(*automatic, "preset"), "Automatic");
}

TEST_F(FansControlTest, ACurveNamesItsSensorAndDegrees) {
    activate();
    auto reply = run("fan", {{"index", "1"}, {"mode", "sensor"}, {"value", "cpu.average"}, {"start", "50"}, {"full", "85"}});
    ASSERT_TRUE(reply) << reply.error().text;
    EXPECT_EQ(text(*reply->member("fan"), "control"), "sensor cpu.average 50–85 °C");
}

// The steps build on each other: Fans starts off, so the change is refused while the presets
// report answers. Only then is it turned on, with a sampler that finds no fans.
TEST_F(FansControlTest, ChangesNeedFansOnAndReadingsWhileReportsDoNot) {
    auto off = run("fan", {{"index", "0"}, {"mode", "auto"}});
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error(), ControlError::failed("Fans is off. Turn it on first: Kelvory --ctl utility fans on"));

    auto presets = run("presets");
    ASSERT_TRUE(presets);
    EXPECT_EQ(text(*presets, "active"), "Automatic");

    // Set before activating, so that the first reading already has no fans and carries this error.
    // The limit command then answers with the sampler's own text.
    rig.sampler->fans.clear();
    rig.sampler->error = "The SMC can't be opened.";
    activate();
    auto noFans = run("limit", {{"rpm", "3000"}});
    ASSERT_FALSE(noFans);
    EXPECT_EQ(noFans.error(), ControlError::failed("The SMC can't be opened."));

    // An unknown command is a usage error, unlike the two failures above, which depend on the
    // state of the fans.
    auto unknown = run("spin");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), ControlError::usage("Fans has no command 'spin'."));
}

// A limit, its removal and a preset are applied in turn to the same model, so each reply also
// shows that the step before was replaced.
TEST_F(FansControlTest, LimitAndPresetReplies) {
    activate();
    auto limit = run("limit", {{"rpm", "3000"}});
    ASSERT_TRUE(limit) << limit.error().text;
    EXPECT_EQ(text(*limit, "limit"), "3,000 rpm");
    // 39 characters cover the first clause and the start of the next, leaving the rest of the
    // sentence free to change.
    EXPECT_EQ(text(*limit, "next").substr(0, 39), "macOS keeps the fans below the limit; t");
    EXPECT_EQ(rig.model->settings().configuration.limitRPM, 3000);

    // Upper case on purpose: the word is matched without regard to case, as is the preset name
    // below. Off removes the limit instead of storing a zero.
    auto cleared = run("limit", {{"rpm", "OFF"}});
    ASSERT_TRUE(cleared) << cleared.error().text;
    EXPECT_EQ(text(*cleared, "limit"), "off");
    EXPECT_FALSE(rig.model->settings().configuration.limitRPM);

    auto blast = run("preset", {{"name", "full BLAST"}});
    ASSERT_TRUE(blast) << blast.error().text;
    EXPECT_EQ(text(*blast, "preset"), "Full blast");
    ASSERT_EQ(blast->member("fans")->arrayValue()->size(), 2u);
    // Full blast is a constant speed at the fan's maximum, here 5800 from the range 1200 to 5800.
    EXPECT_EQ(text(blast->member("fans")->arrayValue()->at(1), "control"), "constant 5800 rpm");

    auto missing = run("preset", {{"name", "Quiet"}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text.substr(0, 23), "No preset called 'Quiet");
}

// Without activation or a helper reply the reports must still be complete: lists are present but
// empty, and missing values are spelled out as words such as "never" or "absent".
TEST_F(FansControlTest, StatusBeforeTheFirstReading) {
    auto report = utility->statusReport(std::nullopt);
    EXPECT_TRUE(report.member("fans")->arrayValue()->empty());
    EXPECT_EQ(text(report, "read at"), "never");
    EXPECT_TRUE(report.member("temperatures")->objectValue()->empty());
    EXPECT_EQ(text(report, "Ftst (unlock flag)"), "absent");
    EXPECT_EQ(text(*report.member("keeping speeds"), "event log"), "/Library/Logs/Kelvory/fan-helper.log");
    EXPECT_EQ(text(*report.member("keeping speeds"), "re-taking"), "none");

    auto sensors = utility->sensorsReport(false);
    EXPECT_EQ(text(sensors, "profile"), "none (generic names)");
    EXPECT_EQ(text(sensors, "note"), "Sensors aren't read yet.");
    EXPECT_EQ(sensors.member("count")->numberValue(), 0);
}

// The expected number is counted from the catalogue itself, so the test holds for whatever sensors
// the rig offers.
TEST_F(FansControlTest, SensorsLeaveRawOnesOutUnlessAllIsAsked) {
    activate();
    for (bool all : {false, true}) {
        auto report = utility->sensorsReport(all);
        const auto& sensors = *report.member("sensors")->arrayValue();
        EXPECT_EQ(report.member("count")->numberValue(), static_cast<double>(sensors.size()));
        // Each sensor adds 1 when all are asked for or when it isn't raw, and 0 otherwise.
        std::size_t expected = 0;
        for (const auto& sensor : rig.model->catalog()->sensors())
            expected += all || sensor.tier != SensorDescriptor::Tier::raw;
        EXPECT_EQ(sensors.size(), expected);
    }
    auto temperatures = utility->temperaturesEntry();
    auto cpu = rig.model->catalog()->sensor("cpu.average");
    ASSERT_TRUE(cpu);
    // Two keys: the temperature, then how many of them report.
    EXPECT_TRUE(text(temperatures, cpu->name).starts_with("55.0 °C (")) << text(temperatures, cpu->name);
}

// Covers three situations in turn: no helper installed, an installed one that doesn't answer, and
// one that answers with an error. The note about a replaced app belongs to the silent case alone.
TEST_F(FansControlTest, HelperReportByRegistrationAndReply) {
    // releaseChecks and the build are left unset, so the report has to cope with a status that
    // lacks them. The 16-character instance is cut to its first 8.
    HelperStatus earlier;
    earlier.protocolVersion = 5;
    earlier.instance = "0123456789abcdef";
    earlier.fans = {HelperFanStatus{.index = 1}};
    earlier.releaseUnconfirmed = true;

    // Not installed: no ask, no note, but an earlier status still shows.
    rig.service->statusValue = FanHelperService::notRegisteredStatus;
    // Asking comes after the registration is changed, and with none the report has no "asked now"
    // entry even though a status is passed in.
    rig.dispatch.run(rig.model->askHelperStatus());
    auto plain = utility->helperReport(HelperReply{earlier, std::nullopt});
    EXPECT_EQ(text(plain, "registration"), "not installed");
    EXPECT_FALSE(plain.member("asked now"));
    EXPECT_FALSE(plain.member("if Kelvory.app was just replaced"));
    EXPECT_EQ(text(plain, "instance"), "01234567");
    EXPECT_EQ(text(plain, "build"), "not sent by this helper build");
    EXPECT_EQ(text(plain, "release"), "unconfirmed: the helper keeps checking (every 30 s)");
    EXPECT_EQ(plain.member("fans")->arrayValue()->at(0),
              ControlValue(FanNaming::name(1, 0, rig.model->hardwareModel()) + ": automatic"));

    // Installed and silent: the note.
    rig.service->statusValue = FanHelperService::enabledStatus;
    // The ask ends without a reply in virtual time, and that empty result is what brings up the
    // note.
    rig.helper->silent = true;
    auto reply = rig.dispatch.run(rig.model->askHelperStatus());
    EXPECT_FALSE(reply);
    auto silent = utility->helperReport(reply);
    EXPECT_EQ(text(silent, "registration"), "installed");
    EXPECT_TRUE(silent.member("asked now"));
    EXPECT_TRUE(silent.member("if Kelvory.app was just replaced"));

    // A refusal is still an answer, so its error is shown as a sentence and the note stays away.
    auto refused = utility->helperReport(HelperReply{std::nullopt, HelperError::busy});
    EXPECT_EQ(text(refused, "reply error"), "Another copy of Kelvory is controlling the fans.");
    EXPECT_FALSE(refused.member("if Kelvory.app was just replaced"));
}

TEST_F(FansControlTest, ReleaseTextFollowsTheReChecks) {
    // With 0 or 1 re-checks an unconfirmed release still reads as normal, and with 3 it is
    // reported as unconfirmed. Only a count of exactly 1 takes the singular.
    const std::pair<int, std::string> cases[] = {
        {0, "being confirmed after 0 re-checks: normal for a few seconds after a reset (checks at 1, 2, 5 s)"},
        {1, "being confirmed after 1 re-check: normal for a few seconds after a reset (checks at 1, 2, 5 s)"},
        {3, "unconfirmed after 3 re-checks: the helper keeps checking (every 30 s)"},
    };
    for (const auto& [checks, expected] : cases) {
        HelperStatus status;
        status.releaseUnconfirmed = true;
        status.releaseChecks = checks;
        EXPECT_EQ(text(utility->helperReport(HelperReply{status, std::nullopt}), "release"), expected);
    }
}

// The parts follow a fixed order: state, requested speed, mode and target. An unset last error
// adds nothing, while a mode of 0 is a real reading and is printed.
TEST_F(FansControlTest, HelperFanLineInOrder) {
    HelperFanStatus status{.index = 0, .control = HelperFanControl::retaking, .requestedRPM = 2400.7,
                           .targetReadback = 2398, .modeReadback = 0, .lastError = std::nullopt};
    const auto name = FanNaming::name(0, 0, rig.model->hardwareModel());
    // 2400.7 is shown as 2400, so the fraction is cut off; rounding would give 2401.
    EXPECT_EQ(utility->helperFanLine(status), name + ": retaking, requested 2400 rpm, mode reads 0, target reads 2398 rpm");
    // The final false is the verification result, and the text puts NOT in capitals for it.
    EXPECT_EQ(FansUtility::resetText(ResetEvent{3, ResetReason::clientRequest(), false}),
              "#3: Kelvory asked, NOT verified automatic");
}

}  // namespace
}  // namespace kelvory
