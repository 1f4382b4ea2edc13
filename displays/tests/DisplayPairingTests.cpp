/*
 * Checks the two links that lead from a screen to its control channel. DisplayScreenMatch ties a
 * screen to a framebuffer node of the registry, by location first and then by EDID;
 * DisplayProxyPairing ties that framebuffer to an AV service proxy, by parent name first and then
 * by position in the walk. Both report ambiguity with a count instead of picking one, since a
 * wrong pick would send commands to another monitor. The helpers build nodes and screens with only
 * the fields a rule reads.
 */
#include <gtest/gtest.h>

#include "displays/DisplayProxyPairing.hpp"

namespace kelvory {
namespace {

using Kind = DisplayRegistryNode::Kind;

DisplayRegistryNode framebuffer(std::string path, std::string parent, bool external = true) {
    DisplayRegistryNode node;
    node.kind = Kind::framebuffer;
    node.path = std::move(path);
    node.parentName = std::move(parent);
    node.isExternal = external;
    return node;
}

// The default location is the one pairing accepts; a test overrides it to get a proxy that must be
// skipped.
DisplayRegistryNode proxy(std::string path, std::string parent, std::optional<std::string> location = "External") {
    DisplayRegistryNode node;
    node.kind = Kind::avServiceProxy;
    node.path = std::move(path);
    node.parentName = std::move(parent);
    node.location = std::move(location);
    return node;
}

DisplayScreenIdentity screen(std::uint32_t id, std::uint32_t vendor, std::uint32_t product, std::uint32_t serial = 0,
                             std::optional<std::string> location = std::nullopt, bool builtin = false) {
    DisplayScreenIdentity identity;
    identity.displayID = id;
    identity.vendorID = vendor;
    identity.productID = product;
    identity.serialNumber = serial;
    identity.ioLocation = std::move(location);
    identity.isBuiltin = builtin;
    return identity;
}

TEST(DisplayPairingTest, NamesAndUUIDs) {
    // The base name ends at the first '@' or ':', whichever comes first, and may be empty.
    for (auto [name, base] : std::vector<std::pair<std::string, std::string>>{
             {"dispext0@F000000:dcpext0", "dispext0"}, {"dcpav-service-epic:2", "dcpav-service-epic"}, {"a@b", "a"}, {"", ""}, {":x", ""}})
        EXPECT_EQ(registryBaseName(name), base) << name;
    // Vendor big-endian, product little-endian.
    EXPECT_EQ(decodeEDIDUUID("10AC40A0-0000-0000-0A1B-0104B53C2278"), (std::pair<std::uint16_t, std::uint16_t>{0x10AC, 0xA040}));
    EXPECT_FALSE(decodeEDIDUUID("10AC40A0-0000-0000-0A1B-0104B53C227"));   // 31 digits
    EXPECT_FALSE(decodeEDIDUUID("10AC40A0-0000-0000-0A1B-0104B53C22ZZ"));  // not hexadecimal
    // Number parsers often accept a leading sign, so the digits themselves have to be checked.
    EXPECT_FALSE(decodeEDIDUUID("+0AC40A0-0000-0000-0A1B-0104B53C2278"));
}

TEST(DisplayPairingTest, MatchesScreensByLocationThenByEDID) {
    auto dell = framebuffer("IOService:/a/dispext0/fb", "dispext0@F000000");
    dell.edidUUID = "10AC40A0-0000-0000-0A1B-0104B53C2278";
    dell.vendorID = 0x9999;  // the UUID decides when it decodes
    dell.productID = 0x9999;
    auto lg = framebuffer("IOService:/a/dispext1/fb", "dispext1@F100000");
    // This UUID does not decode, so the vendor and product fields below are used instead.
    lg.edidUUID = "bad";
    lg.vendorID = 0x1E6D;
    lg.productID = 0x5B11;
    lg.serialNumber = 0x100000007;  // compared by its low 32 bits
    auto panel = framebuffer("IOService:/a/disp0/fb", "disp0@1", false);
    panel.vendorID = 0x610;
    panel.productID = 0xA050;
    const std::vector<DisplayRegistryNode> fbs = {panel, dell, lg};

    EXPECT_EQ(DisplayScreenMatch::match(screen(2, 0x10AC, 0xA040), fbs), DisplayScreenMatch::byEDID(dell));
    // The framebuffer has these IDs in its fields, but its UUID says otherwise and takes
    // precedence.
    EXPECT_EQ(DisplayScreenMatch::match(screen(2, 0x9999, 0x9999), fbs), DisplayScreenMatch::none());
    EXPECT_EQ(DisplayScreenMatch::match(screen(3, 0x1E6D, 0x5B11, 7), fbs), DisplayScreenMatch::byEDID(lg));
    // Vendor and product fit; the serial number 8 against 7 rules the framebuffer out.
    EXPECT_EQ(DisplayScreenMatch::match(screen(3, 0x1E6D, 0x5B11, 8), fbs), DisplayScreenMatch::none());
    // A location that names no framebuffer falls through to the EDID rule; one that does wins outright.
    EXPECT_EQ(DisplayScreenMatch::match(screen(2, 0x10AC, 0xA040, 0, "IOService:/nowhere"), fbs), DisplayScreenMatch::byEDID(dell));
    EXPECT_EQ(DisplayScreenMatch::match(screen(2, 1, 1, 0, lg.path), fbs), DisplayScreenMatch::byLocation(lg));
    // The built-in screen never takes an external framebuffer by EDID, and the reverse.
    EXPECT_EQ(DisplayScreenMatch::match(screen(1, 0x610, 0xA050, 0, std::nullopt, true), fbs), DisplayScreenMatch::byEDID(panel));
    EXPECT_EQ(DisplayScreenMatch::match(screen(2, 0x610, 0xA050), fbs), DisplayScreenMatch::none());
}

TEST(DisplayPairingTest, NoTwoScreensKeepOneFramebuffer) {
    auto a = framebuffer("fbA", "dispext0");
    a.vendorID = 0x10AC;
    a.productID = 0x4321;
    auto b = framebuffer("fbB", "dispext1");
    b.vendorID = 0x10AC;
    b.productID = 0x4321;
    // Identical monitors without serial numbers: each screen fits both framebuffers, so neither
    // gets one.
    auto twins = DisplayScreenMatch::matchAll({screen(2, 0x10AC, 0x4321), screen(3, 0x10AC, 0x4321)}, {a, b});
    EXPECT_EQ(twins.at(2), DisplayScreenMatch::ambiguous(2));
    EXPECT_EQ(twins.at(3), DisplayScreenMatch::ambiguous(2));
    // Each screen alone would match fbA by location. Only matchAll sees that both claim it, and
    // then it takes the match from both; here the 2 counts screens. The IDs 1 and 2 fit no
    // framebuffer by EDID.
    auto sameLocation = DisplayScreenMatch::matchAll({screen(2, 1, 1, 0, "fbA"), screen(3, 2, 2, 0, "fbA")}, {a, b});
    EXPECT_EQ(sameLocation.at(2), DisplayScreenMatch::ambiguous(2));
    EXPECT_EQ(sameLocation.at(3), DisplayScreenMatch::ambiguous(2));
}

TEST(DisplayPairingTest, PairsByParentNameThenByWalkOrder) {
    const auto fb0 = framebuffer("fb0", "dispext0@F000000");
    const auto p0 = proxy("p0", "dispext0:dcpav-service-epic");
    const auto fb1 = framebuffer("fb1", "");
    const auto p1 = proxy("p1", "dcpav-service-epic@1");
    const auto internal = framebuffer("fbi", "disp0@1", false);
    const auto lowerCase = proxy("p2", "other", "external");
    // The list order is the walk order. fb0 finds p0 by the base name "dispext0", though p0 comes
    // last and behind other framebuffers. fb1 has no parent name, so it looks at the proxies up to
    // the next framebuffer: lowerCase is skipped because its location is "external" and not
    // "External", which leaves p1. The internal framebuffer gets no entry at all.
    auto pairings = DisplayProxyPairing::pairAll({fb0, fb1, lowerCase, p1, internal, p0});
    EXPECT_EQ(pairings.at("fb0"), DisplayProxyPairing::byName(p0));
    EXPECT_EQ(pairings.at("fb1"), DisplayProxyPairing::byOrder(p1));
    EXPECT_FALSE(pairings.contains("fbi"));

    // Two proxies of the framebuffer's parent name: ambiguous, the order rule is not tried.
    const auto p0b = proxy("p0b", "dispext0@2");
    EXPECT_EQ(DisplayProxyPairing::pairAll({fb0, p0, p0b}).at("fb0"), DisplayProxyPairing::ambiguous(2));
    // A proxy that another framebuffer's parent name claims is not taken by order.
    const auto fbOther = framebuffer("fbX", "dcpav-service-epic@7", false);
    // The claim holds although fbX is not external: both parent names reduce to
    // "dcpav-service-epic".
    EXPECT_EQ(DisplayProxyPairing::pairAll({fb1, p1, fbOther}).at("fb1"), DisplayProxyPairing::none());
    // A proxy listed twice counts twice.
    EXPECT_EQ(DisplayProxyPairing::pairAll({fb1, p1, p1}).at("fb1"), DisplayProxyPairing::ambiguous(2));
    // Only proxies before the next framebuffer count.
    EXPECT_EQ(DisplayProxyPairing::pairAll({fb1, internal, p1}).at("fb1"), DisplayProxyPairing::none());

    DisplayRegistrySnapshot snapshot{{fb0, p0, fb1, p1}, std::vector<DisplayPhysicalPort>{}};
    // The pairing is worked out from the given snapshot, looked up by framebuffer path; a path
    // that has gone yields no proxy.
    EXPECT_EQ(DisplayProxyPairing::currentProxy("fb1", snapshot), p1);
    EXPECT_EQ(DisplayProxyPairing::currentProxy("gone", snapshot), std::nullopt);
    EXPECT_EQ(DisplayProxyPairing::byOrder(p1).description(), "order (dcpav-service-epic@1)");
    EXPECT_EQ(DisplayScreenMatch::ambiguous(3).description(), "ambiguous (3)");
}

}  // namespace
}  // namespace kelvory
