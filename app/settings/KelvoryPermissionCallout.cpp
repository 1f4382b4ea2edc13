/*
 * Lays out one permission as a row: its icon, its name over the reason given, and at the end
 * either a "Granted" pill or the button that runs the action.
 */
#include "app/settings/KelvoryPermissionCallout.hpp"

#include "app/settings/KelvoryStatusPill.hpp"
#include "app/settings/StylePalette.hpp"

namespace kelvory {

const KelvoryPermissionCallout::Permission& KelvoryPermissionCallout::Permission::accessibility() {
    // Built on the first call and kept until the program exits, so callers can hold on to the
    // returned reference.
    static const Permission permission{"Accessibility", "accessibility", ui::Color::blue()};
    return permission;
}

ui::View KelvoryPermissionCallout::body() const {
    using namespace ui;
    std::vector<View> row;
    row.push_back(Image(permission.symbol)
                      .fontStyle(Font::system(15, FontWeight::semibold))
                      .color(Color::white())
                      .frame(28, 28)
                      .backgroundGradientOf(permission.color, 7)
                      .accessibilityHidden());
    row.push_back(VStack(HAlignment::leading, 2,
                         {Text(permission.name).fontStyle(StylePalette::labelFont()),
                          Text(reason).fontStyle(StylePalette::detailFont()).secondary()}));
    row.push_back(Spacer(8));
    // The pill and the button exclude each other: once access is granted, the action is no longer
    // offered.
    if (isGranted) {
        row.push_back(KelvoryStatusPill{"Granted", KelvoryStatusKind::ok}.body());
    } else {
        row.push_back(Button(actionTitle, action).buttonStyleOf(ButtonStyle::borderedProminent));
    }
    return HStack(12, std::move(row)).padding(2, 0);
}

}  // namespace kelvory
