/*
 * Reads single fields out of JSON, with the check picked at compile time from the type asked for.
 * A caller can't tell the fallback from a field that held the same value.
 */
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace kelvory {

// A field of a window server's reply when it has the expected type (and, for whole numbers,
// fits), else the fallback: a malformed reply never throws.
template <typename T>
T replyField(const nlohmann::json& object, const char* key, T fallback) {
    if (!object.is_object()) return fallback;
    auto at = object.find(key);
    if (at == object.end()) return fallback;
    if constexpr (std::is_same_v<T, bool>) {
        return at->is_boolean() ? at->template get<bool>() : fallback;
    } else if constexpr (std::is_same_v<T, std::string>) {
        return at->is_string() ? at->template get<std::string>() : fallback;
    } else if constexpr (std::is_floating_point_v<T>) {
        // Whole numbers pass too: 2 reads as 2.0.
        return at->is_number() ? at->template get<T>() : fallback;
    } else {
        static_assert(std::is_integral_v<T>);
        // Unsigned comes first, as is_number_integer() is true for it too and 2^63 would wrap when
        // read as std::int64_t. For a 32-bit int, 2147483647 passes and 2147483648 gives the
        // fallback.
        if (at->is_number_unsigned()) {
            const auto value = at->template get<std::uint64_t>();
            return value <= static_cast<std::uint64_t>(std::numeric_limits<T>::max()) ? static_cast<T>(value) : fallback;
        }
        if (!at->is_number_integer()) return fallback;
        const auto value = at->template get<std::int64_t>();
        if constexpr (std::is_signed_v<T>) {
            if (value < std::numeric_limits<T>::min() || value > std::numeric_limits<T>::max()) return fallback;
        } else {
            // The sign is tested before the cast, which would turn -1 into the largest
            // std::uint64_t.
            if (value < 0 || static_cast<std::uint64_t>(value) > std::numeric_limits<T>::max()) return fallback;
        }
        return static_cast<T>(value);
    }
}

inline std::string replyText(const nlohmann::json& object, const char* key, const char* fallback = "") {
    // The type is spelled out, as it would otherwise be deduced as const char*.
    return replyField<std::string>(object, key, fallback);
}

}  // namespace kelvory
