#include "menubar-page/diagnostics/HouseArrangeDiagnostics.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace kelvory {

namespace {

std::optional<std::int64_t> wholeNumber(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    if (text.empty() || text == "-") return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string_view trimmed(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

std::optional<std::vector<std::int64_t>> HouseArrangeDiagnostics::parseCuts(const std::vector<std::string>& arguments) {
    const auto flag = std::ranges::find(arguments, "--arrange");
    if (flag == arguments.end()) return std::nullopt;
    std::vector<std::int64_t> cuts;
    const auto value = std::next(flag);
    if (value == arguments.end() || value->starts_with("--")) return cuts;
    std::string_view rest = *value;
    while (true) {
        const auto comma = rest.find(',');
        const auto piece = trimmed(rest.substr(0, comma));
        if (auto number = wholeNumber(piece)) cuts.push_back(*number);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return cuts;
}

HouseArrangeDiagnostics::HouseArrangeDiagnostics(std::vector<std::int64_t> cuts, std::function<void(const std::string&)> log)
    : log_(std::move(log)), requested_(cuts.empty() ? std::vector<std::int64_t>{0, 2} : std::move(cuts)) {}

std::string HouseArrangeDiagnostics::listText(const std::vector<std::int64_t>& numbers) {
    std::string text = "[";
    for (std::size_t i = 0; i < numbers.size(); ++i) text += (i ? ", " : "") + std::to_string(numbers[i]);
    return text + "]";
}

Task<void> HouseArrangeDiagnostics::run() {
    log_("\n=== Arranging (Settings flow), " + std::to_string(requested_.size()) +
         " dividers, icons right of each: " + listText(requested_));
    // The divider placer that the arrange steps drive is not part of this build: say so rather
    // than report checks that never ran.
    log_("SKIP: the arrange steps need the divider placer, which this version of Kelvory doesn't have yet.");
    co_return;
}

void HouseArrangeDiagnostics::removeAll() {}

}  // namespace kelvory
