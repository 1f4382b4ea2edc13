/*
 * Offers Unicode operations on UTF-8 text by converting to ICU's UTF-16 strings, working there,
 * and converting back. Positions inside are therefore UTF-16 units, and loops step by whole
 * scalars or grapheme clusters so that no surrogate pair is split. Ill-formed input shows up as
 * U+FFFD in the converted text. Comparison builds on two shared steps, normalization and case
 * folding. The collator and the cluster iterator are kept per thread, and the iterator is reused
 * by each function that needs clusters, so its uses must not nest.
 */
#include "platform/foundation/UnicodeText.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/ucol.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <memory>

namespace kelvory {

namespace {

icu::UnicodeString toICU(std::string_view text) {
    // ICU counts in int32_t, and a negative length would mean "read up to a NUL": texts past
    // 2 GiB are cut there rather than read out of bounds.
    constexpr std::size_t limit = std::numeric_limits<int32_t>::max();
    auto length = static_cast<int32_t>(std::min(text.size(), limit));
    // fromUTF8 replaces every ill-formed sequence with U+FFFD.
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), length));
}

std::string toUTF8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Covers the tab and the space separators, such as the no-break space, but no line breaks; those
// are left to isNewlineScalar.
bool isWhitespaceScalar(char32_t c) {
    return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

bool isNewlineScalar(char32_t c) {
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Moves both ends inward by scalars. For "  a b " the start goes to 2 and the end from 6 to 5,
// leaving "a b". Text made up only of trimmed scalars ends with start equal to end and gives an
// empty string.
template <typename Predicate>
std::string trimmed(std::string_view text, Predicate isTrimmed) {
    icu::UnicodeString s = toICU(text);
    int32_t start = 0;
    int32_t end = s.length();
    while (start < end && isTrimmed(static_cast<char32_t>(s.char32At(start)))) {
        start = s.moveIndex32(start, 1);
    }
    while (end > start) {
        int32_t previous = s.moveIndex32(end, -1);
        if (!isTrimmed(static_cast<char32_t>(s.char32At(previous)))) break;
        end = previous;
    }
    // The temporary substring aliases s, so it must be converted while s is alive.
    return toUTF8(s.tempSubStringBetween(start, end));
}

// The instance belongs to ICU and is shared; callers must not delete it.
const icu::Normalizer2& normalizer(bool composed) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = composed ? icu::Normalizer2::getNFCInstance(status)
                                         : icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status) || n == nullptr) std::abort();  // ICU's data is linked in; cannot fail
    return *n;
}

icu::UnicodeString normalized(const icu::UnicodeString& s, bool composed) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString out = normalizer(composed).normalize(s, status);
    // On failure the text goes on unnormalized rather than being lost.
    return U_SUCCESS(status) ? out : s;
}

// The canonical caseless form: NFD(fold(NFD(s))).
icu::UnicodeString caselessForm(std::string_view text) {
    icu::UnicodeString s = normalized(toICU(text), false);
    // Folding can change the length, as "ß" becomes "ss", and can yield characters that are not
    // decomposed, hence the second normalization.
    s.foldCase(U_FOLD_CASE_DEFAULT);
    return normalized(s, false);
}

std::weak_ordering ordering(int32_t result) {
    if (result < 0) return std::weak_ordering::less;
    if (result > 0) return std::weak_ordering::greater;
    return std::weak_ordering::equivalent;
}

// The locale whose collation "localized" comparisons use. The C/POSIX locale's collation
// orders ASCII by code point (capitals first), which no user-facing ordering wants.
std::string collationLocale() {
    const icu::Locale& current = icu::Locale::getDefault();
    // The default locale is looked up on every call, so a change of it takes effect at the next
    // comparison.
    if (std::strcmp(current.getVariant(), "POSIX") == 0 || std::strlen(current.getLanguage()) == 0) {
        return "en_US";
    }
    return current.getName();
}

struct CollatorCloser {
    void operator()(UCollator* c) const { ucol_close(c); }
};
using CollatorPtr = std::unique_ptr<UCollator, CollatorCloser>;

// The Finder-style collator of the current locale. Collators are costly to open and not
// safe to share between threads, so each thread keeps its own per locale.
UCollator* standardCollator() {
    thread_local std::map<std::string, CollatorPtr> cache;
    std::string key = collationLocale();
    auto found = cache.find(key);
    if (found != cache.end()) return found->second.get();

    UErrorCode status = U_ZERO_ERROR;
    CollatorPtr opened(ucol_open(key.c_str(), &status));
    if (U_FAILURE(status) || !opened) {
        status = U_ZERO_ERROR;
        // A fallback collator is cached under the locale's own key, so the failed open isn't
        // repeated.
        opened.reset(ucol_open("", &status));
        if (U_FAILURE(status) || !opened) return nullptr;
    }
    status = U_ZERO_ERROR;
    // Set before the collator enters the cache, so each lookup finds it configured. Normalization
    // makes composed and decomposed forms compare alike, tertiary strength lets case and accents
    // count, and numeric collation puts "file2" before "file10".
    ucol_setAttribute(opened.get(), UCOL_NORMALIZATION_MODE, UCOL_ON, &status);
    ucol_setAttribute(opened.get(), UCOL_STRENGTH, UCOL_TERTIARY, &status);
    ucol_setAttribute(opened.get(), UCOL_NUMERIC_COLLATION, UCOL_ON, &status);
    UCollator* result = opened.get();
    cache.emplace(std::move(key), std::move(opened));
    return result;
}

