// Drawing a window's next tree over its last frame: a tree that looks the same costs nothing, a
// change repaints only around the views it touched, and the pixels always match a whole drawing.
#include <gtest/gtest.h>

#include <cairo.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Layout.hpp"
#include "platform/ui/RetainedDrawing.hpp"
#include "platform/ui/SurfaceRendering.hpp"
#include "platform/ui/TextMetrics.hpp"
#include "platform/ui/UI.hpp"

namespace kelvory::ui {
namespace {

// The inputs of a page, apart from its tree, so a test can change one field, build again and know
// what differs. A test that needs two trees to compare as unchanged has to turn canvas off.
struct PageState {
    std::string status = "Idle";
    bool enabled = false;
    double level = 0.25;
    bool warn = false;
    bool pressed = false;
    bool extraRow = false;
    bool canvas = true;
    // Tenths of the swatch's red: 0, 5 and 9 give 0.0, 0.5 and 0.9. It alters the colour alone, so
    // the layout is the same for each shade.
    int canvasShade = 0;
};

View page(const PageState& s) {
    std::vector<View> rows{
        LabeledContent("State", Text(s.status).id("status")),
        Toggle("Enabled", s.enabled, [](bool) {}).id("enabled"),
        Slider("Level", s.level, 0, 1, [](double) {}).id("level"),
    };
    // The extra row goes last in the first section, so its coming or going shifts the whole second
    // section.
    if (s.extraRow) rows.push_back(LabeledContent("Extra", Text("A row that comes and goes")));
    View note = Text("A note that keeps its place");
    if (s.warn) note.color(Color::red());
    View press = Button("Press", [] {}).id("press");
    press.isPressed = s.pressed;
    const double shade = s.canvasShade / 10.0;
    std::vector<View> more{LabeledContent("Note", std::move(note.id("note"))), LabeledContent("Action", press)};
    if (s.canvas)
        more.push_back(CustomCanvas("swatch",
                                    [shade](Canvas& canvas) {
                                        canvas.fill(Path().addRect({0, 0, 40, 16}), Color::rgb(shade, 0.4, 0.6));
                                    })
                           .frame(40, 16)
                           .id("swatch"));
    return Form({Section("Status", std::move(rows)), Section("More", std::move(more))});
}

// A cairo image that lives across draws, so what a draw leaves alone is still there to compare.
// Its size is taken from the options once; a new size or scale would need a new Surface.
struct Surface {
    explicit Surface(const RenderOptions& options) {
        auto size = windowPixelSize(options);
        image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size->first, size->second);
    }
    ~Surface() { cairo_surface_destroy(image); }
    std::vector<std::uint32_t> pixels() {
        // Cairo may hold drawing back; the data is only sure to show it after a flush.
        cairo_surface_flush(image);
        const int width = cairo_image_surface_get_width(image), height = cairo_image_surface_get_height(image);
        // Bytes from one row to the next, which cairo may pad beyond width * 4. Row y is therefore
        // read at y * stride but stored at y * width, which leaves the padding out.
        const int stride = cairo_image_surface_get_stride(image);
        std::vector<std::uint32_t> out(static_cast<std::size_t>(width) * height);
        for (int y = 0; y < height; ++y)
            std::memcpy(&out[static_cast<std::size_t>(y) * width], cairo_image_surface_get_data(image) + y * stride,
                        static_cast<std::size_t>(width) * 4);
        return out;
    }
    cairo_surface_t* image;
};

// options is declared before surface because members are built in that order and the surface takes
// its size from it.
struct RetainedDrawingTest : ::testing::Test {
    RenderOptions options{.size = {420, 420}, .scale = 2};
    Surface surface{options};
    RetainedDrawing drawing;

