#pragma once

#include <optional>
#include <string>
#include <vector>

#include "simmac/Screenshot.hpp"

namespace kelvory::simmac {

// Successive pictures of the screens turned into what a viewer needs to follow them: the first
// picture (or one of a new size) whole, after that only the tiles whose pixels changed, as PNG.
// An unchanged picture gives no patches at all, so an idle screen sends nothing.
class ScreenFrames {
public:
    static constexpr int tileSide = 64;

    struct Patch {
        int x = 0, y = 0, width = 0, height = 0;  // pixels of the picture
        std::string pngBase64;
    };
    struct Frame {
        int width = 0, height = 0;
        double originX = 0, originY = 0;
        bool whole = false;  // the patches cover the picture: a viewer starts over from it
        std::vector<Patch> patches;
    };

    // What changed from the last picture to this one; the picture becomes the last.
    Frame next(ScreenPicture picture);
    // The last picture whole, for a viewer that has seen nothing yet; none before the first.
    std::optional<Frame> whole() const;
    bool hasPicture() const { return hasLast_; }

private:
    ScreenPicture last_;
    bool hasLast_ = false;
};

}  // namespace kelvory::simmac
