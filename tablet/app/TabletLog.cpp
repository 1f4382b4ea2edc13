/*
 * Gives all callers the same logger, built on first use.
 */
#include "tablet/app/TabletLog.hpp"

namespace kelvory {

const Logger& tabletLog() {
    static const Logger logger("com.pomerind.kelvory", "tablet");
    return logger;
}

}  // namespace kelvory