    // Draws onto the shared surface and returns the repainted rectangles, in points. An error
    // fails the test here but lets it go on with an empty list, the same value as a draw that had
    // nothing to repaint.
    std::vector<Rect> draw(const View& root) {
        auto drawn = drawing.draw(surface.image, root, options);
        EXPECT_TRUE(drawn) << drawn.error();
        return drawn ? *drawn : std::vector<Rect>{};
    }
    // Where the view of `identifier` lies in the tree as laid out (points in the window).
    Rect frameOf(const View& root, const std::string& identifier) {
        auto metrics = makePangoTextMetrics();
        const LayoutNode layout = layoutTree(root, options.size, *metrics);
        // A std::function, since the lambda has to call itself by name. It searches depth first,
        // accepts only nodes of the view part and takes the first match.
        std::function<const LayoutNode*(const LayoutNode&)> find = [&](const LayoutNode& n) -> const LayoutNode* {
            if (n.part == LayoutPart::view && n.view && n.view->identifier == identifier) return &n;
            for (const auto& child : n.children)
                if (auto* found = find(child)) return found;
            return nullptr;
        };
        const LayoutNode* node = find(layout);
        EXPECT_TRUE(node) << identifier;
        return node ? node->frame : Rect{};
    }
    // The reference picture: renderBitmap gets the tree alone, with no earlier frame, and the
    // fixture's current options, so it follows a change of appearance too.
    std::vector<std::uint32_t> wholeDrawing(const View& root) {
        auto bitmap = renderBitmap(root, options);
        EXPECT_TRUE(bitmap) << bitmap.error();
        return bitmap ? bitmap->pixels : std::vector<std::uint32_t>{};
    }
};

bool within(const Rect& inner, const Rect& outer) {
    return inner.x >= outer.x && inner.y >= outer.y && inner.maxX() <= outer.maxX() && inner.maxY() <= outer.maxY();
}

Rect grown(Rect r, double by) { return {r.x - by, r.y - by, r.width + 2 * by, r.height + 2 * by}; }

// The band of the window a view's form row covers: a row's label moves as its control grows,
// and what is painted reaches a little beyond its frame.
Rect rowAround(Rect frame) { return {-20, frame.y - 24, 460, frame.height + 48}; }

TEST_F(RetainedDrawingTest, AnUnchangedTreeIsNeitherLaidOutNorDrawn) {
    PageState state;
    state.canvas = false;  // a canvas's closure alone counts as a change
    ASSERT_FALSE(draw(page(state)).empty()) << "the first tree is drawn whole";
    const auto stats = drawing.stats();
    const auto before = surface.pixels();
    // Built again from the same state, as every rebuild does: new closures, same look.
    EXPECT_TRUE(draw(page(state)).empty());
    EXPECT_EQ(drawing.stats().layouts, stats.layouts);
    EXPECT_EQ(drawing.stats().paints, stats.paints);
    EXPECT_EQ(drawing.stats().unchanged, stats.unchanged + 1);
    EXPECT_EQ(surface.pixels(), before);
}

// Each change repaints only around the views it touched, and the result is what drawing the
// whole new tree gives, pixel for pixel.
TEST_F(RetainedDrawingTest, AChangeRepaintsOnlyItsViewsAndMatchesAWholeDrawing) {
    struct Case {
        const char* what;
        std::function<void(PageState&)> change;
        std::vector<std::string> touched;  // identifiers of the views whose rectangles may be repainted
    } cases[] = {
        {"a label's text, shorter", [](PageState& s) { s.status = "On"; }, {"status"}},
        {"a label's text, longer", [](PageState& s) { s.status = "Running since this morning"; }, {"status"}},
        {"a switch flips", [](PageState& s) { s.enabled = true; }, {"enabled"}},
        {"a slider moves", [](PageState& s) { s.level = 0.8; }, {"level"}},
        {"a text's colour", [](PageState& s) { s.warn = true; }, {"note"}},
        {"a button held down", [](PageState& s) { s.pressed = true; }, {"press"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case has its own RetainedDrawing but shares the surface. The first draw of a new
        // one covers the window, which wipes what the case before left there.
        RetainedDrawing fresh;
        PageState state;
        ASSERT_TRUE(fresh.draw(surface.image, page(state), options));
        PageState changed = state;
        c.change(changed);
        const View next = page(changed);
        auto drawn = fresh.draw(surface.image, next, options);
        ASSERT_TRUE(drawn) << drawn.error();
        ASSERT_FALSE(drawn->empty());
        // Allowed: the rows of the touched views, before and after, with what they paint around
        // them, and the canvas, which repaints every time.
        std::vector<Rect> allowed{rowAround(frameOf(page(changed), "swatch"))};
        for (const auto& id : c.touched) {
            // The old place counts as well as the new one: when "Idle" becomes "On", the area the
            // longer text had must be cleared.
            allowed.push_back(rowAround(frameOf(page(state), id)));
            allowed.push_back(rowAround(frameOf(next, id)));
        }
        for (const auto& r : *drawn) {
            // A rectangle has to fit into a single band; one that spans two fails, even if
            // together they cover it.
            const bool inOne = std::ranges::any_of(allowed, [&](const Rect& a) { return within(r, a); });
            EXPECT_TRUE(inOne) << r.x << "," << r.y << " " << r.width << "x" << r.height;
        }
        // The check above limits where paint may go, not whether enough was painted. A repaint
        // that missed the changed view would pass it and be caught here by the old pixels left
        // behind.
        EXPECT_EQ(surface.pixels(), wholeDrawing(next));
    }
}

TEST_F(RetainedDrawingTest, RowsComingAndGoingAndNewOptionsStillMatchAWholeDrawing) {
    PageState state;
    draw(page(state));
    state.extraRow = true;
    draw(page(state));
    EXPECT_EQ(surface.pixels(), wholeDrawing(page(state)));
    state.extraRow = false;
    state.status = "Back";
    draw(page(state));
    EXPECT_EQ(surface.pixels(), wholeDrawing(page(state)));

    // Another appearance draws the window whole.
    options.appearance = Appearance::dark;
    const auto rects = draw(page(state));
    ASSERT_EQ(rects.size(), 1u);
    EXPECT_EQ(rects.front(), (Rect{0, 0, 420, 420}));
    EXPECT_EQ(surface.pixels(), wholeDrawing(page(state)));
}

TEST_F(RetainedDrawingTest, ACanvasRepaintsWithinItsFrameEveryTime) {
    PageState state;
    draw(page(state));
    const Rect swatch = grown(frameOf(page(state), "swatch"), 13);
    // 0 is the shade already on the surface, so the first round repaints a picture that looks no
    // different.
    for (int shade : {0, 5, 9}) {
        state.canvasShade = shade;
        const auto rects = draw(page(state));
        ASSERT_FALSE(rects.empty()) << "a canvas's closure may draw anything";
        for (const auto& r : rects) EXPECT_TRUE(within(r, swatch)) << r.x << "," << r.y << " " << r.width << "x" << r.height << " in " << swatch.x << "," << swatch.y << " " << swatch.width << "x" << swatch.height;
        EXPECT_EQ(surface.pixels(), wholeDrawing(page(state)));
    }
}

// A canvas that names what its drawing follows is painted again only when that changes.
TEST_F(RetainedDrawingTest, ACanvasWithADrawingKeyRepaintsOnlyWhenItsKeyChanges) {
    // The key is made from the same number as the colour, the only thing the closure depends on.
    // Shade 2 gives "shade 2" and red 0.2; a key that left out something the closure uses would
    // keep an old picture on the surface.
    auto keyed = [](int shade) {
        const double level = shade / 10.0;
        return Form({Section({LabeledContent("Swatch", CustomCanvas("swatch",
                                                                    [level](Canvas& canvas) {
                                                                        canvas.fill(Path().addRect({0, 0, 40, 16}),
                                                                                    Color::rgb(level, 0.4, 0.6));
                                                                    })
                                                           .drawsFrom("shade " + std::to_string(shade))
                                                           .frame(40, 16))})});
    };
    draw(keyed(2));
    const auto stats = drawing.stats();
    EXPECT_TRUE(draw(keyed(2)).empty());
    EXPECT_EQ(drawing.stats().layouts, stats.layouts) << "the same key: not even laid out";
    EXPECT_FALSE(draw(keyed(7)).empty());
    EXPECT_EQ(surface.pixels(), wholeDrawing(keyed(7)));
}

TEST_F(RetainedDrawingTest, AfterForgetTheWholeWindowIsDrawnAgain) {
    PageState state;
    draw(page(state));
    cairo_t* cr = cairo_create(surface.image);
    cairo_set_source_rgb(cr, 1, 0, 0);
    cairo_paint(cr);  // someone else drew over the frame
    cairo_destroy(cr);
    // The drawing can't see paint that went straight to the surface. Without this call it would go
    // by its last tree and leave the red wherever nothing had changed.
    drawing.forget();
    const auto rects = draw(page(state));
    ASSERT_EQ(rects.size(), 1u);
    EXPECT_EQ(surface.pixels(), wholeDrawing(page(state)));
}

}  // namespace
}  // namespace kelvory::ui
