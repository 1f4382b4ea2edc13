// Equality of control values, apart from the rest: comparing texts by canonical equivalence needs
// ICU, which a program that only reads and prints values (the `--ctl` client) never loads.
#include "control/ControlValue.hpp"

#include "platform/foundation/UnicodeText.hpp"

namespace kelvory {

namespace {

bool isASCII(std::string_view text) {
    for (unsigned char c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

bool equalStrings(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // Texts that differ only in ASCII can't be canonically equivalent.
    if (isASCII(a) && isASCII(b)) return false;
    return UnicodeText::canonicallyEqual(a, b);
}

bool equalObjects(const ControlValue::Object& a, const ControlValue::Object& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a) {
        auto match = b.find(key);
        if (match == b.end()) {
            // The same key may be spelled in another normalization form.
            match = b.begin();
            while (match != b.end() && !equalStrings(match->first, key)) ++match;
            if (match == b.end()) return false;
        }
        if (!(value == match->second)) return false;
    }
    return true;
}

}  // namespace

bool operator==(const ControlValue& a, const ControlValue& b) {
    if (a.kind_ != b.kind_) return false;
    switch (a.kind_) {
        case ControlValue::Kind::boolean: return a.bool_ == b.bool_;
        case ControlValue::Kind::number: return a.number_ == b.number_;
        case ControlValue::Kind::string: return equalStrings(*a.string_, *b.string_);
        case ControlValue::Kind::array: return *a.array_ == *b.array_;
        case ControlValue::Kind::object: return equalObjects(*a.object_, *b.object_);
        case ControlValue::Kind::null: return true;
    }
    return false;
}

}  // namespace kelvory
