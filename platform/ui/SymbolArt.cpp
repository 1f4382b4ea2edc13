/*
 * Draws a named symbol with cairo as strokes and fills laid out in a unit square, y down. A name
 * is split at its dots into a Parsed, which selects either a whole picture or a mark, a container
 * shape or both. draw checks the name against the system's list, maps the unit square onto the
 * caller's rectangle and then hands over to the picture code, the mark and container code or the
 * placeholder. The helpers rely on that transform and on the round caps and joins set there. The
 * path helpers just build a path, which their caller strokes or fills, and templatePNG runs draw
 * on a bitmap of its own.
 */
#include "platform/ui/SymbolArt.hpp"

#include <cmath>
#include <initializer_list>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "platform/ui/Renderer.hpp"
#include "platform/ui/SystemSymbols.hpp"

namespace kelvory::ui::symbols {
namespace {

enum class Container { none, circle, square, triangle, octagon };

// What a name asks for. A set `picture` wins in draw; otherwise a mark, a container or both are
// present, since parse refuses a name that yields none of the three.
struct Parsed {
    // Empty for a bare shape such as "circle.fill".
    std::string mark;
    Container container = Container::none;
    bool filled = false;
    std::string picture;  // a whole picture instead of mark and container
    bool slash = false;   // crossed out
    bool saucer = false;  // "cup.and.saucer"
    bool waves = false;   // "….heat.waves": steam rising
};

// The first part of a name is looked up here and then in `pictures`. An entry needs a branch of
// the same name in markPath or drawPicture: without one the name would parse and then draw
// nothing, not even the placeholder.
const std::set<std::string> marks = {"checkmark", "xmark", "exclamationmark", "info", "plus", "minus", "questionmark"};
const std::set<std::string> pictures = {"gearshape", "fanblades", "fanblade", "accessibility", "app", "tray", "house",
                                        "display", "bolt", "power", "person", "chevron", "server", "sun", "menubar",
                                        "cup", "bubbles", "speaker", "macwindow", "command", "archivebox", "lefthalf",
                                        "hand", "wifi", "star", "moon", "folder", "leaf", "shippingbox", "eye"};

// Gives at least one part, so parse may read parts[0] unchecked: an empty name gives one empty
// part, which matches no table and is refused.
std::vector<std::string> split(const std::string& name) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : name) {
        if (c == '.') {
            parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    // The last part has no dot after it to push it: "plus.circle" pushes "plus" in the loop and
    // "circle" here.
    parts.push_back(part);
    return parts;
}

// Container::none doubles as "not a shape word", which parse uses as its test.
Container containerOf(const std::string& s) {
    if (s == "circle") return Container::circle;
    if (s == "square") return Container::square;
    if (s == "triangle") return Container::triangle;
    if (s == "octagon") return Container::octagon;
    return Container::none;
}

// Reads a name from its first part on: "xmark.circle.fill" gives mark xmark, container circle,
// filled. Returns nothing for a name it can't place, and draw then falls back to the placeholder.
std::optional<Parsed> parse(const std::string& name) {
    auto parts = split(name);
    Parsed p;
    // Has to come before the general rules: its first part is a shape word, and the bare shape
    // branch below would refuse "lefthalf".
    if (name == "circle.lefthalf.filled") {
        p.picture = "lefthalf";
        return p;
    }
    std::size_t i = 0;
    if (marks.contains(parts[0])) {
        p.mark = parts[0];
        i = 1;
    } else if (pictures.contains(parts[0])) {
        p.picture = parts[0];
        // Pictures are lenient: a word not tested here is skipped, where marks and bare shapes
        // refuse it. "house.fill" sets `filled`; "house.other" would still be a plain house.
        for (std::size_t k = 1; k < parts.size(); ++k) {
            if (parts[k] == "fill") p.filled = true;
            else if (parts[k] == "slash") p.slash = true;
            else if (parts[k] == "saucer") p.saucer = true;
            else if (parts[k] == "waves") p.waves = true;
            else if (containerOf(parts[k]) != Container::none) p.container = containerOf(parts[k]);
        }
        return p;
    } else if (containerOf(parts[0]) != Container::none) {
        p.container = containerOf(parts[0]);
        i = 1;
        for (; i < parts.size(); ++i) {
            // A bare shape takes no other word than "fill", so "circle.fill" passes and
            // "circle.plus" is refused.
            if (parts[i] == "fill") p.filled = true;
            else return std::nullopt;
        }
        return p;
    } else {
        return std::nullopt;
    }
    for (; i < parts.size(); ++i) {
        // A mark takes one container. In "plus.circle.square" the second shape word fails this
        // test, since the container is already set, and the whole name is refused.
        if (parts[i] == "fill") p.filled = true;
        else if (containerOf(parts[i]) != Container::none && p.container == Container::none) p.container = containerOf(parts[i]);
        else return std::nullopt;
    }
    return p;
}

void source(cairo_t* cr, RGBA c) { cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a); }

// A closed outline through the points, in order.
void polygon(cairo_t* cr, std::initializer_list<std::pair<double, double>> points) {
    bool first = true;
    for (const auto& [x, y] : points) {
        if (first) cairo_move_to(cr, x, y);
        else cairo_line_to(cr, x, y);
        first = false;
    }
    cairo_close_path(cr);
}

// A picture's outline: solid in its ".fill" form, drawn as a line otherwise.
void fillOrStroke(cairo_t* cr, bool filled) {
    // Either call also empties the path, so whatever a caller adds afterwards is a separate shape.
    if (filled) cairo_fill(cr);
    else cairo_stroke(cr);
}

// Adds the shape's outline to the path and leaves filling or stroking to the caller. The path
// should be empty before: cairo_arc draws a line from the current point, if there is one, to the
// start of the circle.
void containerPath(cairo_t* cr, Container c) {
    switch (c) {
    // With the 0.08 line draw uses for outlines, the ring's outer edge is at 0.46 + 0.04 = 0.5
    // from the centre, just touching the unit square.
    case Container::circle: cairo_arc(cr, 0.5, 0.5, 0.46, 0, 2 * M_PI); break;
    case Container::square: {
        // Corner radius, then the near and far edges. The four corner arcs run clockwise from the
        // top right, and cairo adds the straight sides between them by itself.
        double r = 0.18, a = 0.06, b = 0.94;
        cairo_new_sub_path(cr);
        cairo_arc(cr, b - r, a + r, r, -M_PI / 2, 0);
        cairo_arc(cr, b - r, b - r, r, 0, M_PI / 2);
        cairo_arc(cr, a + r, b - r, r, M_PI / 2, M_PI);
        cairo_arc(cr, a + r, a + r, r, M_PI, 1.5 * M_PI);
        cairo_close_path(cr);
        break;
    }
    case Container::triangle:
        polygon(cr, {{0.5, 0.07}, {0.95, 0.88}, {0.05, 0.88}});
        break;
    case Container::octagon:
        for (int k = 0; k < 8; ++k) {
            // Starting an eighth of π round puts flat sides, not corners, at the top, bottom, left
            // and right.
            double a = M_PI / 8 + k * M_PI / 4;
            double x = 0.5 + 0.47 * std::cos(a), y = 0.5 + 0.47 * std::sin(a);
            if (k == 0) cairo_move_to(cr, x, y);
            else cairo_line_to(cr, x, y);
        }
        cairo_close_path(cr);
        break;
    case Container::none: break;
    }
}

// The mark's strokes; `inside` shrinks it into a container.
void markPath(cairo_t* cr, const std::string& mark, bool inside, Container container, double& width) {
    // Everything in the mark is scaled about the centre by this factor, line width included.
    double s = inside ? 0.58 : 1.0;
    // A triangle is widest low down, so its mark moves down to sit where there is room for it.
    double dy = container == Container::triangle ? 0.08 : 0;
    // Maps a point of the full-size mark to its place. The corner (0.2, 0.2) of an xmark lands at
    // 0.5 - 0.3 × 0.58 = 0.326 both ways in a circle, and at (0.326, 0.406) in a triangle.
    auto P = [&](double x, double y) { return std::pair{0.5 + (x - 0.5) * s, 0.5 + dy + (y - 0.5) * s}; };
    auto line = [&](double x1, double y1, double x2, double y2) {
        auto [a, b] = P(x1, y1);
        auto [c, d] = P(x2, y2);
        cairo_move_to(cr, a, b);
        cairo_line_to(cr, c, d);
    };
    auto dot = [&](double x, double y, double r) {
        auto [a, b] = P(x, y);
        // Without a new sub-path the arc would be tied by a line to the stroke drawn before it.
        // The dot is stroked along with the rest of the mark, so it comes out half a line width
        // larger than its radius.
        cairo_new_sub_path(cr);
        cairo_arc(cr, a, b, r * s, 0, 2 * M_PI);
    };
    // Handed back for the caller to set before stroking. Inside a container the line is thicker
    // for the mark's size, to stay readable once shrunk: 0.2 × 0.58 = 0.116, against 0.13 for a
    // mark on its own.
    width = (inside ? 0.2 : 0.13) * s;
    if (mark == "checkmark") {
        auto [a, b] = P(0.15, 0.55);
        auto [c, d] = P(0.4, 0.8);
        auto [e, f] = P(0.85, 0.2);
        // One continuous line rather than two, so that the corner gets a join.
        cairo_move_to(cr, a, b);
        cairo_line_to(cr, c, d);
        cairo_line_to(cr, e, f);
    } else if (mark == "xmark") {
        line(0.2, 0.2, 0.8, 0.8);
        line(0.8, 0.2, 0.2, 0.8);
    } else if (mark == "exclamationmark") {
        line(0.5, 0.12, 0.5, 0.6);
        dot(0.5, 0.86, 0.09);
    } else if (mark == "info") {
        dot(0.5, 0.1, 0.08);
        line(0.5, 0.48, 0.5, 0.9);
    } else if (mark == "plus") {
        line(0.5, 0.15, 0.5, 0.85);
        line(0.15, 0.5, 0.85, 0.5);
    } else if (mark == "minus") {
        line(0.15, 0.5, 0.85, 0.5);
    } else if (mark == "questionmark") {
        auto [cx, cy] = P(0.5, 0.32);
        cairo_new_sub_path(cr);
        // Angles grow clockwise on screen: from the left end over the top to a little below the
        // right side. The line_to that follows continues from there to the foot of the hook.
        cairo_arc(cr, cx, cy, 0.22 * s, M_PI, 2.2 * M_PI);
        auto [a, b] = P(0.5, 0.66);
        cairo_line_to(cr, a, b);
        dot(0.5, 0.88, 0.08);
    }
}

// Draws a picture in the container colour alone; colors.mark plays no part. It must return with
// that colour still the source and dashing off, because draw may stroke a slash straight after it.
void drawPicture(cairo_t* cr, const Parsed& p, const SymbolColors& colors) {
    const std::string& n = p.picture;
    source(cr, colors.container);
    cairo_set_line_width(cr, 0.09);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    if (n == "gearshape") {
        // Both outlines run the same way round, so the default winding rule would fill the hub
        // too; even-odd leaves it as a hole.
        cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
        const int teeth = 8;
        for (int k = 0; k < teeth * 4; ++k) {
            double a = 2 * M_PI * (k - 0.5) / (teeth * 4);
            // Four points to a tooth, two on the outer radius and two on the inner. The half step
            // in the angle puts points 0 and 1 at -5.6° and +5.6°, so the first tooth is centred
            // on the right.
            double r = (k % 4 < 2) ? 0.48 : 0.37;
            double x = 0.5 + r * std::cos(a), y = 0.5 + r * std::sin(a);
            if (k == 0) cairo_move_to(cr, x, y);
            else cairo_line_to(cr, x, y);
        }
        cairo_close_path(cr);
        cairo_new_sub_path(cr);
        cairo_arc(cr, 0.5, 0.5, 0.15, 0, 2 * M_PI);
        cairo_fill(cr);
    } else if (n == "fanblades" || n == "fanblade") {
        for (int k = 0; k < 3; ++k) {
            cairo_save(cr);
            cairo_translate(cr, 0.5, 0.5);
            cairo_rotate(cr, k * 2 * M_PI / 3);
            cairo_scale(cr, 0.17, 0.3);
            cairo_arc(cr, 0.35, -1.0, 1.0, 0, 2 * M_PI);
            // The rotation and scaling are just for shaping the ellipse. The path isn't part of
            // the saved state, so the blade survives the restore and is filled below.
            cairo_restore(cr);
            cairo_fill(cr);
        }
        cairo_arc(cr, 0.5, 0.5, 0.1, 0, 2 * M_PI);
        cairo_fill(cr);
    } else if (n == "accessibility" || n == "person") {
        // The two names share one figure; this one adds a ring round it.
        if (n == "accessibility") {
            cairo_arc(cr, 0.5, 0.5, 0.46, 0, 2 * M_PI);
            cairo_stroke(cr);
        }
        cairo_arc(cr, 0.5, 0.27, 0.08, 0, 2 * M_PI);
        cairo_fill(cr);
        cairo_move_to(cr, 0.25, 0.42);
        cairo_line_to(cr, 0.75, 0.42);
        cairo_move_to(cr, 0.5, 0.42);
        cairo_line_to(cr, 0.5, 0.6);
        cairo_line_to(cr, 0.38, 0.8);
        cairo_move_to(cr, 0.5, 0.6);
        cairo_line_to(cr, 0.62, 0.8);
        cairo_stroke(cr);
    } else if (n == "app") {
        double dash[] = {0.12, 0.08};
        cairo_set_dash(cr, dash, 2, 0);
        containerPath(cr, Container::square);
        cairo_stroke(cr);
        // Left on, the dashes would carry over into a slash stroked after the picture.
        cairo_set_dash(cr, nullptr, 0, 0);
    } else if (n == "tray") {
        polygon(cr, {{0.08, 0.55}, {0.08, 0.88}, {0.92, 0.88}, {0.92, 0.55},
                     {0.66, 0.55}, {0.6, 0.68}, {0.4, 0.68}, {0.34, 0.55}});
        cairo_stroke(cr);
        for (double y : {0.18, 0.32, 0.46}) {
            cairo_move_to(cr, 0.24, y);
            cairo_line_to(cr, 0.76, y);
        }
        cairo_stroke(cr);
    } else if (n == "house") {
        polygon(cr, {{0.5, 0.1}, {0.92, 0.48}, {0.8, 0.48}, {0.8, 0.9}, {0.2, 0.9}, {0.2, 0.48}, {0.08, 0.48}});
        fillOrStroke(cr, p.filled);
    } else if (n == "display") {
        cairo_rectangle(cr, 0.06, 0.14, 0.88, 0.56);
        cairo_stroke(cr);
        cairo_move_to(cr, 0.32, 0.88);
        cairo_line_to(cr, 0.68, 0.88);
        cairo_move_to(cr, 0.5, 0.72);
        cairo_line_to(cr, 0.5, 0.86);
        cairo_stroke(cr);
    } else if (n == "star") {
        for (int k = 0; k < 10; ++k) {
            // Ten points alternate between the tips at 0.46 and the notches at 0.2, starting
            // straight up. The centre is at 0.54 because the two lower tips reach less far down
            // than the top one reaches up: the star spans about 0.08 to 0.91.
            const double a = -M_PI / 2 + k * M_PI / 5, r = k % 2 ? 0.2 : 0.46;
            if (k == 0) cairo_move_to(cr, 0.5 + r * std::cos(a), 0.54 + r * std::sin(a));
            else cairo_line_to(cr, 0.5 + r * std::cos(a), 0.54 + r * std::sin(a));
        }
        cairo_close_path(cr);
        fillOrStroke(cr, p.filled);
    } else if (n == "moon") {
        // A crescent: the outer disc less a disc shifted up and right.
        cairo_arc(cr, 0.5, 0.5, 0.4, 0.2 * M_PI, 1.7 * M_PI);
        // Runs back the other way round, through the disc's left side, to form the crescent's
        // inner edge. Cairo joins the ends of the two arcs with straight lines.
        cairo_arc_negative(cr, 0.66, 0.36, 0.3, 1.5 * M_PI + 0.15, 0.1 * M_PI);
        cairo_close_path(cr);
        fillOrStroke(cr, p.filled);
    } else if (n == "folder") {
        polygon(cr, {{0.06, 0.22}, {0.38, 0.22}, {0.46, 0.32}, {0.94, 0.32}, {0.94, 0.84}, {0.06, 0.84}});
        fillOrStroke(cr, p.filled);
    } else if (n == "leaf") {
        cairo_move_to(cr, 0.16, 0.84);
        cairo_curve_to(cr, 0.1, 0.4, 0.4, 0.12, 0.88, 0.12);
        cairo_curve_to(cr, 0.88, 0.6, 0.6, 0.9, 0.16, 0.84);
        cairo_close_path(cr);
        fillOrStroke(cr, p.filled);
        // The outline has been used up by now, so the vein is a stroke of its own; it begins just
        // outside the leaf, as a stem.
        cairo_move_to(cr, 0.12, 0.9);
        cairo_line_to(cr, 0.6, 0.4);
        cairo_stroke(cr);
    } else if (n == "shippingbox") {
        polygon(cr, {{0.5, 0.08}, {0.9, 0.28}, {0.9, 0.74}, {0.5, 0.94}, {0.1, 0.74}, {0.1, 0.28}});
        fillOrStroke(cr, p.filled);
        cairo_move_to(cr, 0.1, 0.28);
        cairo_line_to(cr, 0.5, 0.48);
        cairo_line_to(cr, 0.9, 0.28);
        cairo_move_to(cr, 0.5, 0.48);
        cairo_line_to(cr, 0.5, 0.94);
        cairo_stroke(cr);
    } else if (n == "bolt") {
        polygon(cr, {{0.58, 0.04}, {0.2, 0.56}, {0.48, 0.56}, {0.4, 0.96}, {0.8, 0.42}, {0.52, 0.42}});
        fillOrStroke(cr, p.filled);
    } else if (n == "power") {
        // Leaves a gap of 0.6 radians on either side of the top, where the upright bar goes.
        cairo_arc(cr, 0.5, 0.55, 0.36, -M_PI / 2 + 0.6, 1.5 * M_PI - 0.6);
        cairo_stroke(cr);
        cairo_move_to(cr, 0.5, 0.1);
        cairo_line_to(cr, 0.5, 0.5);
        cairo_stroke(cr);
    } else if (n == "server") {
        for (double y : {0.1, 0.4, 0.7}) {
            cairo_rectangle(cr, 0.1, y, 0.8, 0.22);
            cairo_stroke(cr);
            // The stroke above emptied the path, so this arc starts without a line leading to it.
            cairo_arc(cr, 0.25, y + 0.11, 0.035, 0, 2 * M_PI);
            cairo_fill(cr);
        }
    } else if (n == "wifi") {
        // Three arcs over a dot, opening upwards.
        for (double r : {0.42, 0.28, 0.14}) {
            // The three arcs are stroked together, and this keeps each from being joined to the
            // end of the one before.
            cairo_new_sub_path(cr);
            cairo_arc(cr, 0.5, 0.8, r, -0.75 * M_PI, -0.25 * M_PI);
        }
        cairo_stroke(cr);
        cairo_arc(cr, 0.5, 0.8, 0.06, 0, 2 * M_PI);
        cairo_fill(cr);
    } else if (n == "sun") {
        cairo_arc(cr, 0.5, 0.5, 0.18, 0, 2 * M_PI);
        cairo_stroke(cr);
        for (int k = 0; k < 8; ++k) {
            double a = k * M_PI / 4;
            cairo_move_to(cr, 0.5 + 0.3 * std::cos(a), 0.5 + 0.3 * std::sin(a));
            cairo_line_to(cr, 0.5 + 0.44 * std::cos(a), 0.5 + 0.44 * std::sin(a));
        }
        cairo_stroke(cr);
    } else if (n == "menubar" || n == "macwindow") {
        cairo_rectangle(cr, 0.06, 0.16, 0.88, 0.68);
        cairo_stroke(cr);
        cairo_rectangle(cr, 0.06, 0.16, 0.88, 0.16);
        cairo_fill(cr);
    } else if (n == "cup") {
        // The cup sits lower when steam rises from it; a saucer under it only when named.
        const double top = p.waves ? 0.4 : 0.3, bottom = p.waves ? 0.8 : 0.66;
        polygon(cr, {{0.18, top}, {0.24, bottom}, {0.62, bottom}, {0.68, top}});
        fillOrStroke(cr, p.filled);
        // The handle is a half circle centred halfway down the cup: at y 0.48 for a plain cup, 0.6
        // for one with steam.
        cairo_arc(cr, 0.72, (top + bottom) / 2, 0.1, -M_PI / 2, M_PI / 2);
        cairo_stroke(cr);
        if (p.saucer) {
            cairo_move_to(cr, 0.08, 0.82);
            cairo_line_to(cr, 0.84, 0.82);
            cairo_stroke(cr);
        }
        if (p.waves) {
            for (double x : {0.3, 0.43, 0.56}) {
                cairo_move_to(cr, x, 0.32);
                // The two control points lean to opposite sides, which bends each wisp into an S.
                // It starts at 0.32, above the lowered rim at 0.4.
                cairo_curve_to(cr, x - 0.06, 0.26, x + 0.06, 0.16, x, 0.08);
            }
            cairo_stroke(cr);
        }
    } else if (n == "bubbles") {
        cairo_arc(cr, 0.38, 0.6, 0.26, 0, 2 * M_PI);
        cairo_stroke(cr);
        cairo_arc(cr, 0.72, 0.3, 0.14, 0, 2 * M_PI);
        cairo_stroke(cr);
        cairo_move_to(cr, 0.82, 0.62);
        cairo_line_to(cr, 0.82, 0.86);
        cairo_move_to(cr, 0.7, 0.74);
        cairo_line_to(cr, 0.94, 0.74);
        cairo_stroke(cr);
    } else if (n == "speaker") {
        polygon(cr, {{0.08, 0.36}, {0.26, 0.36}, {0.48, 0.16}, {0.48, 0.84}, {0.26, 0.64}, {0.08, 0.64}});
        // Solid in either form: `filled` makes no difference to this picture.
        cairo_fill(cr);
        cairo_arc(cr, 0.5, 0.5, 0.22, -0.8, 0.8);
        cairo_stroke(cr);
        cairo_new_sub_path(cr);
        cairo_arc(cr, 0.5, 0.5, 0.38, -0.8, 0.8);
        cairo_stroke(cr);
    } else if (n == "command") {
        for (auto [x, y] : {std::pair{0.28, 0.28}, {0.72, 0.28}, {0.28, 0.72}, {0.72, 0.72}}) {
            cairo_new_sub_path(cr);
            cairo_arc(cr, x, y, 0.12, 0, 2 * M_PI);
        }
        cairo_stroke(cr);
        cairo_rectangle(cr, 0.34, 0.34, 0.32, 0.32);
        cairo_stroke(cr);
    } else if (n == "archivebox") {
        cairo_rectangle(cr, 0.08, 0.14, 0.84, 0.2);
        cairo_stroke(cr);
        cairo_rectangle(cr, 0.14, 0.34, 0.72, 0.52);
        cairo_stroke(cr);
        cairo_move_to(cr, 0.4, 0.48);
        cairo_line_to(cr, 0.6, 0.48);
        cairo_stroke(cr);
    } else if (n == "lefthalf") {
        cairo_arc(cr, 0.5, 0.5, 0.44, 0, 2 * M_PI);
        cairo_stroke(cr);
        cairo_arc(cr, 0.5, 0.5, 0.44, M_PI / 2, 1.5 * M_PI);
        // The arc covers the left side from bottom to top; closing it adds the vertical diameter.
        cairo_close_path(cr);
        cairo_fill(cr);
    } else if (n == "hand") {
        // An open hand over the wavy line it draws.
        cairo_move_to(cr, 0.3, 0.62);
        cairo_line_to(cr, 0.3, 0.2);
        cairo_move_to(cr, 0.44, 0.58);
        cairo_line_to(cr, 0.44, 0.12);
        cairo_move_to(cr, 0.58, 0.58);
        cairo_line_to(cr, 0.58, 0.16);
        cairo_move_to(cr, 0.72, 0.6);
        cairo_line_to(cr, 0.72, 0.26);
        cairo_move_to(cr, 0.3, 0.56);
        cairo_curve_to(cr, 0.3, 0.74, 0.72, 0.74, 0.72, 0.56);
        cairo_move_to(cr, 0.3, 0.5);
        cairo_line_to(cr, 0.16, 0.4);
        if (p.filled) {
            cairo_rectangle(cr, 0.3, 0.36, 0.42, 0.28);
            // A plain fill would drop the path, and the stroke below still needs it for the
            // fingers and thumb.
            cairo_fill_preserve(cr);
        }
        cairo_stroke(cr);
        cairo_move_to(cr, 0.08, 0.9);
        cairo_curve_to(cr, 0.3, 0.74, 0.5, 1.02, 0.92, 0.82);
        cairo_stroke(cr);
    } else if (n == "eye") {
        // An almond outline round an iris, the pupil left clear.
        cairo_move_to(cr, 0.04, 0.5);
        cairo_curve_to(cr, 0.3, 0.12, 0.7, 0.12, 0.96, 0.5);
        cairo_curve_to(cr, 0.7, 0.88, 0.3, 0.88, 0.04, 0.5);
        cairo_close_path(cr);
        if (p.filled) {
            // The pupil is cut out in a group of its own, so the window behind shows through.
            cairo_new_path(cr);
            cairo_push_group(cr);
            source(cr, colors.container);
            cairo_move_to(cr, 0.04, 0.5);
            cairo_curve_to(cr, 0.3, 0.12, 0.7, 0.12, 0.96, 0.5);
            cairo_curve_to(cr, 0.7, 0.88, 0.3, 0.88, 0.04, 0.5);
            cairo_close_path(cr);
            cairo_fill(cr);
            // Clears within the group's own layer. Used directly on the target, it would erase
            // what was already painted there.
            cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
            cairo_arc(cr, 0.5, 0.5, 0.16, 0, 2 * M_PI);
            cairo_fill(cr);
            cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
            cairo_pop_group_to_source(cr);
            cairo_paint(cr);
            // Popping the group left the group itself as the source. The slash of "eye.slash.fill"
            // is stroked next and needs the plain colour back.
            source(cr, colors.container);
        } else {
            cairo_stroke(cr);
            cairo_arc(cr, 0.5, 0.5, 0.16, 0, 2 * M_PI);
            cairo_fill(cr);
        }
    } else if (n == "chevron") {
        cairo_move_to(cr, 0.35, 0.2);
        cairo_line_to(cr, 0.65, 0.5);
        cairo_line_to(cr, 0.35, 0.8);
        cairo_stroke(cr);
    }
}

// Stands in for a name the system doesn't list or parse can't place: a question mark in a dashed
// square, all in the container colour.
void placeholder(cairo_t* cr, const SymbolColors& colors) {
    source(cr, colors.container);
    cairo_set_line_width(cr, 0.07);
    double dash[] = {0.1, 0.07};
    cairo_set_dash(cr, dash, 2, 0);
    containerPath(cr, Container::square);
    cairo_stroke(cr);
    // Turned off before the question mark, which would otherwise be dashed as well.
    cairo_set_dash(cr, nullptr, 0, 0);
    // markPath needs somewhere to put its width, but the stroke below uses a fixed 0.1 instead.
    double width = 0;
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    markPath(cr, "questionmark", true, Container::square, width);
    cairo_set_line_width(cr, 0.1);
    cairo_stroke(cr);
}

}  // namespace

