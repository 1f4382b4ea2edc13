/*
 * Lowercases, compares, trims and checks UTF-8 text by Unicode rules, using ICU. Case work
 * converts to UTF-16 first, the form ICU's string functions take, while trimming and the piece
 * check walk the UTF-8 bytes directly. Ill-formed bytes are read as U+FFFD instead of causing a
 * failure. The functions share no state, so calls can come in any order.
 */
#include "focus-agent/FocusText.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <vector>

namespace kelvory {

namespace {

std::u16string utf16(std::string_view text) {
    std::u16string out;
    int32_t i = 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    while (i < length) {
        UChar32 c;
        // Advances i even over ill-formed bytes, so the loop ends.
        U8_NEXT_OR_FFFD(bytes, i, length, c);
        if (c <= 0xFFFF) {
            out.push_back(static_cast<char16_t>(c));
        } else {
            // Code points above U+FFFF need a surrogate pair: U+1F600 becomes D83D DE00.
            out.push_back(static_cast<char16_t>(U16_LEAD(c)));
            out.push_back(static_cast<char16_t>(U16_TRAIL(c)));
        }
    }
    return out;
}

std::string utf8(std::u16string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        UChar32 c;
        U16_NEXT(text.data(), i, text.size(), c);
        // An unpaired surrogate has no valid UTF-8 form, so it is replaced before the append
        // below, which checks neither the value nor the room; four bytes hold any code point.
        if (U_IS_SURROGATE(c)) c = 0xFFFD;
        char buffer[4];
        int32_t n = 0;
        U8_APPEND_UNSAFE(buffer, n, c);
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

std::vector<UChar32> scalars(std::string_view text) {
    std::vector<UChar32> out;
    int32_t i = 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    while (i < length) {
        UChar32 c;
        U8_NEXT_OR_FFFD(bytes, i, length, c);
        out.push_back(c);
    }
    return out;
}

// Moves start and end inwards over characters that cut accepts, then copies the original bytes
// between them, so ill-formed bytes in the middle are kept as they are. Text made up of cut
// characters alone gives an empty string.
template <class Predicate>
std::string trimming(std::string_view text, Predicate cut) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t start = 0;
    while (start < length) {
        int32_t next = start;
        UChar32 c;
        U8_NEXT_OR_FFFD(bytes, next, length, c);
        if (!cut(c)) break;
        // Moved only after cut accepted the character, so the first one to keep stays in the
        // result.
        start = next;
    }
    int32_t end = length;
    while (end > start) {
        int32_t previous = end;
        UChar32 c;
        U8_PREV_OR_FFFD(bytes, start, previous, c);
        if (!cut(c)) break;
        end = previous;
    }
    return std::string(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
}

bool isNewline(UChar32 c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

}  // namespace

std::string FocusText::lowercased(std::string_view text) {
    const auto source = utf16(text);
    // Lowercasing can lengthen text: U+0130 becomes two units, "i" and a combining dot. The extra
    // four units also keep the buffer non-empty for empty input.
    std::u16string out(source.size() * 3 + 4, u'\0');
    UErrorCode status = U_ZERO_ERROR;
    const auto n = u_strToLower(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                                reinterpret_cast<const UChar*>(source.data()), static_cast<int32_t>(source.size()), "",
                                &status);
    // On an ICU error the caller gets the text back with its case unchanged.
    if (U_FAILURE(status)) return std::string(text);
    out.resize(static_cast<std::size_t>(n));
    return utf8(out);
}

bool FocusText::equalIgnoringCase(std::string_view a, std::string_view b) {
    const auto left = utf16(a), right = utf16(b);
    UErrorCode status = U_ZERO_ERROR;
    // Compares by full case folding, where one character may match two: "Straße" equals "STRASSE".
    const auto order = u_strCaseCompare(reinterpret_cast<const UChar*>(left.data()), static_cast<int32_t>(left.size()),
                                        reinterpret_cast<const UChar*>(right.data()), static_cast<int32_t>(right.size()),
                                        U_FOLD_CASE_DEFAULT, &status);
    return U_SUCCESS(status) && order == 0;
}

std::string FocusText::trimmingSpacesAndTabs(std::string_view text) {
    // The space separator category includes the no-break space U+00A0 but not line feeds, which
    // stay.
    return trimming(text, [](UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; });
}

std::string FocusText::trimmingWhitespaceAndNewlines(std::string_view text) {
    return trimming(text, [](UChar32 c) { return u_isUWhiteSpace(c) || isNewline(c); });
}

// Accepts letters, numeric characters, combining marks, "_" and "-" from any script. A dot is
// refused, so an identifier must be split at its dots first; an empty piece is accepted.
bool FocusText::isBundleIDPiece(std::string_view piece) {
    for (const UChar32 c : scalars(piece)) {
        if (c == '_' || c == '-') continue;
        if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) continue;
        if (u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE) continue;
        // Marks are allowed so that a letter written as a base plus a combining accent passes like
        // its single-character form.
        if (U_GET_GC_MASK(c) & U_GC_M_MASK) continue;
        return false;
    }
    return true;
}

}  // namespace kelvory
