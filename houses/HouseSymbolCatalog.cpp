/*
 * Finds symbols by name and keyword in a catalogue built from three resource files, or in a
 * built-in list when the catalogue comes out empty. Loading reads the files, drops restricted
 * names and script variants, and joins each remaining name with its keywords into one lower-case
 * text that searches scan. Only the order file is essential: without the search file the keywords
 * are missing, and without the restrictions file no name is dropped as restricted. The catalogue
 * and the built-in list are each prepared at first use and kept, so later changes to the files go
 * unnoticed.
 */
#include "houses/HouseSymbolCatalog.hpp"

#include <fstream>
#include <map>
#include <sstream>

#include "platform/foundation/PropertyList.hpp"
#include "platform/foundation/StringsFile.hpp"
#include "platform/foundation/UnicodeText.hpp"
#include "platform/ui/SystemSymbols.hpp"

namespace kelvory {

namespace {

// An empty file gives an empty text, not none: inserting nothing marks only the output stream as
// failed, and the input stream is the one checked.
std::optional<std::string> fileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return text.str();
}

// A list of strings, or none when any element is something else.
std::optional<std::vector<std::string>> strings(const PropertyList& list) {
    const auto* array = list.array();
    if (!array) return std::nullopt;
    std::vector<std::string> result;
    for (const auto& entry : *array) {
        if (!entry.string()) return std::nullopt;
        result.push_back(*entry.string());
    }
    return result;
}

// Missing or unreadable text gives an empty map, which leaves symbols searchable by name alone.
std::map<std::string, std::vector<std::string>> keywordsOf(std::optional<std::string_view> text) {
    if (!text) return {};
    auto list = PropertyList::fromXML(*text);
    if (!list || !list->dictionary()) return {};
    std::map<std::string, std::vector<std::string>> keywords;
    for (const auto& [name, value] : *list->dictionary()) {
        auto words = strings(value);
        if (!words) return {};  // another shape: no keywords at all
        keywords[name] = std::move(*words);
    }
    return keywords;
}

// "tray.full" gives "full"; a name without a dot is returned whole.
std::string lastPart(const std::string& name) {
    const auto dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(dot + 1);
}

}  // namespace

const std::vector<std::string>& HouseSymbolCatalog::builtInNames() {
    static const std::vector<std::string> names = {
        "tray.full", "tray", "archivebox", "shippingbox", "folder", "doc", "book", "bookmark", "star", "heart", "bolt",
        "flame", "leaf", "moon", "sun.max", "cloud", "gearshape", "wrench.and.screwdriver", "hammer", "paintbrush",
        "pencil", "scissors", "paperclip", "link", "music.note", "headphones", "gamecontroller", "film", "photo",
        "camera", "mic", "speaker.wave.2", "bubble.left", "envelope", "bell", "phone", "person", "person.2", "globe",
        "network", "lock", "key", "eye.slash", "shield", "flag", "tag", "pin", "mappin", "cpu", "memorychip",
        "display", "keyboard", "printer", "externaldrive", "terminal", "chevron.left.forwardslash.chevron.right",
        "cube", "puzzlepiece", "ant", "ladybug", "pawprint", "cat", "dog", "fish", "cup.and.saucer", "fork.knife",
        "cart", "creditcard", "chart.bar", "clock", "calendar", "airplane", "car", "bicycle", "house", "building.2",
        "square.grid.2x2", "circle.grid.2x2", "square.stack", "sparkles"};
    return names;
}

const std::set<std::string>& HouseSymbolCatalog::scriptSuffixes() {
    static const std::set<std::string> suffixes = {"ar", "hi", "rtl", "he",  "th", "zh",  "ja", "ko", "bn",
                                                   "mr", "gu", "pa",  "kn",  "ml", "mni", "or", "sat", "te",
                                                   "si", "ta", "el",  "ru",  "my", "km",  "ug", "uk", "vi"};
    return suffixes;
}

