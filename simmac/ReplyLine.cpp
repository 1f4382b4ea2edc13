/*
 * Takes a number off the front of a line without copying it.
 */
#include "simmac/ReplyLine.hpp"

#include <charconv>

namespace kelvory::simmac {

std::optional<std::int64_t> leadingReplyID(std::string_view line) {
    constexpr std::string_view prefix = "{\"id\":";
    if (!line.starts_with(prefix)) return std::nullopt;
    const char* begin = line.data() + prefix.size();
    const char* end = line.data() + line.size();
    std::int64_t id = 0;
    const auto [after, error] = std::from_chars(begin, end, id);
    // Both {"id":7} and {"id":7, give 7; {"id":7.5 and a line that ends right after the digits
    // give none.
    if (error != std::errc() || after == begin || after == end || (*after != ',' && *after != '}')) return std::nullopt;
    return id;
}

}  // namespace kelvory::simmac
