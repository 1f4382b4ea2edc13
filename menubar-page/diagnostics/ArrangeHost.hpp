#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "menubar-model/live/HouseDividerHost.hpp"

namespace kelvory {

class StatusItemHandle;
class StatusItems;
class UserDefaults;

// The arrange self-test's own house buttons, dividers and test icon, under names of their own so
// the Menu Bar utility's items and saved positions are never touched. The divider placer and the
// live reading drive and read them as they do the house manager's. Main thread only.
class ArrangeHost final : public HouseDividerHost {
public:
    static constexpr const char* buttonsName = "kelvory.diag.arrange.buttons";
    static constexpr const char* iconName = "kelvory.diag.arrange.icon";
    static constexpr double markerLength = 5;
    static constexpr double stretchedLength = 10000;

    // Shows the buttons image: one glyph per house, that many drawn open.
    using ShowButtons = std::function<void(StatusItemHandle&, int openCount, int houses)>;

    // At least one divider.
    ArrangeHost(int dividers, std::shared_ptr<StatusItems> statusItems, UserDefaults& defaults, ShowButtons showButtons = nullptr);

    const std::vector<std::string>& names() const { return names_; }
    const std::vector<std::shared_ptr<StatusItemHandle>>& dividers() const { return dividers_; }
    const std::shared_ptr<StatusItemHandle>& buttons() const { return buttons_; }
    const std::shared_ptr<StatusItemHandle>& icon() const { return icon_; }
    const std::map<std::string, double>& remembered() const { return remembered_; }
    std::function<void(const std::string&)> note;

    // Divider values innermost house first; extra names or values are left out.
    void createItems(const std::vector<double>& dividerValues, double buttonsValue);
    std::shared_ptr<StatusItemHandle> makeDivider(const std::string& name, double value);
    std::shared_ptr<StatusItemHandle> makeTestIcon(double value);
    // Level L below the divider count shows only house L + 1's divider, stretched; showAll
    // shows every divider as a marker.
    void setLevel(int level, bool showAll);
    // Every test item leaves the bar and no saved position of a test name stays.
    void removeAll();

    int dividerCount() const override { return static_cast<int>(names_.size()); }
    std::vector<MenuBarOwnItem> readOwnItems() override;
    void applyDividerValues(const std::map<int, double>& values) override;

protected:
    std::shared_ptr<StatusItems> ownStatusItems() const override { return statusItems_; }

private:
    std::optional<double> savedValue(const std::string& name) const;
    void writePreferred(const std::string& name, double value);

    std::shared_ptr<StatusItemHandle> icon_;
    std::vector<std::string> names_;
    std::shared_ptr<StatusItemHandle> buttons_;
    std::vector<std::shared_ptr<StatusItemHandle>> dividers_;
    std::map<std::string, double> remembered_;
    std::shared_ptr<StatusItems> statusItems_;
    UserDefaults& defaults_;
    ShowButtons showButtons_;
};

}  // namespace kelvory
