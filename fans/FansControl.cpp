/*
 * Publishes the Fans text commands, routes each by name and answers with a structured value or an
 * error. The status and sensors commands refresh the model before reporting, while presets reports
 * what it already holds. The commands that change something share one path: check that the model
 * is ready, parse the input, note the last read time, change the model, wait for the next read,
 * then describe the result. Input that can't be accepted gives a usage error, and a state that
 * isn't ready gives a failed one. The coroutines hold shared pointers to the utility and the
 * model, so both outlive a suspension.
 */
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "fans/FansUtility.hpp"
#include "smc/FanCommandInput.hpp"
#include "smc/FanNaming.hpp"

namespace kelvory {

namespace {

using Reply = std::expected<ControlValue, ControlError>;

// The fraction dropped, plain digits; a speed that isn't finite can't be written as one.
std::string wholeNumber(double value) {
    // The text goes into a sentence, so a dash stands in for a missing number.
    if (!std::isfinite(value)) return "–";
    // Formatting with no decimals would round by itself; trunc first makes 1999.6 read 1999 and
    // not 2000.
    return fmt::format("{:.0f}", std::trunc(value));
}

}  // namespace

// Takes one optional sign and then ASCII digits only: "2" and "+2" give 2, "-1" gives -1, while
// "", "+", "1.5" and " 1" give nothing. A negative number is still a parsed number; fanCommand
// refuses it by finding no fan with that index.
std::optional<std::int64_t> FansUtility::parseFanIndex(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    // from_chars reads a leading minus but not a plus, so both signs are stripped for the digit
    // check and only the minus is put back. Digits too many for 64 bits come back as an error and
    // so as no value.
    std::string signedDigits = (negative ? "-" : "") + std::string(digits);
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
    if (error != std::errc() || end != signedDigits.data() + signedDigits.size()) return std::nullopt;
    return value;
}

namespace {

// Keeps an argument that wasn't given apart from one given as empty text, which fanCommand needs
// to tell missing arguments from surplus ones.
std::optional<std::string> lookUp(const std::map<std::string, std::string>& map, const std::string& key) {
    if (auto found = map.find(key); found != map.end()) return found->second;
    return std::nullopt;
}

}  // namespace

// A mode that is neither constant nor sensor-based reads as auto. A curve on cpu.average from 50
// to 85 reads "sensor cpu.average 50–85 °C".
std::string controlText(const FanControlMode& mode) {
    if (auto constant = mode.asConstant()) return "constant " + wholeNumber(constant->rpm) + " rpm";
    if (auto sensor = mode.asSensorBased())
        return "sensor " + sensor->curve.sensorID + " " + wholeNumber(sensor->curve.lowCelsius) + "–" +
               wholeNumber(sensor->curve.highCelsius) + " °C";
    return "auto";
}

// The command names are matched as text in handleControl, and the argument and flag names are the
// keys looked up there and in fanCommand, so a rename has to be made in both places. The last
// boolean of a command is true for preset, fan and limit, the three that change the fans. In an
// argument, the boolean is true for value, start and full, which auto does without; fanCommand
// checks which of them a mode needs.
std::vector<ControlCommandSpec> FansUtility::controlCommands() const {
    using Argument = ControlCommandSpec::Argument;
    return {
        {"status",
         "Fans (speed, target, mode, range), Ftst, the helper, the preset, re-takes, the helper's event log, and CPU/GPU "
         "temperatures",
         {}, {}, false},
        {"sensors", "Temperature sensors, with the ones not reporting and why", {},
         {{"all", "every sensor, including single cores and raw SMC keys", false, {}}}, false},
        {"presets", "The presets in the preset menu, and which one is active", {}, {}, false},
        {"preset", "Apply a preset, as the preset menu does",
         {Argument{"name", "Automatic, Full blast, or a saved preset's name (quote names with spaces)", false, {}}}, {},
         true},
        {"fan",
         "Set one fan's control, as its row on the Fans page does: auto, constant <rpm>, or sensor <sensor> <start °C> "
         "<full °C>",
         {Argument{"index", "the fan: 0, 1, … (see status)", false, {}},
          Argument{"mode", "auto, constant or sensor", false, {"auto", "constant", "sensor"}},
          Argument{"value",
                   "constant: the speed in rpm, within the fan's range (50 rpm steps). sensor: the sensor to follow (see "
                   "sensors: summaries and named sensors)",
                   true, {}},
          Argument{"start", "sensor: °C where the speed starts rising (20–105, whole degrees)", true, {}},
          Argument{"full", "sensor: °C for full speed (at least 5 above the start, up to 110)", true, {}}},
         {}, true},
        {"limit",
         "Limit every fan, as the Limit row on the Fans page does: never above <rpm>, macOS in control below it; off gives "
         "every fan back",
         {Argument{"rpm", "the limit in rpm (50 rpm steps, from the fans' highest minimum to their maximum), or off", false,
                   {}}},
         {}, true},
        {"helper", "Ask the fan helper for its live status (read-only; installing and removing stay in Settings)",
         {Argument{"what", "status", false, {"status"}}}, {}, false},
    };
}

// The command and its values are taken by value, so they live in the coroutine's own frame while
// it waits. shared_from_this needs the utility to be owned by a shared_ptr already.
Task<Reply> FansUtility::handleControl(std::string command, ControlArguments values) {
    auto self = shared_from_this();
    auto model = self->model_;
    if (command == "status") {
        // Both waits end before statusReport runs; the report itself doesn't suspend, so it
        // describes the model at one moment.
        co_await model->readNow(SensorDescriptor::Tier::summary);
        auto reply = co_await model->askHelperStatus();
        co_return self->statusReport(reply);
    }
    if (command == "sensors") {
        // The same flag picks how deep to read and what to list: raw sensors are read only when
        // the report will show them.
        const bool all = values.flags.contains("all");
        co_await model->readNow(all ? SensorDescriptor::Tier::raw : SensorDescriptor::Tier::detail);
        co_return self->sensorsReport(all);
    }
    if (command == "presets") co_return self->presetsReport();
    // A missing name is passed on as empty text, so the preset parser decides on it and words the
    // error.
    if (command == "preset") co_return co_await self->presetCommand(lookUp(values.arguments, "name").value_or(""));
    if (command == "fan") co_return co_await self->fanCommand(values.arguments);
    if (command == "limit") co_return co_await self->limitCommand(lookUp(values.arguments, "rpm").value_or(""));
    if (command == "helper") {
        auto reply = co_await model->askHelperStatus();
        co_return self->helperReport(reply);
    }
    co_return std::unexpected(ControlError::usage("Fans has no command '" + command + "'."));
}

// An empty result means ready. The off check comes first, so a command to a switched-off Fans
// costs no sensor read. A read is made only when the fans or the catalog are missing, and both are
// tested again afterwards because that read can fail.
Task<std::optional<ControlError>> FansUtility::requireReadyForChange() {
    auto model = model_;
    if (!model->isActive()) co_return ControlError::failed("Fans is off. Turn it on first: Kelvory --ctl utility fans on");
    if (model->fans().empty() || !model->catalog()) co_await model->readNow(SensorDescriptor::Tier::summary);
    // The reason the read gave is preferred; the general sentence is used when there is none.
    if (model->fans().empty())
        co_return ControlError::failed(model->readError().value_or("Kelvory can't see any fans yet."));
    if (!model->catalog())
        co_return ControlError::failed(
            model->readError().value_or("Kelvory hasn't read the sensors yet. Try again in a few seconds."));
    co_return std::nullopt;
}

// The reply holds either "blocked" or "next", never both from here, so it doesn't promise a change
// that something is holding up. A helper problem is added in both cases. Callers add their own
// members to the returned object.
ControlValue::Object FansUtility::nextSteps(bool givesBack) const {
    ControlValue::Object members;
    if (auto blocker = model_->blocker()) {
        members.emplace("blocked", *blocker);
    } else {
        members.emplace("next", givesBack ? "The fans go back to macOS. Check: Kelvory --ctl fans status"
                                          : "The helper takes the fans within a few seconds (M4 Macs: up to ~8 s). "
                                            "Check: Kelvory --ctl fans status");
    }
    if (auto problem = model_->helperProblem()) members.emplace("helper problem", *problem);
    return members;
}

// The name depends on the number of fans and the Mac's model as well as the index. The index is
// narrowed to int, so pass one that belongs to a fan, not a number as typed.
std::string FansUtility::fanName(std::int64_t index) const {
    return FanNaming::name(static_cast<int>(index), static_cast<int>(model_->fans().size()), model_->hardwareModel());
}

// The control shown is the one in the settings, which is what was asked for; the hardware may take
// a while to follow.
ControlValue FansUtility::fanEntry(int index) const {
    return ControlValue::object({{"index", index},
                                 {"name", fanName(index)},
                                 {"control", controlText(model_->settings().configuration.mode(index))}});
}

Task<Reply> FansUtility::presetCommand(std::string name) {
    auto self = shared_from_this();
    auto model = self->model_;
    if (auto error = co_await self->requireReadyForChange()) co_return std::unexpected(*error);
    auto selection = FanCommandInput::preset(name, model->settings().library);
    if (!selection) co_return std::unexpected(ControlError::usage(selection.error().message));
    // Noted before the change, because the wait needs the time of a read that can't yet show its
    // effect. Taken after applyPreset, it could already be the time of the read being waited for.
    auto before = model->lastReadAt();
    model->applyPreset(*selection);
    co_await model->waitForNextRead(before, 2);
    auto reply = self->nextSteps(selection->kind == PresetSelection::Kind::automatic);
    reply.emplace("preset", model->presetLabel());
    ControlValue::Array fans;
    // A preset can change more than one fan, so the reply lists them all, with the modes now in
    // the settings.
    for (const auto& fan : model->fans()) fans.push_back(self->fanEntry(fan.index));
    reply.emplace("fans", ControlValue(std::move(fans)));
    co_return ControlValue(std::move(reply));
}

// The index is checked first, then the number of arguments for the mode, then their content. The
// model is changed only after a complete new mode exists, so a refused command leaves the settings
// as they were.
Task<Reply> FansUtility::fanCommand(std::map<std::string, std::string> arguments) {
    auto self = shared_from_this();
    auto model = self->model_;
    if (auto error = co_await self->requireReadyForChange()) co_return std::unexpected(*error);

    const auto typed = lookUp(arguments, "index");
    const auto index = typed ? parseFanIndex(*typed) : std::nullopt;
    const auto& fans = model->fans();
    // A missing or unreadable index matches no fan and ends in the same answer as an unused one:
    // with fans 0 and 1, "x" gives "No fan 'x'. Fans: 0, 1."
    auto fan = std::ranges::find_if(fans, [&](const FanReading& f) { return index && f.index == *index; });
    if (fan == fans.end()) {
        std::string present;
        for (const auto& f : fans) present += (present.empty() ? "" : ", ") + std::to_string(f.index);
        co_return std::unexpected(ControlError::usage("No fan '" + typed.value_or("") + "'. Fans: " + present + "."));
    }
    // A copy, because the index is needed again after the wait below, when a new read may have
    // replaced the model's list.
    const FanReading reading = *fan;
    const auto value = lookUp(arguments, "value");
    const auto start = lookUp(arguments, "start");
    const auto full = lookUp(arguments, "full");
    const auto mode = lookUp(arguments, "mode");
    const std::string shown = std::to_string(reading.index);

    FanControlMode newMode;
    if (mode == "auto") {
        // Surplus arguments are refused, not ignored: "fan 0 auto 2000" more likely means a
        // constant speed.
        if (value || start || full) co_return std::unexpected(ControlError::usage("'auto' takes nothing more."));
        newMode = FanControlMode::automatic();
    } else if (mode == "constant") {
        if (!value || start || full)
            co_return std::unexpected(ControlError::usage("Usage: fan " + shown + " constant <rpm>, within " +
                                                          RPMFormat::range(reading.limits) + "."));
        auto speed = FanCommandInput::constantRPM(*value, reading.limits);
        if (!speed) co_return std::unexpected(ControlError::usage(speed.error().message));
        newMode = FanControlMode::constant(*speed);
    } else if (mode == "sensor") {
        // The sensor this fan already follows, if there is one, is handed over so the list of
        // choices can take it into account.
        std::optional<std::string> current;
        if (auto saved = model->settings().configuration.mode(reading.index).asSensorBased())
            current = saved->curve.sensorID;
        std::vector<std::string> ids;
        for (const auto& sensor : model->curveSensorChoices(current)) ids.push_back(sensor.id);
        // A failed error and not a usage one, since typing the command differently wouldn't help.
        // Testing this first also means the usage text below has sensors to list.
        if (ids.empty())
            co_return std::unexpected(ControlError::failed("Sensors aren't read yet. Try again in a few seconds."));
        if (!value || !start || !full) {
            std::string joined;
            for (const auto& id : ids) joined += (joined.empty() ? "" : ", ") + id;
            co_return std::unexpected(ControlError::usage("Usage: fan " + shown +
                                                          " sensor <sensor> <start °C> <full °C>, e.g. fan " + shown +
                                                          " sensor cpu.average 50 85. Sensors: " + joined + "."));
        }
        // The ids offered in the usage text are the ones the parser checks against, so what is
        // listed and what is accepted stay in step.
        auto curve = FanCommandInput::curve(*value, *start, *full, ids);
        if (!curve) co_return std::unexpected(ControlError::usage(curve.error().message));
        newMode = FanControlMode::sensorBased(*curve);
    } else {
        co_return std::unexpected(ControlError::usage("Mode must be auto, constant or sensor."));
    }

    auto before = model->lastReadAt();
    model->setMode(newMode, reading.index);
    co_await model->waitForNextRead(before, 2);
    auto reply = self->nextSteps(newMode.isAutomatic());
    reply.emplace("fan", self->fanEntry(reading.index));
    reply.emplace("preset", model->presetLabel());
    co_return ControlValue(std::move(reply));
}

// The parsed limit has three outcomes: an error, an empty value for off, or a speed. That is why
// the speed is read through two dereferences below, and only after has_value.
Task<Reply> FansUtility::limitCommand(std::string text) {
    auto self = shared_from_this();
    auto model = self->model_;
    if (auto error = co_await self->requireReadyForChange()) co_return std::unexpected(*error);
    auto limit = FanCommandInput::limitRPM(text, model->fanLimitsByIndex());
    if (!limit) co_return std::unexpected(ControlError::usage(limit.error().message));
    auto before = model->lastReadAt();
    model->setLimit(*limit);
    co_await model->waitForNextRead(before, 2);
    auto reply = self->nextSteps(!limit->has_value());
    // nextSteps may have set "next" to the text for fans taken at once, which doesn't fit a limit.
    // emplace would keep that text, so this replaces it.
    if (limit->has_value())
        reply.insert_or_assign("next", ControlValue("macOS keeps the fans below the limit; the helper takes them at the "
                                                    "limit the moment macOS wants more. Check: Kelvory --ctl fans status"));
    reply.emplace("limit", limit->has_value() ? RPMFormat::format(**limit) : std::string("off"));
    reply.emplace("preset", model->presetLabel());
    co_return ControlValue(std::move(reply));
}

}  // namespace kelvory
