// How many rounds the placement planner needs to put two houses' dividers where they belong, on
// random bars laid out by simmac's model of macOS's preferred-position rule. Four kinds of bar,
// each over many seeds: saved values that follow the positions, random values, values squeezed
// into a narrow band, and random values where neighbours now and then share one saved spot. The
// planner reads other applications' values as the live reader would: some unknown, the others
// only roughly. A placement exists when some values for the two dividers place them, as a search
// over every distinct outcome on a copy of the bar finds.
//
// Prints, per kind: bars placed of those that can be, the rounds they took (median, 90th
// percentile, most), bars stopped at a shared spot, and the planner's time per round; then how
// many were placed within the page's 4 rounds among the bars whose target gaps all offer a point
// or more, and among those where every target gap has a neighbour whose value the planner reads
// (a gap between two unknown values can only be found by trying). BARS sets the bars per kind;
// SHOW_FAILURES lists the bars that took longer with their target gaps, SEED runs one bar and
// TRACE prints its rounds.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "menubar-model/HousePlacementPlanner.hpp"
#include "simmac/StatusBar.hpp"

namespace {

using namespace kelvory;
using Role = MenuBarOwnItem::Role;

constexpr double screenEnd = 1512;
constexpr int pageRounds = 4;
constexpr int roundLimit = 25;
constexpr int othersPID = 900, ownPID = 7000;
constexpr double tieTolerance = 0.001;  // simmac's: values closer than this keep creation order

enum class Kind { followPositions, random, squeezed, shared };
const char* nameOf(Kind kind) {
    switch (kind) {
    case Kind::followPositions: return "values follow positions";
    case Kind::random: return "random values";
    case Kind::squeezed: return "squeezed values";
    case Kind::shared: return "shared values";
    }
    return "?";
}

struct Result {
    bool placeable = false;
    double room = 0;  // the narrowest interval of values a target gap offers
    bool placed = false;
    bool sharedStop = false;
    int rounds = 0;
    double plannerSeconds = 0;  // over every round's planning
    int plannedRounds = 0;
    bool neighbourRead = true;  // every target gap between icons has a neighbour whose value the planner reads
    std::string targets;        // each target gap: its neighbours' values read (r) or unknown (u), and its room
};

// One random bar on simmac's status-bar model, and the planner driven against it round by round.
class Bar {
public:
    Bar(Kind kind, unsigned seed, double noise = 0) : random_(seed) {
        bar_.setGeometry(screenEnd, 0, 24, 0);
        for (int i = 0; i < 3; ++i)
            bar_.create({.owner = 1, .autosaveName = "system" + std::to_string(i), .imageWidth = 20, .system = true},
                        {}, 0);
        std::uniform_int_distribution<int> count(3, 9), tie(0, 3);
        const int icons = count(random_);
        auto [low, high] = kind == Kind::squeezed ? std::pair{230.0, 300.0} : std::pair{230.0, 700.0};
        std::uniform_real_distribution<double> value(low, high);
        double previous = 0;
        for (int i = 0; i < icons; ++i) {
            const bool share = kind == Kind::shared && previous > 0 && tie(random_) == 0;
            const double saved = share ? previous : value(random_);
            previous = saved;
            const std::string name = "item" + std::to_string(i);
            prefs_.write(others, simmac::StatusBar::positionKey(name), saved);
            bar_.create({.owner = othersPID, .autosaveName = name, .imageWidth = 16.0 + 4 * (i % 3)}, {&prefs_, others}, 0);
        }
        if (kind == Kind::followPositions)
            bar_.valuesFromPositions([&](int) { return simmac::DomainRef{&prefs_, others}; }, 0);
        // Other applications' values as the reader gets them: some unknown, the rest a little off.
        std::uniform_real_distribution<double> off(-noise, noise), chance(0, 1);
        for (const auto* item : bar_.items())
            if (item->owner == othersPID)
                noise_[item->autosaveName] = chance(random_) < 0.3 ? std::nullopt : std::optional(off(random_));

        buttons_ = make("kelvory.buttons", 20, 20);
        for (int k = 1; k <= 2; ++k) dividers_.push_back(make("kelvory.divider." + std::to_string(k), 20 + 5.0 * k, 10));
        const int first = std::uniform_int_distribution<int>(0, icons)(random_);
        const int second = std::uniform_int_distribution<int>(0, first)(random_);
        target_ = HouseTarget(HouseArrangement(icons, {first, second}), {});
    }

