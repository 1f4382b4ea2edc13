/*
 * Draws the About panel as a picture and shows it in a window through requests to the simulated
 * Mac. No state is kept between calls: the window server's own list tells whether a panel is
 * already open. A new one is opened first, since the picture is sent to the number that the
 * opening returns, and is made key last.
 */
#include "app/lifecycle/AboutPanel.hpp"

#include <span>

#include <nlohmann/json.hpp>

#include "app/settings/SettingsWindowFrame.hpp"
#include "platform/foundation/Base64.hpp"
#include "platform/ui/Renderer.hpp"
#include "simmac/MachineAccess.hpp"
#include "simmac/MachineJSON.hpp"

namespace kelvory {

namespace {

// Both the window's frame and the picture are made from these two, so they stay the same size.
constexpr double panelWidth = 280;
constexpr double panelHeight = 176;

}  // namespace

ui::View AboutPanel::content(const std::string& versionText) {
    // Inside the padding the column has 240 by 136; the icon and the two gaps take 80 of the
    // height, which leaves 56 for both texts.
    return ui::VStack(ui::HAlignment::center, 8,
                      {ui::AppIcon("com.pomerind.kelvory", "Kelvory").frame(64, 64),
                       ui::Text("Kelvory").fontStyle(ui::Font::title3()).bold(),
                       ui::Text("Version " + versionText).secondary()})
        .padding(20);
}

bool AboutPanel::show(simmac::MachineAccess& machine, const std::string& versionText) {
    // An open panel only comes forward.
    if (auto listed = machine.request({{"op", "windows.mine"}}); listed && listed->is_array())
        for (const auto& window : *listed)
            if (window.value("className", "") == className && window.value("title", "") == title) {
                const int number = window.value("number", 0);
                (void)machine.request({{"op", "window.orderFront"}, {"number", number}});
                // Only this answer decides the result; a refused orderFront is passed over.
                return machine.request({{"op", "window.makeKey"}, {"number", number}}).has_value();
            }

    // Centred on the main screen, as AppKit places it.
    ui::Rect screen;
    // Without a usable answer the rectangle keeps its default and the panel is still opened,
    // centred on that.
    if (auto screens = machine.request({{"op", "screens"}}); screens && screens->contains("screens") &&
                                                             (*screens)["screens"].is_array() &&
                                                             !(*screens)["screens"].empty())
        screen = simmac::rectInReply((*screens)["screens"][0].value("visibleFrame", nlohmann::json())).value_or(ui::Rect{});
    const ui::Rect frame = SettingsWindowFrame::centred({panelWidth, panelHeight}, screen);
    auto opened = machine.request({{"op", "window.open"},
                                   {"title", title},
                                   {"className", className},
                                   {"frame", simmac::toJSON(frame)},
                                   {"style", {"titled", "closable"}},
                                   {"zoomable", false}});
    if (!opened || !opened->is_object()) return false;
    const int number = opened->value("number", 0);

    ui::RenderOptions options;
    options.size = {panelWidth, panelHeight};
    // The window server draws the title bar, so the picture holds the content alone.
    options.windowTitle.reset();
    // A picture that can't be drawn doesn't stop the panel: it still opens and can become key.
    if (auto png = ui::renderPNG(content(versionText), options))
        (void)machine.request({{"op", "window.content"},
                               {"window", number},
                               {"png", base64Encoded(std::span<const std::uint8_t>(*png))}});
    return machine.request({{"op", "window.makeKey"}, {"number", number}}).has_value();
}

}  // namespace kelvory
