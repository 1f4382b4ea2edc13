#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/dispatch/Clock.hpp"

namespace kelvory {

class PropertyList;

// Why a property list could not be read or written.
struct PropertyListError {
    std::string message;
    const std::string& description() const { return message; }
};

// A property-list dictionary. Keys keep the order they were read or set in, so a
// file written back keeps its layout; equality ignores that order.
class PropertyListDictionary {
public:
    using Entry = std::pair<std::string, PropertyList>;

    const PropertyList* find(std::string_view key) const;
    PropertyList* find(std::string_view key);
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    // Sets the value of a key: replaces an existing value in place, else appends.
    void set(std::string key, PropertyList value);
    bool erase(std::string_view key);

    // Defined below PropertyList: an entry's type is complete only there.
    std::size_t size() const;
    bool empty() const;
    const std::vector<Entry>& entries() const { return entries_; }
    std::vector<Entry>::const_iterator begin() const;
    std::vector<Entry>::const_iterator end() const;

    // Typed reads: none when the key is missing or holds another kind of value.
    std::optional<std::string> string(std::string_view key) const;
    std::optional<bool> boolean(std::string_view key) const;
    std::optional<std::int64_t> integer(std::string_view key) const;

    friend bool operator==(const PropertyListDictionary& a, const PropertyListDictionary& b);

private:
    std::vector<Entry> entries_;
};

// One value of an XML property list (Info.plist, launchd plists).
class PropertyList {
public:
    using Array = std::vector<PropertyList>;
    using Dictionary = PropertyListDictionary;
    using Data = std::vector<std::uint8_t>;
    using Date = WallTime;
    using Value = std::variant<std::string, std::int64_t, double, bool, Date, Data, Array, Dictionary>;

    PropertyList() : value_(Dictionary{}) {}
    PropertyList(std::string s) : value_(std::move(s)) {}
    PropertyList(std::string_view s) : value_(std::string(s)) {}
    PropertyList(const char* s) : value_(std::string(s)) {}
    template <std::integral I>
        requires(!std::same_as<I, bool> && !std::same_as<I, char>)
    PropertyList(I i) : value_(static_cast<std::int64_t>(i)) {}
    PropertyList(double d) : value_(d) {}
    PropertyList(bool b) : value_(b) {}
    PropertyList(Date d) : value_(d) {}
    PropertyList(Data d) : value_(std::move(d)) {}
    PropertyList(Array a) : value_(std::move(a)) {}
    PropertyList(Dictionary d) : value_(std::move(d)) {}

    const Value& value() const { return value_; }

    // The value when it is of that kind, else null.
    const std::string* string() const { return std::get_if<std::string>(&value_); }
    const std::int64_t* integer() const { return std::get_if<std::int64_t>(&value_); }
    const double* real() const { return std::get_if<double>(&value_); }
    const bool* boolean() const { return std::get_if<bool>(&value_); }
    const Date* date() const { return std::get_if<Date>(&value_); }
    const Data* data() const { return std::get_if<Data>(&value_); }
    const Array* array() const { return std::get_if<Array>(&value_); }
    const Dictionary* dictionary() const { return std::get_if<Dictionary>(&value_); }
    Array* array() { return std::get_if<Array>(&value_); }
    Dictionary* dictionary() { return std::get_if<Dictionary>(&value_); }

    // Parses an XML property list. Malformed input gives an error naming the line.
    static std::expected<PropertyList, PropertyListError> fromXML(std::string_view xml);
    static std::expected<PropertyList, PropertyListError> readFile(const std::filesystem::path& path);

    // The XML text in the platform's layout: tab indents, keys in stored order.
    std::string toXML() const;
    // Writes the XML to a file, replacing it atomically.
    std::expected<void, PropertyListError> writeFile(const std::filesystem::path& path) const;

    friend bool operator==(const PropertyList& a, const PropertyList& b) { return a.value_ == b.value_; }

private:
    Value value_;
};

inline std::size_t PropertyListDictionary::size() const { return entries_.size(); }
inline bool PropertyListDictionary::empty() const { return entries_.empty(); }
inline std::vector<PropertyListDictionary::Entry>::const_iterator PropertyListDictionary::begin() const {
    return entries_.begin();
}
inline std::vector<PropertyListDictionary::Entry>::const_iterator PropertyListDictionary::end() const {
    return entries_.end();
}

// A property list from JSON as simmac hands one over: booleans, integers (an unsigned value above
// the signed range keeps its bits, as a CF number does), doubles, strings, arrays and dictionaries,
// and data as {"$data": base64} (a lookalike that isn't base64 stays a dictionary). Anything else,
// null included, is left out.
std::optional<PropertyList> propertyListFromJSON(const nlohmann::json& value);

}  // namespace kelvory
