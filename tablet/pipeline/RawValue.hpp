#pragma once

#include <optional>
#include <string_view>

namespace kelvory {

// Enumerations whose raw value is text: each declares `allCases<E>` and `rawValue(E)`,
// and `fromRawValue<E>` finds the case for a text (none for unknown text).
template <class E>
inline constexpr auto allCases = nullptr;

template <class E>
std::optional<E> fromRawValue(std::string_view raw) {
    for (E value : allCases<E>) {
        if (rawValue(value) == raw) return value;
    }
    return std::nullopt;
}

}  // namespace kelvory
