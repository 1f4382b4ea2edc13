#include <gtest/gtest.h>

#include "platform/ui/Renderer.hpp"
#include "platform/ui/SystemSymbols.hpp"
#include "platform/ui/View.hpp"

// The renderer's glyph table (its header is private: it needs cairo).
namespace kelvory::ui::symbols {
bool isKnown(const std::string& name);
}

namespace kelvory::ui {
namespace {

TEST(SystemSymbols, EveryListedSymbolHasArtAndUnlistedNamesStayUnknown) {
    const auto names = SystemSymbols::names(SystemSymbols::resourcesFolder());
    ASSERT_GT(names.size(), 100u);
    for (const auto& name : names) EXPECT_TRUE(symbols::isKnown(name)) << name;
    // "bolt.car" would be drawn by the bolt art, but the system has no such symbol.
    for (const char* name : {"bolt.car", "no.such.symbol", "", "battery.100percent"}) EXPECT_FALSE(symbols::isKnown(name)) << name;
    EXPECT_TRUE(symbols::isKnown("tray.full"));
}

TEST(SystemSymbols, KeepAwakesCupsAreEachDrawnTheirOwnWay) {
    // Nothing held, the system held, the display held: the menu bar must tell them apart.
    const std::vector<std::string> cups = {"cup.and.saucer", "cup.and.heat.waves", "cup.and.heat.waves.fill"};
    std::vector<std::vector<std::uint32_t>> drawn;
    for (const auto& name : cups) {
        EXPECT_TRUE(symbols::isKnown(name)) << name;
        auto bitmap = renderBitmap(Image(name).frame(36, 36), {.size = {36, 36}, .scale = 1});
        ASSERT_TRUE(bitmap) << bitmap.error();
        drawn.push_back(bitmap->pixels);
    }
    for (std::size_t a = 0; a < cups.size(); ++a)
        for (std::size_t b = a + 1; b < cups.size(); ++b) EXPECT_NE(drawn[a], drawn[b]) << cups[a] << " looks like " << cups[b];
}

TEST(SystemSymbols, AnUnreadableOrderListNamesNothing) {
    EXPECT_TRUE(SystemSymbols::names("/nonexistent/glyphs").empty());
}

}  // namespace
}  // namespace kelvory::ui
