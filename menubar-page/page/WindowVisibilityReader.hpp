#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/NotificationCenter.hpp"

namespace kelvory {

// Tells whether the window that shows a page is visible: hidden when it closes or is
// miniaturised, shown when it becomes key or main or is deminiaturised. Losing key or main
// status alone says nothing. Main thread only.
class WindowVisibilityReader {
public:
    WindowVisibilityReader(NotificationCenter& center, DispatchQueuePtr queue, std::function<void(bool)> onChange);

    // The page moved into a window (by number) or out of every window: observes that window
    // alone and reports at once whether it is visible (not miniaturised); without one, hidden.
    void movedToWindow(std::optional<std::string> windowNumber, bool miniaturised);
    // An update replaces the handler.
    void setOnChange(std::function<void(bool)> onChange) { onChange_ = std::move(onChange); }

private:
    void report(bool visible) const;

    NotificationCenter& center_;
    DispatchQueuePtr queue_;
    std::function<void(bool)> onChange_;
    std::vector<Subscription> observers_;
};

}  // namespace kelvory
