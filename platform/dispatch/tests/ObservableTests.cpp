/*
 * Checks when Observable calls its observers: on a changed value, while their token lives, and in
 * a settled way when an observer changes the observers or the value during a round. Observers
 * record their calls in locals, so the order of delivery can be compared.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/Observable.hpp"

namespace kelvory {
namespace {

TEST(Observable, NotifiesOnlyOnARealChange) {
    Observable<std::string> name("a");
    std::vector<std::string> seen;
    // Observing does not deliver the current value: the first entry seen is "b".
    auto token = name.observe([&](const std::string& v) { seen.push_back(v); });
    EXPECT_FALSE(name.set("a"));
    EXPECT_TRUE(name.set("b"));
    EXPECT_FALSE(name.set("b"));
    EXPECT_TRUE(name.set("a"));
    EXPECT_EQ(seen, (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(name.value(), "a");
}

TEST(Observable, TokenEndsTheObservation) {
    Observable<int> value(0);
    int calls = 0;
    {
        auto token = value.observe([&](int) { ++calls; });
        value.set(1);
    }
    value.set(2);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(value.observerCount(), 0u);
}

TEST(Observable, ObserverMayRemoveItselfAndOthersDuringANotification) {
    Observable<int> value(0);
    std::vector<std::string> calls;
    std::optional<Subscription> first, second, third;
    first = value.observe([&](int) {
        calls.push_back("first");
        first.reset();   // itself
        third.reset();   // one not yet called in this round
    });
    second = value.observe([&](int) { calls.push_back("second"); });
    third = value.observe([&](int) { calls.push_back("third"); });
    value.set(1);
    value.set(2);
    // The first set calls "first", which ends itself and "third", then "second"; the next set
    // finds only "second".
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "second", "second"}));
}

TEST(Observable, SettingInsideAnObserverDeliversTheNewerValueToEveryone) {
    Observable<int> value(0);
    std::vector<std::pair<char, int>> calls;
    auto a = value.observe([&](int v) {
        calls.push_back({'a', v});
        if (v == 1) value.set(2);
    });
    auto b = value.observe([&](int v) { calls.push_back({'b', v}); });
    value.set(1);
    // a gets 1 and sets 2 within that call; the inner round gives 2 to a and b, and the outer
    // round then ends without handing b the outdated 1.
    EXPECT_EQ(calls, (std::vector<std::pair<char, int>>{{'a', 1}, {'a', 2}, {'b', 2}}));
}

}  // namespace
}  // namespace kelvory