    Result run() {
        Result result;
        result.room = room();
        result.placeable = placeableByAnyValue();
        describeTargets(result);
        HousePlacementHistory history;
        std::map<HouseElement, double> written;
        for (result.rounds = 0; result.rounds <= roundLimit; ++result.rounds) {
            const auto layout = read();
            const auto began = std::chrono::steady_clock::now();
            history.record(written, layout, target_);
            const bool placed = HousePlacementPlanner::isPlaced(layout, target_);
            const auto shared = placed ? std::nullopt : HousePlacementPlanner::sharedSpotGap(layout, target_, history);
            if (!placed && !shared) written = HousePlacementPlanner::nextValues(layout, target_, history);
            result.plannerSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
            ++result.plannedRounds;
            if (placed) {
                result.placed = true;
                return result;
            }
            if (shared) {
                result.sharedStop = true;
                return result;
            }
            if (std::getenv("TRACE")) trace(layout, written);
            for (const auto& [element, value] : written) move(dividers_[static_cast<std::size_t>(*element.house() - 1)], value);
        }
        return result;
    }

    MenuBarLayout read() const {
        MenuBarLayout layout;
        layout.screenMaxX = screenEnd;
        const auto span = [&](int id) {
            const auto frame = bar_.frame(id, 0);
            return ItemSpan{frame->x, frame->x + frame->width};
        };
        layout.ownItems.push_back({Role::buttons(), span(buttons_), valueOf(buttons_)});
        for (std::size_t k = 0; k < dividers_.size(); ++k)
            layout.ownItems.push_back({Role::divider(static_cast<int>(k) + 1), span(dividers_[k]), valueOf(dividers_[k])});
        const double buttonsMinX = layout.ownItems[0].span.minX;
        std::vector<std::pair<ItemSpan, std::optional<double>>> icons;
        for (const auto* item : bar_.items()) {
            if (item->owner != othersPID) continue;
            const auto s = span(item->id);
            if (s.midX() < 50 || s.midX() > buttonsMinX) continue;
            const auto noise = noise_.at(item->autosaveName);
            icons.emplace_back(s, noise ? std::optional(item->value + *noise) : std::nullopt);
        }
        std::sort(icons.begin(), icons.end(), [](const auto& a, const auto& b) { return a.first.minX < b.first.minX; });
        for (const auto& [s, v] : icons) {
            layout.icons.push_back(s);
            layout.iconPositions.push_back(v);
        }
        return layout;
    }

private:
    void trace(const MenuBarLayout& layout, const std::map<HouseElement, double>& written) const {
        std::printf("round: cuts");
        for (int c : target_.arrangement.cuts()) std::printf(" %d", c);
        std::printf(" | icons");
        std::vector<std::pair<double, double>> icons;
        for (const auto* item : bar_.items())
            if (item->owner == othersPID) icons.emplace_back(bar_.frame(item->id, 0)->x, item->value);
        std::sort(icons.begin(), icons.end());
        for (std::size_t i = 0; i < icons.size(); ++i)
            std::printf(" %.2f(%s)", icons[i].second,
                        layout.iconPositions[i] ? std::to_string(*layout.iconPositions[i]).substr(0, 6).c_str() : "?");
        std::printf(" | own");
        for (const auto& item : layout.ownItems) std::printf(" gap%d=%.2f", layout.gap(item), item.savedPosition.value_or(-1));
        std::printf(" | write");
        for (const auto& [e, v] : written) std::printf(" |%d→%.2f", *e.house(), v);
        std::printf("\n");
    }

    static constexpr const char* others = "com.example.others";
    static constexpr const char* own = "com.pomerind.kelvory";

