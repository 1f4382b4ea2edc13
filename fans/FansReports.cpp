/*
 * Builds the answers of the reporting commands from what the model holds at that moment. Nothing
 * here waits or starts a read, so handleControl refreshes the model first where fresh values
 * matter. The status report is put together from the fan, speed-keeping, temperature and helper
 * parts, and the helper part also serves as a report of its own. A value that isn't there shows as
 * null, as a word such as "absent", or as a member left out.
 */
#include <cmath>

#include <fmt/format.h>

#include "fan-control/FanEventLog.hpp"
#include "fans/FansUtility.hpp"
#include "platform/foundation/CalendarTime.hpp"

namespace kelvory {

namespace {

// Cuts the fraction, where rounded below goes to the nearest whole number: 1999.6 reads 1999 here
// and 2000 there. This one is for speeds inside a sentence, so a missing number becomes a dash.
std::string wholeRPM(double rpm) {
    if (!std::isfinite(rpm)) return "–";
    return fmt::format("{:.0f}", std::trunc(rpm));
}

// A reading that isn't finite can't be a JSON number; it reads as null.
ControlValue rounded(double value) {
    return std::isfinite(value) ? ControlValue::number(std::round(value)) : ControlValue::null();
}

// With no default case, a compiler can warn when a new control state isn't handled. The return
// after the switch covers a value outside the enum's names.
std::string_view controlWord(HelperFanControl control) {
    switch (control) {
        case HelperFanControl::automatic: return "automatic";
        case HelperFanControl::unlocking: return "unlocking";
        case HelperFanControl::manual: return "manual";
        case HelperFanControl::retaking: return "retaking";
    }
    return "automatic";
}

// Known kinds have fixed texts; an unknown one shows its raw number, so 2 reads "2", except 255,
// which stands for a mode that couldn't be read.
std::string hardwareModeText(const FanHardwareMode& mode) {
    switch (mode.kind) {
        case FanHardwareMode::Kind::automatic: return "0 (automatic)";
        case FanHardwareMode::Kind::manual: return "1 (manual)";
        case FanHardwareMode::Kind::system: return "3 (system)";
        case FanHardwareMode::Kind::unknown: break;
    }
    return mode.raw == 255 ? "unreadable" : std::to_string(mode.raw);
}

// The separator is added only once there is text before it, so "a" and "b" give "a, b", an empty
// list gives empty text, and empty parts at the front leave no separator behind.
std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string text;
    for (const auto& part : parts) text += (text.empty() ? "" : std::string(separator)) + part;
    return text;
}

// The status the reports show: the fresh reply's, else the last one the model kept.
std::optional<HelperStatus> shownStatus(const std::optional<HelperReply>& reply, const FanModel& model) {
    // A reply that carries only an error counts like no reply here, so the details shown can be
    // older than the question just asked.
    if (reply && reply->status) return reply->status;
    return model.helperStatus();
}

}  // namespace

// Local time with two digits each, such as 09:05:07. There is no date, so a moment from another
// day looks like one from today.
std::string FansUtility::clockText(WallTime moment) {
    auto local = CalendarTime::localDateTime(moment);
    return fmt::format("{:02}:{:02}:{:02}", local.hour, local.minute, local.second);
}

// A temperature is shown only if the sensor counts as reporting and a value can be worked out;
// failing either, the health text says why. With two or more keys behind the sensor, that text
// also follows the temperature in brackets. The reading is in Celsius whatever unit the settings
// hold.
std::string FansUtility::sensorReading(const SensorDescriptor& sensor) const {
    auto [reports, text] = model_->sensorHealthText(sensor);
    if (reports) {
        if (auto celsius = sensor.celsius(model_->temperatures())) {
            auto reading = TemperatureUnits::format(TemperatureUnit::celsius, *celsius, true);
            return sensor.keys.size() < 2 ? reading : reading + " (" + text + ")";
        }
    }
    return "not reporting: " + text;
}

