#include "smc/SMCKey.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kelvory {

namespace smcdetail {

std::optional<std::uint32_t> packFourCC(std::string_view text) {
    if (text.size() != 4) return std::nullopt;
    std::uint32_t code = 0;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 32 || byte > 126) return std::nullopt;
        code = (code << 8) | byte;
    }
    return code;
}

std::string fourCCText(std::uint32_t code) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        auto byte = static_cast<unsigned char>((code >> shift) & 0xFF);
        text.push_back(byte >= 32 && byte <= 126 ? static_cast<char>(byte) : '?');
    }
    return text;
}

void invalidLiteral(std::string_view text) {
    std::fprintf(stderr, "invalid four-character literal '%.*s'\n", static_cast<int>(text.size()), text.data());
    std::abort();
}

}  // namespace smcdetail

std::optional<SMCKey> SMCKey::from(std::string_view text) {
    if (auto code = smcdetail::packFourCC(text)) return SMCKey(*code);
    return std::nullopt;
}

SMCKey FanKey::key(int fanIndex, std::string_view suffix) {
    if (fanIndex < 0 || fanIndex >= maximumFanCount) {
        std::fprintf(stderr, "fan index %d out of 0...9\n", fanIndex);
        std::abort();
    }
    std::string text = "F" + std::to_string(fanIndex);
    text.append(suffix);
    auto code = smcdetail::packFourCC(text);
    if (!code) smcdetail::invalidLiteral(text);
    return SMCKey(*code);
}

std::string SMCDataType::description() const {
    std::string text = string();
    auto first = text.find_first_not_of(' ');
    if (first == std::string::npos) return "";
    auto last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

}  // namespace kelvory
