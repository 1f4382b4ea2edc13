#pragma once

#include <string_view>

namespace kelvory {

// Orders two bundle versions as an update feed does: runs of digits compare as numbers,
// runs of letters as text, separators (". - _ +" and spaces) only split. A missing part
// counts as 0 against a number ("1.0" equals "1"), and a letter part makes a version older
// than one that stops there ("1.0b1" comes before "1.0"). Numbers come after letters.
// Negative: a is older; 0: the same; positive: a is newer.
int compareUpdateVersions(std::string_view a, std::string_view b);

}  // namespace kelvory
