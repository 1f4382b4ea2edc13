#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "houses/House.hpp"
#include "houses/HouseDividerPlacing.hpp"
#include "menubar-model/HouseElement.hpp"
#include "menubar-model/MenuBarLayout.hpp"
#include "menubar-model/live/MenuBarLiveLayout.hpp"
#include "platform/appkit/RunningApplicationInfo.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/Observable.hpp"
#include "platform/dispatch/Task.hpp"

namespace kelvory {

class HouseManager;
class Workspace;

// One row of the Menu Bar page's picture, left to right, with where a drop on it lands.
struct HouseArrangeRow {
    // A section begins here; `divider` is the house whose wall stands just left of it (none for
    // the leftmost section).
    struct SectionStart {
        int section = 0;
        std::optional<int> divider;
        bool operator==(const SectionStart&) const = default;
    };
    // Another application's icon; `index` among the house-able icons, when it is one.
    struct Icon {
        MenuBarLiveIcon icon;
        std::optional<int> index;
        int section = 0;
        bool operator==(const Icon&) const = default;
    };
    // One of the application's own icons by autosave name; `section` of its spot, when shown.
    struct OwnIcon {
        std::string name;
        std::optional<int> section;
        bool operator==(const OwnIcon&) const = default;
    };
    struct Buttons {
        bool operator==(const Buttons&) const = default;
    };
    using Kind = std::variant<SectionStart, Icon, OwnIcon, Buttons>;

    std::string id;
    Kind kind;
    std::optional<int> dropCut;             // none right of the house buttons
    std::optional<HouseItemSpot> dropSlot;  // none right of the house buttons

    bool operator==(const HouseArrangeRow&) const = default;
};

// A section an icon can be moved into, and how many other icons change section with it.
struct HouseIconMove {
    int section = 0;
    int companions = 0;
    bool operator==(const HouseIconMove&) const = default;
};

// How the picture draws another application's icon: one of the system's symbols (Apple's menu
// extras) or the icon of an application's file.
struct HouseIconImage {
    std::optional<std::string> symbol;
    std::optional<FileIcon> file;
    bool operator==(const HouseIconImage&) const = default;
};

// The model behind the Menu Bar page's picture of the bar: while the page shows, it holds every
// house open, reads the bar about once a second, and places the user's edits through the divider
// placer. Pacing runs on the continuous clock. Main thread only.
class HouseArranger : public std::enable_shared_from_this<HouseArranger> {
public:
    enum class Phase { idle, needsAccess, reading, ready, placing, paused };

    struct Notice {
        std::string text;
        bool isProblem = false;
        bool canRetry = false;
        bool operator==(const Notice&) const = default;
    };
    struct PlacementReport {
        bool placed = false;
        int rounds = 0;
        double seconds = 0;  // start to end on the continuous clock, a put-back included
        std::optional<std::string> problem;
        bool putBack = false;
        bool operator==(const PlacementReport&) const = default;
    };

    // What the arranger reads and drives, besides the manager.
    struct Environment {
        DispatchQueuePtr mainQueue;
        std::function<bool()> accessibilityTrusted;
        std::function<Task<MenuBarLiveLayout>(std::shared_ptr<HouseDividerHost>)> read;
        std::function<Task<MenuBarLiveLayout::Settled>(std::shared_ptr<HouseDividerHost>, double timeout,
                                                       double initialDelay, double stableFor)>
            waitUntilSettled;
        std::function<std::shared_ptr<HouseDividerPlacing>(std::shared_ptr<HouseDividerHost>, int maxRounds,
                                                           double settleTimeout)>
            makePlacer;
        // The icon of the running application with that pid, and of the installed application
        // with that bundle identifier; none when there is no such application.
        std::function<std::optional<FileIcon>(std::int32_t pid)> runningApplicationIcon;
        std::function<std::optional<FileIcon>(const std::string& bundleIdentifier)> installedApplicationIcon;
    };
    // The readings through the live layout of the given system, the icons through its workspace.
    static Environment liveEnvironment(MenuBarSystem system, std::function<bool()> accessibilityTrusted,
                                       decltype(Environment::makePlacer) makePlacer,
                                       std::shared_ptr<Workspace> workspace);
    // The workspace's icon for the application content type.
    static FileIcon applicationTypeIcon();

    static std::shared_ptr<HouseArranger> make(const std::shared_ptr<HouseManager>& manager, Environment environment);
    ~HouseArranger();