// Puts three views of a fan side by side: what the SMC reads, what the settings ask for, and what
// the helper says it is doing. They can differ while a change is under way, so none is derived
// from another. A fan with no target speed has null there, while details without a value are left
// out.
ControlValue FansUtility::fanStatusEntry(const FanReading& fan) const {
    const auto state = model_->fanState(fan);
    ControlValue::Object entry{
        {"index", fan.index},
        {"name", fanName(fan.index)},
        {"rpm", rounded(fan.actualRPM)},
        {"target", fan.targetRPM ? rounded(*fan.targetRPM) : ControlValue::null()},
        {"range", RPMFormat::range(fan.limits)},
        {"pill", state.pill},
        {"smc mode", hardwareModeText(fan.mode)},
        {"control", controlText(model_->settings().configuration.mode(fan.index))},
    };
    if (state.detail) entry.emplace("detail", *state.detail);
    if (state.footnote) entry.emplace("note", *state.footnote);
    if (auto status = model_->helperFanStatus(fan.index)) {
        if (auto retake = model_->retakeText(*status)) entry.emplace("re-taking", *retake);
        // The word for the state comes first, then the requested speed and the last error if the
        // helper sent them, as in "manual, requested 3000 rpm".
        std::string view(controlWord(status->control));
        if (status->requestedRPM) view += ", requested " + wholeRPM(*status->requestedRPM) + " rpm";
        if (status->lastError) view += ", " + *status->lastError;
        entry.emplace("helper", view);
    }
    if (auto wish = model_->macOSWish(fan.index))
        entry.emplace("macOS wants", RPMFormat::format(*wish) + " (the speed it would run this fan at if given back now)");
    return ControlValue(std::move(entry));
}

// Says on what terms the helper holds the speeds. It works without a status too: the rule is fixed
// text and the log path starts as the default, which gives way to the path the helper names.
ControlValue FansUtility::keepingSpeedsEntry(const std::optional<HelperStatus>& status) const {
    ControlValue::Object entry{
        {"rule",
         "the helper keeps your speeds until you set Auto, pick Automatic, turn Fans off, quit Kelvory or remove the "
         "helper; no temperature failsafe (macOS's own thermal throttling still protects the chip)"},
    };
    std::string log = std::string(FanEventLog::defaultDirectory) + "/" + std::string(FanEventLog::defaultFileName);
    if (status && status->eventLog) log = *status->eventLog;
    entry.emplace("event log", log);
    ControlValue::Array retakes;
    if (status)
        for (const auto& fan : status->fans)
            if (fan.retake)
                retakes.push_back(fan.retake->describe(fmt::format("fan {} ({})", fan.index, fanName(fan.index))));
    // With no fan being re-taken this is the word "none", otherwise a list, so a reader of the
    // reply must expect either.
    entry.emplace("re-taking", retakes.empty() ? ControlValue("none") : ControlValue(std::move(retakes)));
    if (status && status->owner) entry.emplace("owner", *status->owner);
    return ControlValue(std::move(entry));
}

// Covers the four CPU and GPU summaries and skips those the catalog lacks; before there is a
// catalog the object is empty. Entries are keyed by the sensor's shown name, and if two names were
// equal the later one would win.
ControlValue FansUtility::temperaturesEntry() const {
    ControlValue::Object entry;
    if (const auto& catalog = model_->catalog())
        for (const char* id : {SensorCatalog::cpuAverageID, SensorCatalog::cpuHottestID, SensorCatalog::gpuAverageID,
                               SensorCatalog::gpuHottestID})
            if (auto sensor = catalog->sensor(id)) entry.insert_or_assign(sensor->name, ControlValue(sensorReading(*sensor)));
    return ControlValue(std::move(entry));
}

// The reply is handed in because asking the helper means waiting, which this function can't do. No
// reply is a valid input: the helper part then says what is known without it.
ControlValue FansUtility::statusReport(const std::optional<HelperReply>& reply) const {
    const auto& model = *model_;
    ControlValue::Array fans;
    for (const auto& fan : model.fans()) fans.push_back(fanStatusEntry(fan));
    // An unlock flag the Mac doesn't have reads "absent", which keeps it apart from a flag that
    // reads 0. A model without a finished read gives "never" as its read time.
    ControlValue::Object report{
        {"model", model.hardwareModel()},
        {"running", model.isActive()},
        {"fans", ControlValue(std::move(fans))},
        {"Ftst (unlock flag)", model.unlockFlag() ? ControlValue(*model.unlockFlag()) : ControlValue("absent")},
        {"preset", model.presetLabel()},
        {"keeping speeds", keepingSpeedsEntry(shownStatus(reply, model))},
        {"temperatures", temperaturesEntry()},
        {"helper", helperReport(reply)},
        {"read at", model.lastReadAt() ? clockText(*model.lastReadAt()) : std::string("never")},
    };
    // From here on members are added only when there is something to tell, so their absence means
    // there is no such problem or limit.
    if (model.blocker()) report.emplace("blocker", *model.blocker());
    if (auto wake = model.wakeWaitText()) report.emplace("wake", *wake);
    // The speed comes from the settings and the text after it from the model, so a limit that is
    // chosen but not yet passed on reads as "not sent yet".
    if (auto limit = model.settings().configuration.limitRPM)
        report.emplace("limit", RPMFormat::format(*limit) + ": " + model.limitText().value_or("not sent yet"));
    if (model.helperProblem()) report.emplace("helper problem", *model.helperProblem());
    if (model.notice()) report.emplace("notice", *model.notice());
    if (model.readError()) report.emplace("read error", *model.readError());
    return ControlValue(std::move(report));
}

