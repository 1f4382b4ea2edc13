#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/Task.hpp"

namespace kelvory {

// Flips the house buttons' glyph only once the menu bar has visibly reacted to a level change
// (its status-level windows moved), or after 0.15 s at the latest; it keeps watching up to
// 1.15 s only to log a change that came late. Main thread; the window snapshots are taken on
// another queue and awaited.
class HouseGlyphFollower : public std::enable_shared_from_this<HouseGlyphFollower> {
public:
    struct Frame {
        double x = 0, y = 0, width = 0, height = 0;
        bool operator==(const Frame&) const = default;
    };
    // The menu bar's item windows, left to right.
    using Snapshot = std::vector<Frame>;
    using Source = std::function<Snapshot()>;
    // Whether the bar changed, and the seconds since the follow started.
    using Callback = std::function<void(bool changed, double elapsed)>;

    static constexpr double flipAfter = 0.15;
    static constexpr double watchFor = 1.15;
    static constexpr double pollInterval = 0.016;

    // The window list's status-level windows that look like menu-bar items; empty when the
    // list is missing or malformed.
    static Snapshot snapshotOf(const std::optional<nlohmann::json>& windowList);

    static std::shared_ptr<HouseGlyphFollower> make(DispatchQueuePtr mainQueue, DispatchQueuePtr snapshotQueue,
                                                    Source source);

    // A snapshot now, on the calling thread; empty without a source.
    Snapshot snapshot() const;
    // Starts following, replacing any running follow.
    void follow(Snapshot before, Callback callback);
    // Ends a running follow silently.
    void cancel();
    bool isFollowing() const { return task_.has_value(); }

private:
    HouseGlyphFollower(DispatchQueuePtr mainQueue, DispatchQueuePtr snapshotQueue, Source source);
    static Task<void> run(std::weak_ptr<HouseGlyphFollower> weak, Snapshot before, Callback callback,
                          DispatchQueuePtr mainQueue, DispatchQueuePtr snapshotQueue, Source source);

    DispatchQueuePtr mainQueue_;
    DispatchQueuePtr snapshotQueue_;
    Source source_;
    std::optional<TaskHandle> task_;
};

}  // namespace kelvory