// The system's list decides which names exist; a listed name we have no art for would draw the
// placeholder, which the fixture's own test rules out.
bool isKnown(const std::string& name) { return SystemSymbols::exists(name) && parse(name).has_value(); }

// Draws the symbol centred in `in`, as large as its shorter side allows. The context's settings
// are put back at the end, but a path the caller had under way is lost, as cairo doesn't save
// paths.
void draw(cairo_t* cr, const std::string& name, Rect in, const SymbolColors& colors) {
    double side = std::min(in.width, in.height);
    // A zero scale would put the context into cairo's lasting error state, after which it draws
    // nothing more. Returning before the save leaves nothing to undo.
    if (side <= 0) return;
    cairo_save(cr);
    cairo_new_path(cr);
    // A 40 × 20 rectangle at the origin gives a side of 20 and a shift of (10, 0), so the unit
    // square's centre lands at (20, 10).
    cairo_translate(cr, in.midX() - side / 2, in.midY() - side / 2);
    // Line widths scale along with the points: 0.09 is 1.8 units wide at a side of 20.
    cairo_scale(cr, side, side);
    // Nothing of a symbol reaches this far; the clip bounds the layers some symbols are drawn in,
    // which are otherwise as large as the whole target.
    cairo_rectangle(cr, -0.5, -0.5, 2, 2);
    // Clipping also empties the path, so the shapes below start clean.
    cairo_clip(cr);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    // The same two tests as isKnown, so the placeholder appears for exactly the names that one
    // rejects.
    auto parsed = SystemSymbols::exists(name) ? parse(name) : std::nullopt;
    if (!parsed) {
        placeholder(cr, colors);
    } else if (!parsed->picture.empty()) {
        drawPicture(cr, *parsed, colors);
        if (parsed->slash) {
            // Uses the colour drawPicture left as the source, and sets the width itself rather
            // than depend on the picture's.
            cairo_set_line_width(cr, 0.09);
            cairo_move_to(cr, 0.1, 0.1);
            cairo_line_to(cr, 0.9, 0.9);
            cairo_stroke(cr);
        }
    } else {
        const Parsed& p = *parsed;
        bool inside = p.container != Container::none;
        if (inside && p.filled) {
            // Container filled, mark drawn over it (palette) or cut out of it (monochrome).
            cairo_push_group(cr);
            // Container and mark are built up in a layer first, so that cutting the mark out opens
            // a hole in the container and not in whatever lies behind it.
            source(cr, colors.container);
            containerPath(cr, p.container);
            cairo_fill(cr);
            if (!p.mark.empty()) {
                double width = 0;
                markPath(cr, p.mark, true, p.container, width);
                cairo_set_line_width(cr, width);
                // CLEAR erases wherever the stroke covers, whatever the source colour is, so no
                // colour is set in this case.
                if (colors.knockOut) cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
                else source(cr, colors.mark);
                cairo_stroke(cr);
                cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
            }
            cairo_pop_group_to_source(cr);
            cairo_paint(cr);
        } else {
            if (inside) {
                source(cr, colors.container);
                containerPath(cr, p.container);
                cairo_set_line_width(cr, 0.08);
                cairo_stroke(cr);
            }
            if (!p.mark.empty()) {
                double width = 0;
                markPath(cr, p.mark, inside, p.container, width);
                // A mark on its own is the whole symbol and takes the main colour; within an
                // outline it has its own.
                source(cr, inside ? colors.mark : colors.container);
                // Thinned to 0.116 × 0.75 = 0.087 inside, close to the 0.08 outline round it.
                cairo_set_line_width(cr, inside ? width * 0.75 : width);
                cairo_stroke(cr);
            }
        }
    }
    cairo_restore(cr);
}

// Renders the symbol in opaque black on a clear ground, so its shape is in the alpha channel.
// `size` is in points. An empty result means the encoding failed; the error text isn't passed on.
std::vector<std::uint8_t> templatePNG(const std::string& name, double size) {
    // Two pixels to the point: 18 gives 36. A fraction is dropped before doubling, so 16.5 gives
    // 32.
    const int scale = 2, side = static_cast<int>(size) * scale;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, side, side);
    cairo_t* cr = cairo_create(surface);
    cairo_scale(cr, scale, scale);
    SymbolColors colors;
    colors.mark = {0, 0, 0, 1};
    colors.container = {0, 0, 0, 1};
    // Keeps a point free on every side, so that strokes reaching slightly past the unit square
    // aren't cut off at the edge. At a size of 2 or less no room is left and the image stays
    // blank.
    draw(cr, name, Rect{1, 1, size - 2, size - 2}, colors);
    cairo_destroy(cr);
    auto png = encodedPNG(surface);
    // Released after encoding, which still reads its pixels; destroying the context gave up just
    // the context's own hold on it.
    cairo_surface_destroy(surface);
    return png.value_or(std::vector<std::uint8_t>{});
}

}  // namespace kelvory::ui::symbols
