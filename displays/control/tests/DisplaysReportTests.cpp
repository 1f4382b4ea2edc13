/*
 * Checks the report text built from hand-filled facts. The first test follows the layout while
 * Displays is off and compares lines by index; the second searches for whole lines of a running
 * display; the third covers quoting and the short debug forms. Both report tests share one monitor
 * and a splitter that keeps empty lines, because blank lines are part of the layout.
 */
#include <gtest/gtest.h>

#include "displays/control/DisplaysReport.hpp"

namespace kelvory {
namespace {

// Match and pairing are left unset, which is why the report is expected to say "none" for one and
// "n/a" for the other.
DisplayInfo monitor() {
    DisplayInfo info;
    info.identity = {.displayID = 2, .name = "DELL U2723QE", .vendorID = 0x10AC, .productID = 0x42, .serialNumber = 7};
    info.kind = DisplayKind::external;
    info.key = "10AC-0042-00000007";
    info.bounds = {1512, -458, 2560, 1440};
    info.connection = DisplayConnection::hdmi;
    return info;
}

// Empty pieces are kept: "a", two line feeds and "b" give three lines. Even an empty text gives
// one line, so the result always has a last element.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const auto end = text.find('\n', start);
        out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return out;
        start = end + 1;
    }
}

TEST(DisplaysReport, WhileOffEachBlockEndsAtItsVerdictAndThePortsComeFromTheScan) {
    DisplaysReportFacts facts{.osVersion = "Version 26.0", .avServiceCalls = true, .coreDisplayInfo = false};
    // The facts list no running displays, so the block gets no controlled display and stops after
    // its verdict.
    facts.infos = {monitor()};
    // The port has nothing but a type, so its number, link rate and sink count show their marks
    // for a missing value.
    facts.registry = DisplayRegistrySnapshot{.nodes = {}, .ports = std::vector<DisplayPhysicalPort>{{.portType = "DP"}}};
    const auto l = lines(displaysReport(facts));
    ASSERT_GE(l.size(), 16u);
    EXPECT_EQ(l[0], "Kelvory Displays report");
    EXPECT_EQ(l[1], "macOS Version 26.0");
    EXPECT_EQ(l[2], "IOAVService API: present; CoreDisplay info: MISSING");
    EXPECT_EQ(l[3], "Accessibility: not granted; key tap: off");
    // No sound output: the first display's empty line follows the Accessibility line.
    EXPECT_EQ(l[4], "");
    EXPECT_EQ(l[5], "Display 2: DELL U2723QE [external]");
    // The letters follow the EDID packing of five bits each: 0x10AC splits into 4, 5 and 12, which
    // are D, E and L.
    EXPECT_EQ(l[6], "  vendor 0x10AC (DEL) product 0x0042 serial 7 key 10AC-0042-00000007");
    EXPECT_EQ(l[7], "  bounds (1512.0, -458.0, 2560.0, 1440.0) virtual false native brightness false");
    // The expected wording comes from ddcVerdict itself, so this checks the place and the indent
    // of the line, not what it says.
    EXPECT_EQ(l[8], "  IODisplayLocation none");
    EXPECT_EQ(l[9], "  framebuffer none");
    EXPECT_EQ(l[10], "  pairing n/a");
    EXPECT_EQ(l[11], "  connection hdmi; Transport upstream - downstream -; kDisplayTransportType -; proxy EPICProviderClass -; chip 0x37");
    EXPECT_EQ(l[12], "  " + monitor().ddcVerdict());
    EXPECT_EQ(l[13], "");
    EXPECT_EQ(l[14], "Display ports: DP@? active false tunneled false link - sinks -");
    EXPECT_EQ(l[15], "");
    EXPECT_EQ(l[16], "Registry snapshot (JSON):");
}

TEST(DisplaysReport, ARunningDisplayShowsItsStateAndWithoutASnapshotNoPorts) {
    DisplaysReportFacts facts{.osVersion = "Version 26.0", .accessibilityTrusted = true, .keyStatus = "active"};
    facts.soundOutput = DisplayVolumeTargeting::Output{.name = "Speakers", .transport = DisplayVolumeTargeting::Transport::other, .hasSystemVolume = true};
    auto display = std::make_shared<ControlledDisplay>(monitor(), DisplayPreferences::defaults);
    // Mute is given first, but the text expected below has brightness first, as the report sorts
    // its entries.
    display->support.set({{VCPCode::mute, DDCControlSupport::unsupported}, {VCPCode::brightness, DDCControlSupport::supported}});
    display->maxima.set({{VCPCode::brightness, 100}});
    display->brightness.set(0.5);
    display->volume.set(DisplayVolumeState{0.25, true});
    // Taking the info from the display itself makes the two IDs agree, which is how the report
    // finds the running display.
    facts.infos = {*display->info};
    facts.displays = {display};
    const auto text = displaysReport(facts);
    const auto l = lines(text);
    EXPECT_EQ(l[3], "Accessibility: granted; key tap: active");
    EXPECT_EQ(l[4], "Sound output: not a display (other, macOS volume: true)");
    // The line feeds at both ends make this match a whole line without relying on its index.
    EXPECT_NE(text.find("\n  method gamma, choice automatic, support [\"brightness (0x10): supported\", \"mute (0x8D): unsupported\"], silent false\n"),
              std::string::npos)
        << text;
    // Contrast was never set, so it shows a question mark beside the known brightness.
    EXPECT_NE(text.find("\n  brightness 0.5 contrast ? volume DisplayVolumeState(level: 0.25, muted: true) maxima [\"brightness (0x10): 100\"]\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("DDC channel:"), std::string::npos);
    // The facts hold no registry snapshot, so no JSON follows and the ports line is the last one.
    EXPECT_EQ(l.back(), "Display ports: none listed");
}

TEST(DisplaysReport, ListsQuoteAndEscapeTheirItems) {
    EXPECT_EQ(reportListText({}), "[]");
    // Without the C++ escapes, the second item is b "c" followed by one backslash; each quote and
    // that backslash must come out with a backslash in front.
    EXPECT_EQ(reportListText({"a", "b \"c\" \\"}), "[\"a\", \"b \\\"c\\\" \\\\\"]");
    EXPECT_EQ(reportDebugForm(DisplayProxyPairing::ambiguous(3)), "ambiguous(3)");
    EXPECT_EQ(reportDebugForm(DisplayScreenMatch::none()), "none");
}

}  // namespace
}  // namespace kelvory
