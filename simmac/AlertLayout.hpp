#pragma once

#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "simmac/Geometry.hpp"

namespace kelvory::simmac {

// Where a waiting alert stands and where its text fields and buttons are, in the primary
// screen's space with y down from its top (as input events and screenshots count): a panel
// centred across the screen in its upper third, the message and informative text, the text
// fields one under another, then the buttons, the default (first) one at the top. The
// screenshot draws from it and the pointer answers through it.
struct AlertLayout {
    static constexpr double width = 280;
    static constexpr double padding = 16;
    static constexpr double buttonHeight = 26;
    static constexpr double fieldHeight = 24;

    Rect frame;
    Rect message, informative;
    std::vector<Rect> fields;
    std::vector<Rect> buttons;

    // `alert` as `alerts` lists it; `screen` is the primary screen's frame (y up).
    static AlertLayout of(const nlohmann::json& alert, const Rect& screen);

    // The index of the button or text field under a point (y down), if any.
    std::optional<std::size_t> buttonAt(double x, double y) const;
    std::optional<std::size_t> fieldAt(double x, double y) const;
    bool contains(double x, double y) const { return frame.contains({x, y}); }
};

}  // namespace kelvory::simmac
