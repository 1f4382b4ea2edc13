#pragma once

#include <string>

#include "platform/ui/Color.hpp"
#include "platform/ui/View.hpp"

namespace kelvory {

// A row asking for a permission a page needs, or saying it is granted.
struct KelvoryPermissionCallout {
    struct Permission {
        std::string name;
        std::string symbol;
        ui::Color color;
        static const Permission& accessibility();
    };

    Permission permission;
    bool isGranted = false;
    std::string reason;
    std::string actionTitle;
    ui::Action action;

    ui::View body() const;
};

}  // namespace kelvory
