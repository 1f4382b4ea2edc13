// Sampling, reads on request, configuration changes and display state.
#include "fans/tests/FanModelRig.hpp"

namespace kelvory::testing {
namespace {

// With no viewer and automatic fans, activate() takes one discovery and its sample and then leaves
// the timer off. The second half shows that a viewer alone starts the timer, even after stop().
TEST(FanModelSampling, WithNothingToWatchOneSampleIsTakenAndAPageKeepsSampling) {
    FanModelRig rig;
    rig.model->activate();
    rig.dispatch.fastForwardBy(10);
    EXPECT_FALSE(rig.model->timerRunning());
    EXPECT_EQ(rig.sampler->discoveries, 1);
    EXPECT_EQ(rig.model->fans().size(), 2u);
    rig.model->stop();

    // The count is taken after stop(), so the samples from activation don't blur the comparison
    // below.
    const int before = rig.sampler->samples;
    // Two adds and one remove leave one viewer, so sampling has to go on. Over 4 s that gives
    // reads at 0, 2 and 4 s, hence at least 3.
    rig.model->addViewer();
    rig.model->addViewer();
    rig.model->removeViewer();
    rig.dispatch.fastForwardBy(4);
    EXPECT_GE(rig.sampler->samples - before, 3);  // at once, then every 2 s
    rig.model->removeViewer();
    rig.model->removeViewer();  // never below zero
    EXPECT_EQ(rig.model->viewers(), 0);
    EXPECT_FALSE(rig.model->timerRunning());
}

// The held discovery never finishes here, which keeps the model in the state where it has no
// catalogue to pick temperature keys from.
TEST(FanModelSampling, BeforeTheFirstCatalogueATickReadsFansOnlyAndStartsOneDiscovery) {
    FanModelRig rig;
    rig.sampler->holdDiscovery = true;
    rig.model->addViewer();
    rig.dispatch.runUntilIdle();
    // front() is the very first request. Its empty key list means a fans-only sample, so fan
    // speeds needn't wait for the sensors to be found.
    EXPECT_EQ(rig.sampler->requestedKeys.front(), std::vector<SMCKey>{});
    // Two seconds bring the next tick while the first discovery is still pending. That tick must
    // not start a second one, so the count stays at 1.
    rig.dispatch.fastForwardBy(2);
    EXPECT_EQ(rig.sampler->discoveries, 1);
    EXPECT_TRUE(rig.model->isDiscovering());
}

// showAllSensors is on throughout, yet it must widen the reads only while a viewer is present. The
// same settings are therefore asked twice, first closed and then with a viewer.
TEST(FanModelSampling, AClosedPageReadsTheSummaryPlusWhatCurvesAndTheReadoutNeed) {
    FanModelRig rig;
    const auto catalog = testCatalog();
    auto settings = rig.model->settings();
    settings.showAllSensors = true;
    settings.menuBar.sensorID = "gpu.hottest";
    // The curve names a sensor the catalogue doesn't have. It must add no key and do no harm, so
    // nothing is added for it to the expected set.
    settings.configuration = FanConfiguration::make(
        {{0, FanControlMode::sensorBased(SensorCurve{"no.such.sensor", 50, 85})}}, std::nullopt);
    rig.model->commitSettings(settings);
    const auto closed = rig.model->keysToRead(catalog);
    // A set, because the readout sensor's keys may also be summary keys, and the order of
    // keysToRead() doesn't matter here.
    std::set<SMCKey> expected;
    for (const auto& key : catalog.keys(SensorDescriptor::Tier::summary)) expected.insert(key);
    if (auto gpu = catalog.sensor("gpu.hottest"))
        for (const auto& key : gpu->keys) expected.insert(key);
    EXPECT_EQ(std::set<SMCKey>(closed.begin(), closed.end()), expected);
    EXPECT_EQ(std::set<SMCKey>(closed.begin(), closed.end()).size(), closed.size());  // each key once
    rig.model->addViewer();
    const auto open = rig.model->keysToRead(catalog);
    // With a viewer and showAllSensors the distinct keys must number as many as the raw tier's.
    // Only the counts are compared, not the keys themselves.
    EXPECT_EQ(std::set<SMCKey>(open.begin(), open.end()).size(), catalog.keys(SensorDescriptor::Tier::raw).size());
}

// One reading is shown three ways: on one line in Celsius, on two lines in Fahrenheit, and with
// nothing to show. The text follows commitSettings() at once, without a new sample.
TEST(FanModelSampling, ReadoutTextJoinsTemperatureAndSpeed) {
    FanModelRig rig;
    rig.model->addViewer();
    rig.dispatch.runUntilIdle();
    EXPECT_EQ(rig.model->readoutText(), "60° 1,500 rpm");
    // This is a copy. Edits to it reach the model only through commitSettings(), so each change
    // below is followed by a commit.
    auto settings = rig.model->settings();
    settings.menuBar.twoLines = true;
    // 60 °C becomes 60 × 9 / 5 + 32 = 140 °F. Only the display unit changes, and twoLines turns
    // the joining space into a line break.
    settings.unit = TemperatureUnit::fahrenheit;
    rig.model->commitSettings(settings);
    EXPECT_EQ(rig.model->readoutText(), "140°\n1,500 rpm");
    // Neither the sensor nor fan 7 exists, so both halves drop out and a single en dash is left
    // instead of an empty readout.
    settings.menuBar.sensorID = "no.such.sensor";
    settings.menuBar.fanIndex = 7;
    rig.model->commitSettings(settings);
    EXPECT_EQ(rig.model->readoutText(), "\u2013");
}

// The model is neither activated nor watched here, so no timer adds samples and each change in the
// count comes from readNow() itself. The first call also has to run the discovery.
TEST(FanModelReads, ASummaryReadWithinThreeSecondsReadsNothingButADetailReadDoes) {
    FanModelRig rig;
    rig.dispatch.run(rig.model->readNow(SensorDescriptor::Tier::summary));
    EXPECT_EQ(rig.sampler->discoveries, 1);
    const int samples = rig.sampler->samples;
    rig.dispatch.run(rig.model->readNow(SensorDescriptor::Tier::summary));
    EXPECT_EQ(rig.sampler->samples, samples);
    // A fresh summary doesn't satisfy a detail read, since it may lack the detail keys. Exactly
    // one more sample is taken, however recent the last one was.
    rig.dispatch.run(rig.model->readNow(SensorDescriptor::Tier::detail));
    EXPECT_EQ(rig.sampler->samples, samples + 1);
    // Waiting for a newer read than one already newer returns at once; none newer waits 2 s.
    const auto start = rig.dispatch.clock().continuous();
    // Passing the time of the last read asks for a strictly newer one. Nothing is sampling, so the
    // wait runs to its 2 s timeout, measured on the virtual clock.
    rig.dispatch.run(rig.model->waitForNextRead(rig.model->lastReadAt(), 2));
    EXPECT_NEAR(toSeconds(rig.dispatch.clock().continuous() - start), 2, 0.06);
}

// A limit covers both fans and can't stand beside a mode for one of them. Choosing a curve for fan
// 0 therefore drops the limit, and fan 1 is fixed at the speed it was held at instead of jumping
// elsewhere.
TEST(FanModelChanges, ChangingOneFanWhileALimitHoldsPinsTheOthersWhereTheyAre) {
    FanModelRig rig;
    rig.model->addViewer();
    rig.dispatch.runUntilIdle();
    rig.model->setLimit(3000);
    // These speeds sit in the rig's helper until absorbReply() hands its status to the model.
    // Without that step the model wouldn't know the 2600 rpm it has to pin fan 1 to.
    rig.helper->setHeld(0, 2800);
    rig.helper->setHeld(1, 2600);
    rig.model->absorbReply(HelperReply{rig.helper->status, std::nullopt});
    rig.model->setMode(FanControlMode::sensorBased(SensorCurve{"cpu.average", 50, 85}), 0);
    const auto& configuration = rig.model->settings().configuration;
    EXPECT_FALSE(configuration.limitRPM);
    EXPECT_TRUE(configuration.mode(0).asSensorBased());
    EXPECT_EQ(configuration.mode(1), FanControlMode::constant(2600));
    EXPECT_FALSE(rig.model->settings().selection);
    EXPECT_EQ(rig.model->presetLabel(), "Custom (unsaved)");
}

// The selection follows the configuration after each change: equal to a preset it is selected,
// different from it the label says modified. Comparison is by content, so setting 2000 again
// restores "Quiet".
TEST(FanModelChanges, PresetsKeepTheSelectionHonest) {
    FanModelRig rig;
    rig.model->addViewer();
    rig.dispatch.runUntilIdle();
    rig.model->setMode(FanControlMode::constant(2000), 0);
    rig.model->savePreset("Quiet");
    EXPECT_EQ(rig.model->presetLabel(), "Quiet");
    rig.model->setMode(FanControlMode::constant(3000), 0);
    EXPECT_EQ(rig.model->presetLabel(), "Quiet (modified)");
    rig.model->setMode(FanControlMode::constant(2000), 0);  // back to the preset: selected again
    EXPECT_EQ(rig.model->presetLabel(), "Quiet");
    // With fan 0 automatic again no fan has a mode of its own, which equals the built-in Automatic
    // preset, so the selection moves there from "Quiet".
    rig.model->setMode(FanControlMode::automatic(), 0);
    EXPECT_EQ(rig.model->settings().selection, PresetSelection::automatic());
    // The id is kept because it is needed twice after this: to remove the preset, and then to try
    // applying it once it is gone.
    const auto id = rig.model->settings().library.presets().front().id;
    rig.model->applyPreset(PresetSelection::custom(id));
    // Removing the applied preset takes away its name but doesn't switch the fans to Automatic, so
    // the label becomes the unsaved one. The remembered last preset goes too, or it would point at
    // nothing.
    rig.model->removePreset(id);
    EXPECT_EQ(rig.model->presetLabel(), "Custom (unsaved)");
    EXPECT_FALSE(rig.model->settings().lastCustomPreset);
    // A removed preset applies nothing.
    const auto before = rig.model->settings();
    rig.model->applyPreset(PresetSelection::custom(id));
    EXPECT_EQ(rig.model->settings(), before);
}

// Each case pairs one helper status with one fan reading and compares the whole state: pill, kind,
// detail and footnote.
TEST(FanModelDisplay, FanStatesFollowTheHelpersView) {
    FanModelRig rig;
    HelperFanStatus held{.index = 0, .control = HelperFanControl::manual, .requestedRPM = 2400, .targetReadback = 2400,
                         .macOSWishRPM = 1800};
    struct Case {
        std::optional<HelperFanStatus> status;
        FanReading fan;
        bool limit;
        FanModel::FanState expected;
    };
    // Without a helper status the hardware mode decides, and manual then means another app. For
    // the held fan 2,390 rpm against a target of 2,400 counts as reached, 0 rpm as spinning up,
    // and a limit changes the pill of the same reading to "Limited".
    const Case cases[] = {
        {std::nullopt, fanReading(0, 1500, FanHardwareMode::manual()), false,
         {"Other app", KelvoryStatusKind::warning, "Another app controls this fan", std::nullopt}},
        {std::nullopt, fanReading(0), false, {"Auto", KelvoryStatusKind::neutral, std::nullopt, std::nullopt}},
        {held, fanReading(0, 2390), false,
         {"Custom", KelvoryStatusKind::info, "target 2,400 rpm · macOS wants 1,800 rpm", std::nullopt}},
        {held, fanReading(0, 0), false,
         {"Spinning up", KelvoryStatusKind::info, "target 2,400 rpm · macOS wants 1,800 rpm", std::nullopt}},
        {held, fanReading(0, 2390), true,
         {"Limited", KelvoryStatusKind::info, "target 2,400 rpm · macOS wants 1,800 rpm", std::nullopt}},
        {HelperFanStatus{.index = 0, .control = HelperFanControl::unlocking}, fanReading(0), false,
         {"Taking over", KelvoryStatusKind::info, "macOS is handing the fan over", std::nullopt}},
    };
    for (const auto& c : cases) {
        // Starting from the rig's status and replacing its fan list keeps a case from inheriting
        // the fan of the one before.
        HelperStatus status = rig.helper->status;
        status.fans = {};
        if (c.status) status.fans.push_back(*c.status);
        // An empty limit status is enough, because its presence selects "Limited".
        if (c.limit) status.limit = HelperLimitStatus{};
        rig.model->absorbReply(HelperReply{status, std::nullopt});
        EXPECT_EQ(rig.model->fanState(c.fan), c.expected) << c.expected.pill;
    }
    // A fan the helper doesn't hold, while it holds another with the unlock on.
    HelperStatus status = rig.helper->status;
    status.fans = {held, HelperFanStatus{.index = 1}};
    status.unlockActive = true;
    rig.model->absorbReply(HelperReply{status, std::nullopt});
    EXPECT_EQ(rig.model->fanState(fanReading(1)).footnote,
              "While another fan is set by Kelvory, this fan can't stop; it runs at its minimum speed.");
}

// The descriptors are made by hand, so the counts come from matching their keys against the latest
// reading, not from the catalogue. The flag is false when no key reports and true when at least
// one does.
TEST(FanModelDisplay, SensorHealthTextCountsWhatReports) {
    FanModelRig rig;
    SensorDescriptor average{"x", "X", SensorKind::cpu, {SMCKey("Tp01"), SMCKey("Tp05"), SMCKey("Tp09"), SMCKey("Tp0D")},
                             SensorDescriptor::Aggregate::average, SensorDescriptor::Tier::summary};
    EXPECT_EQ(rig.model->sensorHealthText(average),
              std::make_pair(false, std::string("Average of 0 of 4 sensors, 4 not reporting right now.")));
    rig.model->addViewer();
    rig.dispatch.runUntilIdle();
    // Same keys, other aggregate: only the opening word changes from Average to Hottest. Two of
    // the four keys are in the rig's reading, hence 2 of 4.
    auto hottest = average;
    hottest.aggregate = SensorDescriptor::Aggregate::maximum;
    EXPECT_EQ(rig.model->sensorHealthText(hottest),
              std::make_pair(true, std::string("Hottest of 2 of 4 sensors, 2 not reporting right now.")));
    // A single sensor has nothing to count, so its text names the key that can't be read.
    SensorDescriptor single{"y", "Y", SensorKind::gpu, {SMCKey("Tg09")}, SensorDescriptor::Aggregate::single,
                            SensorDescriptor::Tier::raw};
    EXPECT_EQ(rig.model->sensorHealthText(single).second, "Not reporting: SMC key Tg09 can't be read right now.");
}

}  // namespace
}  // namespace kelvory::testing
