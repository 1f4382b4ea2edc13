#pragma once

#include <optional>
#include <string>

#include "app/settings/StylePalette.hpp"
#include "platform/ui/View.hpp"

namespace kelvory {

// A rounded, tinted note across a page: an error, a warning, an off note, a message.
struct KelvoryBanner {
    KelvoryStatusKind kind = KelvoryStatusKind::info;
    std::optional<std::string> title;
    std::string message;
    std::optional<std::string> actionTitle;
    ui::Action action;     // the button shows only with both a title and an action
    ui::Action onDismiss;  // absent: no dismiss button

    ui::View body() const;
};

}  // namespace kelvory
