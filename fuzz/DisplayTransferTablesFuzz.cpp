// The window server's transfer-table answers as the display dimmer reads them: any reply in,
// three equal tables of samples from 0 to 1 (never more than the capacity asked for) or none out.
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "displays/utility/DisplaysMacDimming.hpp"
#include "platform/cg/DisplayTransfer.hpp"
#include "fuzz/FuzzCheck.hpp"
#include "fuzz/ReplayingMachine.hpp"

using namespace kelvory;

namespace {

void check(const std::optional<DisplayDimmingSystem::Transfer>& tables, std::size_t limit) {
    if (!tables) return;
    fuzz::require(tables->red.size() == tables->green.size() && tables->red.size() == tables->blue.size(), "tables of one length");
    fuzz::require(tables->red.size() <= limit, "no more samples than the capacity");
    for (const auto* table : {&tables->red, &tables->green, &tables->blue})
        for (float v : *table) fuzz::require(v >= 0 && v <= 1, "samples from 0 to 1");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (kelvory::fuzz::beyondBound(size)) return 0;
    auto reply = nlohmann::json::parse(data, data + size, nullptr, false);
    if (reply.is_discarded()) return 0;
    if (auto tables = DisplayTransfer::tablesFromReply(reply))
        check(DisplayDimmingSystem::Transfer{tables->red, tables->green, tables->blue}, SIZE_MAX);
    DisplaysMacDimming dimming(std::make_shared<fuzz::ReplayingMachine>(reply), nullptr);
    const auto capacity = dimming.gammaTableCapacity(2);
    fuzz::require(capacity <= 65536, "a bounded capacity");
    check(dimming.transferTables(2, capacity), capacity);
    check(dimming.transferTables(2, 3), 3);
    return 0;
}
