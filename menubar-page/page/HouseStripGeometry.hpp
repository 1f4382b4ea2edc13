#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "houses/HouseStrip.hpp"
#include "platform/ax/CGGeometry.hpp"

namespace kelvory {

// What is being dragged along the strip and where the pointer is.
struct HouseStripDrag {
    struct Wall {
        int house = 0;
        bool operator==(const Wall&) const = default;
    };
    struct Icon {
        int index = 0;  // among the house-able icons; negative for one that can't go in a house
        std::string id;
        bool operator==(const Icon&) const = default;
    };
    struct OwnIcon {
        std::string name;  // empty for an own item the app can't move
        bool operator==(const OwnIcon&) const = default;
    };
    using Subject = std::variant<Wall, Icon, OwnIcon>;

    Subject subject;
    CGPoint location;  // in the strip's space; only x counts
    // An item whose left edge (plus 2 pt) stands for the pointer, for drops made without one.
    std::optional<std::string> anchor;

    bool operator==(const HouseStripDrag&) const = default;
};

// Where each item of the strip stands, measured by kind alone.
struct HouseStripGeometry {
    std::vector<HouseStripItem> items;
    std::vector<double> minX;
    std::vector<double> widths;
    double width = 0;

    // One coloured band behind a run of items of one section between two walls.
    struct Region {
        int id = 0;
        int section = 0;
        double minX = 0;
        double maxX = 0;
        bool operator==(const Region&) const = default;
    };

    static constexpr double wallWidth = 18;
    static constexpr double cellWidth = 28;
    static constexpr double startWidth = 4;
    static double buttonsWidth(int houseCount);
    static double itemWidth(const HouseStripItem& item, int houseCount);

    static HouseStripGeometry measure(std::vector<HouseStripItem> items, int houseCount);
    static std::vector<Region> regions(const std::vector<HouseStripItem>& items, const std::vector<double>& minX,
                                       const std::vector<double>& widths);
    // The section a pointer at x is over: a wall counts for the house left of its middle.
    static int sectionAt(double x, const std::vector<HouseStripItem>& items, const std::vector<double>& minX,
                         const std::vector<double>& widths);
    static std::optional<std::size_t> itemIndex(const std::string& id, const std::vector<HouseStripItem>& items);

    std::vector<Region> regions() const { return regions(items, minX, widths); }
    int sectionAt(double x) const { return sectionAt(x, items, minX, widths); }
};

}  // namespace kelvory
