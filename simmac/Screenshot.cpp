/*
 * Paints a picture of the simulated screens from JSON alone. screenViews gathers the replies of
 * several ops into one state object, composite paints that state onto a Cairo surface, and
 * drawScreen or drawScreenshot turns the surface into pixels or a PNG file. Painting order is
 * stacking order: desktops, ordinary windows, panels and alerts, the menu bar with its items, the
 * open menu, the camera housing, then windows of the high layers. Screen frames have y up while
 * the image and window bounds have y down, so frames are flipped on the way. The owners' own
 * images are looked up under "contents", which screenViews does not fill in.
 */
#include "simmac/Screenshot.hpp"
#include "simmac/AlertLayout.hpp"
#include "simmac/Machine.hpp"
#include "simmac/MenuLayout.hpp"
#include "simmac/WindowServer.hpp"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cstring>
#include <expected>
#include <set>

#include <nlohmann/json.hpp>

#include "platform/ui/Renderer.hpp"
#include "simmac/MachineJSON.hpp"

namespace kelvory::simmac {

using nlohmann::json;

namespace {

// Draws a line of text vertically centred in `height`; returns its width. Tabular figures give
// every digit one width, as a monospaced-digit title has.
double text(cairo_t* cr, const std::string& s, double x, double y, double height, const char* font, double r, double g, double b,
            bool tabularDigits = false) {
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* description = pango_font_description_from_string(font);
    pango_layout_set_font_description(layout, description);
    pango_layout_set_text(layout, s.c_str(), -1);
    if (tabularDigits) {
        // The list takes over the attribute and the layout keeps its own reference to the list, so
        // only the list is released here.
        PangoAttrList* attributes = pango_attr_list_new();
        pango_attr_list_insert(attributes, pango_attr_font_features_new("tnum=1"));
        pango_layout_set_attributes(layout, attributes);
        pango_attr_list_unref(attributes);
    }
    int w = 0, h = 0;
    pango_layout_get_pixel_size(layout, &w, &h);
    cairo_set_source_rgb(cr, r, g, b);
    // Pango draws from the layout's top left corner: text 14 high in a row of 24 starts 5 below y.
    // Text taller than the row starts above it by half the excess.
    cairo_move_to(cr, x, y + (height - h) / 2);
    pango_cairo_show_layout(cr, layout);
    pango_font_description_free(description);
    g_object_unref(layout);
    return w;
}


// Throws a json::exception when the key is missing or not a number; composite turns that into its
// error text.
double num(const json& object, const char* key) { return object.at(key).get<double>(); }

// Wrapped text in a box, clipped to it.
void wrappedText(cairo_t* cr, const std::string& s, const Rect& box, const char* font, double grey) {
    if (s.empty() || box.height <= 0) return;
    // The save and restore pair confines the clip to this text; without it everything drawn later
    // would be clipped to the box too.
    cairo_save(cr);
    cairo_rectangle(cr, box.x, box.y, box.width, box.height);
    cairo_clip(cr);
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* description = pango_font_description_from_string(font);
    pango_layout_set_font_description(layout, description);
    // Pango measures in units of 1/PANGO_SCALE, so the box's width has to be scaled up before it
    // can set the wrapping width.
    pango_layout_set_width(layout, static_cast<int>(box.width * PANGO_SCALE));
    // Breaks between words where it can, and inside a word that is wider than the box by itself.
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_text(layout, s.c_str(), -1);
    cairo_set_source_rgb(cr, grey, grey, grey);
    cairo_move_to(cr, box.x, box.y);
    pango_cairo_show_layout(cr, layout);
    pango_font_description_free(description);
    g_object_unref(layout);
    cairo_restore(cr);
}

// A waiting alert as AlertLayout places it: its panel, texts, fields and buttons, the default
// button in the accent colour and the focused field ringed.
void drawAlert(cairo_t* cr, const json& alert, const Rect& screen) {
    const auto layout = AlertLayout::of(alert, screen);
    const auto& f = layout.frame;
    // The shadow goes first, shifted 2 right and 4 down, so the panel covers all of it but a strip
    // along the right and bottom edges.
    cairo_set_source_rgba(cr, 0, 0, 0, 0.25);
    cairo_rectangle(cr, f.x + 2, f.y + 4, f.width, f.height);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0.95, 0.95, 0.95);
    cairo_rectangle(cr, f.x, f.y, f.width, f.height);
    // Keeps the path after filling, so the stroke below outlines the same rectangle.
    cairo_fill_preserve(cr);
    cairo_set_source_rgb(cr, 0.7, 0.7, 0.7);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
    cairo_set_source_rgb(cr, 0.85, 0.6, 0.1);  // the warning sign where the icon stands
    // With radius 16 and its centre 16 below the padding, the circle's top touches the padding
    // line.
    cairo_arc(cr, f.x + f.width / 2, f.y + AlertLayout::padding + 16, 16, 0, 2 * M_PI);
    cairo_fill(cr);
    wrappedText(cr, alert.value("messageText", ""), layout.message, "Sans Bold 10", 0);
    wrappedText(cr, alert.value("informativeText", ""), layout.informative, "Sans 8.5", 0.25);
    const auto fields = alert.value("textFields", json::array());
    // Without the key the first field is focused. A negative number becomes a huge index here, so
    // it matches no field and no ring is drawn.
    const std::size_t focused = alert.value("focusedField", 0);
    // Bounded by both lists, so a layout and an alert that disagree in length never index past the
    // shorter one.
    for (std::size_t i = 0; i < layout.fields.size() && i < fields.size(); ++i) {
        const auto& r = layout.fields[i];
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_rectangle(cr, r.x, r.y, r.width, r.height);
        cairo_fill_preserve(cr);
        if (i == focused) cairo_set_source_rgb(cr, 0.2, 0.45, 0.95);
        else cairo_set_source_rgb(cr, 0.75, 0.75, 0.75);
        cairo_stroke(cr);
        const std::string value = fields[i].value("value", "");
        // An empty field shows its placeholder in grey, a filled one its value in black.
        if (value.empty()) text(cr, fields[i].value("placeholder", ""), r.x + 5, r.y, r.height, "Sans 9", 0.6, 0.6, 0.6);
        else text(cr, value, r.x + 5, r.y, r.height, "Sans 9", 0, 0, 0);
    }
    const auto buttons = alert.value("buttons", json::array());
    for (std::size_t i = 0; i < layout.buttons.size() && i < buttons.size(); ++i) {
        const auto& r = layout.buttons[i];
        // The first button counts as the default one: accent colour here and, through shade below,
        // a white title instead of black.
        if (i == 0) cairo_set_source_rgb(cr, 0.2, 0.45, 0.95);
        else cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_rectangle(cr, r.x, r.y, r.width, r.height);
        cairo_fill_preserve(cr);
        cairo_set_source_rgb(cr, 0.72, 0.72, 0.72);
        cairo_stroke(cr);
        const std::string title = buttons[i].is_string() ? buttons[i].get<std::string>() : std::string();
        // text only reports a width after drawing, so the title is measured on a layout of its own
        // first. The font must be the same as in the text call below, or the title is off centre.
        PangoLayout* measure = pango_cairo_create_layout(cr);
        PangoFontDescription* description = pango_font_description_from_string("Sans 9.5");
        pango_layout_set_font_description(measure, description);
        pango_layout_set_text(measure, title.c_str(), -1);
        int w = 0, h = 0;
        pango_layout_get_pixel_size(measure, &w, &h);
        pango_font_description_free(description);
        g_object_unref(measure);
        const double shade = i == 0 ? 1 : 0;
        text(cr, title, r.x + (r.width - w) / 2, r.y, r.height, "Sans 9.5", shade, shade, shade);
    }
}

// PNG bytes as a Cairo surface (null when they do not decode).
cairo_surface_t* surfaceFrom(const std::vector<std::uint8_t>& png) {
    // A cursor over the PNG bytes for Cairo's read callback. It borrows the vector's memory, which
    // is enough because the whole image is read before the create call returns.
    struct Reader {
        const std::uint8_t* at;
        std::size_t left;
    } reader{png.data(), png.size()};
    cairo_surface_t* surface = cairo_image_surface_create_from_png_stream(
        [](void* closure, unsigned char* data, unsigned int size) {
            auto* r = static_cast<Reader*>(closure);
            // Cairo asks for exact amounts, so a request beyond the remaining bytes means the data
            // is cut short; the error ends the decoding, also for an empty vector.
            if (size > r->left) return CAIRO_STATUS_READ_ERROR;
            std::memcpy(data, r->at, size);
            r->at += size;
            r->left -= size;
            return CAIRO_STATUS_SUCCESS;
        },
        &reader);
    // On failure Cairo returns a surface in an error state rather than a null pointer, so the
    // status has to be checked, and that surface is released before null is returned.
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return nullptr;
    }
    return surface;
}

