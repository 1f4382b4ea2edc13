// The window server's list as the readers take it: any bytes in, the entries that could be
// read out, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "autoraise/readers/AccessibilityReaders.hpp"
#include "autoraise/readers/WindowInfo.hpp"

using namespace kelvory;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto list = nlohmann::json::parse(data, data + size, nullptr, false);
    if (list.is_discarded()) return 0;
    const auto entries = AccessibilityReaders::WindowInfo::entriesOf(list);
    if (entries.size() > (list.is_array() ? list.size() : 0)) std::abort();
    (void)AccessibilityReaders::stackedWindows(entries);
    return 0;
}
