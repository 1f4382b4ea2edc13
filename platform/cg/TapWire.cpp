#include "platform/cg/TapWire.hpp"

#include <nlohmann/json.hpp>

namespace kelvory::TapWire {

using nlohmann::json;

namespace {

std::expected<int, std::string> positiveId(const json& frame, const char* name) {
    auto at = frame.find(name);
    if (at == frame.end() || !at->is_number_integer()) return std::unexpected(std::string("the frame has no “") + name + "” number");
    const bool inRange = at->is_number_unsigned() ? at->get<std::uint64_t>() >= 1 && at->get<std::uint64_t>() <= 0x7FFFFFFF
                                                  : at->get<std::int64_t>() >= 1 && at->get<std::int64_t>() <= 0x7FFFFFFF;
    if (!inRange) return std::unexpected(std::string("the frame's “") + name + "” is out of range");
    return static_cast<int>(at->get<std::int64_t>());
}

std::expected<simmac::InputEvent, std::string> eventOf(const json& frame) {
    auto at = frame.find("cgEvent");
    if (at == frame.end()) return std::unexpected("the frame has no event");
    auto event = simmac::InputEvent::fromJSON(*at);
    if (!event) return std::unexpected("the frame's event: " + event.error());
    return event;
}

}  // namespace

std::expected<TapPush, std::string> decodeTapPush(const json& frame) {
    if (!frame.is_object()) return std::unexpected("a tap frame is a JSON object");
    if (frame.value("event", json()) != "tap.event") return std::unexpected("not a tap frame");
    TapPush push;
    auto tap = positiveId(frame, "tap");
    if (!tap) return std::unexpected(tap.error());
    push.tap = *tap;
    auto seq = frame.find("seq");
    if (seq == frame.end() || !seq->is_number_integer() || (!seq->is_number_unsigned() && seq->get<std::int64_t>() < 0))
        return std::unexpected("the frame has no event number");
    push.seq = seq->get<std::uint64_t>();
    auto reply = frame.find("reply");
    if (reply == frame.end() || !reply->is_boolean()) return std::unexpected("the frame does not say whether it waits for a verdict");
    push.reply = reply->get<bool>();
    auto event = eventOf(frame);
    if (!event) return std::unexpected(event.error());
    push.event = std::move(*event);
    return push;
}

std::expected<MonitorPush, std::string> decodeMonitorPush(const json& frame) {
    if (!frame.is_object()) return std::unexpected("a monitor frame is a JSON object");
    if (frame.value("event", json()) != "monitor.event") return std::unexpected("not a monitor frame");
    MonitorPush push;
    auto monitor = positiveId(frame, "monitor");
    if (!monitor) return std::unexpected(monitor.error());
    push.monitor = *monitor;
    auto event = eventOf(frame);
    if (!event) return std::unexpected(event.error());
    push.event = std::move(*event);
    return push;
}

json encodeVerdict(int tap, std::uint64_t seq, bool drop, const simmac::InputEvent* changed) {
    json verdict = {{"op", "tap.reply"}, {"tap", tap}, {"seq", seq}, {"verdict", drop ? "drop" : "pass"}};
    if (changed && !drop) verdict["cgEvent"] = changed->toJSON();
    return verdict;
}

}  // namespace kelvory::TapWire
