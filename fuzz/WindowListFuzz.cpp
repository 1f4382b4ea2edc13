// The window server's list as the readers take it: any bytes in, the entries that could be
// read out, never a crash. Each entry is read from its own element alone, in order, and the
// entries written back as the window server lists them read the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "fuzz/FuzzCheck.hpp"
#include "autoraise/readers/AccessibilityReaders.hpp"
#include "autoraise/readers/WindowInfo.hpp"

using namespace kelvory;
using kelvory::fuzz::require;
using AccessibilityReaders::WindowInfo;
using nlohmann::json;

namespace {

json written(const WindowInfo& entry) {
    return {{"kCGWindowNumber", entry.number},
            {"kCGWindowOwnerPID", entry.pid},
            {"kCGWindowLayer", entry.layer},
            {"kCGWindowAlpha", entry.alpha},
            {"kCGWindowOwnerName", entry.ownerName},
            {"kCGWindowBounds",
             {{"X", entry.bounds.origin.x},
              {"Y", entry.bounds.origin.y},
              {"Width", entry.bounds.size.width},
              {"Height", entry.bounds.size.height}}}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A list of a few hundred windows fits in the bound.
    if (fuzz::beyondBound(size)) return 0;
    const auto list = json::parse(data, data + size, nullptr, false);
    if (list.is_discarded()) return 0;
    const auto entries = WindowInfo::entriesOf(list);
    if (entries.size() > (list.is_array() ? list.size() : 0)) std::abort();

    if (list.is_array() && !entries.empty()) {
        std::vector<WindowInfo> oneByOne;
        for (const auto& element : list)
            for (auto& entry : WindowInfo::entriesOf(json::array({element}))) oneByOne.push_back(std::move(entry));
        require(oneByOne == entries, "each entry is read from its own element, in order");
    }
    json again = json::array();
    for (const auto& entry : entries) again.push_back(written(entry));
    require(WindowInfo::entriesOf(again) == entries, "the entries written back read the same", again.dump());

    const auto stacked = AccessibilityReaders::stackedWindows(entries);
    require(stacked.size() == entries.size(), "every entry is stacked");
    for (std::size_t i = 0; i < stacked.size(); ++i)
        require(stacked[i].number == entries[i].number && stacked[i].layer == entries[i].layer,
                "the stack keeps the list's order");
    return 0;
}
