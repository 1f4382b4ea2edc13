/*
 * Draws images on demand through cairo. renderImage() makes a bitmap surface, sets up a y-up
 * matrix in points and makes its context current. drawIn() then finds that context, fits the
 * image's own bounds to the target rectangle and runs the handler, whose fills land on the same
 * cairo context. The finished pixels are copied out once the scope has ended.
 */
#include "platform/ui/DrawingImage.hpp"

#include <cairo.h>

#include <cmath>
#include <memory>

namespace kelvory::ui {

namespace {
// One per thread, so drawings on different threads don't see each other's context.
thread_local GraphicsContext* currentContext = nullptr;

void setOperation(cairo_t* cairo, CompositingOperation operation) {
    cairo_set_operator(cairo, operation == CompositingOperation::clear ? CAIRO_OPERATOR_CLEAR : CAIRO_OPERATOR_OVER);
}
}  // namespace

GraphicsContext* GraphicsContext::current() { return currentContext; }

// previous_ is initialised before the body overwrites currentContext; scopes must end in reverse
// order for the outer context to come back.
GraphicsContext::Scope::Scope(GraphicsContext* context) : previous_(currentContext) { currentContext = context; }
GraphicsContext::Scope::~Scope() { currentContext = previous_; }

void GraphicsContext::fillEllipse(Rect in, RGBA color, CompositingOperation operation) {
    // A zero scale would leave a matrix cairo can't invert and put the whole context into an error
    // state.
    if (in.width <= 0 || in.height <= 0) return;
    cairo_save(cairo_);
    cairo_translate(cairo_, in.midX(), in.midY());
    cairo_scale(cairo_, in.width / 2, in.height / 2);
    cairo_new_path(cairo_);
    cairo_arc(cairo_, 0, 0, 1, 0, 2 * M_PI);
    cairo_restore(cairo_);  // the path stays, drawn with the unscaled matrix
    cairo_save(cairo_);
    // Set inside save and restore, so a clear doesn't carry over to later drawing. With clear the
    // colour has no effect.
    setOperation(cairo_, operation);
    cairo_set_source_rgba(cairo_, color.r, color.g, color.b, color.a);
    cairo_fill(cairo_);
    cairo_restore(cairo_);
}

void GraphicsContext::fillRect(Rect rect, RGBA color, CompositingOperation operation) {
    cairo_save(cairo_);
    setOperation(cairo_, operation);
    cairo_set_source_rgba(cairo_, color.r, color.g, color.b, color.a);
    cairo_rectangle(cairo_, rect.x, rect.y, rect.width, rect.height);
    cairo_fill(cairo_);
    cairo_restore(cairo_);
}

std::shared_ptr<DrawingImage> DrawingImage::withSize(Size size, bool flipped, DrawingHandler handler) {
    return std::make_shared<DrawingImage>(size, flipped, std::move(handler));
}

bool DrawingImage::drawIn(Rect rect) const {
    auto* context = GraphicsContext::current();
    // The size check also protects the divisions below from zero.
    if (!context || !handler_ || size_.width <= 0 || size_.height <= 0) return false;
    cairo_t* cairo = context->cairo();
    cairo_save(cairo);
    cairo_translate(cairo, rect.x, rect.y);
    // An image 18 points wide drawn into a rectangle 36 wide gets a horizontal scale of 2; the two
    // axes scale independently, so proportions may change.
    cairo_scale(cairo, rect.width / size_.width, rect.height / size_.height);
    if (flipped_) {
        // A flipped image draws with y running down from its top.
        cairo_translate(cairo, 0, size_.height);
        cairo_scale(cairo, 1, -1);
    }
    // The handler gets the image's own bounds wherever it is drawn, since the matrix does the
    // placing.
    const bool drawn = handler_(Rect{0, 0, size_.width, size_.height});
    cairo_restore(cairo);
    return drawn;
}

std::expected<Bitmap, std::string> renderImage(const DrawingImage& image, double scale) {
    // Rounded up so a partial pixel at the edge is kept: 15 points at scale 1.5 is 22.5, giving 23
    // pixels.
    const int width = static_cast<int>(std::ceil(image.size().width * scale));
    const int height = static_cast<int>(std::ceil(image.size().height * scale));
    if (width <= 0 || height <= 0 || width > 16384 || height > 16384) return std::unexpected("the image has no drawable size");
    std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height), cairo_surface_destroy);
    std::unique_ptr<cairo_t, decltype(&cairo_destroy)> cairo(cairo_create(surface.get()), cairo_destroy);
    if (cairo_status(cairo.get()) != CAIRO_STATUS_SUCCESS) return std::unexpected(cairo_status_to_string(cairo_status(cairo.get())));
    // Points with the origin at the bottom left.
    cairo_scale(cairo.get(), scale, scale);
    // Together with the flip, this sends y to (height - y) * scale: at height 18 and scale 2, y 0
    // lands on 36, the bottom edge.
    cairo_translate(cairo.get(), 0, image.size().height);
    cairo_scale(cairo.get(), 1, -1);
    GraphicsContext context(cairo.get());
    {
        GraphicsContext::Scope scope(&context);
        if (!image.drawIn(Rect{0, 0, image.size().width, image.size().height}))
            return std::unexpected("the image's drawing handler failed");
    }
    // Cairo requires a flush before the surface's memory is read directly.
    cairo_surface_flush(surface.get());
    if (cairo_status(cairo.get()) != CAIRO_STATUS_SUCCESS) return std::unexpected(cairo_status_to_string(cairo_status(cairo.get())));
    Bitmap bitmap;
    bitmap.width = width;
    bitmap.height = height;
    bitmap.pixels.resize(static_cast<std::size_t>(width) * height);
    const int stride = cairo_image_surface_get_stride(surface.get());
    const unsigned char* data = cairo_image_surface_get_data(surface.get());
    for (int y = 0; y < height; ++y) {
        // The stride is in bytes and may exceed width * 4, so rows are copied one by one into the
        // tightly packed bitmap. Pixels stay in cairo's format, with premultiplied alpha.
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::size_t>(y) * stride);
        std::copy(row, row + width, bitmap.pixels.begin() + static_cast<std::ptrdiff_t>(y) * width);
    }
    return bitmap;
}

}  // namespace kelvory::ui
