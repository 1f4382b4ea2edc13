/*
 * Holds the system power settings as one JSON object and acts out a chosen fault when callers
 * write or copy them. install ties set and copy to the function names clients call, and only these
 * two obey the fault; handle and toJSON work on the stored settings directly and show what is
 * really kept. Each path that stores SleepDisabled makes sure it is a Boolean, because
 * sleepDisabled converts it without a check.
 */
#include "simmac/PowerSettings.hpp"

#include "simmac/Machine.hpp"
#include "simmac/PrivateSymbols.hpp"

namespace kelvory::simmac {

using nlohmann::json;

namespace {

constexpr const char* kSleepDisabled = "SleepDisabled";

struct FaultEntry {
    PowerSettings::Fault fault;
    const char* name;
};
// Both name lookups and the error text in handle read this table. A new Fault needs a row here, or
// it is shown as "none" and can't be chosen by name.
constexpr FaultEntry kFaults[] = {
    {PowerSettings::Fault::none, "none"},
    {PowerSettings::Fault::setFails, "set-fails"},
    {PowerSettings::Fault::setNotKept, "set-not-kept"},
    {PowerSettings::Fault::readFails, "read-fails"},
    {PowerSettings::Fault::keyMissing, "key-missing"},
    {PowerSettings::Fault::numberValue, "number"},
    {PowerSettings::Fault::notDictionary, "not-dictionary"},
};

}  // namespace

PowerSettings::PowerSettings() : settings_({{kSleepDisabled, false}}) {}

const char* PowerSettings::faultName(Fault fault) {
    for (const auto& entry : kFaults)
        if (entry.fault == fault) return entry.name;
    return "none";
}

// On false the caller's fault is left as it was.
bool PowerSettings::faultNamed(const std::string& name, Fault& fault) {
    for (const auto& entry : kFaults)
        if (name == entry.name) {
            fault = entry.fault;
            return true;
        }
    return false;
}

bool PowerSettings::sleepDisabled() const { return settings_[kSleepDisabled].get<bool>(); }

void PowerSettings::setSleepDisabled(bool on) { settings_[kSleepDisabled] = on; }

void PowerSettings::setFault(Fault fault, std::int32_t failStatus) {
    fault_ = fault;
    failStatus_ = failStatus;
}

// Begins again from the defaults, so earlier settings and an active fault don't carry over; a null
// section means just the defaults. Keys other than SleepDisabled are taken with whatever value
// they have.
void PowerSettings::configure(const json& section) {
    settings_ = {{kSleepDisabled, false}};
    fault_ = Fault::none;
    if (section.is_null()) return;
    if (!section.is_object()) throw RequestError("powerSettings is a dictionary of settings");
    for (const auto& [key, value] : section.items()) {
        if (key == kSleepDisabled && !value.is_boolean()) throw RequestError("powerSettings: “SleepDisabled” is true or false");
        settings_[key] = value;
    }
}

std::int32_t PowerSettings::set(const std::string& key, const json& value) {
    // The system takes only values it can keep as settings, and SleepDisabled only as a Boolean.
    if (key.empty() || value.is_null() || value.is_object() || (key == kSleepDisabled && !value.is_boolean()))
        return kBadArgument;
    // The arguments are judged before the fault, so a null value returns kBadArgument even while
    // setFails is on.
    if (fault_ == Fault::setFails) return failStatus_;
    // Reports success with the old value in place; the caller finds out only by copying the
    // settings again.
    if (fault_ == Fault::setNotKept) return 0;
    settings_[key] = value;
    return 0;
}

json PowerSettings::copy() const {
    switch (fault_) {
    case Fault::readFails: return nullptr;
    // Gives the name and value as two elements, such as ["SleepDisabled", false].
    case Fault::notDictionary: return json::array({kSleepDisabled, sleepDisabled()});
    case Fault::keyMissing: {
        // Erases from a copy, so the setting is back as soon as the fault is lifted.
        auto without = settings_;
        without.erase(kSleepDisabled);
        return without;
    }
    case Fault::numberValue: {
        auto numbered = settings_;
        numbered[kSleepDisabled] = sleepDisabled() ? 1 : 0;
        return numbered;
    }
    // The two write faults also end up here: they leave reading alone.
    default: return settings_;
    }
}

// The handlers capture this object's address, so it must stay in place for as long as symbols can
// call them.
void PowerSettings::install(PrivateSymbols& symbols) {
    symbols.implement("IOPMSetSystemPowerSetting", [this](const ClientInfo&, const json& arguments) -> json {
        const auto key = arguments.find("key");
        const auto value = arguments.find("value");
        // Only a missing value is caught here; a null one is passed on and refused by set.
        if (key == arguments.end() || !key->is_string() || value == arguments.end()) return {{"status", kBadArgument}};
        return {{"status", set(key->get<std::string>(), *value)}};
    });
    symbols.implement("IOPMCopySystemPowerSettings", [this](const ClientInfo&, const json&) -> json {
        return {{"settings", copy()}};
    });
}

json PowerSettings::toJSON() const {
    json shown = {{"settings", settings_}, {"fault", faultName(fault_)}};
    if (fault_ == Fault::setFails) shown["status"] = failStatus_;
    return shown;
}

json PowerSettings::handle(const std::string& op, const json& request, bool& handled) {
    handled = true;
    if (op == "power.settings") return toJSON();
    if (op == "power.settings.set") {
        // Stored through setSleepDisabled, not set, so the change takes hold even while a write
        // fault is on.
        if (auto at = request.find(kSleepDisabled); at != request.end()) {
            if (!at->is_boolean()) throw RequestError("“SleepDisabled” is true or false");
            setSleepDisabled(at->get<bool>());
        }
        if (auto at = request.find("fault"); at != request.end()) {
            Fault fault = Fault::none;
            if (!at->is_string() || !faultNamed(at->get<std::string>(), fault)) {
                std::string names;
                for (const auto& entry : kFaults) names += std::string(names.empty() ? "" : ", ") + entry.name;
                throw RequestError("no power-settings fault “" + (at->is_string() ? at->get<std::string>() : at->dump()) + "” (" + names + ")");
            }
            std::int32_t status = kNotPrivileged;
            if (auto given = request.find("status"); given != request.end()) {
                // The range admits both ways of writing a status: 3758097089 and -536870207 both
                // become 0xE00002C1 through the casts below.
                if (!given->is_number_integer() || given->get<std::int64_t>() < INT32_MIN || given->get<std::int64_t>() > UINT32_MAX)
                    throw RequestError("a fault's status is a 32-bit number");
                status = static_cast<std::int32_t>(static_cast<std::uint32_t>(given->get<std::int64_t>()));
            }
            // Status 0 means success, so with it setFails would look just like setNotKept.
            if (fault == Fault::setFails && status == 0) throw RequestError("a failing write returns a status other than 0");
            setFault(fault, status);
        }
        return toJSON();
    }
    handled = false;
    return nullptr;
}

}  // namespace kelvory::simmac
