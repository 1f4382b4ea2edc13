#pragma once

#include <array>
#include <string>
#include <string_view>

#include "platform/oslog/LogFormat.hpp"
#include "platform/oslog/LogRecord.hpp"

namespace kelvory {

class Clock;

// A unified-logging handle for one subsystem and category. Messages are composed from
// the platform's format strings with typed arguments (see formatLogMessage), e.g.
//   log.info("Started %{public}s at %{public}.1f", name, value);
// Each entry goes to this process's captures (LogCapture) and, from the store level up
// (info unless $KELVORY_LOG_LEVEL names another), to the log store. With
// $KELVORY_LOG_STDERR set, entries are also printed on stderr. Cheap to copy, safe from
// any thread; logging never fails the caller.
class Logger {
public:
    Logger(std::string subsystem, std::string category);

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    template <class... Arguments>
    void log(LogLevel level, std::string_view format, const Arguments&... arguments) const {
        const std::array<LogArgument, sizeof...(Arguments)> packed{LogArgument(arguments)...};
        emit(level, formatLogMessage(format, packed));
    }
    template <class... Arguments>
    void debug(std::string_view format, const Arguments&... arguments) const { log(LogLevel::debug, format, arguments...); }
    template <class... Arguments>
    void info(std::string_view format, const Arguments&... arguments) const { log(LogLevel::info, format, arguments...); }
    template <class... Arguments>
    void notice(std::string_view format, const Arguments&... arguments) const { log(LogLevel::notice, format, arguments...); }
    template <class... Arguments>
    void error(std::string_view format, const Arguments&... arguments) const { log(LogLevel::error, format, arguments...); }
    template <class... Arguments>
    void fault(std::string_view format, const Arguments&... arguments) const { log(LogLevel::fault, format, arguments...); }

    // An already composed message, taken as it is.
    void emit(LogLevel level, std::string message) const;

    // The clock that stamps entries (the wall clock when none); for tests in virtual time.
    static void useClock(const Clock* clock);

private:
    std::string subsystem_;
    std::string category_;
};

}  // namespace kelvory