// Created once per thread; if that fails, it stays null for the thread's lifetime and callers need
// a path without it.
icu::BreakIterator* characterBreaks() {
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) made.reset();
        return made;
    }();
    return iterator.get();
}

// Calls visit(start, end) for each grapheme cluster; stops when visit returns false.
template <typename Visit>
void forEachGrapheme(const icu::UnicodeString& s, Visit visit) {
    icu::BreakIterator* breaks = characterBreaks();
    if (breaks == nullptr) {  // no break data: fall back to one character per scalar
        for (int32_t i = 0; i < s.length();) {
            int32_t next = s.moveIndex32(i, 1);
            if (!visit(i, next)) return;
            i = next;
        }
        return;
    }
    breaks->setText(s);
    int32_t start = breaks->first();
    for (int32_t end = breaks->next(); end != icu::BreakIterator::DONE; start = end, end = breaks->next()) {
        if (!visit(start, end)) break;
    }
    breaks->setText(icu::UnicodeString());  // drop the iterator's alias of s
}

}  // namespace

std::u32string UnicodeText::scalars(std::string_view text) {
    icu::UnicodeString s = toICU(text);
    std::u32string out;
    // UTF-16 units are an upper bound for the scalars: a character outside the basic plane takes
    // two units but yields one.
    out.reserve(static_cast<std::size_t>(s.length()));
    for (int32_t i = 0; i < s.length(); i = s.moveIndex32(i, 1)) {
        out.push_back(static_cast<char32_t>(s.char32At(i)));
    }
    return out;
}

std::string UnicodeText::utf8(std::u32string_view scalars) {
    icu::UnicodeString s;
    for (char32_t c : scalars) {
        // Checked before the cast to ICU's signed type, so surrogates and values past the Unicode
        // range become U+FFFD.
        bool valid = c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
        s.append(static_cast<UChar32>(valid ? c : 0xFFFD));
    }
    return toUTF8(s);
}

std::optional<char32_t> UnicodeText::firstScalar(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // Only the first sequence matters; four bytes hold any scalar.
    icu::UnicodeString s = toICU(text.substr(0, 4));
    return static_cast<char32_t>(s.char32At(0));
}

std::string UnicodeText::lowercased(std::string_view text) {
    icu::UnicodeString s = toICU(text);
    // The root locale keeps the result independent of the user's language: "I" becomes "i" even
    // under a Turkish locale.
    s.toLower(icu::Locale::getRoot());
    return toUTF8(s);
}

std::string UnicodeText::uppercased(std::string_view text) {
    icu::UnicodeString s = toICU(text);
    s.toUpper(icu::Locale::getRoot());
    return toUTF8(s);
}

std::string UnicodeText::caseFolded(std::string_view text) {
    icu::UnicodeString s = toICU(text);
    // Folds without normalizing, so composed and decomposed spellings still differ here, unlike in
    // caselessForm.
    s.foldCase(U_FOLD_CASE_DEFAULT);
    return toUTF8(s);
}

std::string UnicodeText::trimmingWhitespace(std::string_view text) {
    return trimmed(text, isWhitespaceScalar);
}

std::string UnicodeText::trimmingWhitespaceAndNewlines(std::string_view text) {
    return trimmed(text, [](char32_t c) { return isWhitespaceScalar(c) || isNewlineScalar(c); });
}

std::vector<std::string> UnicodeText::splitAtWhitespace(std::string_view text) {
    icu::UnicodeString s = toICU(text);
    std::vector<std::string> pieces;
    // -1 means no piece is open, which is why a run of whitespace gives no empty pieces. In "ab
    // c" the first space closes "ab", the second finds nothing open, and "c" is added after the
    // loop.
    int32_t pieceStart = -1;
    int32_t pieceEnd = -1;
    forEachGrapheme(s, [&](int32_t start, int32_t end) {
        // A cluster's first scalar decides for all of it, so CR LF is one separator and a space
        // carrying a combining mark is dropped with its mark.
        if (u_isUWhiteSpace(s.char32At(start))) {
            if (pieceStart >= 0) pieces.push_back(toUTF8(s.tempSubStringBetween(pieceStart, pieceEnd)));
            pieceStart = -1;
        } else {
            if (pieceStart < 0) pieceStart = start;
            pieceEnd = end;
        }
        return true;
    });
    if (pieceStart >= 0) pieces.push_back(toUTF8(s.tempSubStringBetween(pieceStart, pieceEnd)));
    return pieces;
}

std::size_t UnicodeText::graphemeCount(std::string_view text) {
    std::size_t count = 0;
    forEachGrapheme(toICU(text), [&](int32_t, int32_t) {
        ++count;
        return true;
    });
    return count;
}

