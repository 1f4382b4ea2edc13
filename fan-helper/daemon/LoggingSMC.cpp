/*
 * Wraps another SMC access and logs around it without changing its results. Each outcome is given
 * a text key, and shouldLog decides from the time of that key's last line whether to write another
 * or just count it. The count goes into the next line that gets through. The table of last lines
 * has no lock, so calls must stay on one queue.
 */
#include "fan-helper/daemon/LoggingSMC.hpp"

#include <fmt/format.h>

namespace kelvory {

namespace {

std::string suffix(int suppressed) {
    return suppressed == 0 ? std::string() : fmt::format(" ({} more like it since)", suppressed);
}

// The unlock key and the fans' mode keys say who drives the fans; targets are routine.
bool isControlKey(const std::string& key) {
    return key == "Ftst" || key.ends_with("Md") || key.ends_with("md");
}

}  // namespace

LoggingSMC::LoggingSMC(std::shared_ptr<SMCAccess> base, Logger log, std::function<double()> uptime)
    : base_(std::move(base)), log_(std::move(log)), uptime_(std::move(uptime)) {}

// Suppressed calls don't move the entry's time, so a steady failure still gets a line once per
// window. With a window of 30, a line at 100 silences calls at 110 and 120, and one at 130 is
// logged with 2 suppressed. A first line returns 0, which is still a value and so gets logged.
std::optional<int> LoggingSMC::shouldLog(const std::string& textKey, double window) {
    const double now = uptime_();
    auto found = lastLogged_.find(textKey);
    if (found != lastLogged_.end() && window > now - found->second.at) {
        ++found->second.suppressed;
        return std::nullopt;
    }
    const int suppressed = found == lastLogged_.end() ? 0 : found->second.suppressed;
    lastLogged_[textKey] = Entry{now, 0};
    return suppressed;
}

std::expected<SMCValue, SMCError> LoggingSMC::read(SMCKey key) {
    auto value = base_->read(key);
    if (value) return value;
    const auto name = key.string();
    const auto error = value.error().description();
    // The error is part of the text key, so a different failure of the same SMC key is logged at
    // once.
    if (auto suppressed = shouldLog("read " + name + " " + error, 30))
        log_.error("SMC read %{public}s failed: %{public}s%{public}s", name, error, suffix(*suppressed));
    return value;
}

std::expected<void, SMCError> LoggingSMC::write(SMCKey key, std::span<const std::uint8_t> bytes) {
    std::string value;
    for (auto byte : bytes) value += fmt::format("{:02x}", byte);
    const auto name = key.string();
    auto result = base_->write(key, bytes);
    if (!result) {
        const auto error = result.error().description();
        if (auto suppressed = shouldLog("write " + name + " " + error, 30))
            log_.error("SMC write %{public}s = %{public}s failed: %{public}s%{public}s", name, value, error,
                       suffix(*suppressed));
        return result;
    }
    // The value is left out of the text key: quick writes of changing values share one line per 5
    // seconds, which shows the value written last.
    if (auto suppressed = shouldLog("wrote " + name, 5)) {
        log_.log(isControlKey(name) ? LogLevel::notice : LogLevel::info, "SMC wrote %{public}s = %{public}s%{public}s",
                 name, value, suffix(*suppressed));
    }
    return result;
}

}  // namespace kelvory
