#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "platform/foundation/PropertyList.hpp"

namespace kelvory {

// A ".strings" file: the old-style property-list text of `"key" = "value";` pairs, as the
// platform's property-list reader takes it. Keys and values are quoted strings (with \" \\ \n
// \t \r and \Uxxxx escapes) or bare words of letters, digits and _ $ . / : -; `"key";` alone
// maps the key to itself; /* */ and // comments are skipped; a UTF-8 byte-order mark is dropped.
// Later entries replace earlier ones of the same key.
struct StringsFile {
    static std::expected<PropertyListDictionary, PropertyListError> parse(std::string_view text);
    static std::expected<PropertyListDictionary, PropertyListError> read(const std::filesystem::path& path);
};

}  // namespace kelvory
