/*
 * Turns the reason a framed read or write failed into short fixed text, adding the announced
 * length or the errno value for the two kinds that carry one.
 */
#include "control/ControlWireError.hpp"

#include <fmt/core.h>

namespace kelvory {

std::string ControlWireError::description() const {
    switch (kind) {
        case Kind::tooLarge: return fmt::format("tooLarge({})", announcedLength);
        case Kind::system: return fmt::format("system({})", errorNumber);
        case Kind::closed: return "closed";
        case Kind::timedOut: return "timedOut";
        case Kind::malformed: return "malformed";
    }
    return "malformed";
}

}  // namespace kelvory
