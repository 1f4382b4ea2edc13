// The display and percent arguments of the displays commands, as typed in Terminal: any text
// in, an answer out, never a crash. A percent is a fraction of 0…1; a match names a candidate.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/FuzzCheck.hpp"
#include "displays/DisplayCommandTarget.hpp"

using namespace kelvory;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (kelvory::fuzz::beyondBound(size)) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto fraction = DisplayCommandTarget::parsePercent(text); fraction && !(*fraction >= 0 && *fraction <= 1)) std::abort();
    const std::vector<DisplayCommandTarget::Candidate> candidates{{1, "Built-in Retina Display", ""}, {2, "Office Monitor", ""},
                                                                  {3, "Office Monitor (2)", ""}, {4, std::string(text), ""}};
    const auto outcome = DisplayCommandTarget::resolve(text, candidates);
    for (auto id : outcome.ids)
        if (id < 1 || id > 4) std::abort();
    if (outcome.kind == DisplayCommandTarget::Outcome::Kind::matched && outcome.ids.size() != 1) std::abort();
    return 0;
}
