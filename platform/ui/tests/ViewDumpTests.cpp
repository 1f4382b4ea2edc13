/*
 * Pins down the text form of a view tree, which other tests search for controls and their state.
 * Most tests build a view or a sample page directly from a model, with no host, and compare the
 * dump with exact lines or look for a part of it. A view prints its kind, title and state on one
 * line, with its children indented below, so changes to wording, order or spacing show up here
 * first.
 */
#include <gtest/gtest.h>

#include "platform/ui/ViewDump.hpp"
#include "platform/ui/ViewHost.hpp"
#include "platform/ui/tests/SampleForm.hpp"

namespace kelvory::ui {
namespace {

// Compares the whole form at once, so a view that is added, lost or moved fails the test. Each
// level is indented by two spaces. The model is untouched, so the values are the sample's
// defaults.
TEST(ViewDump, SampleFormReadsAsTheUserSeesIt) {
    sample::Model model;
    EXPECT_EQ(dumpTree(sample::body(model)),
              "Form\n"
              "  Section \"Startup\"\n"
              "    Toggle \"Launch at login\" value=off\n"
              "    LabeledContent \"Login Items\"\n"
              "      HStack\n"
              "        Text \"Needs approval\" color=\"orange\"\n"
              "        Button \"Open Login Items Settings…\"\n"
              "  Section \"Fan\"\n"
              "    Picker \"Control\" value=\"Auto\" options=[Auto|Constant|Sensor-based] style=segmented labelHidden\n"
              "    LabeledContent \"Battery level\"\n"
              "      HStack\n"
              "        Text \"Below 20%\" font=\"body monospacedDigits\"\n"
              "        Stepper \"Battery level\" value=20 range=5...90 step=5 labelHidden\n"
              "    TextField \"House name\" value=\"House 1\" placeholder=\"Name\"\n"
              "    TimePicker \"Until\" value=\"11:00\"\n"
              "    ProgressView \"Checking for updates…\" value=0.4\n"
              "  Section footer=\"Can't see the house buttons? Open Kelvory again from Spotlight or Finder to come back here.\"\n"
              "    LabeledContent \"Reset Kelvory\" subtitle=\"Turns every utility off, forgets all settings and restarts.\"\n"
              "      Button \"Reset…\" role=destructive\n"
              "    LabeledContent \"Quit Kelvory\" subtitle=\"Every utility stops: hidden icons come back.\"\n"
              "      Button \"Quit\" help=\"Quits Kelvory\"\n");
}

TEST(ViewDump, DisabledStateReachesTheControlsInside) {
    // Only the group is marked disabled. It prints no line of its own, so the state has to appear
    // on the button and the toggle, which sit directly under the section.
    View tree = Section("Updates", {Group({Button("Check Now", [] {}), Toggle("Automatic", true, {})}).disabled()});
    EXPECT_EQ(dumpTree(tree),
              "Section \"Updates\"\n"
              "  Button \"Check Now\" disabled\n"
              "  Toggle \"Automatic\" value=on disabled\n");
}

TEST(ViewDump, IneligibleToggleShowsItsReasonAndIsDisabled) {
    sample::Model model;
    // No rebuild is needed here, because the form is built from the model after the flag is set.
    model.eligible = false;
    std::string dump = dumpTree(sample::body(model));
    EXPECT_NE(dump.find("Toggle \"Launch at login\" subtitle=\"Kelvory can open at login once it is in Applications.\" "
                        "value=off disabled\n"),
              std::string::npos)
        << dump;
    // npos is the wanted result this time: the Login Items row must be gone from the form, not
    // just disabled.
    EXPECT_EQ(dump.find("Login Items"), std::string::npos);
}

TEST(ViewDump, CombinedElementPrintsItsTextsOnce) {
    // A combined element prints as one line with its texts and no lines for its children. The
    // symbol adds nothing to the text.
    View pill = HStack(5, {Image("circle.fill"), Text("Listening")}).accessibilityCombine();
    // The two texts sit one level down, inside the inner stack, yet they are still collected and
    // joined with a comma. The image is hidden from accessibility and leaves no trace.
    View banner = HStack({Image("xmark.octagon.fill").accessibilityHidden(),
                          VStack({Text("Couldn't start"), Text("The helper is missing.")})})
                      .accessibilityCombine();
    EXPECT_EQ(dumpTree(pill), "HStack \"Listening\"\n");
    EXPECT_EQ(dumpTree(banner), "HStack \"Couldn't start, The helper is missing.\"\n");
}

TEST(ViewDump, ListRowsShowTagsSelectionAndAccessibilityValues) {
    sample::Model model;
    model.update([](sample::Settings& s) { s.page = "fans"; });
    std::string dump = dumpTree(sample::window(model));
    // The list prints the selected tag itself, and the row with the same tag is marked as selected
    // further down. The general row ends right after its tag, so it must not carry that mark.
    EXPECT_NE(dump.find("  List selection=\"fans\" #sidebar\n"
                        "    HStack a11yValue=\"\" tag=general\n"
                        "      Label \"General\" symbol=gearshape\n"),
              std::string::npos)
        << dump;
    EXPECT_NE(dump.find("      HStack a11yValue=\"\" tag=fans selected\n"), std::string::npos) << dump;
    // The status appears twice: as the row's accessibility value and as the text a sighted user
    // reads.
    EXPECT_NE(dump.find("      HStack a11yValue=\"Off\" tag=keepawake\n"
                        "        Label \"Keep Awake\" symbol=cup.and.saucer\n"
                        "        Text \"Off\" font=\"subheadline\" color=\"secondary\"\n"),
              std::string::npos)
        << dump;
}

TEST(ViewDump, PresentedAlertFollowsItsHolder) {
    sample::Model model;
    // This flag alone presents the alert. No button has to be pressed first.
    model.confirmingReset.set(true);
    std::string dump = dumpTree(sample::body(model));
    // The alert is printed as the first child of the form that holds it, ahead of the sections,
    // and both of its buttons show their roles.
    EXPECT_NE(dump.find("Form\n"
                        "  Alert \"Reset Kelvory?\" message=\"Kelvory first turns every utility off.\"\n"
                        "    Button \"Reset and Restart\" role=destructive\n"
                        "    Button \"Cancel\" role=cancel\n"
                        "  Section \"Startup\"\n"),
              std::string::npos)
        << dump;
}

TEST(ViewDump, TextsWithQuotesAndLineBreaksStayOnOneLine) {
    // The quotes and the line break are escaped, since a raw break would look like the start of
    // another view to a test that searches by line.
    EXPECT_EQ(dumpLine(Text("a \"b\"\nc")), "Text \"a \\\"b\\\"\\nc\"");
}

TEST(ViewDump, ValuesOfEachControlKind) {
    struct Case {
        View view;
        std::string line;
    };
    // The picker's value "gone" matches none of its options, so it prints as "?gone", where a
    // known tag would print its option's title. A progress view without a value prints as
    // indeterminate.
    std::vector<Case> cases = {
        {Slider("Speed", 2500, 1200, 5000, {}).stepBy(50), "Slider \"Speed\" value=2500 range=1200...5000 step=50"},
        {Picker("Sensor", "gone", {{"cpu", "CPU"}}, {}), "Picker \"Sensor\" value=\"?gone\" options=[CPU]"},
        {ProgressView(std::nullopt), "ProgressView indeterminate"},
        {Toggle("Display on", true, {}).toggleStyleOf(ToggleStyle::checkbox), "Toggle \"Display on\" value=on style=checkbox"},
        {SymbolButton("minus.circle", "Remove Safari", {}).buttonStyleOf(ButtonStyle::borderless),
         "Button \"Remove Safari\" symbol=minus.circle style=borderless"},
        {AppIcon("com.apple.Safari", "Safari"), "AppIcon \"Safari\" bundle=com.apple.Safari"},
        {Menu("Add App", {Button("Safari", {})}), "Menu \"Add App\""},
        {Text("Fans").heading().textSelection().id("title"), "Text \"Fans\" heading selectable #title"},
        {Image("fanblades"), "Image symbol=fanblades"},
    };
    // `dumpLine` gives the view's own line without its children, which is why the menu shows only
    // its label although it holds a button.
    for (const auto& c : cases) EXPECT_EQ(dumpLine(c.view), c.line);
}

}  // namespace
}  // namespace kelvory::ui
