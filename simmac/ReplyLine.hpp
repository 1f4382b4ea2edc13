#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kelvory::simmac {

// The id of a successful reply, read off the front of its line without parsing the rest: the
// server writes an object's keys in order, so such a reply starts with its id, and an event
// (whose "event" key sorts first) never does. None when the line doesn't start that way.
std::optional<std::int64_t> leadingReplyID(std::string_view line);

}  // namespace kelvory::simmac
