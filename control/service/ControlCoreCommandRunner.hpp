#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/ControlCatalog.hpp"
#include "control/ControlReply.hpp"
#include "control/service/ControlHost.hpp"
#include "platform/dispatch/Task.hpp"

namespace kelvory {

// Runs one of the commands the application answers itself: help, status, windows, utility,
// settings, screenshot, log and quit. Built for one request; runs on the main queue.
class ControlCoreCommandRunner {
public:
    using Result = std::expected<ControlReply, ControlError>;

    // `readAhead`: the application's read for `status`, begun before the command ran (none: read now).
    ControlCoreCommandRunner(ControlHost host, ControlCatalog catalog, std::string socketPath,
                             std::shared_ptr<ControlStateRead> readAhead = nullptr);

    // The core half of every catalogue, in its fixed order.
    static const std::vector<ControlCommandSpec>& coreCommands();

    // Every command but screenshot answers ok with its value; screenshot builds its own reply.
    Task<Result> run(std::string name, ControlArguments values, bool acceptsAttachment) const;

    ControlValue status() const;
    ControlValue utilityInfo(const std::string& id) const;
    std::expected<ControlValue, ControlError> utility(const std::string& id, const std::string& action) const;
    ControlValue windows() const;
    // "general" and every registered utility id, in registry order.
    std::vector<std::string> settingsPages() const;
    std::expected<std::optional<std::string>, ControlError> settingsPage(const std::optional<std::string>& page) const;

    static ControlValue windowDescription(const ControlWindow& window);
    static std::string windowKind(const ControlWindow& window);
    static std::string windowSummary(const ControlWindow& window);
    // A whole decimal number with an optional sign, nothing else.
    static std::optional<std::int64_t> wholeNumber(std::string_view text);
    // The "--last" / "--limit" check: a whole number above zero, or the usage error.
    static std::expected<std::int64_t, ControlError> positiveOption(const std::optional<std::string>& text,
                                                                    std::string_view shownName,
                                                                    std::int64_t fallback);
    // "HH:mm:ss.SSS [category] message" in the local time zone.
    static std::string logLine(const LogRecord& record);

private:
    Task<Result> settings(ControlArguments values) const;
    Task<Result> screenshot(ControlArguments values, bool acceptsAttachment) const;
    Task<Result> log(ControlArguments values) const;
    bool settingsVisible() const;

    ControlHost host_;
    ControlCatalog catalog_;
    std::string socketPath_;
    std::shared_ptr<ControlStateRead> readAhead_;
};

}  // namespace kelvory
