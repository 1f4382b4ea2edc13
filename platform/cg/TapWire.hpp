#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "simmac/InputEvent.hpp"

namespace kelvory {

// The frames simmac pushes to a process for its event taps and AppKit monitors, and the
// verdict a tap sends back. Pushes come from outside the process: a malformed one is an
// error, never a crash.
namespace TapWire {

struct TapPush {
    int tap = 0;
    std::uint64_t seq = 0;
    bool reply = false;  // an active tap's event that waits for a verdict
    simmac::InputEvent event;
};

struct MonitorPush {
    int monitor = 0;
    simmac::InputEvent event;
};

std::expected<TapPush, std::string> decodeTapPush(const nlohmann::json& frame);
std::expected<MonitorPush, std::string> decodeMonitorPush(const nlohmann::json& frame);

// {"op":"tap.reply", ...}: pass (with the changed event, when there is one) or drop.
nlohmann::json encodeVerdict(int tap, std::uint64_t seq, bool drop, const simmac::InputEvent* changed);

}  // namespace TapWire
}  // namespace kelvory
