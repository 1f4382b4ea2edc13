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
    if (kelvory::fuzz::beyondBound(size)) return 0;
    // Read value by value, what reads is kept and the rest is named; a domain decodes whole
    // exactly when nothing is left out, and then to what was kept.
    const auto reading = DefaultsValue::readDomain(fuzz::text(data, size));
    auto domain = DefaultsValue::decodeDomain(fuzz::text(data, size));
    // Compared as file text, since a Double that is NaN never equals itself.
    require(!domain || (reading && reading->unreadable.empty() &&
                        DefaultsValue::encodeDomain(reading->values) == DefaultsValue::encodeDomain(*domain)),
            "a domain that decodes is read with nothing left out");
    if (reading) {
        for (const auto& value : reading->unreadable) require(!value.reason.empty(), "a value left out says why");
        const std::string kept = DefaultsValue::encodeDomain(reading->values);
        require(DefaultsValue::decodeDomain(kept).has_value(), "what was kept is written and reads back whole", kept);
    }
    if (!domain) return 0;
    for (const auto& [key, value] : *domain) readLeniently(value);
    // Compared as file text, since a Double that is NaN never equals itself.
    std::string text = DefaultsValue::encodeDomain(*domain);
    auto again = DefaultsValue::decodeDomain(text);
    require(again.has_value(), "a domain written reads back", text);
    require(DefaultsValue::encodeDomain(*again) == text, "a domain read back writes the same text", text);
    return 0;
}
