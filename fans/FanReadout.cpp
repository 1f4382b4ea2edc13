/*
 * Shows the fan readout in the menu bar, as a plain title or as a small two-line picture, and
 * builds the menu behind it. update() ignores repeated input, then either sets the title or has
 * twoLineImage() measure, lay out and paint the text into a PNG; readoutImageLayout() does the
 * geometry and gets its text widths through a callback, so it needs no drawing surface. The menu
 * starts empty, and menuNeedsUpdate() replaces it with one built from the model's present state.
 * Model and presenter are held weakly between calls, so neither the item nor a menu action keeps
 * them alive.
 */
#include "fans/FanReadout.hpp"

#include <cairo.h>

#include <cmath>

#include "app/StatusItems.hpp"
#include "platform/appkit/StatusBar.hpp"
#include "platform/ui/PangoText.hpp"
#include "platform/ui/Renderer.hpp"
#include "smc/FanNaming.hpp"

namespace kelvory {

namespace {

constexpr double imageHeight = 22;
constexpr double lineStep = 10;

ui::Font imageFont() { return ui::Font::system(9, ui::FontWeight::medium).digitsMonospaced(); }

// Empty lines are dropped: "a\n\nb\n" gives "a" and "b", and an empty text gives no lines. The
// loop ends because start moves to one past the size after the last piece.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::optional<StatusItemImage> twoLineImage(const std::string& text) {
    // Measured and drawn with the same face, at twice the points for a sharp bar.
    cairo_surface_t* probe = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
    // Measuring needs a cairo context, so a one-pixel surface provides one; nothing is painted on
    // it.
    cairo_t* measuring = cairo_create(probe);
    const auto font = imageFont();
    auto layout = readoutImageLayout(text, [&](const std::string& line) {
        return ui::pango::measure(measuring, line, font, INFINITY).width;
    });
    cairo_destroy(measuring);
    cairo_surface_destroy(probe);

    const int scale = 2;
    // The layout's width is already rounded up to whole points, so the cast cuts nothing off. A
    // width of 31 gives 62 by 44 pixels, while the returned image still reports 31 points.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(layout.width) * scale,
                                                          static_cast<int>(layout.height) * scale);
    cairo_t* cr = cairo_create(surface);
    cairo_scale(cr, scale, scale);
    // A single line has y 5 and so top 6, filling 6 to 16 of the 22 points. Two lines have y 10
    // and 0, so their tops are 1 and 11.
    for (const auto& line : layout.lines) {
        // The layout's y runs up from the bottom; the surface's runs down from the top.
        const double top = layout.height - line.y - lineStep - 1;
        ui::pango::draw(cr, line.text, font, ui::Point{line.x, top}, INFINITY, ui::RGBA{0, 0, 0, 1});
    }
    cairo_destroy(cr);
    // The PNG must be encoded before the surface is destroyed, since the pixels live there.
    auto png = ui::encodedPNG(surface);
    cairo_surface_destroy(surface);
    if (!png || png->empty()) return std::nullopt;
    return StatusItemImage{std::move(*png), layout.width, true};
}

}  // namespace

ReadoutImageLayout readoutImageLayout(const std::string& text, const std::function<double(const std::string&)>& lineWidth) {
    ReadoutImageLayout layout;
    const auto lines = linesOf(text);
    std::vector<double> widths;
    double widest = 0;
    // emplace_back returns the stored width, so one pass calls lineWidth once per line and finds
    // the widest too.
    for (const auto& line : lines) widest = std::max(widest, widths.emplace_back(lineWidth(line)));
    // Text without lines still gets a width of 10, so the surface never has zero width for it.
    layout.width = lines.empty() ? 10 : std::ceil(widest);
    const double n = static_cast<double>(lines.size());
    // Lines are centred across the width and the block of lines is centred in the height. With two
    // lines the block's upper edge is (22 + 20) / 2 = 21, so the first y is 21 - 10 - 1 = 10 and
    // the second 0.
    for (std::size_t i = 0; i < lines.size(); ++i)
        layout.lines.push_back({lines[i], (layout.width - widths[i]) * 0.5,
                                (imageHeight + lineStep * n) * 0.5 - lineStep * (static_cast<double>(i) + 1) - 1});
    return layout;
}