// Copies GLib's buffer by its length, since the bytes may contain zeros, and frees it with g_free,
// so callers own only the vector.
std::vector<std::uint8_t> decodedBase64(const std::string& text) {
    gsize length = 0;
    guchar* bytes = g_base64_decode(text.c_str(), &length);
    std::vector<std::uint8_t> result(bytes, bytes + length);
    g_free(bytes);
    return result;
}

// A base64 PNG handed over by its owner, as a Cairo surface (null when it does not decode or has no pixels).
cairo_surface_t* imageFrom(const json& images, const std::string& section, int key) {
    // JSON object keys are strings, so window 42 is looked up as "42". Both levels are tested
    // first because reading a missing key of a const object is not allowed.
    if (!images.contains(section) || !images[section].contains(std::to_string(key))) return nullptr;
    cairo_surface_t* surface = surfaceFrom(decodedBase64(images[section][std::to_string(key)].get_ref<const std::string&>()));
    // paintImage and the status item code divide by the image's size, so a surface with a zero
    // side must not reach them.
    if (surface && (cairo_image_surface_get_width(surface) <= 0 || cairo_image_surface_get_height(surface) <= 0)) {
        cairo_surface_destroy(surface);
        return nullptr;
    }
    return surface;
}

// Paints the image scaled into the rectangle (its pixels are at the backing scale).
void paintImage(cairo_t* cr, cairo_surface_t* image, double x, double y, double width, double height) {
    cairo_save(cr);
    cairo_rectangle(cr, x, y, width, height);
    // The clip is what bounds the painting: cairo_paint fills all it can reach, and the padded
    // pattern below has no edge of its own.
    cairo_clip(cr);
    cairo_translate(cr, x, y);
    // Scales each axis by itself: an image 44 pixels wide painted 22 wide gets a factor of 0.5.
    // The translation comes first, so it is not scaled along with the image.
    cairo_scale(cr, width / cairo_image_surface_get_width(image), height / cairo_image_surface_get_height(image));
    cairo_set_source_surface(cr, image, 0, 0);
    // Scaled up, the edges keep their colour instead of fading into what lies beneath.
    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
    cairo_paint(cr);
    cairo_restore(cr);
}