    int make(const std::string& name, double value, double length) {
        prefs_.write(own, simmac::StatusBar::positionKey(name), value);
        return bar_.create({.owner = ownPID, .autosaveName = name, .length = length}, {&prefs_, own}, 0).id;
    }
    std::optional<double> valueOf(int id) const {
        return prefs_.number(own, simmac::StatusBar::positionKey(bar_.find(id)->autosaveName));
    }
    void move(int id, double value) {
        prefs_.write(own, simmac::StatusBar::positionKey(bar_.find(id)->autosaveName), value);
        bar_.setVisible(id, false, {&prefs_, own}, 0);
        bar_.setVisible(id, true, {&prefs_, own}, 0);
    }

    // Whether any pair of values puts both dividers where the target wants them, tried on copies
    // of this bar. Where a divider lands depends only on which values it passes, so one value
    // from every stretch between two neighbouring values (less the bar's tie tolerance) covers
    // every outcome; the second divider's stretches count the first's value too.
    bool placeableByAnyValue() const {
        std::vector<double> values;
        for (const auto* item : bar_.items())
            if (!item->system && item->owner == othersPID) values.push_back(item->value);
        values.push_back(*valueOf(buttons_));
        const auto candidates = [](std::vector<double> points) {
            for (auto& point : points) point -= tieTolerance;
            std::sort(points.begin(), points.end());
            points.erase(std::unique(points.begin(), points.end()), points.end());
            std::vector<double> result{points.front() - 1, points.back() + 1};
            for (std::size_t i = 0; i < points.size(); ++i) {
                result.push_back(points[i]);
                if (i + 1 < points.size()) result.push_back(points[i] + (points[i + 1] - points[i]) / 2);
            }
            return result;
        };
        const int wanted = target_.arrangement.boundary(1);
        for (double first : candidates(values)) {
            Bar trial = *this;
            trial.move(trial.dividers_[0], first);
            const auto layout = trial.read();
            if (layout.gap(*layout.dividerItem(1)) != wanted) continue;
            auto withFirst = values;
            withFirst.push_back(first);
            auto seconds = candidates(withFirst);
            seconds.push_back(first);
            for (double second : seconds) {
                trial.move(trial.dividers_[1], second);
                if (HousePlacementPlanner::isPlaced(trial.read(), target_)) return true;
            }
        }
        return false;
    }

    void describeTargets(Result& result) const {
        const auto icons = iconsByPlace();
        const int n = static_cast<int>(icons.size());
        const auto readable = [&](int i) { return noise_.at(icons[static_cast<std::size_t>(i)].name).has_value(); };
        for (int g : target_.arrangement.cuts()) {
            char text[64];
            if (g < 1 || g >= n) {
                std::snprintf(text, sizeof text, " gap %d/%d at an end", g, n);
            } else {
                std::snprintf(text, sizeof text, " gap %d/%d %c%c %.3f", g, n, readable(g - 1) ? 'r' : 'u',
                              readable(g) ? 'r' : 'u', icons[g - 1].value - icons[g].value);
                if (!readable(g - 1) && !readable(g)) result.neighbourRead = false;
            }
            result.targets += text;
        }
    }

    struct Icon {
        double x, value;
        std::string name;
    };
    std::vector<Icon> iconsByPlace() const {
        std::vector<Icon> icons;
        for (const auto* item : bar_.items())
            if (item->owner == othersPID) icons.push_back({bar_.frame(item->id, 0)->x, item->value, item->autosaveName});
        std::sort(icons.begin(), icons.end(), [](const Icon& a, const Icon& b) { return a.x < b.x; });
        return icons;
    }

    // The room each target gap between two icons offers: the difference of their values, less
    // what macOS takes for one spot per value to place there. Zero or less: no placement exists.
    double room() const {
        std::vector<std::pair<double, double>> icons;  // minX, true value
        for (const auto* item : bar_.items())
            if (item->owner == othersPID) icons.emplace_back(bar_.frame(item->id, 0)->x, item->value);
        std::sort(icons.begin(), icons.end());
        const auto& cuts = target_.arrangement.cuts();
        double narrowest = 1e9;
        for (std::size_t k = 0; k < cuts.size(); ++k) {
            const int g = cuts[k];
            if (g < 1 || g >= static_cast<int>(icons.size())) continue;
            const int sharing = static_cast<int>(std::count(cuts.begin(), cuts.end(), g));
            narrowest = std::min(narrowest, icons[g - 1].second - icons[g].second - tieTolerance * (sharing + 1));
        }
        return narrowest;
    }

