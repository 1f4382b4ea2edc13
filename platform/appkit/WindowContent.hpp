#pragma once

#include <cstdint>
#include <span>

namespace kelvory {

class Application;

// Hands the window server what one of the application's windows shows: the application's own
// drawing of its content, a PNG, as a view's layer does on a Mac. False when it was refused.
bool setWindowContent(Application& application, int window, std::span<const std::uint8_t> png);

}  // namespace kelvory
