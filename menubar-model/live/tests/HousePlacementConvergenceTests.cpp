// The planner places the dividers of two houses on simmac's bar, which follows macOS's
// preferred-position rule: random bars on the laptop with the notch, other applications' saved
// values known only roughly (noisy, some missing), in virtual time. Every bar where a placement
// exists (the icons around each target gap hold distinct values) must end placed, at a median of
// at most 2 rounds and mostly within the page's 4; a bar where two icons around a target gap share
// one value may end at the shared spot or the round limit. bench/HousePlacementBench.cpp measures
// the rounds over many more bars.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>

#include <nlohmann/json.hpp>

#include "app/StatusItems.hpp"
#include "menubar-model/HousePlacementPlanner.hpp"
#include "platform/appkit/Application.hpp"
#include "platform/appkit/StatusBar.hpp"
#include "platform/dispatch/TestDispatch.hpp"
#include "platform/foundation/UserDefaults.hpp"
#include "platform/testing/LocalSimmac.hpp"
#include "platform/testing/ProcessTesting.hpp"

namespace kelvory {
namespace {

using nlohmann::json;
using Role = MenuBarOwnItem::Role;

constexpr int kOthers = 900, kOwn = 7000, kHouses = 2, kRoundLimit = 25, kPageRounds = 4;
const std::string buttonsName = "kelvory.houses.buttons";
std::string dividerName(int house) { return "kelvory.houses.divider." + std::to_string(house); }

enum class Outcome { placed, sharedSpot, roundLimit };

struct Run {
    Outcome outcome = Outcome::roundLimit;
    int rounds = 0;
    bool placeable = true;
};

// One random bar: other applications' items at random saved values, the house buttons and two
// dividers at the right end, and a random target for the two walls.
class ConvergenceRun {
public:
    explicit ConvergenceRun(unsigned seed) : random_(seed) {
        local_.with([&](simmac::Machine& m) {
            m.setProcessDomains(std::make_shared<simmac::FilePreferenceDomains>(simmac::FilePreferenceDomains::userFolder()));
            m.loadProfile(simmac::Machine::readProfile("laptop-14"));
        });
        others_ = local_.connect({.pid = kOthers, .executablePath = "/opt/Others", .name = "Others"});
        (void)others_->request({{"op", "hello"}, {"bundleIdentifier", "com.example.others"}, {"name", "Others"}});
        std::uniform_int_distribution<int> count(3, 9), tie(0, 9);
        std::uniform_real_distribution<double> value(60, 700), noise(-4, 4), known(0, 1);
        const int icons = count(random_);
        double previous = 0;
        for (int i = 0; i < icons; ++i) {
            // Now and then two neighbours share one saved spot, as macOS sometimes leaves them.
            const double saved = previous > 0 && tie(random_) == 0 ? previous : value(random_);
            previous = saved;
            const std::string name = "item" + std::to_string(i);
            (void)others_->request({{"op", "defaults.write"}, {"domain", "com.example.others"},
                                    {"key", "NSStatusItem Preferred Position " + name}, {"value", saved}});
            (void)others_->request({{"op", "statusitem.create"}, {"autosaveName", name}, {"imageWidth", 16 + 4 * (i % 3)}});
            noise_[name] = known(random_) < 0.3 ? std::nullopt : std::optional(noise(random_));
        }
        std::shared_ptr<simmac::MachineAccess> access =
            local_.connect({.pid = kOwn, .executablePath = "/opt/Kelvory", .name = "Kelvory"});
        application_ = Application::connect(access, {.bundleIdentifier = "com.pomerind.kelvory", .name = "Kelvory"}).value();
        defaults_ = UserDefaults::withSuiteName("com.pomerind.kelvory");
        items_ = std::make_shared<StatusItems>(std::make_shared<StatusBar>(application_, defaults_.get(), dispatch_.mainQueue()),
                                               *defaults_);
        held_.push_back(items_->make(buttonsName, 20.0));
        for (int k = 1; k <= kHouses; ++k) held_.push_back(items_->make(dividerName(k), 20.0 + 5 * k));
        const int first = std::uniform_int_distribution<int>(0, icons)(random_);
        const int second = std::uniform_int_distribution<int>(0, first)(random_);
        target_ = HouseArrangement(icons, {first, second});
    }

