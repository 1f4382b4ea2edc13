#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/appkit/StatusBarPort.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/ui/Geometry.hpp"
#include "simmac/Geometry.hpp"

namespace kelvory {

class Application;
class StatusBarButton;

namespace appkit_detail {
struct PopoverState;
}

// A popover (NSPopover) shown beside a status item's button, kept by the simulated Mac's
// window server as a window of this application at the pop-up menu level. Its content is what
// the application draws (a PNG), shown in that window. Main thread only.
class Popover {
public:
    // NSPopoverBehavior: a transient popover closes when the user clicks outside it; an
    // application-defined one only when the application closes it.
    enum class Behavior { applicationDefined = 0, transient = 1 };
    // NSRectEdge: the side of the positioning rectangle the popover hangs from.
    enum class Edge { minX = 0, minY = 1, maxX = 2, maxY = 3 };

    // The did-close callback runs on the main queue.
    Popover(std::shared_ptr<Application> application, DispatchQueuePtr mainQueue);
    ~Popover();
    Popover(const Popover&) = delete;
    Popover& operator=(const Popover&) = delete;

    Behavior behavior() const;
    void setBehavior(Behavior behavior);
    // In points; the content is drawn at this size.
    ui::Size contentSize() const;
    void setContentSize(ui::Size size);
    // The content as the application draws it; a shown popover shows it at once.
    void setContentImage(std::vector<std::uint8_t> png);

    // Shows the popover beside `rect` (in the button's own space, its bounds for the whole
    // button) on `edge` of it. A shown popover moves there. False when the window server
    // refused (the item has left the bar, a hidden item has no place to show it from).
    bool show(const simmac::Rect& rect, StatusBarButton& button, Edge edge);
    // performClose: closes a shown popover; the did-close callback follows.
    void close();
    bool isShown() const;
    // The popover's window while it is shown.
    std::optional<OwnWindow> window() const;
    // The window server's number of that window; 0 while closed.
    int windowNumber() const;

    // Runs after the popover closed, whoever closed it (the application, or a click outside).
    void setDidClose(std::function<void()> didClose);

    // What the window server says of popovers: a shown one's id and window, and the id a close
    // event names for an owner (none when it is another's, or can't be read).
    struct Shown {
        int popover = 0;
        int window = 0;
        friend bool operator==(const Shown&, const Shown&) = default;
    };
    static std::optional<Shown> shownFromReply(const nlohmann::json& reply);
    static std::optional<int> closedFromEvent(const nlohmann::json& event, std::int32_t owner);

private:
    std::shared_ptr<appkit_detail::PopoverState> state_;
};

}  // namespace kelvory
