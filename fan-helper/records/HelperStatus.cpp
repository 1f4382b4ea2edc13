/*
 * Carries the helper's whole status between helper and application and answers a few questions
 * about it. Encoding and decoding walk the same keys, handing fans, last reset and limit to their
 * own records, so a new field has to be added to both. Four keys are required when reading and the
 * rest are optional. The questions are worked out from the fields on each call, with nothing
 * stored.
 */
#include "fan-helper/records/HelperStatus.hpp"

#include <algorithm>

#include "fan-helper/records/RecordCoding.hpp"

namespace kelvory {

using records::Json;

namespace {
// The re-check attempt from which a give-back counts as overdue (the slow pace).
constexpr std::int64_t kOverdueChecks = 3;
}  // namespace

// Every control but automatic counts, so a fan that is still unlocking or being retaken is held
// too. With no fans the answer is false.
bool HelperStatus::holdsAnyFan() const {
    return std::ranges::any_of(fans, [](const HelperFanStatus& fan) { return fan.control != HelperFanControl::automatic; });
}

// Narrower than needsAttention(), which reports an unconfirmed release from the start. Here the
// release must also have been checked often enough: 2 checks give false, 3 give true.
bool HelperStatus::releaseOverdue() const {
    if (!releaseUnconfirmed.value_or(false)) return false;
    // A status that gives no count is taken as overdue, since nothing shows that the release is
    // still in its early checks.
    return !releaseChecks || *releaseChecks >= kOverdueChecks;
}

// An SMC error counts by its presence, even if its text is empty.
bool HelperStatus::needsAttention() const { return releaseUnconfirmed.value_or(false) || smcError.has_value(); }

nlohmann::ordered_json HelperStatus::encoded() const {
    Json object = Json::object();
    object["protocolVersion"] = protocolVersion;
    object["instance"] = instance;
    // The array is written even when there are no fans, because the decoder requires the key.
    Json fanArray = Json::array();
    for (const auto& fan : fans) fanArray.push_back(fan.encoded());
    object["fans"] = std::move(fanArray);
    object["unlockActive"] = unlockActive;
    // The nested records are left out when absent, and the decoder treats their keys as optional
    // in turn.
    if (lastReset) object["lastReset"] = lastReset->encoded();
    records::putOptional(object, "smcError", smcError);
    records::putOptional(object, "releaseUnconfirmed", releaseUnconfirmed);
    records::putOptional(object, "releaseChecks", releaseChecks);
    records::putOptional(object, "smcState", smcState);
    records::putOptional(object, "startState", startState);
    records::putOptional(object, "build", build);
    records::putOptional(object, "executable", executable);
    records::putOptional(object, "eventLog", eventLog);
    records::putOptional(object, "owner", owner);
    records::putOptional(object, "otherApp", otherApp);
    records::putOptional(object, "holdRecord", holdRecord);
    records::putOptional(object, "callerOwns", callerOwns);
    records::putOptional(object, "ownerLive", ownerLive);
    records::putOptional(object, "waitingForFullWake", waitingForFullWake);
    records::putOptional(object, "recordUsable", recordUsable);
    if (limit) object["limit"] = limit->encoded();
    return object;
}

Decoded<HelperStatus> HelperStatus::decoding(const JSONReader& value) {
    auto object = value.objectValue();
    if (!object) return std::unexpected(std::move(object.error()));
    HelperStatus s;
    // The protocol version, instance, fans and unlockActive must be present. Making another key
    // required would turn away a status from a helper that doesn't send it.
    KELVORY_DECODE_INTO(s.protocolVersion, object->required<std::int64_t>("protocolVersion"));
    KELVORY_DECODE_INTO(s.instance, object->required<std::string>("instance"));
    // Each element goes through the fan's own decoder, which has required keys of its own.
    KELVORY_DECODE_INTO(s.fans, object->required("fans", [](const JSONReader& v) {
        return v.arrayOf(HelperFanStatus::decoding);
    }));
    KELVORY_DECODE_INTO(s.unlockActive, object->required<bool>("unlockActive"));
    KELVORY_DECODE_INTO(s.lastReset, object->optional("lastReset", ResetEvent::decoding));
    KELVORY_DECODE_INTO(s.smcError, object->optional<std::string>("smcError"));
    KELVORY_DECODE_INTO(s.releaseUnconfirmed, object->optional<bool>("releaseUnconfirmed"));
    KELVORY_DECODE_INTO(s.releaseChecks, object->optional<std::int64_t>("releaseChecks"));
    KELVORY_DECODE_INTO(s.smcState, object->optional<std::string>("smcState"));
    KELVORY_DECODE_INTO(s.startState, object->optional<std::string>("startState"));
    KELVORY_DECODE_INTO(s.build, object->optional<std::string>("build"));
    KELVORY_DECODE_INTO(s.executable, object->optional<std::string>("executable"));
    KELVORY_DECODE_INTO(s.eventLog, object->optional<std::string>("eventLog"));
    KELVORY_DECODE_INTO(s.owner, object->optional<std::string>("owner"));
    KELVORY_DECODE_INTO(s.otherApp, object->optional<std::string>("otherApp"));
    KELVORY_DECODE_INTO(s.holdRecord, object->optional<std::string>("holdRecord"));
    KELVORY_DECODE_INTO(s.callerOwns, object->optional<bool>("callerOwns"));
    KELVORY_DECODE_INTO(s.ownerLive, object->optional<bool>("ownerLive"));
    KELVORY_DECODE_INTO(s.waitingForFullWake, object->optional<bool>("waitingForFullWake"));
    KELVORY_DECODE_INTO(s.recordUsable, object->optional<bool>("recordUsable"));
    // The limit's decoder drops holding details sent with another state, so they never reach this
    // status.
    KELVORY_DECODE_INTO(s.limit, object->optional("limit", HelperLimitStatus::decoding));
    return s;
}

}  // namespace kelvory
