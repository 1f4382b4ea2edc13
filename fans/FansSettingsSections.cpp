// The Fans page's Sensors, Display and Fan Control Helper sections.
#include "app/settings/KelvoryStatusPill.hpp"
#include "fans/FansSettingsView.hpp"
#include "smc/FanNaming.hpp"

namespace kelvory {

using namespace ui;

// Reads the model afresh on each call and copies what it needs into the rows. The toggle's
// callback holds the model weakly, so a view kept after the model has gone does nothing when
// switched.
View FansSettingsView::sensorsSection() {
    const auto& settings = model_->settings();
    const auto& catalog = model_->catalog();
    std::weak_ptr<FanModel> weak = model_;
    std::vector<View> rows;
    // The placeholder doesn't replace the loop below: without a catalog, whatever shownSensors()
    // returns is still listed under it. A read error takes the place of the waiting text.
    if (!catalog) rows.push_back(Text(model_->readError().value_or("Reading sensors…")).secondary().id("fans.sensorsReading"));
    for (const auto& sensor : model_->shownSensors()) {
        // Two kinds of gap are kept apart. A sensor whose health check fails says "Not reporting"
        // in dimmer colors, while one that reports but has no temperature in the current readings
        // shows "–" and keeps its normal name color.
        const auto [reporting, tooltip] = model_->sensorHealthText(sensor);
        std::string value = "Not reporting";
        if (reporting) {
            const auto celsius = sensor.celsius(model_->temperatures());
            value = celsius ? TemperatureUnits::format(settings.unit, *celsius, settings.preciseTemperature) : "–";
        }
        View name = Text(sensor.name);
        if (!reporting) name.secondary();
        rows.push_back(HStack({std::move(name), Spacer(),
                               Text(value).monospacedDigits().color(reporting ? Color::secondary() : Color::tertiary())})
                           .help(tooltip)
                           .id("fans.sensor." + sensor.id));
    }
    rows.push_back(Toggle("Show all sensors", settings.showAllSensors,
                          [weak](bool on) {
                              if (auto model = weak.lock()) model->setShowAllSensors(on);
                          })
                       .detail("Every core and every raw SMC key."));
    auto section = Section("Sensors", std::move(rows));
    // Needs a loaded catalog, so the footer stays away while sensors are still being read and
    // appears only once the profile is known to be absent.
    if (catalog && !catalog->profile())
        section.footerText("Kelvory doesn't know this Mac's sensor layout yet, so sensor names are generic.");
    return section;
}

// The callback sees only the menuBar part, so a readout row can't alter the unit, the presets or
// the limit by accident.
void FansSettingsView::editReadout(const std::function<void(MenuBarReadout&)>& change) {
    // Plain auto makes this a private copy. The model's settings stay untouched until
    // commitSettings receives the edited copy.
    auto next = model_->settings();
    change(next.menuBar);
    // The model's commit writes only a real change, then syncs the readout and the timer.
    model_->commitSettings(std::move(next));
}

View FansSettingsView::displaySection() {
    const auto& settings = model_->settings();
    const auto& readout = settings.menuBar;
    std::weak_ptr<FanModel> weakModel = model_;
    std::weak_ptr<FansSettingsView> weak = weak_from_this();
    // Each readout row passes a change to one field through here. The settings are read when the
    // control is used, not when the row was built, so two edits made from the same built rows
    // don't undo each other.
    auto edit = [weak](std::function<void(MenuBarReadout&)> change) {
        if (auto self = weak.lock()) self->editReadout(change);
    };

    std::vector<View> rows;
    rows.push_back(Picker("Temperature", TemperatureUnits::rawValue(settings.unit),
                          {{TemperatureUnits::rawValue(TemperatureUnit::celsius), "Celsius", ""},
                           {TemperatureUnits::rawValue(TemperatureUnit::fahrenheit), "Fahrenheit", ""}},
                          [weakModel](const std::string& tag) {
                              auto model = weakModel.lock();
                              // The tag comes back as a string and may not name a unit, in which
                              // case the choice is ignored and the current unit stays.
                              auto unit = TemperatureUnits::fromRawValue(tag);
                              if (model && unit) model->setUnit(*unit);
                          })
                       .pickerStyleOf(PickerStyle::segmented));
    rows.push_back(Toggle("Show tenths of a degree", settings.preciseTemperature, [weakModel](bool on) {
        if (auto model = weakModel.lock()) model->setPreciseTemperature(on);
    }));
    rows.push_back(Toggle("Show readout in the menu bar", readout.enabled,
                          [edit](bool on) { edit([on](MenuBarReadout& r) { r.enabled = on; }); })
                       .detail("A temperature and a fan speed, with a menu to switch presets."));
    // The toggle above writes only the enabled field, so the sensor, fan and line choices remain
    // in the settings while these rows are hidden and are there again when the readout is turned
    // back on.
    if (readout.enabled) {
        // The empty tag stands for no sensor. The selected value maps a missing sensorID to it,
        // and the callback maps it back, so both directions must keep using the same tag.
        std::vector<Option> sensors{{"", "None", ""}};
        for (const auto& sensor : model_->curveSensorChoices(readout.sensorID)) sensors.push_back({sensor.id, sensor.name, ""});
        rows.push_back(Picker("Temperature shown", readout.sensorID.value_or(""), std::move(sensors), [edit](const std::string& tag) {
            edit([tag](MenuBarReadout& r) { r.sensorID = tag.empty() ? std::nullopt : std::optional<std::string>(tag); });
        }));

        const auto& fans = model_->fans();
        std::vector<Option> fanOptions{{"", "None", ""}};
        for (const auto& fan : fans)
            fanOptions.push_back({std::to_string(fan.index),
                                  FanNaming::name(fan.index, static_cast<int>(fans.size()), model_->hardwareModel()), ""});
        // The callback runs after this function has returned, when the model's fan list may have
        // changed. It therefore captures its own copy of the indices, not the reference to the
        // list.
        std::vector<int> indices;
        for (const auto& fan : fans) indices.push_back(fan.index);
        rows.push_back(Picker("Fan shown", readout.fanIndex ? std::to_string(*readout.fanIndex) : "", std::move(fanOptions),
                              [edit, indices](const std::string& tag) {
                                  std::optional<int> index;
                                  // The tag is compared with known indices instead of being
                                  // parsed. With indices 0 and 1, "1" selects fan 1, "" leaves
                                  // index empty and so clears the choice, and "7" matches nothing
                                  // and is dropped by the check below.
                                  for (int candidate : indices)
                                      if (std::to_string(candidate) == tag) index = candidate;
                                  if (!tag.empty() && !index) return;
                                  edit([index](MenuBarReadout& r) { r.fanIndex = index; });
                              }));
        rows.push_back(Toggle("Two lines", readout.twoLines,
                              [edit](bool on) { edit([on](MenuBarReadout& r) { r.twoLines = on; }); }));
    }
    return Section("Display", std::move(rows));
}

View FansSettingsView::helperSection() {
    using Registration = FanModel::Registration;
    using Kind = KelvoryStatusKind;
    const auto registration = model_->registration();
    const auto& installError = model_->helperInstallError();
    // An error counts only while the helper isn't registered. Once registration is enabled or
    // awaits approval, an error still held by the model no longer decides what the section shows.
    const bool installFailed =
        installError && (registration == Registration::notRegistered || registration == Registration::notFound);
    std::weak_ptr<FanModel> weak = model_;

    KelvoryStatusPill pill;
    std::string subtitle;
    // This test has to come first, because a failed install can also have the notFound state.
    // Placed later, it would lose to the "Missing" text and the reason for the failure wouldn't be
    // shown.
    if (installFailed) {
        pill = {"Install failed", Kind::error};
        subtitle = "Couldn't install it: " + *installError;
    } else if (registration == Registration::requiresApproval) {
        pill = {"Needs approval", Kind::warning};
        subtitle = "Waiting for you to allow it.";
    } else if (registration == Registration::enabled) {
        const auto& status = model_->helperStatus();
        // Having no status yet is treated like a helper that holds no fan, so the pill says
        // "Installed" until a status shows control.
        if (status && status->holdsAnyFan()) {
            pill = {"In control", Kind::ok};
            subtitle = "Driving fans under custom control.";
        } else {
            pill = {"Installed", Kind::ok};
            subtitle = "Ready. Fans are under macOS's control.";
        }
    } else if (registration == Registration::notFound) {
        pill = {"Missing", Kind::error};
        subtitle = "It's missing from Kelvory.app. Reinstall Kelvory.";
    } else {
        pill = {"Not installed", Kind::neutral};
        subtitle = "Needed to change fan speeds.";
    }

    std::vector<View> rows;
    rows.push_back(LabeledContent("Fan helper", subtitle, pill.body()).id("fans.helperStatus"));
    auto install = [weak] {
        if (auto model = weak.lock()) model->installHelper();
    };
    // Shared by the two states that offer removal. Capturing by reference is fine because it is
    // called only before this function returns. The button merely raises the confirmation that
    // attachAlerts() adds, and removal starts from there. It is disabled while a removal is
    // already running.
    auto removalRow = [&] {
        const bool removing = model_->isRemovingHelper();
        return LabeledContent("Remove the helper",
                              removing ? "Giving every fan back to macOS. The helper is removed once that's confirmed."
                                       : "Every fan goes back to macOS first.",
                              Button("Remove Helper…", onPage([](FansSettingsView& p) { p.confirmingRemoval_ = true; }))
                                  .role(ButtonRole::destructive)
                                  .disabled(removing));
    };
    // Follows the same order as the pill's chain, so the button matches the text above it. The
    // notFound state without an install error gets no row, since its subtitle already says to
    // reinstall.
    if (installFailed) {
        rows.push_back(LabeledContent("Install the helper again",
                                      "If it keeps failing, check System Settings › General › Login Items & Extensions.",
                                      Button("Try Again", install)));
    } else if (registration == Registration::notRegistered) {
        rows.push_back(LabeledContent("Install the helper", "macOS asks you to allow it in System Settings.",
                                      Button("Install Helper…", install)));
    } else if (registration == Registration::requiresApproval) {
        rows.push_back(LabeledContent("Allow Kelvory in the background", "General › Login Items & Extensions",
                                      Button("Open System Settings…", [weak] {
                                          if (auto model = weak.lock()) model->helper().service().openLoginItems();
                                      })));
        // Also offered before approval, so someone who decides against the helper needn't allow it
        // first in order to remove it.
        rows.push_back(removalRow());
    } else if (registration == Registration::enabled) {
        rows.push_back(removalRow());
    }
    return Section("Fan Control Helper", std::move(rows))
        .footerText(
            "Reading fans and sensors needs nothing. Changing fan speeds needs a small helper that runs as root. It only "
            "accepts requests from Kelvory. It sets fan speeds only within each fan's own range, never below a fan's "
            "minimum, and it also turns off sleep for Keep Awake's \"Keep awake with the lid closed\" option. It keeps your "
            "speeds or Limit until you set Auto, turn Fans off or quit Kelvory, even if Kelvory crashes or is updated, and "
            "takes them again after sleep. There's no temperature failsafe: macOS's own thermal throttling still protects "
            "the chip.");
}

}  // namespace kelvory
