#pragma once

#include <string>

#include "app/settings/StylePalette.hpp"
#include "platform/ui/View.hpp"

namespace kelvory {

// A small capsule with a coloured dot and a short status text.
struct KelvoryStatusPill {
    std::string text;
    KelvoryStatusKind kind = KelvoryStatusKind::neutral;

    ui::View body() const;
    bool operator==(const KelvoryStatusPill&) const = default;
};

}  // namespace kelvory
