#include "displays/utility/DisplaysMacDimming.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "platform/appkit/Application.hpp"
#include "platform/appkit/Screen.hpp"
#include "simmac/MachineAccess.hpp"

namespace kelvory {

namespace {

// Joins all spaces, stays put, is skipped by window cycling and shows beside full-screen windows.
constexpr std::uint32_t overlayCollectionBehavior = 0x151;

std::optional<std::vector<float>> channel(const nlohmann::json& reply, const char* key) {
    const auto found = reply.find(key);
    if (found == reply.end() || !found->is_array()) return std::nullopt;
    std::vector<float> values;
    values.reserve(found->size());
    for (const auto& v : *found) {
        if (!v.is_number()) return std::nullopt;
        const double d = v.get<double>();
        if (!std::isfinite(d) || d < 0 || d > 1) return std::nullopt;
        values.push_back(static_cast<float>(d));
    }
    return values;
}

class OverlayPanel final : public DisplayDimmingSystem::OverlayWindow {
public:
    OverlayPanel(std::shared_ptr<Application> application, int number) : application_(std::move(application)), number_(number) {}
    ~OverlayPanel() override { application_->closeWindow(number_); }
    void setFrame(const CGRect& frame) override {
        application_->setWindowFrame(number_, {frame.origin.x, frame.origin.y, frame.size.width, frame.size.height});
    }
    void setAlpha(double alpha) override { application_->setWindowAlpha(number_, alpha); }
    void orderFrontRegardless() override {
        application_->setWindowVisible(number_, true);
        application_->orderFrontRegardless(number_);
    }
    void orderOut() override { application_->orderOut(number_); }

private:
    std::shared_ptr<Application> application_;
    int number_;
};

class NoWindow final : public DisplayDimmingSystem::OverlayWindow {
public:
    void setFrame(const CGRect&) override {}
    void setAlpha(double) override {}
    void orderFrontRegardless() override {}
    void orderOut() override {}
};

}  // namespace

std::optional<DisplayDimmingSystem::Transfer> transferFromJSON(const nlohmann::json& reply) {
    if (!reply.is_object()) return std::nullopt;
    auto red = channel(reply, "red"), green = channel(reply, "green"), blue = channel(reply, "blue");
    if (!red || !green || !blue || red->size() != green->size() || red->size() != blue->size()) return std::nullopt;
    return DisplayDimmingSystem::Transfer{std::move(*red), std::move(*green), std::move(*blue)};
}

DisplaysMacDimming::DisplaysMacDimming(std::shared_ptr<simmac::MachineAccess> machine, std::shared_ptr<Application> application)
    : machine_(std::move(machine)), application_(std::move(application)) {}

std::uint32_t DisplaysMacDimming::gammaTableCapacity(std::uint32_t displayID) {
    if (!machine_) return 0;
    const auto reply = machine_->request({{"op", "gamma.capacity"}, {"displayID", displayID}});
    if (!reply || !reply->is_object()) return 0;
    const auto capacity = reply->find("capacity");
    if (capacity == reply->end() || !capacity->is_number_unsigned()) return 0;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(capacity->get<std::uint64_t>(), 65536));
}

std::optional<DisplayDimmingSystem::Transfer> DisplaysMacDimming::transferTables(std::uint32_t displayID, std::uint32_t capacity) {
    if (!machine_) return std::nullopt;
    const auto reply = machine_->request({{"op", "gamma.get"}, {"displayID", displayID}, {"capacity", capacity}});
    if (!reply) return std::nullopt;
    auto tables = transferFromJSON(*reply);
    if (!tables || tables->red.size() > capacity) return std::nullopt;
    return tables;
}

void DisplaysMacDimming::setTransferTables(std::uint32_t displayID, const Transfer& tables) {
    if (!machine_) return;
    (void)machine_->request(
        {{"op", "gamma.set"}, {"displayID", displayID}, {"red", tables.red}, {"green", tables.green}, {"blue", tables.blue}});
}

void DisplaysMacDimming::restoreColorSyncSettings() {
    if (machine_) (void)machine_->request({{"op", "gamma.restore"}});
}

std::optional<CGRect> DisplaysMacDimming::screenFrame(std::uint32_t displayID) {
    if (!application_) return std::nullopt;
    const auto screen = Screen::forDisplay(Screen::screens(*application_), displayID);
    if (!screen) return std::nullopt;
    return CGRect{{screen->frame.x, screen->frame.y}, {screen->frame.width, screen->frame.height}};
}

std::unique_ptr<DisplayDimmingSystem::OverlayWindow> DisplaysMacDimming::makeOverlayWindow(std::int32_t level) {
    if (!application_) return std::make_unique<NoWindow>();
    WindowRequest request{.title = "Displays dimming",
                          .className = "NSPanel",
                          .frame = {},
                          .style = {},
                          .level = level,
                          .collectionBehavior = overlayCollectionBehavior,
                          .ignoresMouseEvents = true,
                          .opaque = false,
                          .hasShadow = false,
                          .backgroundColor = "black",
                          .sharedInScreenCaptures = false};
    const auto number = application_->openWindow(request);
    if (!number) return std::make_unique<NoWindow>();
    return std::make_unique<OverlayPanel>(application_, *number);
}

}  // namespace kelvory
