// The user-defaults file reader: preferences files the user (or any program of theirs) can edit.

#include "fuzz/FuzzCheck.hpp"
#include "platform/foundation/DefaultsValue.hpp"

using namespace kelvory;
using kelvory::fuzz::require;

namespace {

// The lenient reads behind boolForKey, integerForKey and doubleForKey take every value.
void readLeniently(const DefaultsValue& value) {
    (void)value.coercedBool();
    (void)value.coercedInteger();
    (void)value.coercedDouble();
    if (auto date = value.dateValue()) (void)date->wallTime();
    if (auto* array = value.arrayValue())
        for (const auto& element : *array) readLeniently(element);
    if (auto* dictionary = value.dictionaryValue())
        for (const auto& [key, element] : *dictionary) readLeniently(element);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto domain = DefaultsValue::decodeDomain(fuzz::text(data, size));
    if (!domain) return 0;
    for (const auto& [key, value] : *domain) readLeniently(value);
    // Compared as file text, since a Double that is NaN never equals itself.
    std::string text = DefaultsValue::encodeDomain(*domain);
    auto again = DefaultsValue::decodeDomain(text);
    require(again.has_value(), "a domain written reads back", text);
    require(DefaultsValue::encodeDomain(*again) == text, "a domain read back writes the same text", text);
    return 0;
}
