#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelvory {

namespace smcdetail {
// Packs four printable ASCII bytes (32...126) big-endian; none for any other text.
std::optional<std::uint32_t> packFourCC(std::string_view text);
// The four bytes, most significant first, with unprintable bytes shown as "?".
std::string fourCCText(std::uint32_t code);
[[noreturn]] void invalidLiteral(std::string_view text);
// Literal form: an invalid literal is a programming error (a compile error in constant evaluation).
constexpr std::uint32_t packLiteral(std::string_view text) {
    if (text.size() != 4) invalidLiteral(text);
    std::uint32_t code = 0;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 32 || byte > 126) invalidLiteral(text);
        code = (code << 8) | byte;
    }
    return code;
}
}  // namespace smcdetail

// A four-character SMC key packed big-endian into 32 bits.
class SMCKey {
public:
    constexpr explicit SMCKey(std::uint32_t code) : code_(code) {}
    // Literal form ("FNum"): aborts on anything that is not four printable ASCII characters.
    constexpr SMCKey(const char* literal) : code_(smcdetail::packLiteral(literal)) {}

    static std::optional<SMCKey> from(std::string_view text);

    std::uint32_t code() const { return code_; }
    std::string string() const { return smcdetail::fourCCText(code_); }
    std::string description() const { return string(); }

    friend bool operator==(SMCKey a, SMCKey b) { return a.code_ == b.code_; }
    // For printable keys the text order is the order of the codes; "?" stands in for the rest.
    friend bool operator<(SMCKey a, SMCKey b) { return a.string() < b.string(); }
    friend bool operator>(SMCKey a, SMCKey b) { return b < a; }

    static const SMCKey keyCount;   // "#KEY"
    static const SMCKey fanCount;   // "FNum"
    static const SMCKey fanUnlock;  // "Ftst"

private:
    std::uint32_t code_;
};

// Per-fan keys "F" + index + suffix.
namespace FanKey {
inline constexpr int maximumFanCount = 10;
SMCKey key(int fanIndex, std::string_view suffix);
inline SMCKey actual(int i) { return key(i, "Ac"); }
inline SMCKey target(int i) { return key(i, "Tg"); }
inline SMCKey minimum(int i) { return key(i, "Mn"); }
inline SMCKey maximum(int i) { return key(i, "Mx"); }
inline SMCKey mode(int i) { return key(i, "Md"); }
inline SMCKey modeLowercase(int i) { return key(i, "md"); }
}  // namespace FanKey

// A four-character SMC data type such as "flt " or "fpe2".
class SMCDataType {
public:
    constexpr explicit SMCDataType(std::uint32_t code) : code_(code) {}
    constexpr SMCDataType(const char* literal) : code_(smcdetail::packLiteral(literal)) {}

    std::uint32_t code() const { return code_; }
    // The four characters, padding blank included.
    std::string string() const { return smcdetail::fourCCText(code_); }
    // Without leading and trailing blanks: "flt " prints as "flt".
    std::string description() const;

    friend bool operator==(SMCDataType a, SMCDataType b) { return a.code_ == b.code_; }

    static const SMCDataType flt, ioft, fpe2, sp78, ui8, ui16, ui32, ui64, si8, si16, flag;

private:
    std::uint32_t code_;
};

inline constexpr SMCKey SMCKey::keyCount{"#KEY"};
inline constexpr SMCKey SMCKey::fanCount{"FNum"};
inline constexpr SMCKey SMCKey::fanUnlock{"Ftst"};

inline constexpr SMCDataType SMCDataType::flt{"flt "};
inline constexpr SMCDataType SMCDataType::ioft{"ioft"};
inline constexpr SMCDataType SMCDataType::fpe2{"fpe2"};
inline constexpr SMCDataType SMCDataType::sp78{"sp78"};
inline constexpr SMCDataType SMCDataType::ui8{"ui8 "};
inline constexpr SMCDataType SMCDataType::ui16{"ui16"};
inline constexpr SMCDataType SMCDataType::ui32{"ui32"};
inline constexpr SMCDataType SMCDataType::ui64{"ui64"};
inline constexpr SMCDataType SMCDataType::si8{"si8 "};
inline constexpr SMCDataType SMCDataType::si16{"si16"};
inline constexpr SMCDataType SMCDataType::flag{"flag"};

}  // namespace kelvory

template <>
struct std::hash<kelvory::SMCKey> {
    std::size_t operator()(kelvory::SMCKey k) const noexcept { return std::hash<std::uint32_t>{}(k.code()); }
};
template <>
struct std::hash<kelvory::SMCDataType> {
    std::size_t operator()(kelvory::SMCDataType t) const noexcept { return std::hash<std::uint32_t>{}(t.code()); }
};
