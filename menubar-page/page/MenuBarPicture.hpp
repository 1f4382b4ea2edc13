#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "houses/HouseArranger.hpp"
#include "menubar-page/page/HouseStripGeometry.hpp"

namespace kelvory {

// The view state of the draggable picture of the menu bar, and the gestures and keys that turn
// into edits of the arranger.
class MenuBarPicture {
public:
    // What a drop would do: the whole target after it (none when impossible or a no-op) and,
    // for an icon, the section under the pointer.
    struct Resolution {
        std::optional<HouseTarget> target;
        std::optional<int> section;
        bool operator==(const Resolution&) const = default;
    };

    enum class AdjustDirection { increment, decrement, other };

    static constexpr double minimumDragDistance = 3;

    explicit MenuBarPicture(std::shared_ptr<HouseArranger> arranger, std::optional<HouseStripDrag> drag = std::nullopt);

    std::optional<HouseStripDrag> drag;
    std::optional<int> focusedWall;
    // Called after the drag or the focus changed, so the view is drawn again.
    std::function<void()> onChange;

    // `geometry` is always the strip built from `target`, never a preview.
    static Resolution resolve(const std::optional<HouseStripDrag>& drag, const HouseTarget& target,
                              const HouseStripGeometry& geometry);
    void drop(const HouseStripDrag& drag, const HouseTarget& target, const HouseStripGeometry& geometry);

    void dragChanged(CGPoint location, const HouseStripDrag::Subject& subject);
    void dragEnded(CGPoint location, const HouseStripDrag::Subject& subject, const HouseTarget& target,
                   const HouseStripGeometry& geometry);
    // Arrow keys on a focused wall: always consumed, even where the wall can't go further.
    bool nudgeKey(int house, int delta);
    void adjustWall(int house, AdjustDirection direction);
    void clickWall(int house);

    // The strip of the arranger's current target, measured; none without a target.
    std::optional<HouseStripGeometry> currentGeometry() const;
    // The strip to draw: the previewed one while a drag resolves to a change, else the current.
    struct Shown {
        HouseStripGeometry geometry;
        std::optional<int> highlightedSection;
    };
    std::optional<Shown> shown() const;

    const std::shared_ptr<HouseArranger>& arranger() const { return arranger_; }

private:
    bool takesEdits() const;

    std::shared_ptr<HouseArranger> arranger_;
};

}  // namespace kelvory