// Paints an owner's status-item image: a template image as a shape in the bar's text colour,
// any other in its own colours.
void paintItemImage(cairo_t* cr, cairo_surface_t* image, bool isTemplate, double x, double y, double width, double height) {
    if (!isTemplate) {
        paintImage(cr, image, x, y, width, height);
        return;
    }
    cairo_save(cr);
    cairo_rectangle(cr, x, y, width, height);
    cairo_clip(cr);
    cairo_translate(cr, x, y);
    cairo_scale(cr, width / cairo_image_surface_get_width(image), height / cairo_image_surface_get_height(image));
    cairo_set_source_rgb(cr, 0, 0, 0);
    // Only the image's alpha counts here. The black source shows where the image is opaque, and
    // the image's own colours are dropped.
    cairo_mask_surface(cr, image, 0, 0);
    cairo_restore(cr);
}

// A symbol drawn by the application's renderer, as the platform draws an SF Symbol, into a
// square of `side` points at (x, y).
void drawSymbol(cairo_t* cr, const std::string& name, double x, double y, double side) {
    // Rendered at scale 2 so that it has pixels to spare; paintImage fits whatever size comes back
    // into the square. If rendering fails, nothing is drawn.
    auto png = ui::renderPNG(ui::Image(name).frame(side, side), {.size = {side, side}, .scale = 2});
    if (!png) return;
    if (auto* image = surfaceFrom(*png)) {
        paintImage(cr, image, x, y, side, side);
        cairo_surface_destroy(image);
    }
}