    Run run() {
        Run result;
        result.placeable = placeable();
        HousePlacementHistory history;
        std::map<HouseElement, double> written;
        const HouseTarget target(target_, {});
        for (result.rounds = 0; result.rounds <= kRoundLimit; ++result.rounds) {
            const auto layout = read();
            history.record(written, layout, target);
            if (HousePlacementPlanner::isPlaced(layout, target)) {
                result.outcome = Outcome::placed;
                return result;
            }
            if (HousePlacementPlanner::sharedSpotGap(layout, target, history)) {
                result.outcome = Outcome::sharedSpot;
                return result;
            }
            written = HousePlacementPlanner::nextValues(layout, target, history);
            for (const auto& [element, value] : written)
                if (auto house = element.house()) dispatch_.run(items_->move(items_->item(dividerName(*house)), value));
        }
        result.outcome = Outcome::roundLimit;
        return result;
    }

private:
    // Whether each target gap between two icons lies between a greater value on its left and a
    // smaller one on its right (macOS's own, not the noisy ones the planner sees): any value
    // between them lands a divider there, and dividers sharing a gap can share it.
    bool placeable() {
        std::vector<std::pair<double, double>> icons;
        const auto bar = others_->request({{"op", "statusbar"}}).value();
        for (const auto& item : bar["items"]) {
            if (item["owner"] != kOthers || item["frame"].is_null()) continue;
            icons.emplace_back(item["frame"]["x"].get<double>(), item["value"].get<double>());
        }
        std::sort(icons.begin(), icons.end());
        const auto& cuts = target_.cuts();
        for (int g : cuts) {
            if (g < 1 || g >= static_cast<int>(icons.size())) continue;
            if (!(icons[g - 1].second > icons[g].second)) return false;
        }
        return true;
    }

    // The planner's view: the own items by role, the other items left of the buttons as the
    // house-able icons with their saved values as roughly known.
    MenuBarLayout read() {
        MenuBarLayout layout;
        for (const auto& frame : items_->ownItemFrames()) {
            auto item = MenuBarOwnItem::of(frame);
            const auto& name = frame.autosaveName;
            if (name == buttonsName) item.role = Role::buttons();
            for (int k = 1; k <= kHouses; ++k)
                if (name == dividerName(k)) item.role = Role::divider(k);
            layout.ownItems.push_back(item);
        }
        const auto* buttons = layout.buttonsItem();
        const auto bar = others_->request({{"op", "statusbar"}}).value();
        for (const auto& item : bar["items"]) {
            if (item["owner"] != kOthers || item["frame"].is_null()) continue;
            const double minX = item["frame"]["x"], width = item["frame"]["width"];
            const ItemSpan span{minX, minX + width};
            if (span.midX() < 50) continue;  // parked
            if (buttons && span.midX() > buttons->span.minX) {
                layout.otherIcons.push_back(span);
                continue;
            }
            layout.icons.push_back(span);
            const auto noise = noise_[item["autosaveName"].get<std::string>()];
            layout.iconPositions.push_back(noise ? std::optional(item["value"].get<double>() + *noise) : std::nullopt);
        }
        layout.screenMaxX = 1512;
        return layout;
    }

    std::mt19937 random_;
    TestDispatch dispatch_;
    simmac::LocalMachine local_{dispatch_.clock()};
    std::unique_ptr<simmac::MachineAccess> others_;
    std::shared_ptr<Application> application_;
    std::unique_ptr<UserDefaults> defaults_;
    std::shared_ptr<StatusItems> items_;
    std::vector<std::shared_ptr<StatusItemHandle>> held_;
    std::map<std::string, std::optional<double>> noise_;
    HouseArrangement target_;
};

TEST(HousePlacementConvergence, EveryBarWithAPlacementIsPlaced) {
    int runs = 48;
    if (const char* text = std::getenv("RUNS")) runs = std::max(1, std::atoi(text));
    int placed = 0, shared = 0, limited = 0, totalRounds = 0, mostRounds = 0, placeable = 0, withinPage = 0;
    std::vector<unsigned> unplaced;
    std::vector<int> rounds;
    for (unsigned seed = 1; seed <= static_cast<unsigned>(runs); ++seed) {
        testing::TestHome home{"kelvory-convergence"};
        ::setenv("HOME", home.home().c_str(), 1);
        const auto result = ConvergenceRun(seed).run();
        if (result.placeable) ++placeable;
        switch (result.outcome) {
        case Outcome::placed:
            ++placed;
            totalRounds += result.rounds;
            mostRounds = std::max(mostRounds, result.rounds);
            rounds.push_back(result.rounds);
            if (result.rounds <= kPageRounds) ++withinPage;
            break;
        case Outcome::sharedSpot: ++shared; break;
        case Outcome::roundLimit: ++limited; break;
        }
        if (result.placeable && result.outcome != Outcome::placed) unplaced.push_back(seed);
    }
    ::unsetenv("HOME");
    std::sort(rounds.begin(), rounds.end());
    const int median = rounds.empty() ? 0 : rounds[(rounds.size() - 1) / 2];
    std::printf("placement over %d random bars (%d with a placement): %d placed (%.2f rounds on average, median %d, "
                "at most %d, %d within the page's %d), %d stopped at a shared spot, %d at the limit of %d rounds\n",
                runs, placeable, placed, placed ? double(totalRounds) / placed : 0.0, median, mostRounds, withinPage,
                kPageRounds, shared, limited, kRoundLimit);
    ::testing::Test::RecordProperty("placed", placed);
    EXPECT_TRUE(unplaced.empty()) << "bars with a placement left unplaced, first seed " << unplaced.front();
    // A gap between two unknown values, or narrower than the noise on the known ones, can take
    // more than the page's rounds to find; most bars must not.
    EXPECT_LE(median, 2);
    EXPECT_GE(withinPage, placed * 9 / 10);
}

}  // namespace
}  // namespace kelvory
