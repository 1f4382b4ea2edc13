/*
 * Carries the speed limit's state between helper and application and words it for the user. The
 * state decides which other fields count: the holding details are written, kept on reading and put
 * into the sentence for that state alone. Encoding and decoding both enforce this, so a status
 * that was read writes back the same details.
 */
#include "fan-helper/records/HelperLimitStatus.hpp"

#include "fan-helper/records/RecordCoding.hpp"
#include "platform/foundation/CalendarTime.hpp"
#include "platform/foundation/NumberText.hpp"
#include "smc/PresetLibrary.hpp"

namespace kelvory {

using records::Json;

namespace {
// Indexed by the enum's value, so the order must match: waitingForWake has value 4 and takes the
// fifth name. The decoder searches the same table.
constexpr std::array<std::string_view, 5> kLimitStateNames{"macOS", "holding", "probing", "otherApp", "waitingForWake"};
}  // namespace

std::string_view HelperLimitStatus::rawValue(State state) { return kLimitStateNames[std::to_underlying(state)]; }

// States other than holding have a fixed sentence and return at once. Holding leaves the switch
// and builds its text from whichever details are present, down to a bare "Holding at the limit".
std::string HelperLimitStatus::description(std::string_view timeZone) const {
    switch (state) {
        case State::macOS: return "macOS is in control (below the limit)";
        case State::probing: return "Checking whether macOS still needs more than the limit";
        case State::otherApp: return "Another app is controlling a fan, so the limit is paused";
        case State::waitingForWake: return "Waiting for the Mac to wake fully";
        case State::holding: break;
    }
    std::string text = "Holding at the limit";
    if (holdingSince) {
        auto local = CalendarTime::localDateTime(*holdingSince, timeZone);
        text += formatted(" since %02d:%02d", local.hour, local.minute);
    }
    // The current wish wins over the one noted at the take. With wishRPM 3100 and wantedRPM 2800
    // the text says "macOS wants 3,100 rpm" and leaves 2800 out; "wanted" appears only when no
    // current wish is known.
    if (wishRPM) {
        text += " (macOS wants " + RPMFormat::format(*wishRPM) + ")";
    } else if (wantedRPM) {
        text += " (macOS wanted " + RPMFormat::format(*wantedRPM) + ")";
    }
    return text;
}

nlohmann::ordered_json HelperLimitStatus::encoded() const {
    Json object = Json::object();
    object["rpm"] = rpm;
    object["state"] = rawValue(state);
    // The details belong to the holding state alone; other states never carry them.
    if (state == State::holding) {
        records::putOptionalDate(object, "holdingSince", holdingSince);
        records::putOptional(object, "wantedRPM", wantedRPM);
        records::putOptional(object, "wishRPM", wishRPM);
        records::putOptional(object, "takeCelsius", takeCelsius);
    }
    return object;
}

Decoded<HelperLimitStatus> HelperLimitStatus::decoding(const JSONReader& value) {
    auto object = value.objectValue();
    if (!object) return std::unexpected(std::move(object.error()));
    HelperLimitStatus status;
    KELVORY_DECODE_INTO(status.rpm, object->required<double>("rpm"));
    KELVORY_DECODE_INTO(status.state, object->required("state", [](const JSONReader& v) {
        return records::decodeCaseName<State>(v, kLimitStateNames, "HelperLimitStatus.State");
    }));
    KELVORY_DECODE_INTO(status.holdingSince, object->optional<WallTime>("holdingSince"));
    KELVORY_DECODE_INTO(status.wantedRPM, object->optional<double>("wantedRPM"));
    KELVORY_DECODE_INTO(status.wishRPM, object->optional<double>("wishRPM"));
    KELVORY_DECODE_INTO(status.takeCelsius, object->optional<double>("takeCelsius"));
    // Details sent with another state mean nothing; keeping them would make a status that no
    // encoding can give and that differs from the one it writes back.
    if (status.state != State::holding) {
        status.holdingSince.reset();
        status.wantedRPM.reset();
        status.wishRPM.reset();
        status.takeCelsius.reset();
    }
    return status;
}

}  // namespace kelvory