// One menu (or submenu) as MenuLayout places it, the highlighted row in the accent colour.
void drawMenu(cairo_t* cr, const json& menu, const MenuLayout& layout, int highlighted) {
    const double row = MenuLayout::rowHeight, menuWidth = layout.frame.width;
    const double left = layout.frame.x;
    cairo_set_source_rgba(cr, 0.97, 0.97, 0.97, 0.98);
    cairo_rectangle(cr, left, layout.frame.y, menuWidth, layout.frame.height);
    cairo_fill_preserve(cr);
    cairo_set_source_rgb(cr, 0.7, 0.7, 0.7);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
    for (const auto& placed : layout.rows) {
        // The layout refers to entries by index, so it must have been made from this same menu
        // array.
        const auto& entry = menu[placed.index];
        const double at = placed.top;
        // Separators and section headers leave the loop early, so they never get a highlight, a
        // state mark or an icon.
        if (entry.value("separator", false)) {
            cairo_set_source_rgb(cr, 0.82, 0.82, 0.82);
            cairo_rectangle(cr, left + 10, at + row * 0.25, menuWidth - 20, 1);
            cairo_fill(cr);
            continue;
        }
        if (entry.value("sectionHeader", false)) {
            text(cr, entry.value("title", ""), left + 14, at, row, "Sans Bold 8", 0.5, 0.5, 0.5);
            continue;
        }
        // The highlight is painted before the row's texts, which would otherwise lie under it. A
        // highlighted value of -1 matches no row.
        if (static_cast<int>(placed.index) == highlighted && placed.choosable) {
            // The row the arrow keys or the pointer are on.
            cairo_set_source_rgba(cr, 0.2, 0.45, 0.95, 0.9);
            cairo_rectangle(cr, left + 5, at, menuWidth - 10, placed.height);
            cairo_fill(cr);
        }
        // Each level moves the state mark and the title 10 to the right, so level 2 puts the title
        // at left + 42.
        const double indent = 10 * entry.value("indentationLevel", 0);
        const double grey = entry.value("enabled", true) ? 0.0 : 0.55;
        const int state = entry.value("state", 0);
        // State 1 is a check mark and any other non-zero state a dash. The mark sits in the space
        // before titleX, so titles line up with or without one.
        if (state != 0) text(cr, state == 1 ? "✓" : "–", left + 6 + indent, at, row, "Sans 10", grey, grey, grey);
        double titleX = left + 22 + indent;
        if (entry.contains("icon") && entry["icon"].is_string()) {
            if (auto* icon = surfaceFrom(decodedBase64(entry["icon"].get<std::string>()))) {
                paintImage(cr, icon, titleX, at + 3, 16, 16);
                cairo_surface_destroy(icon);
            }
            // Moves on even when the icon did not decode, so the title stays in line with those of
            // other rows that have icons.
            titleX += 21;
        } else if (const std::string symbol = entry.value("symbol", ""); !symbol.empty()) {
            drawSymbol(cr, symbol, titleX, at + 4, 14);
            titleX += 20;
        }
        text(cr, entry.value("title", ""), titleX, at, row, "Sans 10", grey, grey, grey);
        if (const std::string key = entry.value("keyEquivalent", ""); !key.empty())
            text(cr, "⌘" + key, left + menuWidth - 44, at, row, "Sans 10", 0.45, 0.45, 0.45);
        if (entry.contains("submenu")) text(cr, "›", left + menuWidth - 20, at, row, "Sans 10", 0.4, 0.4, 0.4);
        // Centred at 0.7 + 0.45 = 1.15 row heights below the row's top, under the title, so an
        // entry with a subtitle needs a placed row taller than rowHeight.
        if (const std::string subtitle = entry.value("subtitle", ""); !subtitle.empty())
            text(cr, subtitle, titleX, at + row * 0.7, row * 0.9, "Sans 8", 0.45, 0.45, 0.45);
    }
}

// The full record of a window (style, colours), from the state's window details.
json detailOf(const json& state, int number) {
    for (const auto& w : state.value("windowDetails", json::array()))
        if (w.value("number", -1) == number) return w;
    // An empty object lets drawWindow fall back to its defaults: a window without a record is
    // drawn as titled, with none of the three title bar buttons enabled.
    return json::object();
}

// One window of the window list at its alpha: titled windows with their title bar, borderless
// ones (panels, overlays) as their background colour under their content.
void drawWindow(cairo_t* cr, const json& w, const json& detail, const json& images) {
    const auto& b = w.at("kCGWindowBounds");
    const double x = num(b, "X"), y = num(b, "Y"), ww = num(b, "Width"), wh = num(b, "Height");
    const auto style = detail.value("style", json::array({"titled"}));
    const bool titled = std::find(style.begin(), style.end(), "titled") != style.end();
    // The window is drawn opaque into a group and blended once at the end. Applying the alpha to
    // each step instead would let the background show through the content.
    cairo_push_group(cr);
    if (titled) {
        // The title bar and content as the owner's renderer draws them for `--ctl screenshot`.
        const auto number = std::to_string(w.value("kCGWindowNumber", -1));
        // Stays empty when the owner handed over no picture for this window; the title bar is
        // still rendered then.
        std::vector<std::uint8_t> picture;
        if (images.contains("windows") && images["windows"].contains(number))
            picture = decodedBase64(images["windows"][number].get<std::string>());
        // Capped at the window's height, so the content height below cannot go negative; the max
        // calls then keep both sides at 1 or more for the renderer.
        const double barHeight = std::min(ui::titleBarHeight, wh);
        ui::RenderOptions options{.size = {std::max(1.0, ww), std::max(1.0, wh - barHeight)}, .scale = 1};
        options.windowTitle = w.value("kCGWindowName", "");
        options.closable = std::find(style.begin(), style.end(), "closable") != style.end();
        options.miniaturizable = std::find(style.begin(), style.end(), "miniaturizable") != style.end();
        options.zoomable = std::find(style.begin(), style.end(), "resizable") != style.end();
        auto drawn = ui::renderWindowPicture(options, picture, {0, 0, options.size.width, options.size.height});
        // When the renderer gives nothing or its PNG does not decode, the window is reduced to the
        // outline drawn below.
        if (cairo_surface_t* window = drawn ? surfaceFrom(*drawn) : nullptr) {
            paintImage(cr, window, x, y, ww, wh);
            cairo_surface_destroy(window);
        }
        cairo_set_source_rgba(cr, 0, 0, 0, 0.35);
        cairo_set_line_width(cr, 1);
        cairo_rectangle(cr, x + 0.5, y + 0.5, ww - 1, wh - 1);
        cairo_stroke(cr);
    } else {
        const std::string colour = detail.value("backgroundColor", "windowBackground");
        if (colour != "clear") {
            // Only black and white are told apart; every other colour name comes out as the same
            // light grey. For "clear" nothing is filled, and the group stays transparent around
            // the content.
            const double grey = colour == "black" ? 0 : colour == "white" ? 1 : 0.96;
            cairo_set_source_rgb(cr, grey, grey, grey);
            cairo_rectangle(cr, x, y, ww, wh);
            cairo_fill(cr);
        }
    }
    // The owner's drawing of a borderless window's content fills it.
    if (auto* image = titled ? nullptr : imageFrom(images, "windows", w.value("kCGWindowNumber", -1))) {
        paintImage(cr, image, x, y, ww, wh);
        cairo_surface_destroy(image);
    }
    cairo_pop_group_to_source(cr);
    // Clamped to the range from 0 to 1; a window without an alpha value is painted fully opaque.
    cairo_paint_with_alpha(cr, std::clamp(w.value("kCGWindowAlpha", 1.0), 0.0, 1.0));
}

}  // namespace

