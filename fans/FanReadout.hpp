#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fans/FanModel.hpp"
#include "platform/appkit/StatusBarPort.hpp"
#include "platform/appkit/StatusMenuItem.hpp"

namespace kelvory {

class StatusItems;

// Where the lines of a two-line readout image go: points from the bottom left.
struct ReadoutImageLayout {
    struct Line {
        std::string text;
        double x = 0;
        double y = 0;
    };
    double width = 10;
    double height = 22;
    std::vector<Line> lines;
};
ReadoutImageLayout readoutImageLayout(const std::string& text, const std::function<double(const std::string&)>& lineWidth);

// The readout's menu: fan speeds, the hottest CPU and GPU, the presets and the Fans page.
// A model that is gone gives an empty menu.
std::vector<StatusMenuItem> fanReadoutMenu(const std::weak_ptr<FanModel>& model,
                                           const std::weak_ptr<SettingsPresenting>& presenter);

// The Fans readout in the menu bar. The model makes and drops it; its item leaves the bar
// through the application's status items, which keep the position.
class FanReadoutItem final : public FanStatusItem,
                             public StatusMenuDelegate,
                             public std::enable_shared_from_this<FanReadoutItem> {
public:
    static constexpr const char* autosaveName = "kelvory.fans.readout";

    static std::shared_ptr<FanReadoutItem> make(std::shared_ptr<StatusItems> items, std::weak_ptr<FanModel> model,
                                                std::weak_ptr<SettingsPresenting> presenter);

    void update(const std::string& text, bool twoLines) override;
    void remove() override;
    void menuNeedsUpdate(StatusItemHandle& item) override;

    // How often the title or image was drawn.
    int draws() const { return draws_; }
    const std::shared_ptr<StatusItemHandle>& item() const { return item_; }

    FanReadoutItem(std::shared_ptr<StatusItems> items, std::weak_ptr<FanModel> model,
                   std::weak_ptr<SettingsPresenting> presenter)
        : items_(std::move(items)), model_(std::move(model)), presenter_(std::move(presenter)) {}

private:
    std::shared_ptr<StatusItems> items_;
    std::shared_ptr<StatusItemHandle> item_;
    std::weak_ptr<FanModel> model_;
    std::weak_ptr<SettingsPresenting> presenter_;
    std::string lastText_;
    bool lastTwoLines_ = false;
    int draws_ = 0;
};

}  // namespace kelvory
