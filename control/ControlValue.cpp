/*
 * Builds control values, reads them back by kind, and turns them into terminal text or JSON and
 * JSON back into values. The kind says which stored field holds the contents, so a reader tests it
 * before it touches a pointer. Strings, arrays and objects sit behind shared pointers to const
 * data, which is why copying a value is cheap however large it is. Rendering, encoding and
 * decoding all walk nested values by recursion, so their stack use grows with the depth of the
 * nesting.
 */
#include "control/ControlValue.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "platform/foundation/NumberText.hpp"

namespace kelvory {

namespace {

const std::string& emptyString() {
    static const std::string empty;
    return empty;
}

}  // namespace

ControlValue::ControlValue(bool value) : kind_(Kind::boolean), bool_(value) {}

ControlValue::ControlValue(const char* value) : ControlValue(std::string(value ? value : "")) {}

ControlValue::ControlValue(std::string value)
    : kind_(Kind::string), string_(std::make_shared<const std::string>(std::move(value))) {}

ControlValue::ControlValue(std::string_view value) : ControlValue(std::string(value)) {}

ControlValue::ControlValue(Array elements)
    : kind_(Kind::array), array_(std::make_shared<const Array>(std::move(elements))) {}

ControlValue::ControlValue(Object members)
    : kind_(Kind::object), object_(std::make_shared<const Object>(std::move(members))) {}

ControlValue ControlValue::array(std::initializer_list<ControlValue> elements) {
    return ControlValue(Array(elements));
}

ControlValue ControlValue::object(std::initializer_list<Member> members) {
    Object object;
    for (const auto& [key, value] : members) {
        // emplace leaves an existing member alone and reports it, so a repeated key is caught here
        // instead of silently replacing the first value.
        if (!object.emplace(key, value).second) {
            std::fprintf(stderr, "ControlValue::object: the key \"%s\" is given twice\n", key.c_str());
            std::abort();
        }
    }
    return ControlValue(std::move(object));
}

std::optional<bool> ControlValue::boolValue() const {
    if (kind_ != Kind::boolean) return std::nullopt;
    return bool_;
}

std::optional<double> ControlValue::numberValue() const {
    if (kind_ != Kind::number) return std::nullopt;
    return number_;
}

// The pointer refers to contents held by this value and its copies, so it must not be used after
// the last of them is gone.
const std::string* ControlValue::stringValue() const {
    return kind_ == Kind::string ? string_.get() : nullptr;
}

const ControlValue::Array* ControlValue::arrayValue() const {
    return kind_ == Kind::array ? array_.get() : nullptr;
}

const ControlValue::Object* ControlValue::objectValue() const {
    return kind_ == Kind::object ? object_.get() : nullptr;
}

const ControlValue* ControlValue::member(std::string_view key) const {
    if (kind_ != Kind::object) return nullptr;
    // The map's transparent comparison lets the key be looked up as a view, without building a
    // string for it.
    auto found = object_->find(key);
    return found == object_->end() ? nullptr : &found->second;
}

std::string ControlValue::scalarText() const {
    switch (kind_) {
        case Kind::boolean: return bool_ ? "yes" : "no";
        case Kind::number: {
            const double x = number_;
            if (std::isnan(x)) return "nan";
            // std::round takes halves away from zero; below 1e15 every whole double fits int64.
            if (x == std::round(x) && std::fabs(x) < 1e15) {
                // 3.0 prints as "3" and -0.0 as "0", since an integer zero has no sign. 2.5 fails
                // the rounding test, while 1e15 and infinity fail the size test, so they go to
                // doubleDescription.
                return fmt::format("{}", static_cast<std::int64_t>(x));
            }
            return doubleDescription(x);
        }
        case Kind::string: return *string_;
        case Kind::null: return "null";
        case Kind::array:
        case Kind::object: return emptyString();
    }
    return emptyString();
}

std::string ControlValue::terminalText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F) {
            switch (byte) {
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default: out += fmt::format("\\x{:02x}", byte);
            }
            continue;
        }
        // U+0080–U+009F are C2 80–C2 9F; U+202A–U+202E are E2 80 AA–AE; U+2066–U+2069 are E2 81 A6–A9.
        const auto next = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0; };
        // Beyond the end of the text, next gives 0, so a sequence cut off there matches no range
        // and its bytes are copied as they are.
        if (byte == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) {
            out += fmt::format("\\u{{{:x}}}", next(1));
            i += 1;
            continue;
        }
        if (byte == 0xE2 && ((next(1) == 0x80 && next(2) >= 0xAA && next(2) <= 0xAE) ||
                             (next(1) == 0x81 && next(2) >= 0xA6 && next(2) <= 0xA9))) {
            // Rebuilds the code point from the low six bits of the last two bytes: E2 80 AE gives
            // 0x2000 + 0 + 0x2E = 0x202E, and E2 81 A6 gives 0x2000 + 0x40 + 0x26 = 0x2066.
            out += fmt::format("\\u{{{:x}}}", 0x2000 + ((next(1) & 0x3F) << 6) + (next(2) & 0x3F));
            i += 2;
            continue;
        }
        out += text[i];
    }
    return out;
}