static_assert(kTitleBarHeight == ui::titleBarHeight, "the window server hit-tests the title bar the renderer draws");

namespace {

// The screens as `drawScreen` describes, on a Cairo surface of their own (the caller destroys it).
std::expected<cairo_surface_t*, std::string> composite(const json& state, double& originX, double& originY) {
    try {
        const auto& screens = state.at("screens").at("screens");
        // The first screen is the menu-bar screen, and its top left is where window bounds start.
        // With an empty list at(0) throws, which the catch below reports.
        const auto& screen = screens.at(0);
        const auto& frame = screen.at("frame");
        const double width = num(frame, "width"), height = num(frame, "height");
        const double bar = num(screen, "menuBarHeight");
        const double top = num(frame, "y") + height;  // screen space is y up; the image is y down

        // The image holds every screen as they are arranged; the menu-bar screen's top left is
        // the origin of window-list bounds.
        double minX = num(frame, "x"), maxX = minX + width, minY = num(frame, "y"), maxY = top;
        // Grows the extent over all screens. A main screen of 1440x900 at (0, 0) with one of
        // 1600x1000 at (-1600, 100) gives x from -1600 to 1440 and y from 0 to 1100, an image of
        // 3040x1100.
        for (const auto& s : screens) {
            const auto& f = s.at("frame");
            minX = std::min(minX, num(f, "x"));
            maxX = std::max(maxX, num(f, "x") + num(f, "width"));
            minY = std::min(minY, num(f, "y"));
            maxY = std::max(maxY, num(f, "y") + num(f, "height"));
        }
        // Checked before the surface is created, so this return has nothing to release, and before
        // the sizes are cast to int.
        if (maxX - minX > 32768 || maxY - minY > 32768)
            return std::unexpected(std::string("cannot draw the screen: the screens span more than 32768 points"));
        cairo_surface_t* surface =
            cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(maxX - minX), static_cast<int>(maxY - minY));
        cairo_t* cr = cairo_create(surface);
        cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);  // between screens
        cairo_paint(cr);
        // Each screen's desktop.
        for (const auto& s : screens) {
            const auto& f = s.at("frame");
            // Flips y against the highest edge. In the example above the second screen lands at
            // (0, 0) and the main one at (1600, 1100 - 900 = 200).
            const double sx = num(f, "x") - minX, sy = maxY - (num(f, "y") + num(f, "height")), sh = num(f, "height");
            cairo_pattern_t* desktop = cairo_pattern_create_linear(0, sy, 0, sy + sh);
            cairo_pattern_add_color_stop_rgb(desktop, 0, 0.20, 0.35, 0.60);
            cairo_pattern_add_color_stop_rgb(desktop, 1, 0.55, 0.40, 0.65);
            cairo_set_source(cr, desktop);
            cairo_rectangle(cr, sx, sy, num(f, "width"), sh);
            cairo_fill(cr);
            cairo_pattern_destroy(desktop);
        }
        // From here on, (0, 0) is the menu-bar screen's top left, so window bounds can be used as
        // they are; in the example this moves by (1600, 200). The desktops above are placed in
        // image coordinates and must be painted before it.
        cairo_translate(cr, -minX, maxY - top);

