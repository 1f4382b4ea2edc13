// The house symbol catalogue built from the glyph bundle's three lists (order, search keywords,
// restrictions), files anyone can edit. The input holds the three texts separated by NUL bytes.

#include "fuzz/FuzzCheck.hpp"
#include "houses/HouseSymbolCatalog.hpp"

using namespace kelvory;
using kelvory::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (kelvory::fuzz::beyondBound(size)) return 0;
    std::string_view input = fuzz::text(data, size);
    std::optional<std::string_view> parts[3];
    for (auto& part : parts) {
        if (input.data() == nullptr) break;
        const auto end = input.find('\0');
        part = input.substr(0, end);
        input = end == std::string_view::npos ? std::string_view{} : input.substr(end + 1);
    }
    const auto entries = HouseSymbolCatalog::fromTexts(parts[0], parts[1], parts[2]);
    for (const auto& entry : entries) {
        const auto dot = entry.name.rfind('.');
        const auto last = dot == std::string::npos ? entry.name : entry.name.substr(dot + 1);
        require(!HouseSymbolCatalog::scriptSuffixes().contains(last), "no script variant is offered", entry.name);
    }
    const auto found = HouseSymbolCatalog::search(parts[1].value_or(""), entries, {"tray.full"});
    require(found.size() <= HouseSymbolCatalog::mostResults, "a search gives at most 240 names");
    return 0;
}