    std::mt19937 random_;
    simmac::InMemoryPreferenceDomains prefs_;
    simmac::StatusBar bar_;
    std::map<std::string, std::optional<double>> noise_;
    int buttons_ = 0;
    std::vector<int> dividers_;
    HouseTarget target_;
};

int barsPerKind() {
    if (const char* text = std::getenv("BARS")) return std::max(1, std::atoi(text));
    return 1000;
}

void report(double noise) {
    const int bars = barsPerKind();
    std::printf("\n%d bars of each kind; saved values of other applications: 30%% unknown, the rest %s\n", bars,
                noise > 0 ? "off by up to ±4 points" : "as saved");
    std::printf("%-24s %9s %9s %7s %5s %5s %6s %8s %14s  %-20s %s\n", "kind", "placeable", "placed", "in 4", "median", "p90",
                "most", "shared", "µs per round", "room ≥ 1 pt: in 4", "a neighbour read: in 4");
    for (Kind kind : {Kind::followPositions, Kind::random, Kind::squeezed, Kind::shared}) {
        int placeable = 0, placed = 0, withinPage = 0, sharedStops = 0, plannedRounds = 0, roomy = 0, roomyInPage = 0;
        int read = 0, readInPage = 0;
        double seconds = 0;
        std::vector<int> rounds;
        for (int seed = 1; seed <= bars; ++seed) {
            if (std::getenv("SEED") && std::atoi(std::getenv("SEED")) != seed) continue;
            const auto result = Bar(kind, static_cast<unsigned>(seed), noise).run();
            seconds += result.plannerSeconds;
            plannedRounds += result.plannedRounds;
            if (result.sharedStop) ++sharedStops;
            if (!result.placeable) continue;
            ++placeable;
            if (!result.placed) {
                if (std::getenv("SHOW_FAILURES"))
                    std::printf("  %s: seed %d not placed;%s\n", nameOf(kind), seed, result.targets.c_str());
                continue;
            }
            ++placed;
            rounds.push_back(result.rounds);
            if (std::getenv("SHOW_FAILURES") && result.rounds > pageRounds)
                std::printf("  %s: seed %d took %d rounds;%s\n", nameOf(kind), seed, result.rounds, result.targets.c_str());
            if (result.rounds <= pageRounds) ++withinPage;
            if (result.room >= 1) {
                ++roomy;
                if (result.rounds <= pageRounds) ++roomyInPage;
            }
            if (result.neighbourRead) {
                ++read;
                if (result.rounds <= pageRounds) ++readInPage;
            }
        }
        std::sort(rounds.begin(), rounds.end());
        const auto at = [&](double q) { return rounds.empty() ? 0 : rounds[static_cast<std::size_t>(q * (rounds.size() - 1))]; };
        char roomyText[32], readText[32];
        std::snprintf(roomyText, sizeof roomyText, "%d/%d", roomyInPage, roomy);
        std::snprintf(readText, sizeof readText, "%d/%d", readInPage, read);
        std::printf("%-24s %9d %9d %7d %5d %5d %6d %8d %14.1f  %-20s %s\n", nameOf(kind), placeable, placed, withinPage,
                    at(0.5), at(0.9), rounds.empty() ? 0 : rounds.back(), sharedStops,
                    1e6 * seconds / std::max(1, plannedRounds), roomyText, readText);
    }
}

// One round's planning on a bar that needs several: record, check, next values.
void PlanOneRound(benchmark::State& state) {
    Bar bar(Kind::squeezed, 7);
    const auto layout = bar.read();
    const HouseTarget target(HouseArrangement(static_cast<int>(layout.icons.size()), {2, 1}), {});
    for (auto _ : state) {
        HousePlacementHistory history;
        history.record({}, layout, target);
        benchmark::DoNotOptimize(HousePlacementPlanner::isPlaced(layout, target));
        benchmark::DoNotOptimize(HousePlacementPlanner::nextValues(layout, target, history));
    }
}
BENCHMARK(PlanOneRound);

}  // namespace

int main(int argc, char** argv) {
    report(0);
    report(4);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
