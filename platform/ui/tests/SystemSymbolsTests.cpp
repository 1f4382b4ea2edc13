#include <gtest/gtest.h>

#include "platform/ui/SystemSymbols.hpp"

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

TEST(SystemSymbols, AnUnreadableOrderListNamesNothing) {
    EXPECT_TRUE(SystemSymbols::names("/nonexistent/glyphs").empty());
}

}  // namespace
}  // namespace kelvory::ui
