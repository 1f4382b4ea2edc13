/*
 * Detaches the mouse from the cursor for drawing and attaches it again afterwards. engage and
 * release are the pair callers use; when attaching fails, release starts a repeating timer on the
 * main queue that tries until it succeeds. A later release, or an engage that detaches, cancels
 * that timer first.
 */
#include "tablet/app/TabletPointerLock.hpp"

#include "platform/cg/QuartzEventServices.hpp"
#include "platform/dispatch/TimerSource.hpp"
#include "platform/foundation/UserDefaults.hpp"
#include "tablet/app/TabletLog.hpp"
#include "tablet/app/TabletSettings.hpp"

namespace kelvory {
namespace {

// An unset or unknown text gives detachAndPost.
TabletPointerLock::Strategy readStrategy(const UserDefaults& defaults) {
    auto text = defaults.stringForKey(TabletSettings::placementKey);
    if (text == "warpAndPost") return TabletPointerLock::Strategy::warpAndPost;
    if (text == "postOnly") return TabletPointerLock::Strategy::postOnly;
    return TabletPointerLock::Strategy::detachAndPost;
}

}  // namespace

std::string_view rawValue(TabletPointerLock::Strategy strategy) {
    switch (strategy) {
        case TabletPointerLock::Strategy::detachAndPost: return "detachAndPost";
        case TabletPointerLock::Strategy::warpAndPost: return "warpAndPost";
        case TabletPointerLock::Strategy::postOnly: return "postOnly";
    }
    return "detachAndPost";
}

TabletPointerLock::TabletPointerLock(const UserDefaults& defaults, std::shared_ptr<QuartzEventServices> events,
                                     DispatchQueuePtr mainQueue)
    : strategy_(readStrategy(defaults)), events_(std::move(events)), mainQueue_(std::move(mainQueue)) {}

TabletPointerLock::~TabletPointerLock() {
    // A pending reattach outlives the lock: the pointer must come back even then. The timer
    // holds only the event services, so it keeps going by itself until it succeeds.
}

bool TabletPointerLock::engage() {
    if (strategy_ == Strategy::postOnly) return true;
    // Must come before detaching, or a pending retry could attach the pointer again in the middle
    // of a drawing.
    stopRetrying();
    const CGError error = events_->associateMouseAndMouseCursorPosition(false);
    if (error != 0) {
        tabletLog().error("Drawing mode: detaching the pointer failed (CGError %d)", error);
        return false;
    }
    isDetached_ = true;
    tabletLog().notice("Drawing mode: pointer detached (%{public}s)", rawValue(strategy_));
    return true;
}

void TabletPointerLock::release() {
    stopRetrying();
    // Called for each strategy and even when nothing is detached; isDetached_ only decides whether
    // the notice is logged.
    const CGError error = events_->associateMouseAndMouseCursorPosition(true);
    if (error == 0) {
        if (isDetached_) tabletLog().notice("Drawing mode: pointer reattached");
        isDetached_ = false;
        return;
    }
    tabletLog().error("Reattaching the pointer failed (CGError %d); retrying", error);
    // The retry holds itself (timer and handler refer to each other) so that it goes on
    // after the lock is gone, as the pointer must come back; success breaks the cycle.
    struct Retry {
        std::shared_ptr<TimerSource> timer;
    };
    auto retry = std::make_shared<Retry>();
    std::weak_ptr<TabletPointerLock> weakSelf = weak_from_this();
    // The handler captures the lock weakly, so a retry doesn't keep it alive. isDetached_ keeps
    // its value until an attempt succeeds.
    retry->timer = TimerSource::repeating(mainQueue_, retryInterval, 0, [events = events_, weakSelf, retry, queue = mainQueue_] {
        // A tick that runs after the timer was cleared does nothing.
        if (!retry->timer) return;
        const CGError again = events->associateMouseAndMouseCursorPosition(true);
        if (again != 0) {
            tabletLog().error("Reattaching the pointer failed (CGError %d); retrying", again);
            return;
        }
        retry->timer->cancel();
        // The lock's state changes only if this timer is still its current one.
        if (auto self = weakSelf.lock(); self && self->retryTimer_ == retry->timer) {
            self->retryTimer_ = nullptr;
            self->isDetached_ = false;
        }
        // Clearing the timer here could destroy the handler while it runs, so that waits for a
        // later block on the queue.
        queue->async([retry] { retry->timer = nullptr; });
    });
    retryTimer_ = retry->timer;
    retryStop_ = [retry, queue = mainQueue_] {
        // The timer may already be null: a successful retry clears it but leaves retryStop_ set
        // until the next stopRetrying.
        if (retry->timer) retry->timer->cancel();
        queue->async([retry] { retry->timer = nullptr; });
    };
}

void TabletPointerLock::stopRetrying() {
    if (retryStop_) retryStop_();
    retryStop_ = nullptr;
    retryTimer_ = nullptr;
}

}  // namespace kelvory
