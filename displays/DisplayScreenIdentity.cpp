/*
 * Reduces the facts read about one online display to what callers ask for: who controls its
 * brightness, what to call it, and how it looks as JSON. displayKind makes the choice and
 * isAppControlled builds on its result, while the two text functions turn a kind into its word and
 * back. Nothing here keeps state, so calls may come in any order.
 */
#include "displays/DisplayScreenIdentity.hpp"

#include <nlohmann/json.hpp>

#include "platform/foundation/PropertyList.hpp"

namespace kelvory {

std::string toString(DisplayKind kind) {
    switch (kind) {
    case DisplayKind::builtIn: return "builtIn";
    case DisplayKind::nativeExternal: return "nativeExternal";
    case DisplayKind::external: return "external";
    case DisplayKind::virtualDisplay: return "virtual";
    }
    return "external";
}

std::optional<DisplayKind> displayKindFrom(const std::string& text) {
    // Matching through toString keeps each word in one place, but a new kind must join this list
    // too, or its text would not be recognised.
    for (auto kind : {DisplayKind::builtIn, DisplayKind::nativeExternal, DisplayKind::external, DisplayKind::virtualDisplay})
        if (toString(kind) == text) return kind;
    return std::nullopt;
}

DisplayKind displayKind(const DisplayScreenIdentity& identity) {
    // The first match wins, so a built-in panel with vendor 0x610 stays builtIn and a virtual
    // display with native brightness stays virtual.
    if (identity.isBuiltin) return DisplayKind::builtIn;
    if (identity.isVirtual) return DisplayKind::virtualDisplay;
    if (identity.vendorID == 0x610) return DisplayKind::nativeExternal;
    if (identity.hasNativeBrightness) return DisplayKind::nativeExternal;
    return DisplayKind::external;
}

bool isAppControlled(DisplayKind kind) { return kind == DisplayKind::external || kind == DisplayKind::virtualDisplay; }

std::optional<std::string> vendorLetters(std::uint32_t vendor) {
    std::string letters;
    for (int shift : {10, 5, 0}) {
        // Five bits per letter, 1 standing for 'A': 0x610 splits into 1, 16 and 16, which gives
        // "APP".
        const unsigned group = (vendor >> shift) & 0x1F;
        if (group == 0 || group > 26) return std::nullopt;
        letters.push_back(static_cast<char>(group + 64));
    }
    return letters;
}

std::string displayName(std::uint32_t displayID, const std::optional<std::string>& screenName, const PropertyList* info) {
    if (screenName && !screenName->empty()) return *screenName;
    if (const auto* dictionary = info ? info->dictionary() : nullptr) {
        if (const auto* names = dictionary->find("DisplayProductName"); names && names->dictionary()) {
            // Only a dictionary of text to text counts.
            bool allText = true;
            // An empty dictionary passes this test as well, hence the check before begin() is
            // dereferenced.
            for (const auto& [locale, value] : *names->dictionary()) allText = allText && value.string();
            if (allText) {
                if (auto english = names->dictionary()->string("en_US")) return *english;
                if (!names->dictionary()->empty()) return *names->dictionary()->begin()->second.string();
            }
        }
    }
    return "Display " + std::to_string(displayID);
}

nlohmann::json DisplayScreenIdentity::toJSON() const {
    nlohmann::json object = {{"displayID", displayID},       {"name", name},
                             {"vendorID", vendorID},         {"productID", productID},
                             {"serialNumber", serialNumber}, {"isBuiltin", isBuiltin},
                             {"isVirtual", isVirtual},       {"hasNativeBrightness", hasNativeBrightness}};
    if (ioLocation) object["ioLocation"] = *ioLocation;
    if (coreDisplayTransportType) object["coreDisplayTransportType"] = *coreDisplayTransportType;
    return object;
}

}  // namespace kelvory
