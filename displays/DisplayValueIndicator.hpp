#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "displays/DisplaysModel.hpp"
#include "platform/ax/CGGeometry.hpp"
#include "platform/dispatch/DispatchQueue.hpp"

namespace kelvory {

// What the indicator panel shows.
struct DisplayIndicatorContent {
    std::string symbol = "sun.max.fill";
    double level = 0;
    std::string title;
    std::optional<std::string> message;
    friend bool operator==(const DisplayIndicatorContent&, const DisplayIndicatorContent&) = default;
    // One element for accessibility: "Title. Message", or "Title 13 percent".
    std::string accessibilityLabel() const;
};

// The non-activating, click-through panel the indicator draws in.
class DisplayIndicatorPanel {
public:
    virtual ~DisplayIndicatorPanel() = default;
    // Screen coordinates: origin bottom-left, y up.
    virtual void setFrame(const CGRect& frame) = 0;
    virtual void setContent(const DisplayIndicatorContent& content) = 0;
    virtual void setAlpha(double alpha) = 0;
    virtual double alpha() const = 0;
    virtual void orderFrontRegardless() = 0;
    virtual void orderOut() = 0;
    // Animates the alpha to 0 over `duration` and calls `completion` on the main thread.
    virtual void animateAlphaToZero(double duration, std::function<void()> completion) = 0;
};

// The small panel in the top-right corner of a display's screen that shows a key's effect,
// faded out after a moment. Main thread only.
class DisplayValueIndicator {
public:
    using PanelFactory = std::function<std::unique_ptr<DisplayIndicatorPanel>(std::int32_t level)>;
    static constexpr double shortDelay = 1.5, messageDelay = 6.0, fadeDuration = 0.25;

    DisplayValueIndicator(DispatchQueuePtr mainQueue, PanelFactory makePanel);
    ~DisplayValueIndicator();

    // `visibleFrame` is the screen's area below the menu bar and beside the Dock.
    void show(DisplayIndicatorKind kind, const std::string& title, const std::string& message, const CGRect& visibleFrame,
              double level);
    void hide();

    const DisplayIndicatorContent& content() const { return content_; }
    DisplayIndicatorPanel* panel() const { return panel_.get(); }

private:
    void fadeOut();

    DispatchQueuePtr mainQueue_;
    PanelFactory makePanel_;
    DisplayIndicatorContent content_;
    std::shared_ptr<DisplayIndicatorPanel> panel_;
    ScheduledWork hideWork_;
    std::shared_ptr<DisplayValueIndicator*> self_;
};

}  // namespace kelvory
