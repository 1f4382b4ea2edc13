#pragma once

// Shared pieces of the wire records' JSON coding; included only by the records' sources.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "platform/foundation/JSONCoding.hpp"

// Decodes one field into target, or returns the decoding error from the enclosing function.
#define KELVORY_DECODE_INTO(target, expression)                             \
    do {                                                                    \
        auto decoded_ = (expression);                                       \
        if (!decoded_) return std::unexpected(std::move(decoded_.error())); \
        (target) = std::move(*decoded_);                                    \
    } while (false)

namespace kelvory::records {

using Json = nlohmann::ordered_json;

template <class T>
void putOptional(Json& object, const char* key, const std::optional<T>& value) {
    if (value) object[key] = *value;
}

inline void putOptionalDate(Json& object, const char* key, const std::optional<WallTime>& value) {
    if (value) object[key] = referenceSeconds(*value);
}

// A payload-free enumeration carried as its case name; an unknown name fails the decoding.
template <class E, std::size_t N>
Decoded<E> decodeCaseName(const JSONReader& value, const std::array<std::string_view, N>& names,
                          std::string_view typeName) {
    auto text = value.stringValue();
    if (!text) return std::unexpected(std::move(text.error()));
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == *text) return static_cast<E>(i);
    return std::unexpected(value.dataCorrupted(
        fmt::format("Cannot initialize {} from invalid String value {}", typeName, *text)));
}

}  // namespace kelvory::records