std::vector<HouseSymbolCatalog::Entry> HouseSymbolCatalog::fromTexts(std::optional<std::string_view> orderText,
                                                                     std::optional<std::string_view> searchText,
                                                                     std::optional<std::string_view> restrictionsText) {
    std::vector<Entry> entries;
    if (!orderText) return entries;
    auto orderList = PropertyList::fromXML(*orderText);
    if (!orderList) return entries;
    auto order = strings(*orderList);
    if (!order) return entries;
    const auto keywords = keywordsOf(searchText);
    PropertyListDictionary restricted;
    // When the restrictions cannot be parsed the dictionary stays empty, and the catalogue is
    // still built.
    if (restrictionsText)
        if (auto parsed = StringsFile::parse(*restrictionsText)) restricted = std::move(*parsed);

    for (const auto& name : *order) {
        // The suffix is compared with the whole last part, not with the end of the name:
        // "doc.richtext.ar" is dropped, while "star" stays although it ends in the same letters.
        if (restricted.contains(name) || scriptSuffixes().contains(lastPart(name))) continue;
        // The name comes first, so it can be found without keywords. For "tray.full" with keywords
        // "Inbox" and "Mail" the text becomes "tray.full inbox mail". Search terms hold no
        // whitespace, so the spaces keep a match from running across two words.
        std::string words = name;
        if (auto found = keywords.find(name); found != keywords.end())
            for (const auto& word : found->second) words += " " + word;
        entries.push_back({name, UnicodeText::lowercased(words)});
    }
    return entries;
}

std::vector<HouseSymbolCatalog::Entry> HouseSymbolCatalog::load(const std::filesystem::path& folder) {
    const auto order = fileText(folder / "symbol_order.plist");
    const auto search = fileText(folder / "symbol_search.plist");
    const auto restrictions = fileText(folder / "symbol_restrictions.strings");
    // The views point into the three strings above, which live until fromTexts returns. The
    // parameter must stay a reference: a view of a by-value copy would dangle.
    auto view = [](const std::optional<std::string>& text) {
        return text ? std::optional<std::string_view>(*text) : std::nullopt;
    };
    return fromTexts(view(order), view(search), view(restrictions));
}

std::vector<HouseSymbolCatalog::Entry> HouseSymbolCatalog::load() { return load(ui::SystemSymbols::resourcesFolder()); }

const std::vector<HouseSymbolCatalog::Entry>& HouseSymbolCatalog::catalogue() {
    static const std::vector<Entry> entries = load();
    return entries;
}

const std::vector<std::string>& HouseSymbolCatalog::fallbackNames() {
    // The built-in names are filtered once by what this system can draw, so an empty search offers
    // no symbol it lacks.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> available;
        for (const auto& name : builtInNames())
            if (ui::SystemSymbols::exists(name)) available.push_back(name);
        return available;
    }();
    return names;
}

std::vector<std::string> HouseSymbolCatalog::search(std::string_view query) {
    // A blank query is answered before catalogue() is called, so the files are not read until
    // something is typed.
    if (UnicodeText::splitAtWhitespace(query).empty()) return fallbackNames();
    return search(query, catalogue(), fallbackNames());
}

// An entry matches when each term occurs somewhere in its text, in whatever order: "FULL tr" finds
// "tray.full". Results keep the catalogue's order and are not ranked.
std::vector<std::string> HouseSymbolCatalog::search(std::string_view query, const std::vector<Entry>& catalogue,
                                                    const std::vector<std::string>& fallback) {
    const auto terms = UnicodeText::splitAtWhitespace(UnicodeText::lowercased(query));
    if (terms.empty()) return fallback;
    std::vector<Entry> standIn;
    // Fallback names serve as their own search text and are not lower-cased here, whereas the
    // terms are, so these names have to be lower case to be found.
    if (catalogue.empty())
        for (const auto& name : fallback) standIn.push_back({name, name});
    const auto& entries = catalogue.empty() ? standIn : catalogue;
    std::vector<std::string> names;
    for (const auto& entry : entries) {
        // The limit is tested before the entry is, so the scan stops once enough names are found
        // and later matches are left out.
        if (names.size() >= mostResults) break;
        bool all = true;
        for (const auto& term : terms)
            if (entry.words.find(term) == std::string::npos) {
                all = false;
                break;
            }
        if (all) names.push_back(entry.name);
    }
    return names;
}

}  // namespace kelvory
