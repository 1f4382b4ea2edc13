/*
 * Runs the menu bar self-test and builds its text report. The outer object owns the task, while a
 * shared state holds the lines, flags, temporary items and probe child, and the running coroutine
 * keeps that state alive. After the Accessibility check a run takes one path: the menu-item probe,
 * the arrange test or the placement steps. An abort can arrive while a step is suspended, so the
 * code here checks for it after waiting, before it touches items or writes more.
 */
#include "menubar-page/diagnostics/Diagnostics.hpp"

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <unistd.h>

#include "app/StatusItems.hpp"
#include "menubar-model/Placement.hpp"
#include "menubar-page/diagnostics/DiagnosticsState.hpp"
#include "menubar-page/diagnostics/HouseArrangeDiagnostics.hpp"
#include "menubar-model/live/MenuItemsProbe.hpp"
#include "platform/appkit/StatusBarPort.hpp"
#include "platform/foundation/AtomicFile.hpp"

namespace kelvory {

namespace {

double minX(const CGRect& r) { return r.origin.x; }
double maxX(const CGRect& r) { return r.origin.x + r.size.width; }

}  // namespace

const std::map<std::string, std::string>& Diagnostics::itemNames() {
    static const std::map<std::string, std::string> names{
        {"|1", "kelvory.diag.d1"}, {"|2", "kelvory.diag.d2"}, {"\u2302", "kelvory.diag.buttons"}};
    return names;
}

Diagnostics::IconState Diagnostics::state(const CGRect& frame, const MenuBarScreen& screen) {
    // The off-screen test comes first, so a frame wholly left of 0 isn't reported as behind the
    // notch. Two points of slack apply at the notch: with visibleMinX 800, an icon at 798 is
    // visible and one at 797 is behind. An icon that only partly passes the right edge still
    // counts as visible.
    if (maxX(frame) <= 0 || minX(frame) >= screen.maxX) return IconState::offScreen;
    if (minX(frame) < screen.visibleMinX - 2) return IconState::behindNotch;
    return IconState::visible;
}

std::string Diagnostics::stateText(IconState state) {
    switch (state) {
        case IconState::visible: return "visible";
        case IconState::behindNotch: return "behind notch";
        case IconState::offScreen: return "off-screen";
    }
    return "visible";
}

bool Diagnostics::isCandidate(const MenuBarIcon& icon, const MenuBarScreen& screen) {
    // Control Center and SystemUIServer draw the system's own icons, which are kept out so that
    // the tests work with other applications' icons.
    return icon.bundleID != "com.apple.controlcenter" && icon.bundleID != "com.apple.systemuiserver" &&
           state(icon.frame, screen) == IconState::visible;
}

// The position is left out on purpose of comparison: two readings match by identity and order even
// if the icons moved sideways. Icons with the same bundle and label share a key.
std::string Diagnostics::testKey(const MenuBarIcon& icon) { return icon.bundleID + "|" + icon.label; }

std::string Diagnostics::whole(double value) {
    if (!std::isfinite(value)) return "0";
    const double truncated = std::trunc(value);
    if (truncated > 9.2e18 || truncated < -9.2e18) return "0";
    return std::to_string(static_cast<long long>(truncated));
}

std::string Diagnostics::oneDecimal(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

std::string Diagnostics::describeIcons(const std::vector<MenuBarIcon>& icons) {
    std::string out;
    for (const auto& icon : icons) {
        if (!out.empty()) out += "  ";
        out += icon.appAndLabel() + "@" + whole(minX(icon.frame));
    }
    return out;
}

std::string Diagnostics::describeIcon(const MenuBarIcon& icon, const MenuBarScreen& screen) {
    return icon.appAndLabel() + "@" + whole(minX(icon.frame)) + "[" + stateText(state(icon.frame, screen)) + "]";
}

bool Diagnostics::containsRun(const std::vector<std::string>& keys, const std::vector<std::string>& expected) {
    if (keys.empty() || expected.empty() || expected.size() > keys.size()) return false;
    // The bound is written as a sum to avoid unsigned subtraction. For keys A B C D, the run B C
    // matches at i = 1, while B D never does because the two aren't adjacent. Empty lists were
    // already answered with false.
    for (std::size_t i = 0; i + expected.size() <= keys.size(); ++i)
        if (std::equal(expected.begin(), expected.end(), keys.begin() + static_cast<std::ptrdiff_t>(i))) return true;
    return false;
}

std::string Diagnostics::verdictText(const SafetyVerdict& verdict) {
    switch (verdict.kind) {
        case SafetyVerdict::Kind::ok: return "ok";
        case SafetyVerdict::Kind::buttonsMissing: return "buttonsMissing";
        case SafetyVerdict::Kind::buttonsOffScreen: return "buttonsOffScreen";
        case SafetyVerdict::Kind::buttonsBehindNotch: return "buttonsBehindNotch";
        case SafetyVerdict::Kind::dividerRightOfButtons:
            return "dividerRightOfButtons(" + std::to_string(verdict.divider) + ")";
    }
    return "ok";
}

// ---- the runner

Diagnostics::Diagnostics(DiagnosticsSystem system) : state_(std::make_shared<State>(std::move(system))) {}

Diagnostics::~Diagnostics() {
    // Detach comes before the cancel, so a step woken by the cancel finds the state no longer
    // alive and logs nothing. The state itself may outlive this object while the coroutine holds
    // it.
    state_->detach();
    task_.cancel();
}

const std::vector<std::string>& Diagnostics::lines() const { return state_->lines; }
bool Diagnostics::finished() const { return state_->finished; }
std::optional<pid_t> Diagnostics::probePID() const {
    if (!state_->probe || state_->probeEnded) return std::nullopt;
    return state_->probe->pid();
}

void Diagnostics::run(std::function<void()> done) {
    task_ = spawn(state_->mainQueue(), State::runHolding(state_, std::move(done)));
}

void Diagnostics::abort(const std::string& reason) {
    if (state_->finished || state_->aborted) return;
    // The state's flag is set before the task is cancelled, so a woken step already sees the
    // abort.
    state_->abort(reason);
    // A sleeping step wakes at once and, seeing the abort, goes no further.
    task_.cancel();
}

Diagnostics::State::State(DiagnosticsSystem system) : system_(std::move(system)) {}

Diagnostics::State::~State() { endProbe(); }

DispatchQueuePtr Diagnostics::State::mainQueue() const { return system_.mainQueue; }

void Diagnostics::State::detach() { *alive_ = false; }

void Diagnostics::State::log(const std::string& entry) {
    if (aborted || !*alive_) return;  // a step that still runs after an abort writes nothing more
    if (system_.print) system_.print(entry);
    lines.push_back(entry);
}

std::function<void(const std::string&)> Diagnostics::State::logWeakly() {
    // The state owns the arrange run that receives this callback, so a strong pointer stored there
    // would form a cycle and keep both alive. shared_from_this needs a state held by a shared_ptr,
    // as the constructor makes it.
    std::weak_ptr<State> weak = shared_from_this();
    return [weak](const std::string& entry) {
        if (auto self = weak.lock()) self->log(entry);
    };
}

void Diagnostics::State::writeReport() const {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    (void)AtomicFile::write(system_.reportPath, text);  // a failure leaves standard output complete
}

void Diagnostics::State::removeTemporaryItems() {
    const auto& sys = system_;
    for (auto& [name, item] : items)
        if (item && sys.statusItems) sys.statusItems->bar().removeItem(*item);
    items.clear();
    // Goes over the full name table, so positions are forgotten even for items that were never
    // made in this run.
    if (sys.statusItems)
        for (const auto& [report, autosave] : itemNames()) sys.statusItems->forget(autosave);
    // From here on abort returns at once.
    finished = true;
}

bool Diagnostics::State::probeRunning() {
    if (!probe || probeEnded) return false;
    // The end of the child is latched in probeEnded, so a child that has ended is not waited for
    // again.
    if (probe->tryWait()) probeEnded = true;
    return !probeEnded;
}

void Diagnostics::State::endProbe() {
    // SIGTERM first; a probe that ignores it is killed, so an abort never leaves it behind.
    if (probeRunning()) {
        probe->sendSignal(SIGTERM);
        // Polls up to 100 times at 10 ms, about one second in all, and blocks the calling thread
        // meanwhile; it stops early once the child has ended.
        for (int i = 0; i < 100 && probeRunning(); ++i) ::usleep(10'000);
        if (probeRunning() && probe->sendSignal(SIGKILL)) probe->wait();
    }
    probeEnded = true;
}

void Diagnostics::State::abort(const std::string& reason) {
    if (finished || aborted) return;
    // Must come before the flag is set, since log drops entries after an abort. The report is
    // written last, so it includes this line.
    log("ABORT: " + reason);
    aborted = true;
    if (arrange) arrange->removeAll();
    endProbe();
    removeTemporaryItems();
    writeReport();
}

// The state is passed by value, so the coroutine frame owns a reference across each suspension.
// The callback is skipped after an abort or once the owner is gone.
Task<void> Diagnostics::State::runHolding(std::shared_ptr<State> self, std::function<void()> done) {
    co_await self->run();
    if (self->aborted || !*self->alive_) co_return;
    if (done) done();
}

// Takes milliseconds and sleeps in seconds, so 800 becomes 0.8. False tells the caller to stop at
// once, without touching the bar or the log.
Task<bool> Diagnostics::State::pause(double milliseconds) {
    co_await sleep(milliseconds / 1000.0, TimeBase::continuous);
    co_return !aborted && *alive_;
}

double Diagnostics::State::now() const {
    return system_.clock ? toSeconds(system_.clock->continuous()) : 0;
}

Task<void> Diagnostics::State::run() {
    const auto& sys = system_;
    log("Kelvory diagnostics \u2014 " + (sys.dateAndTime ? sys.dateAndTime() : std::string()) + " \u2014 " + sys.osVersion);
    const bool trusted = sys.isTrusted && sys.isTrusted();
    log("bundle " + sys.bundleID.value_or("?") + ", pid " + std::to_string(sys.pid) +
        ", Accessibility trusted: " + (trusted ? "true" : "false"));
    log("screen maxX " + whole(sys.screen.maxX) + ", icons visible from x " + whole(sys.screen.visibleMinX) +
        " (notch edge)");
    if (!(sys.isTrusted && sys.isTrusted())) {
        log("STOP: this process has no Accessibility access, so it can't read the menu bar.");
        writeReport();
        co_return;
    }
    // This argument is checked before the arrange cuts, so it wins when both are given. Neither
    // path goes on to the placement steps.
    if (auto press = MenuItemsProbe::pressArgument(sys.arguments)) {
        if (sys.runMenuItems) co_await sys.runMenuItems(*press, logWeakly());
        if (aborted) co_return;
        // Set by hand, because this path doesn't go through removeTemporaryItems, which otherwise
        // sets it.
        finished = true;
        writeReport();
        co_return;
    }
    if (auto cuts = HouseArrangeDiagnostics::parseCuts(sys.arguments)) {
        // Kept in the state rather than in a local, so that an abort during the await can reach it
        // and remove its items.
        arrange = std::make_shared<HouseArrangeDiagnostics>(
            *cuts, logWeakly(),
            HouseArrangeDiagnostics::System{.screen = sys.screen,
                                            .readIcons = sys.readIcons,
                                            .loadSavedPositions = sys.loadSavedPositions,
                                            .bundleID = sys.bundleID,
                                            .statusItems = sys.statusItems,
                                            .defaults = sys.defaults,
                                            .clock = sys.clock,
                                            .waitUntilSettled = sys.waitUntilSettled,
                                            .readLayout = sys.readLayout,
                                            .showButtons = sys.showButtons});
        co_await arrange->run();
        if (aborted) co_return;
        finished = true;
        writeReport();
        co_return;
    }
    // This reading is the baseline that finish compares with after the temporary items are gone.
    const auto before = co_await sys.readIcons(0);
    if (aborted) co_return;
    log("\n[0] Icons before (" + std::to_string(before.size()) + "):\n    " + describeIcons(before));
    std::vector<MenuBarIcon> candidates;
    for (const auto& icon : before)
        if (isCandidate(icon, sys.screen)) candidates.push_back(icon);
    // Also keeps the unsigned n - 4 below from wrapping. With six candidates the steps get indexes
    // 2 to 5, the rightmost four, as the reading runs left to right.
    if (candidates.size() < 4) {
        log("SKIP: need at least 4 visible third-party icons, found " + std::to_string(candidates.size()) + ".");
    } else {
        const auto n = candidates.size();
        co_await runPlacementSteps(candidates[n - 4], candidates[n - 3], candidates[n - 2], candidates[n - 1]);
        if (aborted) co_return;
    }
    // Runs after a skip as well, so the report still ends with the order check.
    co_await finish(before);
    if (aborted) co_return;
    writeReport();
}

Task<void> Diagnostics::State::finish(std::vector<MenuBarIcon> before) {
    // This marks the run finished, so an abort during the pause or reading below is ignored and
    // the last lines still reach the report.
    removeTemporaryItems();
    if (!co_await pause(800)) co_return;
    const auto after = co_await system_.readIcons(0);
    if (aborted) co_return;
    std::vector<std::string> beforeKeys, afterKeys;
    for (const auto& icon : before) beforeKeys.push_back(testKey(icon));
    for (const auto& icon : after) afterKeys.push_back(testKey(icon));
    // Both lists must have the same keys in the same order and number. An application that added
    // or dropped an icon during the run therefore also gives NO, and the line after it shows what
    // was found.
    const bool restored = beforeKeys == afterKeys;
    log(std::string("\n[end] Removed temporary items. Icon order restored: ") + (restored ? "YES" : "NO"));
    if (!restored) log("    after: " + describeIcons(after));
}

}  // namespace kelvory
