#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "control/ControlCatalog.hpp"
#include "control/ControlCommandSpec.hpp"
#include "control/ControlError.hpp"
#include "control/ControlValue.hpp"
#include "keepawake/KeepAwakeController.hpp"

namespace kelvory {

class KeepAwakeStatusItem;
class StatusItems;

// The `keepawake` control commands: status, start, stop, extend.
namespace KeepAwakeControl {

struct Context {
    KeepAwakeController& controller;
    KeepAwakeStatusItem* cup = nullptr;
    StatusItems* statusItems = nullptr;
    std::function<std::vector<KeepAwake::App>()> runningApps;
    // The fan helper daemon's registration status (1 enabled, 2 requires approval).
    std::function<std::int64_t()> daemonStatus;
};

std::vector<ControlCommandSpec> commands();
std::expected<ControlValue, ControlError> handle(Context& context, const std::string& command,
                                                 const ControlArguments& values);
ControlValue status(Context& context);

// The timestamp form of the status: 2026-03-14T18:30:00+0100.
std::string timestamp(WallTime moment);

}  // namespace KeepAwakeControl

}  // namespace kelvory
