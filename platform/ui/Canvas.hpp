#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/Color.hpp"
#include "platform/ui/Font.hpp"
#include "platform/ui/Geometry.hpp"

namespace kelvory::ui {

// A shape for custom drawing, in the canvas's points.
class Path {
public:
    enum class Op { move, line, curve, close };
    struct Element {
        Op op;
        Point points[3];
    };

    Path& moveTo(Point p) { return add({Op::move, {p, {}, {}}}); }
    Path& lineTo(Point p) { return add({Op::line, {p, {}, {}}}); }
    Path& curveTo(Point c1, Point c2, Point end) { return add({Op::curve, {c1, c2, end}}); }
    Path& close() { return add({Op::close, {}}); }
    Path& addRect(Rect r);
    Path& addRoundedRect(Rect r, double radius);
    Path& addEllipse(Rect r);
    // A polygon through the given points, closed.
    Path& addPolygon(const std::vector<Point>& points);
    // A corner rounded with a tangent arc, as the platform's addArc(tangent1End:tangent2End:radius:):
    // a line from the current point towards `corner`, then an arc of `radius` that turns towards
    // `toward`. Without a current point it starts at the corner; a radius of 0 or a straight
    // line goes to the corner.
    Path& arcTo(Point corner, Point toward, double radius);
    // Where the path stands now: the end of the last element (the subpath's start after a close).
    std::optional<Point> currentPoint() const;

    const std::vector<Element>& elements() const { return elements_; }
    bool empty() const { return elements_.empty(); }

private:
    Path& add(Element e) {
        elements_.push_back(e);
        return *this;
    }
    std::vector<Element> elements_;
};

// What a custom-drawing callback draws on. The renderer hands one in; the size is the
// space the layout gave the view.
class Canvas {
public:
    virtual ~Canvas() = default;

    virtual Size size() const = 0;
    virtual Appearance appearance() const = 0;

    virtual void fill(const Path& path, const Color& color) = 0;
    // The colour's gradient, as a view's gradient background: lighter at the path's top.
    virtual void fillGradient(const Path& path, const Color& color) = 0;
    virtual void stroke(const Path& path, const Color& color, double lineWidth, bool dashed = false) = 0;
    // Text with its top-left corner at `at`.
    virtual void drawText(const std::string& text, Point at, const Font& font, const Color& color) = 0;
    virtual Size measureText(const std::string& text, const Font& font) const = 0;
    // A symbol glyph fitted into `in`.
    virtual void drawSymbol(const std::string& name, Rect in, const Color& color) = 0;
    // A PNG picture fitted into `in` with its proportions kept, centred. With `tint` it is a
    // template: only its alpha counts, as a mask for the colour. Bytes that don't decode draw nothing.
    virtual void drawImage(const std::vector<std::uint8_t>& png, Rect in, const std::optional<Color>& tint) = 0;
    // The glyph punched out of what is drawn already (destination-out): the background shows
    // through. Inside a group it cuts only the group.
    virtual void cutSymbol(const std::string& name, Rect in) = 0;
    // A stroke with butt caps, round joins and a miter limit of 10.
    virtual void strokeRoundJoined(const Path& path, const Color& color, double lineWidth) = 0;
    // What is drawn between the two calls is composited as one layer.
    virtual void beginGroup() = 0;
    virtual void endGroup() = 0;
    virtual void clip(const Path& path) = 0;

    virtual void save() = 0;
    virtual void restore() = 0;
    virtual void translate(double dx, double dy) = 0;
    virtual void clip(Rect r) = 0;
};

}  // namespace kelvory::ui