        const auto& images = state.value("contents", json::object());
        // Windows, back to front.
        const auto& windows = state.value("windows", json::array());
        // The list runs front to back, so it is walked in reverse to let nearer windows cover
        // farther ones.
        for (auto w = windows.rbegin(); w != windows.rend(); ++w) {
            // Layer 24 is the dividing line: windows below it are painted here, under the menu
            // bar, and the rest in the last loop. Both tests must use the same number, or a window
            // is drawn twice or not at all.
            if (w->value("kCGWindowLayer", 0) >= 24 || !w->value("kCGWindowIsOnscreen", true)) continue;
            drawWindow(cr, *w, detailOf(state, w->value("kCGWindowNumber", -1)), images);
        }

        // Open panels and alerts waiting for an answer, the newest on top.
        for (const auto& panel : state.value("openPanels", json::array()))
            if (panel.is_object()) drawAlert(cr, Machine::openPanelAsAlert(panel), Rect{num(frame, "x"), num(frame, "y"), width, height});
        // Painted after the open panels, so an alert covers a panel where they overlap. Entries
        // that are not objects are skipped.
        for (const auto& alert : state.value("alerts", json::array()))
            if (alert.is_object()) drawAlert(cr, alert, Rect{num(frame, "x"), num(frame, "y"), width, height});

