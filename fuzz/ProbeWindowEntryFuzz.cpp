// The menu-item probe's reading of the window server's window information (any process's
// windows are listed there): any bytes in, a window of the asked process or nothing out, never
// a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "fuzz/FuzzCheck.hpp"
#include "menubar-model/live/MenuItemsProbe.hpp"

using namespace kelvory;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (kelvory::fuzz::beyondBound(size)) return 0;
    const auto list = nlohmann::json::parse(data, data + size, nullptr, false);
    if (list.is_discarded() || !list.is_array()) return 0;
    for (const auto& information : list) {
        const auto window = MenuItemsProbe::window(information, 501);
        if (window && information.value("kCGWindowOwnerPID", 0) != 501) std::abort();
    }
    return 0;
}
