/*
 * Carries the state of one fan between helper and application, and words the loss of a held fan
 * for the user. A fan's record holds an optional retake record, which encodes and decodes itself
 * as a nested object. Two name tables give the text form of the enums and are used both for
 * writing and for reading, so a case goes out and comes back under one name.
 */
#include "fan-helper/records/HelperFanStatus.hpp"

#include "fan-helper/records/RecordCoding.hpp"
#include "platform/foundation/CalendarTime.hpp"
#include "platform/foundation/NumberText.hpp"

namespace kelvory {

using records::Json;

namespace {

// Both tables are indexed by the enum's value and must keep its order: retaking has value 3 and
// gives the fourth name. Changing a name changes what the peer has to read.
constexpr std::array<std::string_view, 4> kControlNames{"automatic", "unlocking", "manual", "retaking"};
constexpr std::array<std::string_view, 4> kCauseNames{"reclaimedBySystem", "unlockTimedOut", "stateUnreadable",
                                                      "anotherApp"};

}  // namespace

std::string_view caseName(HelperFanControl control) { return kControlNames[std::to_underlying(control)]; }
std::string_view caseName(FanLossCause cause) { return kCauseNames[std::to_underlying(cause)]; }

// Joins two parts: what happened and when, then what happens next. The first depends on the cause
// alone, the second also on whether the helper is waiting for another application.
std::string HelperRetake::describe(std::string_view fanName, std::string_view timeZone) const {
    auto local = CalendarTime::localDateTime(since, timeZone);
    // Hour and minute are padded to two digits, so five past nine reads "09:05".
    std::string t = formatted("%02d:%02d", local.hour, local.minute);
    std::string fan(fanName);
    std::string text;
    // Each cause needs its own line here, as there is no default and a case left out would leave
    // the sentence without its beginning.
    switch (cause) {
        case FanLossCause::reclaimedBySystem: text = "macOS took " + fan + " back at " + t; break;
        case FanLossCause::unlockTimedOut: text = "macOS didn't hand " + fan + " over at " + t; break;
        case FanLossCause::stateUnreadable: text = fan + "'s mode couldn't be read at " + t; break;
        case FanLossCause::anotherApp: text = "another app took over " + fan + " at " + t; break;
    }
    // The flag counts whatever the cause. With reclaimedBySystem and the flag set, the text starts
    // with macOS taking the fan back but ends with the other application, and the attempt number
    // isn't shown. An absent flag counts as false.
    if (cause == FanLossCause::anotherApp || waitingForOtherApp.value_or(false)) {
        text += "; another app is controlling the fans, so Kelvory leaves it alone until you pick a speed again";
    } else {
        text += fmt::format("; re-taking (attempt {})", attempt);
    }
    return text;
}

nlohmann::ordered_json HelperRetake::encoded() const {
    Json object = Json::object();
    object["cause"] = caseName(cause);
    // The time travels as a plain number of seconds, so the reader of "since" must count from the
    // same reference.
    object["since"] = referenceSeconds(since);
    object["attempt"] = attempt;
    records::putOptional(object, "waitingForOtherApp", waitingForOtherApp);
    return object;
}

Decoded<HelperRetake> HelperRetake::decoding(const JSONReader& value) {
    auto object = value.objectValue();
    if (!object) return std::unexpected(std::move(object.error()));
    HelperRetake retake;
    // Decodes against the table used for writing. No fallback case is given here, unlike for
    // HelperError.
    KELVORY_DECODE_INTO(retake.cause, object->required("cause", [](const JSONReader& v) {
        return records::decodeCaseName<FanLossCause>(v, kCauseNames, "FanLossCause");
    }));
    KELVORY_DECODE_INTO(retake.since, object->required<WallTime>("since"));
    KELVORY_DECODE_INTO(retake.attempt, object->required<std::int64_t>("attempt"));
    KELVORY_DECODE_INTO(retake.waitingForOtherApp, object->optional<bool>("waitingForOtherApp"));
    return retake;
}

nlohmann::ordered_json HelperFanStatus::encoded() const {
    Json object = Json::object();
    object["index"] = index;
    object["control"] = caseName(control);
    records::putOptional(object, "requestedRPM", requestedRPM);
    records::putOptional(object, "targetReadback", targetReadback);
    records::putOptional(object, "modeReadback", modeReadback);
    records::putOptional(object, "lastError", lastError);
    // A fan that isn't lost has no "retake" key at all, and the decoder reads it as optional to
    // match.
    if (retake) object["retake"] = retake->encoded();
    records::putOptional(object, "macOSWishRPM", macOSWishRPM);
    return object;
}

Decoded<HelperFanStatus> HelperFanStatus::decoding(const JSONReader& value) {
    auto object = value.objectValue();
    if (!object) return std::unexpected(std::move(object.error()));
    HelperFanStatus fan;
    KELVORY_DECODE_INTO(fan.index, object->required<std::int64_t>("index"));
    KELVORY_DECODE_INTO(fan.control, object->required("control", [](const JSONReader& v) {
        return records::decodeCaseName<HelperFanControl>(v, kControlNames, "HelperFanControl");
    }));
    KELVORY_DECODE_INTO(fan.requestedRPM, object->optional<double>("requestedRPM"));
    KELVORY_DECODE_INTO(fan.targetReadback, object->optional<double>("targetReadback"));
    KELVORY_DECODE_INTO(fan.modeReadback, object->optional<std::uint8_t>("modeReadback"));
    KELVORY_DECODE_INTO(fan.lastError, object->optional<std::string>("lastError"));
    KELVORY_DECODE_INTO(fan.retake, object->optional("retake", HelperRetake::decoding));
    KELVORY_DECODE_INTO(fan.macOSWishRPM, object->optional<double>("macOSWishRPM"));
    return fan;
}

}  // namespace kelvory
