#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "platform/ui/Color.hpp"
#include "platform/ui/Geometry.hpp"
#include "platform/ui/Renderer.hpp"

typedef struct _cairo cairo_t;

namespace kelvory::ui {

enum class CompositingOperation {
    sourceOver,  // paint over what is there
    clear,       // make the shape transparent
};

// What an image draws into while it is being drawn: points with the origin at the bottom
// left and y up, as images draw (unlike views, whose y runs down).
class GraphicsContext {
public:
    explicit GraphicsContext(cairo_t* cairo) : cairo_(cairo) {}

    // The context of the drawing in progress on this thread; none outside one.
    static GraphicsContext* current();

    void fillEllipse(Rect in, RGBA color, CompositingOperation operation = CompositingOperation::sourceOver);
    void fillRect(Rect rect, RGBA color, CompositingOperation operation = CompositingOperation::sourceOver);
    cairo_t* cairo() const { return cairo_; }

    // Makes a context current for its lifetime (nested drawings restore the outer one).
    class Scope {
    public:
        explicit Scope(GraphicsContext* context);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        GraphicsContext* previous_;
    };

private:
    cairo_t* cairo_;
};

// An image drawn on demand (NSImage with a drawing handler): its size in points, whether the
// menu bar tints it (template), what VoiceOver says, and the handler that draws it. Images
// are shared objects: passing one on keeps its identity.
class DrawingImage {
public:
    // Draws the image into `rect` (the image's own bounds, origin 0,0) of the current
    // context; false reports a failure.
    using DrawingHandler = std::function<bool(Rect rect)>;

    static std::shared_ptr<DrawingImage> withSize(Size size, bool flipped, DrawingHandler handler);

    Size size() const { return size_; }
    bool isFlipped() const { return flipped_; }
    bool isTemplate() const { return template_; }
    void setTemplate(bool value) { template_ = value; }
    const std::string& accessibilityDescription() const { return accessibilityDescription_; }
    void setAccessibilityDescription(std::string text) { accessibilityDescription_ = std::move(text); }

    // Draws the image scaled into `rect` of the current context; false without a context,
    // without a handler or when the handler fails.
    bool drawIn(Rect rect) const;

    DrawingImage(Size size, bool flipped, DrawingHandler handler)
        : size_(size), flipped_(flipped), handler_(std::move(handler)) {}

private:
    Size size_;
    bool flipped_ = false;
    bool template_ = false;
    std::string accessibilityDescription_;
    DrawingHandler handler_;
};

// The image drawn on a transparent bitmap of size × scale pixels.
std::expected<Bitmap, std::string> renderImage(const DrawingImage& image, double scale);

}  // namespace kelvory::ui