    static constexpr int maxRounds = 4;
    static constexpr double settleTimeout = 6.0;
    static constexpr double readInterval = 1.0;
    static constexpr double editQuiet = 0.5;
    static constexpr double idleTurn = 0.2;

    Observable<Phase> phase{Phase::idle};
    Observable<std::vector<House>> houses;
    Observable<std::optional<MenuBarLiveLayout>> layout;
    Observable<bool> isApproximate{false};
    Observable<std::optional<HouseTarget>> draft;
    Observable<std::optional<std::string>> progress;
    Observable<std::optional<Notice>> notice;
    Observable<std::optional<PlacementReport>> lastPlacement;
    Observable<int> placementCount{0};

    // Set by the page.
    bool viewShown = false;
    bool windowShown = true;

    void begin();
    void resume();
    void stop();
    std::optional<HouseTarget> target() const;
    // Dismissing a notice clears it; the page never sets one of its own.
    void setNotice(std::optional<Notice> value) { notice.set(std::move(value)); }

    // Edits.
    void moveWall(int house, int gap);
    void moveIcon(int index, int section);
    void nudgeWall(int house, int step);
    void placeOwnIcon(const std::string& name, int gap, int section, double rank);
    void moveOwnIcon(const std::string& name, int section);
    void retry();
    void addHouse();
    void removeHouse(const UUID& id);
    std::string removalNote(const UUID& id) const;
    void rename(const UUID& id, const std::string& name);
    void setSymbol(const UUID& id, const std::string& symbol);

    // Views the page builds from.
    std::string sectionName(int section) const;
    std::vector<HouseArrangeRow> rows(const HouseTarget& target) const;
    std::vector<MenuBarLiveIcon> switchedOffIcons() const;
    std::optional<std::string> iconName(int index) const;
    std::vector<HouseIconMove> iconDropOptions(int index) const;
    std::vector<int> ownIconDropSections(const std::string& name) const;
    // Apple's menu extras by their symbol (never cached); every other icon by its application's
    // icon, cached by bundle identifier for the arranger's life.
    HouseIconImage appIcon(const MenuBarIcon& icon);

    // Read by the page and by tests.
    bool isLooping() const { return loop_.has_value(); }
    bool began() const { return began_; }
    bool stopped() const { return stopped_; }
    bool keepOpenOnEnd() const { return keepOpenOnEnd_; }
    Nanoseconds pausedAt() const { return pausedAt_; }
    // The arranger's monotonic clock, the one `pausedAt` is read on.
    Nanoseconds now() const;
    std::shared_ptr<HouseManager> manager() const { return manager_.lock(); }
    const std::optional<MenuBarLiveLayout>& lastRead() const { return lastRead_; }
    const std::optional<HouseDividerPlacing::Target>& pending() const { return pending_; }
    const std::optional<HouseDividerPlacing::Target>& retryTarget() const { return retryTarget_; }

    static constexpr Nanoseconds distantPast = Nanoseconds::min();

private:
    HouseArranger(const std::shared_ptr<HouseManager>& manager, Environment environment);

    static Task<void> pollLoop(std::weak_ptr<HouseArranger> weak);
    void endLoop();
    // One turn's decisions before its awaits: what to await, or how long to sleep.
    Task<void> readBar(std::shared_ptr<HouseManager> manager);
    void takeReading(const MenuBarLiveLayout& reading, bool settled);
    Task<void> placeTarget(std::shared_ptr<HouseManager> manager, HouseDividerPlacing::Target target);
    void editDraft(const std::function<std::optional<HouseTarget>(const HouseTarget&)>& edit);

    std::weak_ptr<HouseManager> manager_;
    Environment environment_;
    std::optional<TaskHandle> loop_;
    bool began_ = false;
    bool stopped_ = false;
    Nanoseconds nextRead_ = distantPast;
    std::optional<MenuBarLiveLayout> lastRead_;
    std::optional<HouseDividerPlacing::Target> pending_;
    bool pendingAddsHouse_ = false;
    Nanoseconds lastEdit_ = distantPast;
    std::optional<HouseDividerPlacing::Target> retryTarget_;
    bool keepOpenOnEnd_ = false;
    Nanoseconds pausedAt_ = distantPast;
    std::map<std::string, HouseIconImage> appIcons_;
};

}  // namespace kelvory