std::vector<StatusMenuItem> fanReadoutMenu(const std::weak_ptr<FanModel>& weakModel,
                                           const std::weak_ptr<SettingsPresenting>& presenter) {
    std::vector<StatusMenuItem> menu;
    auto model = weakModel.lock();
    if (!model) return menu;
    const auto& fans = model->fans();
    for (const auto& fan : fans)
        menu.push_back({.title = FanNaming::name(fan.index, static_cast<int>(fans.size()), model->hardwareModel()) + ": " +
                                 RPMFormat::format(fan.actualRPM),
                        .enabled = false});
    const auto& settings = model->settings();
    // A sensor that the catalog lacks gets no row, while a known one without a reading gets a
    // dash.
    if (const auto& catalog = model->catalog())
        for (const char* id : {SensorCatalog::cpuHottestID, SensorCatalog::gpuHottestID})
            if (auto sensor = catalog->sensor(id)) {
                auto celsius = sensor->celsius(model->temperatures());
                menu.push_back({.title = sensor->name + ": " +
                                         (celsius ? TemperatureUnits::format(settings.unit, *celsius, settings.preciseTemperature)
                                                  : std::string("–")),
                                .enabled = false});
            }
    menu.push_back(StatusMenuItem::separatorItem());
    menu.push_back({.title = "Preset", .enabled = false});
    for (const auto& [selection, label] : model->presetChoices()) {
        menu.push_back({.title = label,
                        .state = settings.selection == selection ? 1 : 0,
                        .enabled = !fans.empty(),
                        .indentationLevel = 1,
                        .action = [weakModel, selection] {
                            // The action runs when the user picks the row, long after this
                            // function returned, so it locks the model again and does nothing if
                            // it is gone.
                            if (auto model = weakModel.lock()) model->applyPreset(selection);
                        }});
    }
    if (!settings.selection)
        menu.push_back({.title = "Custom (unsaved)", .state = 1, .enabled = false, .indentationLevel = 1});
    if (!presenter.expired()) {
        menu.push_back(StatusMenuItem::separatorItem());
        menu.push_back({.title = "Fans Settings…", .action = [presenter] {
                            if (auto shown = presenter.lock()) shown->show("fans", std::nullopt);
                        }});
    }
    return menu;
}

std::shared_ptr<FanReadoutItem> FanReadoutItem::make(std::shared_ptr<StatusItems> items, std::weak_ptr<FanModel> model,
                                                     std::weak_ptr<SettingsPresenting> presenter) {
    // items is copied here, not moved, because the next line still uses it. The delegate is set
    // outside the constructor, as it needs the shared pointer that make_shared returns.
    auto readout = std::make_shared<FanReadoutItem>(items, std::move(model), std::move(presenter));
    readout->item_ = items->make(autosaveName, std::nullopt, StatusItems::variableLength);
    // Without an item the readout is still returned, and its update() then does nothing.
    if (readout->item_) {
        readout->item_->setMenu(std::vector<StatusMenuItem>{});
        readout->item_->setMenuDelegate(readout);
        if (auto* button = readout->item_->button()) button->setToolTip("Kelvory Fans");
    }
    return readout;
}

void FanReadoutItem::update(const std::string& text, bool twoLines) {
    if (text == lastText_ && twoLines == lastTwoLines_) return;
    auto* button = item_ ? item_->button() : nullptr;
    if (!button) return;
    // Remembered only once there is a button, so text that couldn't be shown is tried again on the
    // next call.
    lastText_ = text;
    lastTwoLines_ = twoLines;
    ++draws_;
    if (twoLines) {
        // Title and image exclude each other: each branch clears the other one, or both would show
        // after a switch.
        button->setAttributedTitle("", true);
        button->setImage(twoLineImage(text));
    } else {
        button->setImage(std::nullopt);
        // Digits of one width, so the item doesn't jitter as the numbers change.
        button->setAttributedTitle(text, true);
    }
}

void FanReadoutItem::remove() {
    // A second call finds no item and does nothing, and later updates stop at the missing button.
    if (item_) items_->remove(*item_);
    item_.reset();
}

void FanReadoutItem::menuNeedsUpdate(StatusItemHandle& item) { item.setMenu(fanReadoutMenu(model_, presenter_)); }

}  // namespace kelvory