        // The menu bar: the owning application's name on the left, status items on the right.
        cairo_set_source_rgba(cr, 0.93, 0.93, 0.95, 0.92);
        cairo_rectangle(cr, 0, 0, width, bar);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 0, 0, 0);  // the Apple menu
        cairo_arc(cr, 20, bar / 2, 6, 0, 2 * M_PI);
        cairo_fill(cr);
        const auto& apps = state.value("apps", json::object());
        // The owner may be null when no application has the menu bar; then no name is written.
        if (apps.contains("menuBarOwner") && apps["menuBarOwner"].is_number_integer())
            for (const auto& app : apps.value("applications", json::array()))
                if (app.value("pid", 0) == apps["menuBarOwner"].get<int>())
                    text(cr, app.value("localizedName", ""), 40, 0, bar, "Sans Bold 10", 0, 0, 0);

        for (const auto& item : state.at("statusbar").at("items")) {
            // An item with a null frame has no place in the bar to draw at.
            if (item["frame"].is_null()) continue;
            const auto& f = item["frame"];
            const double x = num(f, "x"), w = num(f, "width");
            // From y up to y down, relative to the menu-bar screen's top: with top 900, a frame at
            // y 876 and 24 high gives 0.
            const double y = top - (num(f, "y") + num(f, "height"));
            cairo_set_source_rgba(cr, 0, 0, 0, item.value("system", false) ? 0.10 : 0.06);
            cairo_rectangle(cr, x + 1, y + 3, std::max(0.0, w - 2), num(f, "height") - 6);
            cairo_fill(cr);
            // How the owner set its button up: where the image goes, a template image or not,
            // monospaced digits.
            const auto look = item.value("button", json::object());
            const std::string position = look.value("imagePosition", "imageLeading");
            const bool tabular = look.value("monospacedDigits", false);
            // The image position decides what is shown: "imageOnly" drops the title, "noImage"
            // drops the image, and the other values keep both.
            const std::string shownTitle = position == "imageOnly" ? "" : item.value("title", "");
            cairo_surface_t* image = position == "noImage" ? nullptr : imageFrom(images, "statusItems", item.value("item", -1));
            if (image) {
                // The button's image at its natural size in points (2 pixels each): centred alone,
                // else before the title, or after it for a trailing image.
                const double iw = cairo_image_surface_get_width(image) / 2.0, ih = cairo_image_surface_get_height(image) / 2.0;
                // Only ever shrinks: an image of 36x36 pixels is 18x18 points and keeps that size
                // in an item 24 high, but in one 12 high the factor is 12 / 18 and it becomes
                // 12x12.
                const double h = num(f, "height"), fit = std::min({1.0, w / iw, h / ih});
                const bool trailing = position == "imageRight" || position == "imageTrailing";
                double imageX = shownTitle.empty() ? x + (w - iw * fit) / 2 : x + 4;
                // The title has to be drawn first here, because text returns the width that tells
                // where the image goes: 4 before the title and 3 after it.
                if (!shownTitle.empty() && trailing) imageX = x + 4 + text(cr, shownTitle, x + 4, y, h, "Sans 9", 0, 0, 0, tabular) + 3;
                paintItemImage(cr, image, look.value("imageTemplate", false), imageX, y + (h - ih * fit) / 2, iw * fit, ih * fit);
                cairo_surface_destroy(image);
                if (!shownTitle.empty() && !trailing) text(cr, shownTitle, imageX + iw * fit + 3, y, h, "Sans 9", 0, 0, 0, tabular);
                // An item with its owner's image is finished; the code below is for items that
                // came without one or whose image did not decode.
                continue;
            }
            // Another application's item: its image (a symbol glyph at the image's width), then its title.
            const double h = num(f, "height");
            double at = x + 4;
            if (const double imageWidth = item.value("imageWidth", 0.0); imageWidth > 0 && position != "noImage") {
                // The glyph is the largest square that fits the image's slot and the item: with
                // imageWidth 18, height 16 and width 30 the side is min(18, 12, 26) = 12, centred
                // in the slot by an offset of 3.
                const double side = std::min({imageWidth, h - 4, std::max(0.0, w - 4)});
                const std::string symbol = item.value("symbol", "");
                drawSymbol(cr, symbol.empty() ? "circle.fill" : symbol, at + (imageWidth - side) / 2, y + (h - side) / 2, side);
                // Advances by the slot's full width, not the glyph's side, so the title's place
                // does not depend on how far the glyph was shrunk.
                at += imageWidth + 3;
            }
            if (!shownTitle.empty()) {
                // Cuts a title that is too long at the item's frame, so it does not run into its
                // neighbour.
                cairo_save(cr);
                cairo_rectangle(cr, x, y, w, h);
                cairo_clip(cr);
                text(cr, shownTitle, at, y, h, "Sans 9", 0, 0, 0, tabular);
                cairo_restore(cr);
            }
        }

        // An open menu hangs below its status item, or where the application popped it up.
        if (const auto& open = state.value("openMenu", json()); open.is_object() && open.contains("menu") && open["menu"].is_array()) {
            // Stays empty for a menu that was popped up at a location, and also when no item with
            // a frame matches the open menu.
            std::optional<Rect> itemFrame;
            if (!open.value("location", json()).is_object())
                for (const auto& item : state.at("statusbar").at("items")) {
                    // The two defaults differ on purpose in value: an item without a number and a
                    // menu without one compare as -1 and -2, so they never match.
                    if (item.value("item", -1) != open.value("item", -2) || item["frame"].is_null()) continue;
                    const auto& f = item["frame"];
                    // Kept in screen coordinates with y up, like screenFrame below; only the
                    // highlight is flipped for drawing.
                    itemFrame = Rect{num(f, "x"), num(f, "y"), num(f, "width"), num(f, "height")};
                    // The item is highlighted while its menu is open.
                    cairo_set_source_rgba(cr, 0, 0, 0, 0.18);
                    cairo_rectangle(cr, num(f, "x"), top - (num(f, "y") + num(f, "height")) + 2, num(f, "width"), num(f, "height") - 4);
                    cairo_fill(cr);
                }
            const Rect screenFrame{num(frame, "x"), num(frame, "y"), width, height};
            const auto layout = MenuLayout::of(open, screenFrame, bar, itemFrame);
            drawMenu(cr, open["menu"], layout, open.value("highlighted", -1));
            // Drawn after its parent menu, so it lies on top where the two overlap. The index of
            // the expanded row picks the entry whose submenu is drawn.
            if (const auto submenu = MenuLayout::submenuOf(open, layout, screenFrame))
                drawMenu(cr, open["menu"][static_cast<std::size_t>(open.value("expanded", 0))]["submenu"], *submenu,
                         open.value("subHighlighted", -1));
        }

        // The camera housing covers whatever stands beneath it.
        if (screen.contains("auxiliaryTopLeftArea") && !screen["auxiliaryTopLeftArea"].is_null() &&
            !screen["auxiliaryTopRightArea"].is_null()) {
            // The housing is the gap between the two areas: if the left one spans 0 to 600 and the
            // right one starts at 840, the black shape runs from 600 to 840.
            const double left = num(screen["auxiliaryTopLeftArea"], "x") + num(screen["auxiliaryTopLeftArea"], "width");
            const double right = num(screen["auxiliaryTopRightArea"], "x");
            cairo_set_source_rgb(cr, 0, 0, 0);
            const double radius = 8;
            cairo_new_path(cr);
            cairo_move_to(cr, left, 0);
            cairo_line_to(cr, right, 0);
            cairo_line_to(cr, right, bar - radius);
            // With y down, angles grow clockwise on the image, so this arc turns from the right
            // side to the bottom edge and the next one from the bottom to the left side. The top
            // corners stay square against the screen's edge.
            cairo_arc(cr, right - radius, bar - radius, radius, 0, M_PI / 2);
            cairo_line_to(cr, left + radius, bar);
            cairo_arc(cr, left + radius, bar - radius, radius, M_PI / 2, M_PI);
            cairo_close_path(cr);
            cairo_fill(cr);
        }

        // Windows above the menu bar (panels at the status level and up, overlays, the screen
        // saver), back to front; status items and the open menu are drawn above already.
        std::set<int> drawn;
        // Numbers of windows that stand for things already painted. Without this set the loop
        // below would cover the items and the menu with plain window backgrounds.
        for (const auto& item : state.at("statusbar").at("items")) drawn.insert(item.value("windowNumber", -1));
        // The menu's window number is taken from its own entry when it has one, otherwise worked
        // out by openMenuWindowNumber.
        if (const auto& open = state.value("openMenu", json()); open.is_object() && open.contains("window") && open["window"].is_number_integer())
            drawn.insert(open["window"].get<int>());
        else if (open.is_object())
            drawn.insert(openMenuWindowNumber(open));
        for (auto w = windows.rbegin(); w != windows.rend(); ++w) {
            const int number = w->value("kCGWindowNumber", -1);
            // The counterpart of the first window loop: layer 24 and up, painted after the housing
            // and so on top of it.
            if (w->value("kCGWindowLayer", 0) < 24 || !w->value("kCGWindowIsOnscreen", true) || drawn.contains(number)) continue;
            drawWindow(cr, *w, detailOf(state, number), images);
        }

        // Only the context goes; the surface has its own reference and passes to the caller.
        cairo_destroy(cr);
        // The origin is where the image's first pixel lies in window-list coordinates. In the
        // example above it is (-1600, 900 - 1100 = -200), the reverse of the translation.
        originX = minX;
        originY = top - maxY;
        return surface;
    } catch (const json::exception& e) {
        // A missing key or a value of the wrong type in the state ends up here and becomes an
        // error text instead of an exception for the caller.
        return std::unexpected(std::string("cannot draw the screen: ") + e.what());
    }
}

}  // namespace