// The flag affects only the sensor list: the curve inputs are given in full either way. The count
// is that of the sensors listed, so with 30 raw ones among 40 it is 10 without the flag.
ControlValue FansUtility::sensorsReport(bool all) const {
    const auto& catalog = model_->catalog();
    std::string profile = "none (generic names)";
    if (catalog && catalog->profile())
        profile = catalog->profile()->name + ", verified on " + joined(catalog->profile()->verifiedOn, ", ");
    ControlValue::Array inputs, sensors;
    if (catalog) {
        for (const auto& sensor : catalog->controlInputs()) inputs.push_back(sensor.id);
        for (const auto& sensor : catalog->sensors()) {
            if (!all && sensor.tier == SensorDescriptor::Tier::raw) continue;
            sensors.push_back(ControlValue::object({{"id", sensor.id},
                                                    {"name", sensor.name},
                                                    {"kind", SensorKinds::title(sensor.kind)},
                                                    {"reading", sensorReading(sensor)}}));
        }
    }
    // Braced members are evaluated from left to right, so the count is taken before the sensor
    // list is moved out. Placed after the move, it could no longer be relied on.
    ControlValue::Object report{
        {"profile", profile},
        {"count", sensors.size()},
        {"curve inputs", ControlValue(std::move(inputs))},
        {"sensors", ControlValue(std::move(sensors))},
    };
    // Without a catalog the lists are empty and the count is 0; the note tells that apart from a
    // Mac with no sensors.
    if (!catalog) report.emplace("note", model_->readError().value_or("Sensors aren't read yet."));
    return ControlValue(std::move(report));
}

// A preset is active only if the whole selection is equal, not just the label. With no selection
// in the settings, no entry is active.
ControlValue FansUtility::presetEntry(const PresetSelection& selection, const std::string& label) const {
    const auto& settings = model_->settings();
    ControlValue::Object entry{{"name", label}, {"active", settings.selection && *settings.selection == selection}};
    if (selection.kind == PresetSelection::Kind::custom) {
        // A custom selection whose preset is no longer in the library keeps just its name and
        // active mark.
        if (auto preset = settings.library.preset(selection.id)) {
            // A limit applies to the fans together, so it is shown in place of the modes per fan.
            if (auto limit = preset->configuration.limitRPM) {
                entry.emplace("limit", RPMFormat::format(*limit));
            } else {
                ControlValue::Array fans;  // the map keeps fan indexes in order
                for (const auto& [index, mode] : preset->configuration.modes)
                    fans.push_back(fanName(index) + ": " + controlText(mode));
                entry.emplace("fans", ControlValue(std::move(fans)));
            }
        }
    }
    return ControlValue(std::move(entry));
}

// The entries keep the order and labels of the model's preset choices, so names shown here are the
// ones the menu uses.
ControlValue FansUtility::presetsReport() const {
    ControlValue::Array presets;
    for (const auto& [selection, label] : model_->presetChoices()) presets.push_back(presetEntry(selection, label));
    return ControlValue::object({{"active", model_->presetLabel()}, {"presets", ControlValue(std::move(presets))}});
}

// Starts with a comma because it is added to the end of a finished line.
std::string FansUtility::retakeSuffix(const HelperRetake& retake) {
    return fmt::format(", re-taking: attempt {} since {}", retake.attempt, clockText(retake.since));
}

// The sequence number leads, so two resets with the same reason can be told apart.
std::string FansUtility::resetText(const ResetEvent& event) {
    return "#" + std::to_string(event.sequence) + ": " + event.reason.text() + ", " +
           (event.verified ? "verified automatic" : "NOT verified automatic");
}

// Requested values and values read back stand next to each other so a difference shows: "manual,
// requested 3000 rpm, mode reads 1, target reads 2500 rpm" is a fan not yet at its target. Parts
// the helper didn't send are skipped, and a re-take comes last.
std::string FansUtility::helperFanLine(const HelperFanStatus& status) const {
    std::string line = fanName(status.index) + ": " + std::string(controlWord(status.control));
    if (status.requestedRPM) line += ", requested " + wholeRPM(*status.requestedRPM) + " rpm";
    if (status.modeReadback) line += ", mode reads " + std::to_string(*status.modeReadback);
    if (status.targetReadback) line += ", target reads " + wholeRPM(*status.targetReadback) + " rpm";
    if (status.lastError) line += ", error: " + *status.lastError;
    if (status.retake) line += retakeSuffix(*status.retake);
    return line;
}

