#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/oslog/Logger.hpp"
#include "smc/SMCReading.hpp"

namespace kelvory {

// The helper's SMC access: passes every call through unchanged and logs failed reads, failed
// writes and successful writes, one line per text key within its repeat window. Engine queue only.
class LoggingSMC final : public SMCAccess {
public:
    // uptime: seconds the system has been awake since boot.
    LoggingSMC(std::shared_ptr<SMCAccess> base, Logger log, std::function<double()> uptime);

    std::expected<SMCValue, SMCError> read(SMCKey key) override;
    std::expected<void, SMCError> write(SMCKey key, std::span<const std::uint8_t> bytes) override;

    // None to suppress the line, else how many lines were suppressed since the last one.
    std::optional<int> shouldLog(const std::string& textKey, double window);

private:
    struct Entry {
        double at = 0;
        int suppressed = 0;
    };
    std::shared_ptr<SMCAccess> base_;
    Logger log_;
    std::function<double()> uptime_;
    std::map<std::string, Entry> lastLogged_;
};

}  // namespace kelvory