// Asks through the given function, one op after another, and files each reply under the key
// composite reads it by. Renaming a key here has to be matched there: some missing keys end in an
// error, while others just leave that part of the picture out.
json screenViews(const std::function<json(const json&)>& call) {
    return {{"screens", call({{"op", "screens"}})},
            {"statusbar", call({{"op", "statusbar"}})},
            {"apps", call({{"op", "apps"}})},
            {"windows", call({{"op", "windows.list"}, {"onScreenOnly", true}})},
            {"windowDetails", call({{"op", "windows.detail"}})},
            {"openMenu", call({{"op", "menu.show"}})},
            {"alerts", call({{"op", "alerts"}})},
            {"openPanels", call({{"op", "openpanels"}})}};
}

// Copies the composited surface into a picture that owns its pixels, one pixel per point, together
// with the origin composite worked out. On failure the error text is passed on and there is no
// surface to release.
std::expected<ScreenPicture, std::string> drawScreen(const json& state) {
    ScreenPicture picture;
    auto surface = composite(state, picture.originX, picture.originY);
    if (!surface) return std::unexpected(surface.error());
    // Cairo requires a flush before the pixels are read directly, so that pending drawing has
    // reached the memory.
    cairo_surface_flush(*surface);
    picture.width = cairo_image_surface_get_width(*surface);
    picture.height = cairo_image_surface_get_height(*surface);
    const int stride = cairo_image_surface_get_stride(*surface);
    const unsigned char* data = cairo_image_surface_get_data(*surface);
    picture.pixels.resize(static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.height));
    // Copied row by row because a surface's stride may be longer than its pixels; the picture's
    // rows follow each other without padding.
    for (int row = 0; row < picture.height; ++row)
        std::memcpy(&picture.pixels[static_cast<std::size_t>(row) * static_cast<std::size_t>(picture.width)],
                    data + static_cast<std::size_t>(row) * static_cast<std::size_t>(stride), static_cast<std::size_t>(picture.width) * 4);
    cairo_surface_destroy(*surface);
    return picture;
}

// Writes the composited screens to a PNG file. An empty string means success; otherwise the result
// is the error text, either from composite or naming the path that could not be written.
std::string drawScreenshot(const json& state, const std::string& pngPath) {
    double originX = 0, originY = 0;
    auto surface = composite(state, originX, originY);
    if (!surface) return surface.error();
    const auto status = cairo_surface_write_to_png(*surface, pngPath.c_str());
    // Released before the status is looked at, so both ways out below leave nothing behind.
    cairo_surface_destroy(*surface);
    if (status != CAIRO_STATUS_SUCCESS) return "cannot write " + pngPath + ": " + cairo_status_to_string(status);
    return {};
}

}  // namespace kelvory::simmac
