/*
 * Keeps a table of power assertions by id, along with the state of the adapter, battery and lid,
 * and answers the power requests about them. handle drops timed-out assertions first, then runs
 * the branch for the op; creating or releasing an assertion, or changing the reported sources, is
 * announced through emit_. No timer runs here: a time-out takes effect when some call reaches
 * settle, which is why the methods that report on the table call it before they look.
 */
#include "simmac/PowerAssertions.hpp"

#include "simmac/Machine.hpp"

namespace kelvory::simmac {

using nlohmann::json;

namespace {

// The value doesn't fit a positive 32-bit integer, so the cast makes it negative: clients see this
// status as -536870206.
constexpr std::int32_t kBadArgument = static_cast<std::int32_t>(0xE00002C2u);
constexpr std::int32_t kNotFound = static_cast<std::int32_t>(0xE00002F0u);

const char* const knownTypes[] = {"PreventUserIdleSystemSleep", "PreventUserIdleDisplaySleep", "PreventSystemSleep",
                                  "NoIdleSleepAssertion", "NoDisplaySleepAssertion"};

// Relies on the type having been checked against knownTypes at creation. The display types count
// as holding off idle sleep too, and so will a type added to that list unless it is excluded here.
bool preventsIdle(const std::string& type) { return type != "PreventSystemSleep"; }

std::int64_t wholeField(const json& object, const char* key, std::int64_t fallback) {
    auto at = object.find(key);
    if (at == object.end()) return fallback;
    // A number written as 5.0 is refused, and so is null: only a key that is absent gives the
    // fallback.
    if (!at->is_number_integer()) throw RequestError(std::string("“") + key + "” is a whole number");
    return at->get<std::int64_t>();
}

bool boolField(const json& object, const char* key, bool fallback) {
    auto at = object.find(key);
    if (at == object.end()) return fallback;
    if (!at->is_boolean()) throw RequestError(std::string("“") + key + "” is true or false");
    return at->get<bool>();
}

std::string textField(const json& object, const char* key, bool required) {
    auto at = object.find(key);
    // Null counts as absent here, unlike in the two readers above. An empty text is accepted even
    // when the field is required.
    if (at == object.end() || at->is_null()) {
        if (required) throw RequestError(std::string("missing text “") + key + "”");
        return {};
    }
    if (!at->is_string()) throw RequestError(std::string("“") + key + "” is text");
    return at->get<std::string>();
}

}  // namespace

PowerAssertions::PowerAssertions(const Clock& clock, Emit emit) : clock_(clock), emit_(std::move(emit)) {}

double PowerAssertions::now() const { return toSeconds(clock_.continuous()); }

// A field left out keeps its present value, so a section can change the adapter alone. A null
// battery only clears hasBattery_; the stored charge stays for a battery that is set later.
void PowerAssertions::configure(const json& section) {
    if (!section.is_object()) throw RequestError("“powerSources” is a dictionary");
    adapter_ = boolField(section, "adapter", adapter_);
    if (auto battery = section.find("battery"); battery != section.end()) {
        if (battery->is_null()) {
            hasBattery_ = false;
        } else {
            if (!battery->is_object()) throw RequestError("“battery” is a dictionary or null");
            hasBattery_ = true;
            batteryPresent_ = boolField(*battery, "present", batteryPresent_);
            current_ = wholeField(*battery, "current", current_);
            max_ = wholeField(*battery, "max", max_);
        }
    }
}

void PowerAssertions::settle() {
    const double t = now();
    std::erase_if(assertions_, [&](const auto& entry) {
        const auto& a = entry.second;
        // The end is inclusive: created at 100 with a time-out of 30, an assertion goes at 130.
        // All entries are compared with one reading of the clock.
        return a.timeout > 0 && t >= a.createdAt + a.timeout;
    });
}

// Drops what the process still holds, so one that exits without releasing can't keep the Mac
// awake.
void PowerAssertions::processEnded(int pid) {
    std::erase_if(assertions_, [&](const auto& entry) { return entry.second.pid == pid; });
}

// Settles first, so an assertion whose time has passed can't hold off sleep.
bool PowerAssertions::preventsIdleSleep() {
    settle();
    for (const auto& [id, a] : assertions_)
        if (preventsIdle(a.type)) return true;
    return false;
}

json PowerAssertions::assertionJSON(const Assertion& a) const {
    json entry = {{"AssertName", a.name}, {"AssertionId", a.id}, {"AssertType", a.type},
                  {"GlobalUniqueID", a.globalID}, {"AssertPID", a.pid}};
    if (!a.details.empty()) entry["Details"] = a.details;
    if (a.timeout > 0) {
        // Whole seconds, rounded down: created at 100 with a time-out of 30, at 112.4 there are
        // 17.6 left and 17 is shown. The clock can move on after settle, so the maximum keeps the
        // figure from going below 0.
        entry["AssertTimeoutTimeLeft"] = static_cast<std::int64_t>(std::max(0.0, a.createdAt + a.timeout - now()));
        if (!a.timeoutAction.empty()) entry["AssertTimeoutAction"] = a.timeoutAction;
    }
    return entry;
}

json PowerAssertions::sourcesJSON() const {
    json sources = json::array();
    // Without a battery the list stays empty, while providingType still follows the adapter.
    if (hasBattery_)
        sources.push_back({{"Type", "InternalBattery"}, {"Name", "InternalBattery-0"}, {"Is Present", batteryPresent_},
                           {"Current Capacity", current_}, {"Max Capacity", max_},
                           {"Power Source State", adapter_ ? "AC Power" : "Battery Power"}});
    return {{"providingType", adapter_ ? "AC Power" : "Battery Power"}, {"sources", sources}};
}

json PowerAssertions::toJSON() {
    settle();
    json list = json::array();
    for (const auto& [id, a] : assertions_) list.push_back(assertionJSON(a));
    return {{"assertions", list}, {"sources", sourcesJSON()}, {"lid", lidClosed_ ? "closed" : "open"},
            {"createFails", createFails_}};
}

json PowerAssertions::handle(int pid, const std::string& op, const json& request, bool& handled) {
    // Set first so that each known op can simply return; only falling through to the end clears
    // it.
    handled = true;
    settle();
    if (op == "power.assertion.create") {
        // Comes before the fields are read, so while a fault is set even an incomplete request
        // gets its status.
        if (createFails_ != 0) return {{"status", createFails_}};
        Assertion a;
        a.type = textField(request, "type", true);
        // A type that is text but not known is answered with a status, as a failed call would be;
        // a missing or non-text one throws.
        if (std::find(std::begin(knownTypes), std::end(knownTypes), a.type) == std::end(knownTypes))
            return {{"status", kBadArgument}};
        a.name = textField(request, "name", true);
        a.details = textField(request, "details", false);
        a.timeoutAction = textField(request, "timeoutAction", false);
        if (auto timeout = request.find("timeout"); timeout != request.end()) {
            // The comparison is negated so that a NaN is refused along with negative numbers.
            if (!timeout->is_number() || !(timeout->get<double>() >= 0)) throw RequestError("“timeout” is seconds, 0 or more");
            a.timeout = timeout->get<double>();
        }
        a.pid = pid;
        // Taken only after the checks above, so a refused request uses up no id.
        a.id = nextID_++;
        a.createdAt = now();
        // The pid fills the upper 32 bits and the id the lower: pid 5 with id 0x10001 gives
        // 0x500010001.
        a.globalID = (static_cast<std::uint64_t>(pid) << 32) | a.id;
        assertions_[a.id] = a;
        emit_({{"event", "power.assertions.changed"}});
        return {{"status", 0}, {"assertion", a.id}};
    }
    if (op == "power.assertion.release") {
        const auto id = wholeField(request, "assertion", -1);
        // A missing id arrives as -1. Negative ids skip the lookup, since the cast would wrap -1
        // to 4294967295.
        auto at = id < 0 ? assertions_.end() : assertions_.find(static_cast<std::uint32_t>(id));
        // Another process's assertion is reported as not found, so a process can release only its
        // own.
        if (at == assertions_.end() || at->second.pid != pid) return {{"status", kNotFound}};
        assertions_.erase(at);
        emit_({{"event", "power.assertions.changed"}});
        return {{"status", 0}};
    }
    if (op == "power.assertions.byProcess") {
        json byProcess = json::object();
        // The first assertion of a pid creates a null entry, which push_back turns into an array.
        for (const auto& [id, a] : assertions_) byProcess[std::to_string(a.pid)].push_back(assertionJSON(a));
        return {{"status", 0}, {"assertions", byProcess}};
    }
    if (op == "power.assertion.fault") {
        // A request without "createFails" sets 0, which lets creation work again.
        createFails_ = static_cast<std::int32_t>(wholeField(request, "createFails", 0));
        return toJSON();
    }
    if (op == "power.sources") return sourcesJSON();
    if (op == "power.sources.set") {
        // Kept for the comparison below, so setting the values already in place emits no event.
        const auto before = sourcesJSON();
        adapter_ = boolField(request, "adapter", adapter_);
        if (auto battery = request.find("battery"); battery != request.end()) {
            // Null is refused here, so this op can add or change a battery but not take it away as
            // configure can.
            if (!battery->is_object()) throw RequestError("“battery” is a dictionary");
            hasBattery_ = true;
            batteryPresent_ = boolField(*battery, "present", batteryPresent_);
            current_ = wholeField(*battery, "current", current_);
            max_ = wholeField(*battery, "max", max_);
        }
        // Darwin's "com.apple.system.powersources.timeremaining" follows every change.
        if (sourcesJSON() != before) emit_({{"event", "power.sources.changed"}});
        return sourcesJSON();
    }
    handled = false;
    return nullptr;
}

}  // namespace kelvory::simmac
