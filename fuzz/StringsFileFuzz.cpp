// The ".strings" reader: the symbol restrictions of the glyph bundle, a file anyone can edit.

#include "fuzz/FuzzCheck.hpp"
#include "platform/foundation/StringsFile.hpp"

using namespace kelvory;
using kelvory::fuzz::require;

namespace {

// Every entry written back as a quoted pair; only the quote and the backslash need escaping.
std::string written(const PropertyListDictionary& dictionary) {
    std::string text;
    auto quote = [&](const std::string& s) {
        text += '"';
        for (char c : s) {
            if (c == '"' || c == '\\') text += '\\';
            text += c;
        }
        text += '"';
    };
    for (const auto& [key, value] : dictionary) {
        quote(key);
        text += " = ";
        quote(*value.string());
        text += ";\n";
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (kelvory::fuzz::beyondBound(size)) return 0;
    auto first = StringsFile::parse(fuzz::text(data, size));
    if (!first) {
        require(first.error().message.starts_with("line "), "a refusal names the line");
        return 0;
    }
    for (const auto& [key, value] : *first) require(value.string() != nullptr, "every value is a string", key);
    const auto text = written(*first);
    auto second = StringsFile::parse(text);
    require(second.has_value(), "the entries written back read back", text);
    require(*second == *first, "the entries read back are the same", text);
    return 0;
}
