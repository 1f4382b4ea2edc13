/*
 * Pins the value semantics of a role and of an own item: equality and hashing take in both the
 * case and its payload, and an item compares by role, span and saved position. The role tests come
 * first because items are built from roles, so a broken role comparison would also fail the item
 * tests. The last test covers the step from a named frame to an item.
 */
#include "menubar-model/MenuBarOwnItem.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace kelvory {
namespace {

using Role = MenuBarOwnItem::Role;

TEST(MenuBarOwnItemRole, EqualOnlyWithTheSameCaseAndPayload) {
    struct Case {
        Role a, b;
        bool equal;
    };
    const Case cases[] = {
        {Role::buttons(), Role::buttons(), true},
        {Role::divider(2), Role::divider(2), true},
        {Role::divider(2), Role::divider(3), false},
        {Role::other("kelvory.keepawake"), Role::other("kelvory.keepawake"), true},
        {Role::other("kelvory.keepawake"), Role::other("kelvory.servers"), false},
        {Role::divider(0), Role::buttons(), false},
        {Role::other(""), Role::buttons(), false},
        {Role::divider(1), Role::other("1"), false},
    };
    // Hashes are compared just for equal pairs: unequal roles may legally share a hash, so
    // demanding different ones could fail on a harmless collision.
    for (const auto& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal);
        if (c.equal) {
            EXPECT_EQ(std::hash<Role>{}(c.a), std::hash<Role>{}(c.b));
        }
    }
}

TEST(MenuBarOwnItemRole, KeysASetByCaseAndPayload) {
    std::unordered_set<Role> roles{Role::buttons(), Role::divider(0), Role::divider(1), Role::other(""),
                                   Role::other("a"), Role::buttons(), Role::divider(1)};
    // Seven entries go in and five stay: the second buttons() and the second divider(1) are
    // duplicates, while other("") counts beside buttons() and divider(0).
    EXPECT_EQ(roles.size(), 5u);
    EXPECT_TRUE(roles.contains(Role::other("a")));
    EXPECT_FALSE(roles.contains(Role::divider(2)));
}

TEST(MenuBarOwnItemRole, GivesItsPayloadOnlyForItsKind) {
    EXPECT_EQ(Role::divider(3).kind(), Role::Kind::divider);
    EXPECT_EQ(Role::divider(3).house(), 3);
    EXPECT_EQ(Role::divider(3).autosaveName(), nullptr);
    ASSERT_NE(Role::other("x").autosaveName(), nullptr);
    EXPECT_EQ(*Role::other("x").autosaveName(), "x");
    EXPECT_FALSE(Role::other("x").house());
    EXPECT_EQ(Role::buttons().kind(), Role::Kind::buttons);
}

TEST(MenuBarOwnItem, EqualWhenRoleSpanAndSavedPositionAgree) {
    const MenuBarOwnItem item{Role::other("a"), {100, 124}, 40.5};
    // (100 + 124) / 2 = 112; the saved 40.5 plays no part in it.
    EXPECT_EQ(item.midX(), 112);
    EXPECT_EQ(item, (MenuBarOwnItem{Role::other("a"), {100, 124}, 40.5}));
    EXPECT_NE(item, (MenuBarOwnItem{Role::other("a"), {100, 124}, std::nullopt}));
    EXPECT_NE(item, (MenuBarOwnItem{Role::other("a"), {100, 125}, 40.5}));
    EXPECT_NE(item, (MenuBarOwnItem{Role::other("b"), {100, 124}, 40.5}));
    EXPECT_EQ((MenuBarOwnItem{Role::buttons(), {1, 2}, std::nullopt}), (MenuBarOwnItem{Role::buttons(), {1, 2}, std::nullopt}));
}

TEST(MenuBarOwnItem, TakesTheShellsFrameAsAnOtherIconByItsName) {
    EXPECT_EQ(MenuBarOwnItem::of({"kelvory.fans.readout", 1050, 1080, 150.0}),
              (MenuBarOwnItem{Role::other("kelvory.fans.readout"), {1050, 1080}, 150.0}));
    // An empty name still gives an other role, and a missing saved position stays missing instead
    // of turning into 0.
    EXPECT_EQ(MenuBarOwnItem::of({"", 700, 720, std::nullopt}), (MenuBarOwnItem{Role::other(""), {700, 720}, std::nullopt}));
}

}  // namespace
}  // namespace kelvory
