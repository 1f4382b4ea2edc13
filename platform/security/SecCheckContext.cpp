#include "platform/security/SecCheckContext.hpp"

#include <unistd.h>

#include "platform/foundation/Bundle.hpp"

namespace kelvory {

SecCheckContext SecCheckContext::current() {
    // A tool outside an application bundle has no bundle of its own to trust.
    Bundle main = Bundle::mainBundle();
    if (!main.isApplicationBundle()) return SecCheckContext{std::nullopt, ::getuid()};
    return SecCheckContext{main.bundlePath(), ::getuid()};
}

}  // namespace kelvory
