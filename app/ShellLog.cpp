/*
 * Both loggers are function-local statics, built on first use and shared by all callers.
 */
#include "app/ShellLog.hpp"

namespace kelvory {

const Logger& platformLog() {
    static const Logger log("com.pomerind.kelvory", "platform");
    return log;
}

const Logger& updatesLog() {
    static const Logger log("com.pomerind.kelvory", "updates");
    return log;
}

}  // namespace kelvory
