/*
 * Finds the status items of other applications through Accessibility and turns the screens'
 * geometry into menu-bar coordinates. A reading lists the running applications, asks them for
 * their extras bar, then asks each item in that bar for its frame and names in one message, and
 * returns the items sorted by left edge. What it learns about applications without extras is kept
 * in SkipMarks between readings, so later readings can pass over them. The lock on those marks is
 * held only while they are copied or changed, never while an application is being asked.
 */
#include "menubar-model/live/MenuBarIcon.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include "platform/appkit/Screen.hpp"
#include "platform/appkit/Workspace.hpp"
#include "platform/ax/AXContext.hpp"
#include "platform/foundation/UnicodeText.hpp"

namespace kelvory {

namespace {

// In seconds. It bounds how long one unresponsive application can hold up the whole reading.
constexpr float messagingTimeout = 0.3f;
constexpr double markLifetime = 15;   // seconds a mark keeps an application out
constexpr double launchGrace = 30;    // seconds a new application may show nothing yet
// Counts only for applications that have shown extras before; others are marked at their first
// miss once they are past the launch grace.
constexpr int missesBeforeMark = 3;

// What the reader asks of each item, in this order.
const std::vector<std::string> itemAttributes{"AXPosition", "AXSize", "AXDescription", "AXTitle", "AXIdentifier"};

// A failed read and a value that isn't a string both come out as none, while an empty string still
// counts as a value.
std::optional<std::string> text(const std::expected<CFType, AXError>& value) {
    if (!value || !value->string()) return std::nullopt;
    return *value->string();
}

// Relies on itemAttributes starting with position and size, so a change of order there must be
// made here too. A missing size doesn't fail here; readAll drops the item for its width.
CGRect frameOf(const std::vector<std::expected<CFType, AXError>>& values) {
    CGRect frame;
    if (const auto& position = values[0]; position && position->axValue())
        frame.origin = position->axValue()->point().value_or(CGPoint{});
    if (const auto& size = values[1]; size && size->axValue())
        frame.size = size->axValue()->size().value_or(CGSize{});
    return frame;
}

double seconds(WallTime later, WallTime earlier) { return toSeconds(later - earlier); }

}  // namespace

// Both values are 0 without an application object or screens. A screen at x 0, 1512 wide, whose
// right-hand area starts at 848 gives {1512, 848}; without such an area it gives {1512, 0}.
MenuBarScreen MenuBarScreen::current(const MenuBarSystem& system) {
    if (!system.application) return {};
    const auto screens = Screen::screens(*system.application);
    if (screens.empty()) return {};
    const auto& screen = screens.front();
    return {screen.frame.x + screen.frame.width,
            screen.auxiliaryTopRightArea ? screen.auxiliaryTopRightArea->x : screen.frame.x};
}

std::vector<CGRect> MenuBarScreen::frames(const MenuBarSystem& system) {
    std::vector<CGRect> frames;
    if (!system.application) return frames;
    const auto screens = Screen::screens(*system.application);
    if (screens.empty()) return frames;
    // Screen frames count y up from the primary screen's bottom.
    const double top = screens.front().frame.y + screens.front().frame.height;
    // With a primary screen 900 high at y 0, top is 900. A screen 1080 high standing on it has y
    // 900, so its flipped y is 900 - (900 + 1080) = -1080, above the primary's top.
    for (const auto& screen : screens)
        frames.push_back({{screen.frame.x, top - (screen.frame.y + screen.frame.height)}, {screen.frame.width, screen.frame.height}});
    return frames;
}

// The cut counts graphemes, so a composed character or emoji isn't split in the middle.
std::string MenuBarIcon::appAndLabel() const {
    if (label.empty() || label == appName) return appName;
    return appName + " (" + UnicodeText::prefixGraphemes(label, 24) + ")";
}

std::string MenuBarIcon::name() const {
    if ((bundleID == "com.apple.controlcenter" || bundleID == "com.apple.systemuiserver") && !label.empty()) {
        std::size_t start = 0;
        // Empty pieces are passed over: ",Wi-Fi,on" gives "Wi-Fi". After a trailing comma start
        // equals the label's size, which substr still accepts, so a label of nothing but commas
        // ends the loop and is returned whole.
        while (start <= label.size()) {
            const auto comma = label.find(',', start);
            const auto piece = label.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            if (!piece.empty()) return piece;
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        return label;
    }
    return appAndLabel();
}

MenuBarIcon::SkipMarks& MenuBarIcon::SkipMarks::shared() {
    static SkipMarks marks;
    return marks;
}

// Returns a copy taken under the lock, so the caller can go through it while a reading changes the
// original.
std::map<std::int32_t, int> MenuBarIcon::SkipMarks::missCounts() const {
    std::lock_guard guard(lock_);
    return missCounts_;
}

std::map<std::int32_t, WallTime> MenuBarIcon::SkipMarks::marks() const {
    std::lock_guard guard(lock_);
    return marks_;
}

std::vector<MenuBarIcon> MenuBarIcon::readAll(const MenuBarSystem& system, TimeInterval retryBudget,
                                              SkipMarks& skipMarks) {
    if (!system.accessibility || !system.accessibility->isProcessTrusted()) return {};
    const Clock& clock = *system.clock;
    const WallTime start = clock.now();
    std::vector<RunningApplicationInfo> applications;
    // If the list can't be had, the reading goes on with no applications: the result is empty and
    // the pruning below clears every count and mark.
    if (auto running = Workspace::runningApplications(*system.machine)) applications = std::move(*running);
    std::erase_if(applications, [&](const auto& app) { return app.pid == system.ownPID; });

    std::map<std::int32_t, int> missCounts;
    std::map<std::int32_t, WallTime> marks;
    {
        std::set<std::int32_t> running;
        for (const auto& app : applications) running.insert(app.pid);
        std::lock_guard guard(skipMarks.lock_);
        // Dropping processes that have ended keeps the maps small, and keeps a later process with
        // the same pid from inheriting their history.
        std::erase_if(skipMarks.missCounts_, [&](const auto& entry) { return !running.contains(entry.first); });
        std::erase_if(skipMarks.marks_, [&](const auto& entry) { return !running.contains(entry.first); });
        missCounts = skipMarks.missCounts_;
        marks = skipMarks.marks_;
    }

    std::vector<MenuBarIcon> icons;
    for (const auto& app : applications) {
        // A count, even 0, means the application has shown extras and isn't marked, so it is
        // always asked. A marked one is left out for 15 seconds, then asked again only early in
        // the reading: with a budget of 0.15, a mark 20 seconds old is retried 0.1 seconds in but
        // not 0.2.
        if (!missCounts.contains(app.pid)) {
            if (auto mark = marks.find(app.pid); mark != marks.end()) {
                const WallTime now = clock.now();
                if (seconds(now, mark->second) <= markLifetime) continue;
                // A budget of 0 never asks again, also when the clock has not moved since the start.
                if (!(retryBudget > 0) || seconds(now, start) > retryBudget) continue;
            }
        }
        const auto element = system.accessibility->createApplication(app.pid);
        element.setMessagingTimeout(messagingTimeout);
        std::optional<AXUIElement> extras;
        if (auto bar = element.copyAttributeValue("AXExtrasMenuBar"); bar && bar->element()) extras = *bar->element();
        // Read after the answer, because the request itself can take time and the mark's lifetime
        // should start when the miss is known.
        const WallTime now = clock.now();
        const bool young = app.launchDate && seconds(now, *app.launchDate) < launchGrace;
        {
            std::lock_guard guard(skipMarks.lock_);
            if (extras) {
                skipMarks.missCounts_[app.pid] = 0;
                skipMarks.marks_.erase(app.pid);
            } else if (auto known = skipMarks.missCounts_.find(app.pid); known != skipMarks.missCounts_.end()) {
                // The count goes 0, 1, 2, and the third miss in a row turns it into a mark. The
                // count has to go then, because the check at the top of the loop lets every
                // counted application through.
                if (known->second + 1 < missesBeforeMark) {
                    ++known->second;
                } else {
                    skipMarks.missCounts_.erase(known);
                    skipMarks.marks_[app.pid] = now;
                }
            } else if (!young) {
                // A young application leaves no trace here, so the next reading asks it again. For
                // one marked earlier, this renews the mark.
                skipMarks.marks_[app.pid] = now;
            }
        }
        if (!extras) continue;

        std::vector<AXUIElement> children;
        if (auto list = extras->copyAttributeValue("AXChildren"); list && list->array())
            for (const auto& child : *list->array())
                if (child.element()) children.push_back(*child.element());
        for (const auto& child : children) {
            // One message per item: its frame and names together.
            const auto values = child.copyMultipleAttributeValues(itemAttributes);
            const CGRect frame = frameOf(values);
            // Written as a negation so that a width that is not a number is dropped along with
            // zero and hairline widths.
            if (!(frame.size.width > 1)) continue;
            MenuBarIcon icon;
            icon.pid = app.pid;
            icon.bundleID = app.bundleIdentifier.empty() ? "pid." + std::to_string(app.pid) : app.bundleIdentifier;
            icon.appName = app.localizedName.empty() ? "Unknown" : app.localizedName;
            // The title is used only when the description can't be read as a string.
            if (auto description = text(values[2])) icon.label = *description;
            else icon.label = text(values[3]).value_or("");
            icon.identifier = text(values[4]).value_or("");
            icon.frame = frame;
            icons.push_back(std::move(icon));
        }
    }
    // Stable, so items with the same left edge keep the order in which they were read.
    std::stable_sort(icons.begin(), icons.end(),
                     [](const MenuBarIcon& a, const MenuBarIcon& b) { return a.frame.origin.x < b.frame.origin.x; });
    return icons;
}

Task<std::vector<MenuBarIcon>> MenuBarIcon::readAllInBackground(MenuBarSystem system, TimeInterval retryBudget) {
    // The work holds its own copies, so it doesn't depend on the caller's objects while it waits
    // on the queue. It uses the shared marks.
    auto work = [system, retryBudget] { return readAll(system, retryBudget); };
    co_return co_await runOn(system.readerQueue, work);
}

}  // namespace kelvory
