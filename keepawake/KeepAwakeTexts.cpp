/*
 * Turns Keep Awake's values into the sentences and short labels shown to the user. The functions
 * keep no state: the current time and the clock format come in as arguments. durationText() writes
 * the time left in untilText(), and both untilText() and holdSummary() put an awaited app before
 * an end time. The returns after the switches cover values outside the enums.
 */
#include "keepawake/KeepAwakeTexts.hpp"

#include <algorithm>
#include <cmath>

#include "platform/foundation/DateText.hpp"
#include "platform/foundation/UnicodeText.hpp"
#include "platform/foundation/WholeNumber.hpp"

namespace kelvory::KeepAwake {

namespace {

// Works on grapheme clusters, so a letter followed by a combining accent changes as one character.
// Empty text is returned early, since front() needs an element.
std::string changingFirst(const std::string& text, bool upper) {
    auto graphemes = UnicodeText::graphemes(text);
    if (graphemes.empty()) return text;
    std::string result = upper ? UnicodeText::uppercased(graphemes.front()) : UnicodeText::lowercased(graphemes.front());
    for (std::size_t i = 1; i < graphemes.size(); ++i) result += graphemes[i];
    return result;
}

}  // namespace

TimeFormat standardTimeFormat() {
    return [](WallTime moment) { return DateText::shortTime(moment); };
}

std::string capitalizingFirst(const std::string& text) { return changingFirst(text, true); }
std::string lowercasingFirst(const std::string& text) { return changingFirst(text, false); }

std::string durationText(double seconds) {
    // The negated test also catches NaN, which must not reach the integer cast below; negative
    // values end here too.
    if (!(seconds >= 60)) return "under a minute";
    // Rounded up, so the time left is not understated: 61 s gives 2 min, 3541 s gives 60 and reads
    // 1 h, and 5400 s gives 90 and reads 1 h 30 min.
    const double minutes = std::ceil(seconds / 60);
    // Beyond what a whole-minute count can say exactly, whole hours are wording enough.
    if (minutes >= 9.0e15) return WholeNumber::truncatedText(minutes / 60) + " h";
    const auto m = static_cast<std::int64_t>(minutes);
    if (m < 60) return std::to_string(m) + " min";
    const auto h = m / 60;
    const auto r = m % 60;
    if (r == 0) return std::to_string(h) + " h";
    return std::to_string(h) + " h " + std::to_string(r) + " min";
}

std::string lengthTitle(std::int64_t minutes) {
    // Zero and negative counts mean no end.
    if (minutes < 1) return "Indefinitely";
    if (minutes == 60) return "1 Hour";
    // Only whole hours are written as hours: 90 stays 90 Minutes and 120 becomes 2 Hours. 60 is
    // taken earlier for the singular.
    if (minutes % 60 != 0) return std::to_string(minutes) + " Minutes";
    return std::to_string(minutes / 60) + " Hours";
}

// reason.name is read only for appQuit and reason.floor only for batteryLow, so the other kinds
// need neither filled in.
std::string endedText(const EndReason& reason) {
    switch (reason.kind) {
        case EndReason::Kind::appQuit: return reason.name + " quit, so your Mac can sleep again.";
        case EndReason::Kind::batteryLow:
            return "The battery dropped below " + std::to_string(reason.floor) + "%, so your Mac can sleep again.";
        case EndReason::Kind::timeUp: return "The time you set is up. Your Mac can sleep again.";
        case EndReason::Kind::unplugged: return "The power adapter was disconnected, so your Mac can sleep again.";
        case EndReason::Kind::screenLocked: return "The screen locked, so your Mac can sleep again.";
        case EndReason::Kind::macSlept: return "Your Mac went to sleep, so the session ended.";
    }
    return "";
}

std::string refusalText(const EndReason& reason) {
    switch (reason.kind) {
        case EndReason::Kind::appQuit: return reason.name + " isn't running.";
        case EndReason::Kind::batteryLow:
            return "The battery is below " + std::to_string(reason.floor) + "%. Plug in, or lower the battery limit.";
        case EndReason::Kind::unplugged: return "Keep Awake is set to work only on the power adapter.";
        case EndReason::Kind::screenLocked: return "The screen is locked.";
        // These kinds describe how a session ends, not why one can't start, so they get the
        // general sentence.
        case EndReason::Kind::timeUp:
        case EndReason::Kind::macSlept: return "The session couldn't start.";
    }
    return "The session couldn't start.";
}

std::string pauseText(const AutomaticPause& pause) {
    switch (pause.kind) {
        case AutomaticPause::Kind::batteryLow: return "Paused: the battery is below " + std::to_string(pause.floor) + "%.";
        case AutomaticPause::Kind::stoppedByUser:
            return "Paused because you stopped it. Resumes after these apps quit and run again.";
        case AutomaticPause::Kind::unplugged: return "Paused until the power adapter is connected.";
        case AutomaticPause::Kind::screenLocked: return "Paused while the screen is locked.";
    }
    return "";
}

std::string untilText(const Session& session, WallTime now, const TimeFormat& timeFormat) {
    if (const auto* app = session.length.awaitedApp()) return "Until " + app->name + " quits";
    if (session.endsAt) {
        // An end time already past counts as 0 and reads as under a minute left; one 90 s ahead
        // reads as 2 min left.
        const double left = std::max(0.0, std::chrono::duration<double>(*session.endsAt - now).count());
        return "Until " + timeFormat(*session.endsAt) + " · " + durationText(left) + " left";
    }
    return "Until you stop it";
}

// Builds a session part and an apps part, either of which may be missing, and joins them with a
// semicolon: a session ending at 5:00 with apps A and B gives "Until 5:00; while A, B run".
std::string holdSummary(const std::optional<Session>& session, const std::vector<AutomaticApp>& apps,
                        const TimeFormat& timeFormat) {
    std::vector<std::string> parts;
    if (session) {
        if (const auto* app = session->length.awaitedApp())
            parts.push_back("until " + app->name + " quits");
        else if (!session->endsAt)
            parts.push_back("indefinitely");
        else
            parts.push_back("until " + timeFormat(*session->endsAt));
    }
    if (!apps.empty()) {
        std::string names;
        for (const auto& app : apps) names += (names.empty() ? "" : ", ") + app.name;
        parts.push_back("while " + names + (apps.size() == 1 ? " runs" : " run"));
    }
    if (parts.empty()) return "Keep Awake";
    std::string joined;
    for (const auto& part : parts) joined += (joined.empty() ? "" : "; ") + part;
    // Whichever part comes first opens with a fixed lower-case word, so this never alters an app's
    // name.
    return capitalizingFirst(joined);
}

std::string powerText(const PowerState& power) {
    std::string text = power.onPowerAdapter ? "Power adapter" : "Battery";
    // An unknown percentage is left out rather than shown as 0.
    if (power.batteryPercent) text += " · " + std::to_string(*power.batteryPercent) + "%";
    return text;
}

}  // namespace kelvory::KeepAwake
