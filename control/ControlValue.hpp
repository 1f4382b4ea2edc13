#pragma once

#include <concepts>
#include <cstddef>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/foundation/JSONCoding.hpp"
#include "platform/foundation/JSONEncoder.hpp"

namespace kelvory {

// The one result type of every control command: a JSON value without a schema. Immutable;
// copies share their contents.
class ControlValue {
public:
    enum class Kind { boolean, number, string, array, object, null };

    using Array = std::vector<ControlValue>;
    // Keys in byte order, which for UTF-8 is code-point order (the order `rendered` prints).
    using Object = std::map<std::string, ControlValue, std::less<>>;
    using Member = std::pair<std::string, ControlValue>;

    // Literal forms: null, booleans, strings, integers (held as doubles), arrays, objects.
    ControlValue() = default;
    ControlValue(std::nullptr_t) {}
    ControlValue(bool value);
    ControlValue(const char* value);
    ControlValue(std::string value);
    ControlValue(std::string_view value);
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    ControlValue(T value) : ControlValue(Tag::number, static_cast<double>(value)) {}
    ControlValue(Array elements);
    ControlValue(Object members);
    // No implicit floating-point literal: fractional numbers go through number().
    ControlValue(double) = delete;
    ControlValue(float) = delete;

    static ControlValue number(double value) { return ControlValue(Tag::number, value); }
    static ControlValue null() { return ControlValue(); }
    static ControlValue array(std::initializer_list<ControlValue> elements);
    // A key given twice is a programming error and stops the process.
    static ControlValue object(std::initializer_list<Member> members);

    Kind kind() const { return kind_; }
    bool isNull() const { return kind_ == Kind::null; }
    bool isScalar() const { return kind_ != Kind::array && kind_ != Kind::object; }

    std::optional<bool> boolValue() const;
    std::optional<double> numberValue() const;
    const std::string* stringValue() const;
    const Array* arrayValue() const;
    const Object* objectValue() const;
    // The member of an object under exactly this key; none for other kinds or a missing key.
    const ControlValue* member(std::string_view key) const;

    // Same case, equal contents: numbers as doubles (NaN unequal to itself, 0 == -0),
    // strings by canonical equivalence, arrays in order, objects as maps.
    friend bool operator==(const ControlValue& a, const ControlValue& b);

    // "yes"/"no", whole numbers below 1e15 as plain digits, other numbers as the platform's
    // shortest double text, strings as they are, "null"; "" for arrays and objects.
    std::string scalarText() const;
    // The plain text form for a person at a terminal: lines joined by "\n", none at the end.
    // Keys and strings come through `terminalText`.
    std::string rendered(std::size_t level = 0) const;
    // A text as a terminal may show it: C0 and C1 controls, DEL and the bidi embeddings,
    // overrides and isolates are written as escapes ("\n", "\x1b", "\u{202e}"), so text from
    // files and processes can't retitle, recolour or reorder the terminal. Ill-formed bytes
    // pass through.
    static std::string terminalText(std::string_view text);

    // Each case as one plain JSON value. A non-finite number is kept as such; the encoder
    // refuses it, as the platform encoder does.
    nlohmann::json json() const;
    Encoded<std::string> encoded(const JSONEncoder& encoder = JSONEncoder()) const;

    // Null, boolean, number, string, array, object, in that order of attempts.
    static Decoded<ControlValue> decoding(const JSONReader& reader);

private:
    enum class Tag { number };
    ControlValue(Tag, double value) : kind_(Kind::number), number_(value) {}

    void appendRendered(std::string& out, std::size_t level) const;

    Kind kind_ = Kind::null;
    bool bool_ = false;
    double number_ = 0;
    std::shared_ptr<const std::string> string_;
    std::shared_ptr<const Array> array_;
    std::shared_ptr<const Object> object_;
};

}  // namespace kelvory
