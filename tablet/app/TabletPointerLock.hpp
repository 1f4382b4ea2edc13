#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/dispatch/DispatchQueue.hpp"
#include "tablet/pipeline/RawValue.hpp"

namespace kelvory {

class QuartzEventServices;
class TimerSource;
class UserDefaults;

// Holds the system pointer still while drawing mode is on, by detaching the mouse from the
// cursor, and attaches it again afterwards, retrying every second for as long as the
// system refuses. The strategy comes from "tablet.placement" once, at creation. Main thread.
class TabletPointerLock : public std::enable_shared_from_this<TabletPointerLock> {
public:
    enum class Strategy { detachAndPost, warpAndPost, postOnly };
    static constexpr double retryInterval = 1.0;

    TabletPointerLock(const UserDefaults& defaults, std::shared_ptr<QuartzEventServices> events, DispatchQueuePtr mainQueue);
    ~TabletPointerLock();
    TabletPointerLock(const TabletPointerLock&) = delete;
    TabletPointerLock& operator=(const TabletPointerLock&) = delete;

    Strategy strategy() const { return strategy_; }
    bool isDetached() const { return isDetached_; }
    bool isRetrying() const { return retryTimer_ != nullptr; }

    // True when the pointer is held (or the strategy holds nothing). Also stops a retry
    // still running from an earlier release, so it cannot reattach the pointer while drawing.
    bool engage();
    // Reattaches at once or keeps retrying; never fails toward the caller.
    void release();

private:
    void stopRetrying();

    Strategy strategy_;
    std::shared_ptr<QuartzEventServices> events_;
    DispatchQueuePtr mainQueue_;
    bool isDetached_ = false;
    std::shared_ptr<TimerSource> retryTimer_;
    std::function<void()> retryStop_;
};

std::string_view rawValue(TabletPointerLock::Strategy strategy);

template <>
inline constexpr std::array allCases<TabletPointerLock::Strategy>{
    TabletPointerLock::Strategy::detachAndPost, TabletPointerLock::Strategy::warpAndPost,
    TabletPointerLock::Strategy::postOnly};

}  // namespace kelvory
