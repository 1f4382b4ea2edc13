/*
 * Checks how window notifications become reports of visible or not. The reader observes one window
 * at a time; posted notifications are reported once the queue has run.
 */
#include <gtest/gtest.h>

#include "menubar-page/page/WindowVisibilityReader.hpp"
#include "platform/appkit/WindowNotifications.hpp"
#include "platform/dispatch/TestDispatch.hpp"

namespace kelvory {
namespace {

TEST(WindowVisibilityReaderTest, FollowsItsOwnWindowAndIgnoresLosingKeyOrMain) {
    TestDispatch dispatch;
    NotificationCenter center;
    std::vector<bool> reports;
    WindowVisibilityReader reader(center, dispatch.mainQueue(), [&](bool v) { reports.push_back(v); });

    reader.movedToWindow("7", false);
    namespace N = AppKitNotification;
    for (const char* name : {N::windowDidMiniaturize, N::windowDidDeminiaturize, N::windowDidResignKey,
                             N::windowDidResignMain, N::windowDidBecomeKey, N::windowWillClose, N::windowDidBecomeMain})
        center.post(name, std::string("7"));
    center.post(N::windowWillClose, std::string("8"));  // another window
    dispatch.runUntilIdle();
    // In order: the move to window 7, miniaturised, back again, key, closing, main. Losing key or
    // main adds nothing, and neither does window 8.
    EXPECT_EQ(reports, (std::vector<bool>{true, false, true, true, false, true}));

    reports.clear();
    reader.movedToWindow(std::nullopt, false);
    center.post(N::windowDidBecomeKey, std::string("7"));  // no longer observed
    dispatch.runUntilIdle();
    EXPECT_EQ(reports, (std::vector<bool>{false}));

    reports.clear();
    reader.movedToWindow("8", true);
    // The queue isn't run here, so the report of a move comes at once; a window that arrives
    // miniaturised counts as not visible.
    EXPECT_EQ(reports, (std::vector<bool>{false}));
}

}  // namespace
}  // namespace kelvory
