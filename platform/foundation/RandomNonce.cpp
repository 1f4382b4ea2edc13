/*
 * Draws 16 bytes from the kernel, retrying until the array is full, and formats them as hex text.
 */
#include "platform/foundation/RandomNonce.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

namespace kelvory {

std::string randomHexNonce() {
    std::array<std::uint8_t, 16> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        // A signal can interrupt the call before it yields bytes, so only that failure is retried.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) std::abort();
        filled += static_cast<std::size_t>(n);
    }
    std::string text;
    for (auto byte : bytes) text += fmt::format("{:02x}", byte);
    return text;
}

}  // namespace kelvory
