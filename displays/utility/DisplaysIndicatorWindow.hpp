/*
 * Declares an indicator panel that remembers its last frame, content and alpha, so each setter can
 * tell what has to be redrawn or sent to the window.
 */
#pragma once

#include <memory>

#include "displays/DisplayValueIndicator.hpp"
#include "platform/appkit/WindowSurface.hpp"
#include "platform/ui/View.hpp"

namespace kelvory {

class Application;

// The indicator's panel as a borderless, non-activating, click-through window of the
// application, drawn from the content whenever it changes.
class DisplaysIndicatorWindow final : public DisplayIndicatorPanel {
public:
    static constexpr const char* title = "Displays level";

    DisplaysIndicatorWindow(std::shared_ptr<Application> application, DispatchQueuePtr mainQueue, std::int32_t level);
    ~DisplaysIndicatorWindow() override;

    void setFrame(const CGRect& frame) override;
    void setContent(const DisplayIndicatorContent& content) override;
    void setAlpha(double alpha) override;
    double alpha() const override { return alpha_; }
    void orderFrontRegardless() override;
    void orderOut() override;
    void animateAlphaToZero(double duration, std::function<void()> completion) override;

    static ui::View view(const DisplayIndicatorContent& content);

private:
    void draw();

    std::shared_ptr<Application> application_;
    DispatchQueuePtr mainQueue_;
    // None when there is no application or the window could not be opened; drawing and ordering
    // then do nothing.
    std::optional<int> window_;
    CGRect frame_;
    DisplayIndicatorContent content_;
    double alpha_ = 1;
    // Lives as long as the window, since drawing compares against it to send only the changes.
    WindowSurface surface_;
};

}  // namespace kelvory
