/*
 * Covers the scan that turns screens and a registry snapshot into display infos. buildDisplayInfos
 * matches each screen to a framebuffer, pairs that with a proxy, and derives the key, connection,
 * DDC verdict and chip address from the result. The smaller tests pin the parts it relies on: the
 * connection classifier, stable keys, kinds, vendor letters and names. The last test keeps the
 * snapshot's JSON form fixed, so that a saved snapshot reads back equal.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "displays/DisplayInfo.hpp"
#include "platform/foundation/PropertyList.hpp"

namespace kelvory {
namespace {

using Classifier = std::map<std::uint32_t, DisplayConnectionClassifier::Facts>;
using enum DisplayConnection;

// Only a built-in port that is active can lead the classifier to the Mac's own HDMI port.
DisplayPhysicalPort hdmiPort(bool active) {
    DisplayPhysicalPort port;
    port.portType = "hdmi";
    port.isBuiltIn = true;
    port.isActive = active;
    return port;
}

TEST(DisplayConnectionTest, SinksComeFromTheDownstreamTextBeforeTheTransportType) {
    using DisplayConnectionClassifier::Sink;
    using DisplayConnectionClassifier::sink;
    EXPECT_EQ(sink("hdmi", std::nullopt), Sink::hdmi);
    EXPECT_EQ(sink("DisplayPort", 3), Sink::displayPort);
    // Text that is present decides even when it is not recognized: type 3 alone would mean HDMI,
    // but "USB-C" makes the sink unknown.
    EXPECT_EQ(sink("USB-C", 3), Sink::unknown);
    EXPECT_EQ(sink(std::nullopt, 0), Sink::displayPort);
    EXPECT_EQ(sink(std::nullopt, 1), Sink::displayPort);
    EXPECT_EQ(sink(std::nullopt, 3), Sink::hdmi);
    EXPECT_EQ(sink(std::nullopt, 2), Sink::unknown);
    EXPECT_EQ(sink(std::nullopt, -1), Sink::unknown);
    EXPECT_EQ(sink(std::nullopt, std::nullopt), Sink::unknown);
}

TEST(DisplayConnectionTest, FindsTheDisplayOnTheMacsOwnHDMIPort) {
    using DisplayConnectionClassifier::classify;
    struct Case {
        const char* name;
        Classifier facts;
        std::vector<DisplayPhysicalPort> ports;
        std::map<std::uint32_t, DisplayConnection> expected;
    };
    // The facts are the downstream text, the transport type and whether a converter was found. A
    // converter settles the built-in port even without a port list, and then no other display can
    // be inferred on it. Otherwise an active port goes to the only HDMI sink, or to the only
    // display, even one whose type 0 reads as DisplayPort. Two HDMI sinks cannot be told apart, so
    // both stay plain hdmi.
    const std::vector<Case> cases = {
        {"converter without ports", {{2, {"DP", std::nullopt, true}}}, {}, {{2, builtInHDMIPort}}},
        {"two HDMI sinks stay apart", {{2, {"HDMI", {}, false}}, {3, {"HDMI", {}, false}}}, {hdmiPort(true)}, {{2, hdmi}, {3, hdmi}}},
        {"the HDMI one of two", {{2, {"HDMI", {}, false}}, {3, {"DP", {}, false}}}, {hdmiPort(true)}, {{2, builtInHDMIPort}, {3, displayPort}}},
        {"the sole candidate", {{2, {std::nullopt, 0, false}}}, {hdmiPort(true)}, {{2, builtInHDMIPort}}},
        {"an idle port infers nothing", {{2, {"HDMI", {}, false}}}, {hdmiPort(false)}, {{2, hdmi}}},
        {"the converter rules out inference", {{2, {"HDMI", {}, false}}, {3, {std::nullopt, 2, true}}}, {hdmiPort(true)}, {{2, hdmi}, {3, builtInHDMIPort}}},
    };
    for (const auto& c : cases) EXPECT_EQ(classify(c.facts, c.ports), c.expected) << c.name;
}

// The kind is left at its default, which has to be framebuffer for the scan below to find these
// nodes.
DisplayRegistryNode fb(std::string path, std::string parent, std::optional<std::string> downstream = std::nullopt) {
    DisplayRegistryNode node;
    node.path = std::move(path);
    node.parentName = std::move(parent);
    node.isExternal = true;
    node.transportDownstream = std::move(downstream);
    return node;
}

// epicProviderClass is what reveals the HDMI converter behind a proxy.
DisplayRegistryNode px(std::string path, std::string parent, std::optional<std::string> epic = std::nullopt) {
    DisplayRegistryNode node;
    node.kind = DisplayRegistryNode::Kind::avServiceProxy;
    node.path = std::move(path);
    node.parentName = std::move(parent);
    node.location = "External";
    node.epicProviderClass = std::move(epic);
    return node;
}

// The product ID is fixed, so the location and vendor decide what a screen can match.
DisplayScreenIdentity id(std::uint32_t displayID, std::string location, std::uint32_t vendor = 0x10AC) {
    DisplayScreenIdentity identity;
    identity.displayID = displayID;
    identity.vendorID = vendor;
    identity.productID = 0x40A0;
    identity.ioLocation = std::move(location);
    return identity;
}

TEST(DisplayScanTest, BuildsInfosWithKeysVerdictsAndChipAddresses) {
    auto dellFB = fb("fb2", "dispext0@1", "DP");
    dellFB.alphanumericSerial = "  ABC123\t";
    const auto hdmiFB = fb("fb3", "dispext1@2", "HDMI");
    const auto lonelyFB = fb("fb4", "dispext2@3", "HDMI");
    const auto dpFB = fb("fb5", "dispext3@4");
    // fb4 and fb5 have no proxy by name, and none follows them in the walk, so they end up without
    // a DDC path. The ports are left out here, so only the converter can point to the built-in
    // HDMI port.
    const DisplayRegistrySnapshot registry{{dellFB, px("p2", "dispext0:epic"), hdmiFB, px("p3", "dispext1:epic", "AppleDCPMCDP29XX"),
                                            lonelyFB, dpFB},
                                           std::nullopt};
    auto virtualScreen = id(9, "");
    virtualScreen.isVirtual = true;
    // Screen 6 names an unknown location and a vendor that no framebuffer has. Screens 3 and 7
    // both name fb3. The bounds callback returns the ID as x, which shows that each info asked for
    // its own display.
    const auto infos = buildDisplayInfos({id(2, "fb2"), id(3, "fb3"), id(4, "fb4"), id(5, "fb5"), id(6, "nowhere", 0x1234),
                                          id(7, "fb3", 0x610), virtualScreen},
                                         registry, [](std::uint32_t display) { return DisplayBounds{double(display), 0, 10, 10}; });
    ASSERT_EQ(infos.size(), 7u);
    // The key is vendor, product and serial number in hexadecimal, then the trimmed alphanumeric
    // serial.
    EXPECT_EQ(infos[0].key, "10AC-40A0-00000000-ABC123");
    EXPECT_EQ(infos[0].ddcVerdict(), "DDC path found (dispext0:epic); not asked yet.");
    EXPECT_EQ(infos[0].ddcChipAddress(), 0x37);
    EXPECT_EQ(infos[0].connection, displayPort);
    EXPECT_EQ(infos[0].bounds, (DisplayBounds{2, 0, 10, 10}));
    // fb3 is claimed by two screens: both ambiguous, neither gets the converter's address.
    EXPECT_EQ(infos[1].ddcVerdict(), "2 framebuffers look like this display; DDC is off to avoid the wrong screen.");
    EXPECT_FALSE(infos[1].pairing);
    EXPECT_EQ(infos[1].ddcChipAddress(), 0x37);
    EXPECT_EQ(infos[2].ddcVerdict(), "No DDC path on this HDMI connection, so no hardware control.");
    EXPECT_EQ(infos[3].ddcVerdict(), "No DDC path (the port, adapter or dock may not pass DDC).");
    EXPECT_EQ(infos[4].ddcVerdict(), "No framebuffer found for this display, so no DDC.");
    // Screen 7 shares fb3 as well, but its vendor makes it a native display, and that verdict
    // comes before the ambiguity.
    EXPECT_EQ(infos[5].ddcVerdict(), "macOS controls this display natively.");
    EXPECT_EQ(infos[5].connection, unknown);
    EXPECT_EQ(infos[6].ddcVerdict(), "AirPlay, Sidecar or DisplayLink screen: no DDC.");

    // Alone on fb3, the screen pairs with the converter's proxy: 0xB7 and the Mac's HDMI port.
    const auto alone = buildDisplayInfos({id(3, "fb3")}, registry, nullptr);
    EXPECT_EQ(alone[0].ddcChipAddress(), 0xB7);
    EXPECT_EQ(alone[0].connection, builtInHDMIPort);
}

TEST(DisplayScanTest, KeysTrimSpacesAndTabsOnly) {
    DisplayScreenIdentity identity;
    identity.vendorID = 0x10AC;
    identity.productID = 0x40A0;
    // A serial that is blank after trimming adds no part, so the key equals the one without a
    // serial.
    EXPECT_EQ(displayKey(identity, "    "), "10AC-40A0-00000000");
    EXPECT_EQ(displayKey(identity, std::nullopt), "10AC-40A0-00000000");
    EXPECT_EQ(displayKey(identity, " A\n"), "10AC-40A0-00000000-A\n");
    // The width of four digits is a minimum: a larger vendor ID is written in full, not cut.
    identity.vendorID = 0x123456;
    identity.serialNumber = 0xFFFFFFFF;
    EXPECT_EQ(displayKey(identity, std::nullopt), "123456-40A0-FFFFFFFF");
}

TEST(DisplayScanTest, KindsAndVendorLetters) {
    DisplayScreenIdentity identity;
    // The flags are set together to show the order of the checks: built-in before virtual, and
    // virtual before native or external.
    identity.isBuiltin = true;
    identity.isVirtual = true;
    EXPECT_EQ(displayKind(identity), DisplayKind::builtIn);
    identity.isBuiltin = false;
    EXPECT_EQ(displayKind(identity), DisplayKind::virtualDisplay);
    identity.isVirtual = false;
    identity.vendorID = 0x610;
    EXPECT_EQ(displayKind(identity), DisplayKind::nativeExternal);
    identity.vendorID = 0x10AC;
    EXPECT_EQ(displayKind(identity), DisplayKind::external);
    // Native brightness makes a display native whatever its vendor.
    identity.hasNativeBrightness = true;
    EXPECT_EQ(displayKind(identity), DisplayKind::nativeExternal);
    EXPECT_EQ(toString(DisplayKind::virtualDisplay), "virtual");

    // Three groups of five bits, with 1 for A: 0x610 splits into 1, 16, 16, which is APP, and
    // 0x10AC into 4, 5, 12, which is DEL. A group outside 1 to 26 gives no letters, as in 0 and
    // 0x7FFF.
    EXPECT_EQ(vendorLetters(0x610), "APP");
    EXPECT_EQ(vendorLetters(0x10AC), "DEL");
    EXPECT_EQ(vendorLetters(0x8610), "APP");  // bits above 14 are ignored
    EXPECT_EQ(vendorLetters(0), std::nullopt);
    EXPECT_EQ(vendorLetters(0x7FFF), std::nullopt);
}

TEST(DisplayScanTest, NamesFallBackFromTheScreenToTheInfoDictionary) {
    PropertyList::Dictionary names;
    names.set("de_DE", "Bildschirm");
    PropertyList::Dictionary info;
    info.set("DisplayProductName", PropertyList(names));
    const PropertyList german(info);
    // An empty screen name counts as missing, and without an en_US entry another language is used.
    EXPECT_EQ(displayName(4, std::string(), &german), "Bildschirm");
    names.set("en_US", "Monitor");
    info.set("DisplayProductName", PropertyList(names));
    const PropertyList both(info);
    EXPECT_EQ(displayName(4, std::nullopt, &both), "Monitor");
    EXPECT_EQ(displayName(4, std::string("DELL U2723QE"), &both), "DELL U2723QE");
    EXPECT_EQ(displayName(4, std::nullopt, nullptr), "Display 4");
}

TEST(DisplayRegistrySnapshotTest, WritesThePrettySortedFormAndReadsItBack) {
    // The layout is compared to the character: a space before the colon and a blank line inside an
    // empty array, neither of which nlohmann's own dump writes.
    EXPECT_EQ((DisplayRegistrySnapshot{{}, std::vector<DisplayPhysicalPort>{}}.jsonText()), "{\n  \"nodes\" : [\n\n  ],\n  \"ports\" : [\n\n  ]\n}");
    DisplayRegistryNode node = fb("IOService:/a/b", "b@1", "HDMI");
    node.registryID = 0x100000ABC;
    node.vendorID = -5;
    DisplayPhysicalPort port;
    const DisplayRegistrySnapshot snapshot{{node, px("IOService:/p", "q")}, std::vector<DisplayPhysicalPort>{port}};
    const auto text = snapshot.jsonText();
    // Slashes are written escaped; a JSON parser reads them back as plain ones.
    EXPECT_NE(text.find("\"path\" : \"IOService:\\/a\\/b\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"portType\" : \"?\""), std::string::npos);
    // Absent optional fields are left out, not written as null.
    EXPECT_EQ(text.find("null"), std::string::npos);
    EXPECT_EQ(DisplayRegistrySnapshot::fromJSON(nlohmann::json::parse(text)), snapshot);
    // No port list is distinct from an empty one: the key is missing, and reading has to keep that
    // difference.
    const DisplayRegistrySnapshot unwalked{{}, std::nullopt};
    EXPECT_FALSE(unwalked.toJSON().contains("ports"));
    EXPECT_EQ(DisplayRegistrySnapshot::fromJSON(unwalked.toJSON()), unwalked);
    auto badKind = snapshot.toJSON();
    // One node with an unknown kind fails the whole snapshot instead of being dropped.
    badKind["nodes"][0]["kind"] = "proxy";
    EXPECT_FALSE(DisplayRegistrySnapshot::fromJSON(badKind));
}

}  // namespace
}  // namespace kelvory
