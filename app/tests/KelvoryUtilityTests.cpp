/*
 * Checks how a utility gets its settings tint and off note, and what happens when starting or
 * stopping it fails. The small classes build on one another: Plain answers the basic questions,
 * Styled adds a tint and a note, and Failing refuses both switches. The tint and note helpers take
 * a plain utility reference and find out for themselves whether it is styled.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/KelvoryUtility.hpp"
#include "platform/oslog/LogCapture.hpp"

namespace kelvory {
namespace {

TEST(UtilityTint, FixedForTheFirstSixElseByTheSumOfUnicodeScalars) {
    struct Case {
        const char* id;
        ui::Color tint;
    };
    // The fixed table is asked before the sum. The scalars of "fans" add up to 424, and 424 % 6 ==
    // 4 would give red, yet the id gets teal.
    const Case cases[] = {
        {"menubar", ui::Color::blue()},
        {"fans", ui::Color::teal()},
        {"keepawake", ui::Color::orange()},
        {"autoraise", ui::Color::purple()},
        {"displays", ui::Color::indigo()},
        {"tablet", ui::Color::pink()},
        {"cleaning", ui::Color::yellow()},  // 833 % 6 == 5
        {"servers", ui::Color::red()},      // 778 % 6 == 4
        {"", ui::Color::green()},           // nothing to sum: entry 0
        {"a", ui::Color::mint()},           // 97 % 6 == 1
        {"c", ui::Color::brown()},          // 99 % 6 == 3
        {"b", ui::Color::cyan()},           // 98 % 6 == 2
        {"\u00e9", ui::Color::yellow()},    // U+00E9 is 233: entry 5 (its UTF-8 bytes would give 4)
        {"Fans", ui::Color::cyan()},        // ids are matched exactly: 392 % 6 == 2
    };
    for (const auto& c : cases) EXPECT_EQ(utilityTint(c.id), c.tint) << c.id;
}

// The base is virtual so that a class which also derives from another utility interface can share
// one KelvoryUtility, with Plain's id() answering for both.
class Plain : public virtual KelvoryUtility {
public:
    explicit Plain(std::string id) : id_(std::move(id)) {}
    std::string id() const override { return id_; }
    std::string title() const override { return id_; }
    std::string symbol() const override { return "circle"; }
    void start() override {}
    void stop() override {}
    ui::View settingsView() override { return ui::Empty(); }
    bool enabledByDefault() const override { return true; }

private:
    std::string id_;
};

class Styled : public Plain, public StyledUtility {
public:
    Styled(std::string id, std::optional<ui::Color> own) : Plain(std::move(id)), own_(own) {}
    // Without a colour of its own the utility falls back to the tint of its id, as "autoraise"
    // does below. defaultTint() ignores the own colour.
    ui::Color tint() const override { return own_ ? *own_ : StyledUtility::tint(); }
    std::string offNote() const override { return "Off for now."; }

private:
    std::optional<ui::Color> own_;
};

TEST(SettingsTint, AStyledUtilityChoosesOthersTakeTheirIdsTint) {
    EXPECT_EQ(settingsTint(Plain("servers")), ui::Color::red());
    EXPECT_EQ(settingsTint(Styled("servers", ui::Color::green())), ui::Color::green());
    EXPECT_EQ(settingsTint(Styled("autoraise", std::nullopt)), ui::Color::purple());
    EXPECT_EQ(Styled("cleaning", ui::Color::mint()).defaultTint(), ui::Color::yellow());

    EXPECT_EQ(settingsOffNote(Plain("fans")), std::nullopt);
    EXPECT_EQ(settingsOffNote(Styled("menubar", std::nullopt)), "Off for now.");
}

class Failing : public Plain, public FailableUtility {
public:
    using Plain::Plain;
    // Plain has an empty start() and FailableUtility one that calls tryStart(), so the class must
    // choose. The same goes for stop().
    void start() override { FailableUtility::start(); }
    void stop() override { FailableUtility::stop(); }
    std::expected<void, UtilityError> tryStart() override {
        ++tries;
        return std::unexpected(UtilityError{"refused"});
    }
    std::expected<void, UtilityError> tryStop() override {
        ++tries;
        return std::unexpected(UtilityError{"stuck "});
    }
    int tries = 0;
};

TEST(FailableUtilityDefaults, StartAndStopTryOnceAndOnlyLogTheError) {
    Failing utility("autoraise");
    LogCapture log;
    utility.start();
    utility.stop();
    // Both switches share the counter: one try each, with no retry after the error.
    EXPECT_EQ(utility.tries, 2);
    std::vector<std::string> lines;
    for (const auto& record : log.records())
        if (record.level == LogLevel::error && record.category == "platform") lines.push_back(record.message);
    // The description as it came, not cleaned up.
    EXPECT_EQ(lines, (std::vector<std::string>{"autoraise failed to start: refused", "autoraise failed to stop: stuck "}));
}

}  // namespace
}  // namespace kelvory
