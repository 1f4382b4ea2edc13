/*
 * Checks the two switches that say whether the process may be ended without notice: one works by
 * counting, the other by named reasons. Both are reached through static functions, so their state
 * outlives a test, and the disables made here are all undone by the end.
 */
#include <gtest/gtest.h>

#include "platform/foundation/ProcessTermination.hpp"

namespace kelvory {
namespace {

// Each disable needs its own enable; an enable too many or with an unknown reason changes nothing.
TEST(ProcessTerminationTest, DisablesAreCounted) {
    // A surplus enable must not be saved up. From a count of 0 it stays 0, two disables make 2 and
    // one enable leaves 1, so termination is still off. Had it gone to -1, the count would be back
    // at 0 there.
    ProcessTermination::enableSuddenTermination();
    ASSERT_TRUE(ProcessTermination::suddenTerminationEnabled());
    ProcessTermination::disableSuddenTermination();
    ProcessTermination::disableSuddenTermination();
    ProcessTermination::enableSuddenTermination();
    EXPECT_FALSE(ProcessTermination::suddenTerminationEnabled());
    ProcessTermination::enableSuddenTermination();
    EXPECT_TRUE(ProcessTermination::suddenTerminationEnabled());

    ProcessTermination::disableAutomaticTermination("saving");
    ProcessTermination::disableAutomaticTermination("undoing");
    ProcessTermination::enableAutomaticTermination("unknown");
    // The reasons are compared as a list, so they must come back in the order they were added.
    EXPECT_EQ(ProcessTermination::automaticTerminationReasons(), (std::vector<std::string>{"saving", "undoing"}));
    ProcessTermination::enableAutomaticTermination("saving");
    EXPECT_FALSE(ProcessTermination::automaticTerminationEnabled());
    ProcessTermination::enableAutomaticTermination("undoing");
    EXPECT_TRUE(ProcessTermination::automaticTerminationEnabled());
}

}  // namespace
}  // namespace kelvory