// Appends to the caller's string, so nested levels need no strings of their own to join. Each
// level indents by two spaces, and a newline goes before every entry but the first, which leaves
// none at the end. An object whose member "a" is the array 1, 2 gives "a:", then "  - 1" and "  -
// 2" on their own lines.
void ControlValue::appendRendered(std::string& out, std::size_t level) const {
    const std::string pad(level * 2, ' ');
    if (isScalar()) {
        out += pad;
        out += terminalText(scalarText());
        return;
    }
    if (kind_ == Kind::array) {
        if (array_->empty()) {
            out += pad + "[]";
            return;
        }
        bool first = true;
        for (const auto& element : *array_) {
            if (!first) out += '\n';
            first = false;
            if (element.isScalar()) {
                out += pad + "- " + terminalText(element.scalarText());
            } else {
                out += pad + "-\n";
                element.appendRendered(out, level + 1);
            }
        }
        return;
    }
    if (object_->empty()) {
        out += pad + "{}";
        return;
    }
    bool first = true;
    for (const auto& [key, value] : *object_) {
        if (!first) out += '\n';
        first = false;
        if (value.isScalar()) {
            out += pad + terminalText(key) + ": " + terminalText(value.scalarText());
        } else {
            out += pad + terminalText(key) + ":\n";
            value.appendRendered(out, level + 1);
        }
    }
}

std::string ControlValue::rendered(std::size_t level) const {
    std::string out;
    appendRendered(out, level);
    return out;
}

nlohmann::json ControlValue::json() const {
    switch (kind_) {
        case Kind::boolean: return bool_;
        case Kind::number: return number_;
        case Kind::string: return *string_;
        case Kind::array: {
            nlohmann::json array = nlohmann::json::array();
            for (const auto& element : *array_) array.push_back(element.json());
            return array;
        }
        case Kind::object: {
            nlohmann::json object = nlohmann::json::object();
            for (const auto& [key, value] : *object_) object[key] = value.json();
            return object;
        }
        case Kind::null: return nullptr;
    }
    return nullptr;
}

Encoded<std::string> ControlValue::encoded(const JSONEncoder& encoder) const {
    return encoder.encode(json());
}

// Elements and members are decoded by this same function, and the first one that fails ends the
// whole decoding with its error.
Decoded<ControlValue> ControlValue::decoding(const JSONReader& reader) {
    const auto& value = reader.json();
    if (value.is_null()) return ControlValue();
    if (value.is_boolean()) return ControlValue(value.get<bool>());
    // Integers become doubles here too, so one beyond 2^53 may come back rounded to a neighbour.
    if (value.is_number()) return number(value.get<double>());
    if (value.is_string()) return ControlValue(value.get<std::string>());
    if (value.is_array()) {
        auto elements = reader.arrayOf(&ControlValue::decoding);
        if (!elements) return std::unexpected(std::move(elements.error()));
        return ControlValue(std::move(*elements));
    }
    auto object = reader.objectValue();
    if (!object) return std::unexpected(std::move(object.error()));
    Object members;
    for (const auto& key : object->keys()) {
        auto member = object->required(key, &ControlValue::decoding);
        if (!member) return std::unexpected(std::move(member.error()));
        members.insert_or_assign(key, std::move(*member));
    }
    return ControlValue(std::move(members));
}

}  // namespace kelvory
