/*
 * Turns the system's window list into sorted frames of menu bar items, and polls such frames until
 * they differ from a snapshot taken before a level change. The caller takes that snapshot first,
 * changes the bar, then calls follow, which cancels a running task and spawns a new one. The task
 * reads frames on the snapshot queue, compares them with the earlier ones and reports through the
 * callback at most once. It holds the follower weakly and works from its own copies of the queues
 * and the source.
 */
#include "houses/HouseGlyphFollower.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "menubar-model/live/MenuBarLiveLayout.hpp"
#include "platform/appkit/WindowLevel.hpp"

namespace kelvory {

namespace {

// Gives 0 for a missing or non-numeric value, so a window without a Width fails the later width
// test, while one without an X passes as standing at 0.
double number(const nlohmann::json& bounds, const char* key) {
    auto value = bounds.find(key);
    return value != bounds.end() && value->is_number() ? value->get<double>() : 0;
}

double secondsSince(const DispatchQueue& queue, Nanoseconds start) {
    return toSeconds(queue.clock().continuous() - start);
}

}  // namespace

HouseGlyphFollower::Snapshot HouseGlyphFollower::snapshotOf(const std::optional<nlohmann::json>& windowList) {
    Snapshot frames;
    if (!windowList || !windowList->is_array()) return frames;
    // One malformed entry empties the whole snapshot, since a partial one could look like a change
    // of the bar.
    for (const auto& window : *windowList)
        if (!window.is_object()) return {};
    for (const auto& window : *windowList) {
        auto layer = window.find("kCGWindowLayer");
        if (layer == window.end() || !layer->is_number_integer() || layer->get<std::int64_t>() != WindowLevel::statusBar)
            continue;
        auto bounds = window.find("kCGWindowBounds");
        if (bounds == window.end() || !bounds->is_object()) continue;
        // For example, a 30-point item at x 900 and y 0 is kept; a divider stretched to 10000
        // points is dropped by the width limit.
        const Frame frame{number(*bounds, "X"), number(*bounds, "Y"), number(*bounds, "Width"), number(*bounds, "Height")};
        // The status items the menu bar shows.
        if (frame.x >= 0 && frame.y <= 1 && frame.width > 0 && frame.width <= 300) frames.push_back(frame);
    }
    // Snapshots are compared element by element, so their order has to come from position, not
    // from the list's own order.
    std::stable_sort(frames.begin(), frames.end(), [](const Frame& a, const Frame& b) { return a.x < b.x; });
    return frames;
}

std::shared_ptr<HouseGlyphFollower> HouseGlyphFollower::make(DispatchQueuePtr mainQueue, DispatchQueuePtr snapshotQueue,
                                                             Source source) {
    return std::shared_ptr<HouseGlyphFollower>(
        new HouseGlyphFollower(std::move(mainQueue), std::move(snapshotQueue), std::move(source)));
}

HouseGlyphFollower::HouseGlyphFollower(DispatchQueuePtr mainQueue, DispatchQueuePtr snapshotQueue, Source source)
    : mainQueue_(std::move(mainQueue)), snapshotQueue_(std::move(snapshotQueue)), source_(std::move(source)) {}

HouseGlyphFollower::Snapshot HouseGlyphFollower::snapshot() const { return source_ ? source_() : Snapshot{}; }

void HouseGlyphFollower::cancel() {
    if (task_) task_->cancel();
    task_.reset();
}

void HouseGlyphFollower::follow(Snapshot before, Callback callback) {
    cancel();
    if (!mainQueue_) return;
    auto snapshotQueue = snapshotQueue_ ? snapshotQueue_ : mainQueue_;
    task_ = spawn(mainQueue_, run(weak_from_this(), std::move(before), std::move(callback), mainQueue_,
                                  std::move(snapshotQueue), source_));
}

Task<void> HouseGlyphFollower::run(std::weak_ptr<HouseGlyphFollower> weak, Snapshot before, Callback callback,
                                   DispatchQueuePtr mainQueue, DispatchQueuePtr snapshotQueue, Source source) {
    // Paced on the continuous clock: the wall clock may jump while the glyph waits.
    const Nanoseconds start = mainQueue->clock().continuous();
    bool flipped = false;
    bool flippedOnTimeout = false;
    // Clears the handle before calling back, so that a follow started from within the callback
    // isn't wiped out.
    auto finish = [&](bool changed, double elapsed) {
        if (auto self = weak.lock()) self->task_.reset();
        if (!flipped) callback(changed, elapsed);
    };
    auto take = [source] { return source ? source() : Snapshot{}; };
    for (;;) {
        if (co_await taskIsCancelled()) co_return;
        double elapsed = secondsSince(*mainQueue, start);
        if (elapsed >= watchFor) {
            finish(false, elapsed);
            co_return;
        }
        auto now = co_await runOn(snapshotQueue, take);
        // Taking the snapshot may have used up time, so the elapsed time is read again before the
        // decisions below.
        elapsed = secondsSince(*mainQueue, start);
        if (now != before) {
            if (flippedOnTimeout)
                housesLogger().info("menu bar windows changed %ld ms after the change, after the glyph flipped on timeout",
                                    static_cast<long>(elapsed * 1000));
            if (co_await taskIsCancelled()) co_return;
            finish(true, elapsed);
            co_return;
        }
        // With polls about 16 ms apart, this fires on the first unchanged reading at or after 150
        // ms; later turns serve only the log line.
        if (!flipped && elapsed >= flipAfter) {
            if (co_await taskIsCancelled()) co_return;
            callback(false, elapsed);
            flipped = flippedOnTimeout = true;
        }
        co_await sleep(pollInterval, TimeBase::continuous);
    }
}

}  // namespace kelvory
