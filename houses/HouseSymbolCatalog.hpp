#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kelvory {

// The symbols a house can take: every system symbol with its search keywords, from the glyph
// bundle's lists (read once per process), and a built-in list that an empty search shows and that
// stands in when the lists can't be read.
struct HouseSymbolCatalog {
    struct Entry {
        std::string name;
        std::string words;  // the name and its keywords, space-separated, lowercased
        bool operator==(const Entry&) const = default;
    };

    static constexpr std::size_t mostResults = 240;
    static const std::vector<std::string>& builtInNames();
    // Language and script codes: a symbol whose last name part is one of them is a variant.
    static const std::set<std::string>& scriptSuffixes();

    // The catalogue from the system's lists; empty when the order list can't be used.
    static std::vector<Entry> load();
    static std::vector<Entry> load(const std::filesystem::path& folder);
    // The same from the three files' texts (none: the file couldn't be read).
    static std::vector<Entry> fromTexts(std::optional<std::string_view> order, std::optional<std::string_view> search,
                                        std::optional<std::string_view> restrictions);

    // The catalogue and the built-in names the system can draw, each made once, on first use.
    static const std::vector<Entry>& catalogue();
    static const std::vector<std::string>& fallbackNames();

    // Names whose words hold every term of the query (any order, ignoring case), at most 240;
    // an empty query gives the fallback names.
    static std::vector<std::string> search(std::string_view query);
    static std::vector<std::string> search(std::string_view query, const std::vector<Entry>& catalogue,
                                           const std::vector<std::string>& fallback);
};

}  // namespace kelvory
