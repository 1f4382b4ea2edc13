/*
 * Covers the preset library and the texts shown for temperatures and speeds. The library makes
 * names unique when saving or renaming, finds presets by id, and translates both ways between a
 * selection and a fan configuration. Going back from a configuration, it compares against the
 * built-in and stored presets after fitting them to the fans. The formatting tests pin rounding,
 * grouping and the dash for values that aren't finite.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "smc/PresetLibrary.hpp"

namespace kelvory {
namespace {

// Sets fan 0 only; other fans stay automatic.
FanConfiguration constant(double rpm) {
    FanConfiguration c;
    c.setMode(FanControlMode::constant(rpm), 0);
    return c;
}

TEST(PresetLibrary, UniqueNames) {
    PresetLibrary library;
    EXPECT_EQ(library.save("  Quiet \n", {}).name, "Quiet");
    // Clashes are found without regard to case, but the typed case is kept. The next "Quiet" gets
    // 3 because "quiet 2" already occupies that number.
    EXPECT_EQ(library.save("quiet", {}).name, "quiet 2");
    EXPECT_EQ(library.save("Quiet", {}).name, "Quiet 3");
    EXPECT_EQ(library.save("", {}).name, "Preset");
    EXPECT_EQ(library.save("   ", {}).name, "Preset 2");
    // The built-in names count as taken even in an empty library, so a saved preset can't pass for
    // one of them.
    EXPECT_EQ(library.save("Automatic", {}).name, "Automatic 2");
    EXPECT_EQ(library.save("FULL BLAST", {}).name, "FULL BLAST 2");
    EXPECT_EQ(library.save("FullBlast", {}).name, "FullBlast");

    std::string long45(45, 'x');
    EXPECT_EQ(library.save(long45, {}).name, std::string(40, 'x'));
    // The number is added after cutting to 40 characters, so a unique name can be longer than 40.
    EXPECT_EQ(library.save(long45, {}).name, std::string(40, 'x') + " 2");
    // Characters, not bytes: 41 accented letters keep 40.
    std::string accented;
    // Each letter is an e plus a combining accent: three bytes and two code points, but one
    // character. Counting code points would keep only 20 letters.
    for (int i = 0; i < 41; ++i) accented += "e\xCC\x81";
    EXPECT_EQ(library.save(accented, {}).name, accented.substr(0, 40 * 3));
}

TEST(PresetLibrary, RenameUpdateDelete) {
    PresetLibrary library;
    auto quiet = library.save("quiet", constant(2000));
    auto loud = library.save("loud", constant(5000));
    // A preset doesn't clash with its own old name, so changing only the case adds no number.
    library.rename(quiet.id, "QUIET");
    EXPECT_EQ(library.preset(quiet.id)->name, "QUIET");
    library.rename(quiet.id, "Loud");
    EXPECT_EQ(library.preset(quiet.id)->name, "Loud 2");

    // A full copy shows that an unknown id changes nothing, neither names nor order.
    auto before = library;
    UUID stranger = UUID::random();
    library.remove(stranger);
    library.rename(stranger, "x");
    library.update(stranger, constant(1));
    EXPECT_EQ(library, before);

    library.update(loud.id, constant(4000));
    EXPECT_EQ(library.preset(loud.id)->configuration, constant(4000));
    library.remove(quiet.id);
    // Must hold before the first element is read below.
    ASSERT_EQ(library.presets().size(), 1u);
    EXPECT_EQ(library.presets()[0].id, loud.id);
}

TEST(PresetLibrary, FullBlastAndSelections) {
    FanLimitsMap fans{{0, {1200, 5800}}, {1, {1300, 6000}}};
    PresetLibrary library;
    // Full blast sets each fan to its own maximum as a constant speed and uses no limit. Without
    // known fans there is nothing to set, and the result is all automatic.
    auto blast = *library.configuration(PresetSelection::fullBlast(), fans);
    EXPECT_EQ(blast.mode(0), FanControlMode::constant(5800));
    EXPECT_EQ(blast.mode(1), FanControlMode::constant(6000));
    EXPECT_FALSE(blast.limitRPM);
    EXPECT_EQ(*library.configuration(PresetSelection::fullBlast(), {}), FanConfiguration::allAutomatic());

    auto p = library.save("Max", blast);
    // The saved preset holds the same configuration as the built-in one. Without a current
    // selection the built-in wins; a current selection that still matches is kept, so the choice
    // doesn't jump.
    EXPECT_EQ(library.selection(blast, fans, std::nullopt), PresetSelection::fullBlast());
    EXPECT_EQ(library.selection(blast, fans, PresetSelection::custom(p.id)), PresetSelection::custom(p.id));
    EXPECT_EQ(library.selection({}, fans, std::nullopt), PresetSelection::automatic());
    EXPECT_FALSE(library.selection(constant(3333), fans, std::nullopt));
    // Compared after sanitising: 9000 on fan 0 amounts to full speed... only with fan 1 at full too.
    auto over = blast;
    over.setMode(FanControlMode::constant(9000), 0);
    EXPECT_EQ(library.selection(over, fans, std::nullopt), PresetSelection::fullBlast());

    auto gone = PresetSelection::custom(UUID::random());
    // A deleted preset has no configuration, and as the current selection it is passed over in
    // favour of a match.
    EXPECT_FALSE(library.configuration(gone, fans));
    EXPECT_EQ(library.selection(blast, fans, gone), PresetSelection::fullBlast());
}

TEST(TemperatureUnit, Texts) {
    using enum TemperatureUnit;
    EXPECT_EQ(TemperatureUnits::format(celsius, 45.26, false), "45 °C");
    EXPECT_EQ(TemperatureUnits::format(celsius, 45.26, true), "45.3 °C");
    // 45.26 °C is 113.468 °F; the conversion comes before the rounding.
    EXPECT_EQ(TemperatureUnits::format(fahrenheit, 45.26, false), "113 °F");
    EXPECT_EQ(TemperatureUnits::format(fahrenheit, 45.26, true), "113.5 °F");
    // Exactly half goes down to 44 here, not up to 45.
    EXPECT_EQ(TemperatureUnits::format(celsius, 44.5, false), "44 °C");
    EXPECT_EQ(TemperatureUnits::formatShort(celsius, 45.26), "45°");
    EXPECT_EQ(TemperatureUnits::formatShort(fahrenheit, 45), "113°");
    EXPECT_EQ(TemperatureUnits::celsius(fahrenheit, 212), 100);
    EXPECT_EQ(TemperatureUnits::value(fahrenheit, 100), 212);
    EXPECT_EQ(TemperatureUnits::symbol(celsius), "°C");
}

TEST(RPMFormat, Texts) {
    double nan = std::numeric_limits<double>::quiet_NaN();
    double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(RPMFormat::grouped(950), "950");
    EXPECT_EQ(RPMFormat::grouped(1200), "1,200");
    EXPECT_EQ(RPMFormat::grouped(12345), "12,345");
    EXPECT_EQ(RPMFormat::grouped(-1234567), "-1,234,567");
    // The magnitude of this value doesn't fit a long long, so simply negating it would overflow.
    EXPECT_EQ(RPMFormat::grouped(std::numeric_limits<long long>::min()), "-9,223,372,036,854,775,808");
    EXPECT_EQ(RPMFormat::format(2315.5), "2,316 rpm");
    // Rounding comes before grouping, so the result gains its separator.
    EXPECT_EQ(RPMFormat::format(999.5), "1,000 rpm");
    EXPECT_EQ(RPMFormat::format(-1234), "-1,234 rpm");
    EXPECT_EQ(RPMFormat::format(nan), "– rpm");
    EXPECT_EQ(RPMFormat::format(-inf), "– rpm");
    // 1e20 is beyond the range of a 64-bit integer and must still print in full.
    EXPECT_EQ(RPMFormat::format(1e20), "100,000,000,000,000,000,000 rpm");
    EXPECT_EQ(RPMFormat::range({1200, 5800}), "1,200–5,800 rpm");
    // One end that isn't finite replaces the whole range with a single dash.
    EXPECT_EQ(RPMFormat::range({1200, inf}), "– rpm");
}

}  // namespace
}  // namespace kelvory
