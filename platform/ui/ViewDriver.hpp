#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/View.hpp"
#include "platform/ui/ViewHost.hpp"

namespace kelvory::ui {

// Why the driver could not act: no such control, the wrong kind, disabled, an open alert.
struct DriverError {
    std::string message;
    const std::string& description() const { return message; }
};

using DriverResult = std::expected<void, DriverError>;

// Works a page the way a user does: finds a control by its label (the accessibility
// label, or the title; a form row's label finds the one control in that row) or by its
// identifier ("#name"), and runs the page's own action. The host's tree is brought up to
// date after every action. While an alert is open only its fields and buttons respond, and
// while a sheet is open only what it shows.
class ViewDriver {
public:
    explicit ViewDriver(ViewHost& host) : host_(host) {}

    DriverResult toggle(std::string_view query);
    DriverResult setOn(std::string_view query, bool on);
    // A picker's option, a menu's item or a list's row, by title or tag.
    DriverResult pick(std::string_view query, std::string_view option);
    // Replaces a text field's text (or a time picker's "HH:MM").
    DriverResult type(std::string_view query, std::string_view text);
    // Return in a text field: its submit action.
    DriverResult submit(std::string_view query);
    // Drags a slider through the positions and lets go at the last one.
    DriverResult drag(std::string_view query, std::vector<double> positions);
    DriverResult drag(std::string_view query, double to) { return drag(query, std::vector<double>{to}); }
    DriverResult increment(std::string_view query);
    DriverResult decrement(std::string_view query);
    DriverResult press(std::string_view query);
    // Drags a view's drag gesture through the locations (in the gesture's coordinate space) and
    // lets go at the last; moves shorter than the gesture's minimum distance from the first
    // location never start it.
    DriverResult dragGesture(std::string_view query, std::vector<Point> locations);
    // Runs an entry of a view's context menu (or accessibility action) by title.
    DriverResult chooseAction(std::string_view query, std::string_view title);
    // Clicks a view: gives it keyboard focus when it takes focus (a focusable view or a text
    // field), then runs its tap action. An error when it does neither.
    DriverResult click(std::string_view query);
    // Presses a key: the focused view gets it first, then the views around it.
    DriverResult pressKey(std::string_view key);
    // Clicks a focusable view to focus it, then presses the key.
    DriverResult pressKey(std::string_view query, std::string_view key);

    // Scrolls a scroll view to the start or the end of its content.
    DriverResult scrollTo(std::string_view query, ScrollAnchor edge);

    // The control a query finds in the current tree, or an error saying why not.
    std::expected<const View*, DriverError> find(std::string_view query);
    // The first presented alert, if any.
    const Alert* presentedAlert();
    // The first presented popover, if any. Its content is found like the page's views.
    const Popover* presentedPopover();
    // Closes it as a click outside it or Escape does: its dismiss action.
    DriverResult closePopover();
    // The first presented sheet, if any.
    const Sheet* presentedSheet();

private:
    struct Found {
        const View* view = nullptr;
        bool disabled = false;
    };
    std::expected<Found, DriverError> locate(std::string_view query, std::string_view verb);
    std::expected<Found, DriverError> control(std::string_view query, ViewKind kind, std::string_view verb);
    void settle() { host_.update(); }

    ViewHost& host_;
};

}  // namespace kelvory::ui
