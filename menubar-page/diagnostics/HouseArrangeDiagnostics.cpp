#include "menubar-page/diagnostics/HouseArrangeDiagnostics.hpp"

#include <algorithm>
#include <charconv>
#include <set>
#include <string_view>

#include "houses/HouseStartingPlan.hpp"
#include "menubar-page/diagnostics/ArrangeHost.hpp"
#include "menubar-model/MenuBarSavedValues.hpp"
#include "menubar-page/diagnostics/Diagnostics.hpp"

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

HouseArrangeDiagnostics::HouseArrangeDiagnostics(std::vector<std::int64_t> cuts, std::function<void(const std::string&)> log,
                                                 System system)
    : log_(std::move(log)),
      requested_(cuts.empty() ? std::vector<std::int64_t>{0, 2} : std::move(cuts)),
      system_(std::move(system)) {
    if (system_.statusItems && system_.defaults)
        host_ = std::make_unique<ArrangeHost>(static_cast<int>(requested_.size()), system_.statusItems, *system_.defaults);
}

HouseArrangeDiagnostics::~HouseArrangeDiagnostics() = default;

std::string HouseArrangeDiagnostics::iconList(const std::vector<MenuBarIcon>& icons) {
    std::string text;
    for (const auto& icon : icons) {
        if (!text.empty()) text += "  ";
        text += icon.name() + "@" + Diagnostics::whole(icon.frame.origin.x);
    }
    return text;
}

std::string HouseArrangeDiagnostics::listText(const std::vector<std::int64_t>& numbers) {
    std::string text = "[";
    for (std::size_t i = 0; i < numbers.size(); ++i) text += (i ? ", " : "") + std::to_string(numbers[i]);
    return text + "]";
}

Task<void> HouseArrangeDiagnostics::run() {
    const auto& screen = system_.screen;
    log_("\n=== Arranging (Settings flow), " + std::to_string(requested_.size()) +
         " dividers, icons right of each: " + listText(requested_));
    if (!system_.readIcons) co_return;
    const auto icons = co_await system_.readIcons(0.15);
    if (system_.bundleID &&
        std::ranges::any_of(icons, [&](const MenuBarIcon& icon) { return icon.bundleID == *system_.bundleID; }))
        log_("WARNING: another Kelvory is running and has menu bar items. Quit it first for clean results; continuing.");
    log_("[A0] Icons before (" + std::to_string(icons.size()) + "): " + iconList(icons));

    // [A0] the saved values other applications hold, against the placement rule's estimate.
    MenuBarSavedPositions::Found found;
    if (system_.loadSavedPositions) found = co_await system_.loadSavedPositions(icons);
    const auto trusted = MenuBarSavedValues::trusted(found.readings, {});
    std::string values;
    for (std::size_t i = 0; i < icons.size(); ++i) {
        const auto& frame = icons[i].frame;
        const double midX = frame.origin.x + frame.size.width * 0.5;
        if (midX < 50) continue;
        const auto value = i < trusted.size() ? trusted[i] : std::nullopt;
        if (!values.empty()) values += "  ";
        values += icons[i].name() + " " + (value ? Diagnostics::oneDecimal(*value) : std::string("\u2013")) + " / " +
                  Diagnostics::oneDecimal(screen.maxX - midX - 17);
    }
    log_("    saved value / estimate: " + values);
    std::set<long long> dropped;
    for (std::size_t i = 0; i < found.readings.size(); ++i)
        if (found.readings[i].value && !(i < trusted.size() && trusted[i])) dropped.insert(found.readings[i].app);
    std::string notRead = "    not read: ";
    if (found.skipped.empty()) {
        notRead += "no sandboxed or unchecked apps";
    } else {
        for (std::size_t i = 0; i < found.skipped.size(); ++i) notRead += (i ? ", " : "") + found.skipped[i];
        notRead += " (sandboxed or unchecked)";
    }
    if (!dropped.empty()) notRead += "; " + std::to_string(dropped.size()) + " app(s) dropped for breaking the order";
    log_(notRead);

    if (!HouseStartingPlan::make(icons, trusted, {}, screen.maxX, system_.bundleID.value_or(""))) {
        log_("SKIP: no third-party icons to arrange.");
        co_return;
    }
    if (host_) host_->note = log_;
    // The divider placer that the remaining steps drive is not part of this build: say so rather
    // than report checks that never ran.
    log_("SKIP: placing the test houses needs the divider placer, which this version of Kelvory doesn't have yet.");
}

void HouseArrangeDiagnostics::removeAll() {
    if (host_) host_->removeAll();
}

}  // namespace kelvory