std::vector<std::string> UnicodeText::graphemes(std::string_view text) {
    icu::UnicodeString s = toICU(text);
    std::vector<std::string> out;
    forEachGrapheme(s, [&](int32_t start, int32_t end) {
        out.push_back(toUTF8(s.tempSubStringBetween(start, end)));
        return true;
    });
    return out;
}

std::string UnicodeText::prefixGraphemes(std::string_view text, std::size_t count) {
    icu::UnicodeString s = toICU(text);
    int32_t cut = 0;
    std::size_t taken = 0;
    // The visitor takes a cluster before it tests the count, so zero has to be kept out. With
    // count 2 on "abc" it stops after "b" with the cut at 2; a count beyond the text returns all
    // of it.
    if (count > 0) {
        forEachGrapheme(s, [&](int32_t, int32_t end) {
            cut = end;
            return ++taken < count;
        });
    }
    return toUTF8(s.tempSubStringBetween(0, cut));
}

bool UnicodeText::isLetter(char32_t scalar) {
    // The Alphabetic property is wider than the letter categories: the Roman numeral U+2160 has it
    // and also counts as a number.
    return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_ALPHABETIC);
}

bool UnicodeText::isNumber(char32_t scalar) {
    // Any numeric type counts, so "½" is a number here though it is no decimal digit.
    return u_getIntPropertyValue(static_cast<UChar32>(scalar), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool UnicodeText::isDecimalDigit(char32_t scalar) {
    return u_charType(static_cast<UChar32>(scalar)) == U_DECIMAL_DIGIT_NUMBER;
}

bool UnicodeText::isMark(char32_t scalar) {
    return (U_GET_GC_MASK(static_cast<UChar32>(scalar)) & U_GC_M_MASK) != 0;
}

bool UnicodeText::isAlphanumeric(char32_t scalar) {
    return isLetter(scalar) || isNumber(scalar);
}

bool UnicodeText::isWhitespace(char32_t scalar) {
    // Includes line breaks, unlike the whitespace test behind trimmingWhitespace.
    return u_isUWhiteSpace(static_cast<UChar32>(scalar));
}

bool UnicodeText::isNewline(char32_t scalar) {
    return isNewlineScalar(scalar);
}

std::string UnicodeText::nfc(std::string_view text) {
    return toUTF8(normalized(toICU(text), true));
}

std::string UnicodeText::nfd(std::string_view text) {
    return toUTF8(normalized(toICU(text), false));
}

bool UnicodeText::canonicallyEqual(std::string_view a, std::string_view b) {
    // Identical bytes need no conversion. Otherwise the converted texts are compared, so different
    // ill-formed bytes can come out equal as U+FFFD.
    if (a == b) return true;
    return normalized(toICU(a), false) == normalized(toICU(b), false);
}

std::weak_ordering UnicodeText::localizedStandardCompare(std::string_view a, std::string_view b) {
    icu::UnicodeString left = toICU(a);
    icu::UnicodeString right = toICU(b);
    if (UCollator* c = standardCollator()) {
        UCollationResult r = ucol_strcoll(c, left.getBuffer(), left.length(), right.getBuffer(), right.length());
        if (r != UCOL_EQUAL) return ordering(r);
    }
    // Still equal: a fixed order between texts that differ, so sorting is deterministic.
    return ordering(normalized(left, false).compareCodePointOrder(normalized(right, false)));
}

std::weak_ordering UnicodeText::caseInsensitiveCompare(std::string_view a, std::string_view b) {
    // Uses no collator, so the order is the same in every locale but is not alphabetical for
    // accented letters.
    return ordering(caselessForm(a).compareCodePointOrder(caselessForm(b)));
}

bool UnicodeText::localizedCaseInsensitiveContains(std::string_view text, std::string_view needle) {
    // Both sides folded and decomposed, so "STRASSE" holds "straße" and "CAFE" + U+0301 holds
    // "café"; a match must start and end between characters, so "café" does not hold "cafe".
    icu::UnicodeString haystack = caselessForm(text);
    icu::UnicodeString pattern = caselessForm(needle);
    // An empty needle is found in nothing, not even in an empty text.
    if (pattern.isEmpty() || haystack.isEmpty()) return false;
    icu::BreakIterator* breaks = characterBreaks();
    if (breaks != nullptr) breaks->setText(haystack);
    auto boundary = [&](int32_t at) { return breaks == nullptr || breaks->isBoundary(at); };
    bool found = false;
    // A match that fails the boundary test doesn't end the search. Looking for "cafe" in "cafés
    // cafe", the hit at 0 ends before the accent and is refused, and the one at 7 is accepted.
    for (int32_t at = haystack.indexOf(pattern); at >= 0 && !found; at = haystack.indexOf(pattern, at + 1)) {
        found = boundary(at) && boundary(at + pattern.length());
    }
    if (breaks != nullptr) breaks->setText(icu::UnicodeString());
    return found;
}

}  // namespace kelvory