// Goes from the outside in: how the helper is registered, whether it is connected and of the right
// build, then what it says about itself. Each part stands without the next, so a helper that
// doesn't answer still gets a useful report.
ControlValue FansUtility::helperReport(const std::optional<HelperReply>& reply) const {
    const auto& model = *model_;
    using Registration = FanModel::Registration;
    const auto registration = model.registration();
    std::string registrationText = "not installed";
    switch (registration) {
        case Registration::notRegistered: registrationText = "not installed"; break;
        case Registration::requiresApproval:
            registrationText = "needs approval (System Settings › General › Login Items & Extensions)";
            break;
        case Registration::enabled: registrationText = "installed"; break;
        case Registration::notFound: registrationText = "missing from Kelvory.app"; break;
    }
    ControlValue::Object report{
        {"registration", registrationText},
        {"connected", model.helper().hasConnection()},
        {"expected build (in Kelvory.app)", model.helper().appHelperBuild().value_or("unreadable")},
    };
    if (model.helperInstallError()) report.emplace("install error", *model.helperInstallError());
    // The waiting time and the hint make sense only for an installed helper. The hint appears when
    // no reply came, since a replaced app is one way for that to happen.
    if (registration == Registration::enabled) {
        report.emplace("asked now", model.lastHelperQueryWait());
        if (!reply)
            report.emplace("if Kelvory.app was just replaced",
                           "the old helper can't be verified any more; it exits within about 5 s, keeping the fan "
                           "speeds (its log: \"executable replaced\"), and the next ask reaches the new one, which "
                           "adopts them");
    }
    // The error doesn't end the report: a status in the same reply, or the last one kept, is still
    // shown below.
    if (reply && reply->error) report.emplace("reply error", std::string(message(*reply->error)));
    // At most one build check is given. A known problem goes before the two passing states,
    // connecting and updating.
    if (model.helperBuildProblem())
        report.emplace("build check", *model.helperBuildProblem());
    else if (model.isReachingHelper())
        report.emplace("build check", "Connecting to the fan helper…");
    else if (model.isUpdatingHelper())
        report.emplace("build check", "Updating the fan helper for this version of Kelvory…");

    // This block depends on having a status, not on the registration, so a kept status is shown
    // even if the helper has since been removed.
    if (auto status = shownStatus(reply, model)) {
        // Several members are optional because helper builds differ in what they send. Those with
        // this text stay in the report to show the gap; the ones tested with an if are left out.
        const std::string notSent = "not sent by this helper build";
        ControlValue::Array fans;
        for (const auto& fan : status->fans) fans.push_back(helperFanLine(fan));
        // Eight characters are enough to tell two runs apart by eye; substr gives a shorter id
        // back whole.
        report.emplace("instance", status->instance.substr(0, 8));
        report.emplace("protocol", status->protocolVersion);
        report.emplace("build", status->build.value_or(notSent));
        report.emplace("executable", status->executable.value_or(notSent));
        report.emplace("controlling fans", status->holdsAnyFan());
        report.emplace("fans", ControlValue(std::move(fans)));
        report.emplace("Ftst as the helper reads it", status->unlockActive);
        report.emplace("smc state now (root)", status->smcState.value_or(notSent));
        report.emplace("smc state at start (ready:)", status->startState.value_or(notSent));
        if (status->smcError) report.emplace("smc error", *status->smcError);
        // A helper that doesn't send this counts as having nothing unconfirmed.
        if (status->releaseUnconfirmed.value_or(false)) {
            std::string text = "unconfirmed: the helper keeps checking (every 30 s)";
            // The first re-checks are part of a normal reset, so the wording changes at the third:
            // 1 gives "being confirmed after 1 re-check", 3 gives "unconfirmed after 3 re-checks".
            // With no count, the general text above stays.
            if (auto checks = status->releaseChecks) {
                std::string middle = fmt::format(" after {} re-check{}", *checks, *checks == 1 ? "" : "s");
                text = *checks < 3 ? "being confirmed" + middle +
                                         ": normal for a few seconds after a reset (checks at 1, 2, 5 s)"
                                   : "unconfirmed" + middle + ": the helper keeps checking (every 30 s)";
            }
            report.emplace("release", text);
        }
        report.emplace("last reset", status->lastReset ? resetText(*status->lastReset) : "none since the helper started");
        report.emplace("owner", status->owner.value_or(notSent));
        report.emplace("event log", status->eventLog.value_or(notSent));
        report.emplace("held-speeds record", status->holdRecord.value_or(notSent));
        // These tests ask whether a value was sent, not what it says.
        if (status->callerOwns) report.emplace("this Kelvory owns the speeds", *status->callerOwns);
        if (status->ownerLive) report.emplace("owner live", *status->ownerLive);
        if (status->otherApp) report.emplace("another app", *status->otherApp);
    }
    return ControlValue(std::move(report));
}

}  // namespace kelvory
