#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kelvory::ui {

// The system's symbol lists as the glyph bundle ships them: symbol_order.plist (every symbol's
// name, in order), symbol_search.plist (search keywords) and symbol_restrictions.strings. This
// build's bundle is a small fixture of our own under a root folder: $KELVORY_GLYPHS_ROOT when
// set, else the one in the source tree. A symbol exists exactly when the order list names it,
// so the renderer and every catalogue agree on which names there are.
struct SystemSymbols {
    static constexpr const char* bundleResources = "System/Library/CoreServices/CoreGlyphs.bundle/Contents/Resources";

    static std::filesystem::path root();
    static std::filesystem::path resourcesFolder();
    // Whether the system has a symbol of that name; read once per folder, safe from any thread.
    static bool exists(const std::string& name);
    // The order list's names, empty when it cannot be read.
    static std::vector<std::string> names(const std::filesystem::path& folder);
};

}  // namespace kelvory::ui
