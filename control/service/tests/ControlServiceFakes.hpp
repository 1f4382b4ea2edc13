/*
 * Stands in for the two sides a control service deals with: the utilities in its registry and the
 * application around it. The fakes keep their records and switches in plain public fields, so a
 * test sets those that steer behaviour, makes its calls, then reads the vectors and counters that
 * noted them. Nothing here opens a real window or draws anything. registryUtilities() supplies the
 * registry's content, with one PingUtility among placeholders built from a few strings.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/PlaceholderUtility.hpp"
#include "app/UtilityRegistry.hpp"
#include "control/service/ControlHost.hpp"
#include "platform/foundation/UserDefaults.hpp"

namespace kelvory::testing {

// A utility with one command, "ping", that answers with its words.
class PingUtility : public ControllableUtility {
public:
    explicit PingUtility(std::string id) : id_(std::move(id)) {}
    std::string id() const override { return id_; }
    std::string title() const override { return "Ping"; }
    std::string symbol() const override { return "circle"; }
    bool enabledByDefault() const override { return false; }
    void start() override {}
    void stop() override {}
    ui::View settingsView() override { return ui::Empty(); }
    std::vector<ControlCommandSpec> controlCommands() const override {
        return {{"ping", "Answers", {{"word", "any word", true, {}}}, {}, false}};
    }
    // The command is recorded before the word is looked at, so a call that ends in an error shows
    // up in calls too. The word "fail" gives the usage error, "hello" gives a pong of "hello", and
    // no word at all gives an empty pong. Both parameters come by value, so the coroutine owns
    // them however late it runs.
    Task<std::expected<ControlValue, ControlError>> handleControl(std::string command, ControlArguments values) override {
        calls.push_back(command);
        if (values.arguments.contains("word") && values.arguments["word"] == "fail")
            co_return std::unexpected(ControlError::usage("Bad word."));
        co_return ControlValue::object({{"pong", values.arguments.contains("word") ? values.arguments["word"] : ""}});
    }
    std::vector<std::string> calls;

private:
    std::string id_;
};

// The application's side: a window list, a Settings window that opens on request.
class FakeApplication : public ControlApplication {
public:
    bool isRegularDockMode() const override { return false; }
    std::optional<std::string> menuBarOwnerName() const override { return owner; }
    bool isActive() const override { return false; }
    ControlPermissions permissions() const override { return {true, false, true, false}; }
    std::vector<ControlWindow> windows() const override { return windowList; }
    std::string settingsSelection() const override { return selection; }
    // A request is recorded even when opensSettings is false, which plays an application whose
    // window never appears. A missing page is recorded as "-" and leaves selection as it was.
    void showSettings(std::optional<std::string> page) override {
        shown.push_back(page.value_or("-"));
        if (!opensSettings) return;
        if (page) selection = *page;
        setSettingsVisible(true);
    }
    void closeSettings() override {
        ++closes;
        setSettingsVisible(false);
    }
    std::optional<ControlPNG> renderSettings(std::optional<ui::Appearance> appearance) override {
        rendered.push_back(!appearance ? "settings" : *appearance == ui::Appearance::dark ? "settings dark" : "settings light");
        if (!renders) return std::nullopt;
        return ControlPNG{{0x89, 'P', 'N', 'G'}, 1280, 960};
    }
    std::optional<ControlPNG> renderWindow(std::int64_t number) override {
        rendered.push_back("window " + std::to_string(number));
        if (!renders) return std::nullopt;
        return ControlPNG{{0x89, 'P', 'N', 'G'}, 44, 48};
    }
    void quit() override { ++quits; }

    // Flips the flag in place. The window stays in windowList either way, so a reader has to look
    // at visible, not at whether the entry exists.
    void setSettingsVisible(bool visible) {
        for (auto& window : windowList) {
            if (window.isSettings) window.visible = visible;
        }
    }

    std::optional<std::string> owner = "Finder";
    // The initialisers are positional: changing the order of the flags in ControlWindow would
    // shift their meaning here without a compile error.
    std::vector<ControlWindow> windowList{
        {7, "NSStatusBarWindow", false, false, "", true, false, false, false, 900, 1050, 22, 24},
        {12, "NSWindow", true, false, "Kelvory Settings", false, false, false, true, 100, 200, 640, 480},
        {15, "KelvoryHUD", false, true, "", false, false, false, false, 0, 0, 10, 10},
    };
    std::string selection = "general";
    bool opensSettings = true;
    bool renders = true;
    std::vector<std::string> shown;
    std::vector<std::string> rendered;
    int closes = 0;
    int quits = 0;
};

inline std::vector<std::shared_ptr<KelvoryUtility>> registryUtilities() {
    std::vector<std::shared_ptr<KelvoryUtility>> list;
    for (const char* id : {"menubar", "fans", "keepawake", "autoraise", "displays"}) {
        list.push_back(std::make_shared<PlaceholderUtility>(PlaceholderFacts{id, std::string("T ") + id, "circle", "About " + std::string(id)}));
    }
    // The position matters: five placeholders come first, so "tablet" has index 5 out of 0 to 7,
    // and the catalogue test looks for it there.
    list.push_back(std::make_shared<PingUtility>("tablet"));
    for (const char* id : {"cleaning", "servers"}) {
        list.push_back(std::make_shared<PlaceholderUtility>(PlaceholderFacts{id, std::string("T ") + id, "circle", "About " + std::string(id)}));
    }
    return list;
}

}  // namespace kelvory::testing
