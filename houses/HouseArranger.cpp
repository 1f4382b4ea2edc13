/*
 * Runs the screen on which a user rearranges houses: a loop on the main queue opens the houses,
 * reads the menu bar, and has a placer move the dividers to match the user's edits. An edit
 * changes no divider itself; it stores a draft for the view and a pending target, which the loop
 * picks up on a later turn. The phase decides who may act: edits need `ready`, and a reading that
 * comes back during `placing` is dropped. While arranging, the manager carries a hold with the
 * level to restore, and losing that hold pauses the loop. The code relies on being run from one
 * queue, but state can still change across each `co_await`, so it is checked again afterwards.
 */
#include "houses/HouseArranger.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "houses/HouseManager.hpp"
#include "menubar-model/HousePlacementPlanner.hpp"
#include "platform/appkit/Workspace.hpp"
#include "platform/ui/SystemSymbols.hpp"

namespace kelvory {

namespace {

// Ranks order the items that share a gap, lowest first. These two bounds are meant to lie outside
// the ranks of real items, so a drop can ask for the very start or very end of a gap without
// looking at what is in it.
constexpr double rankFirst = -1e9;
constexpr double rankLast = 1e9;

// Cuts are positions counted in icons, so they mean something only next to the list of keys they
// were counted over. Both travel together, which is what lets `retry()` translate an old target to
// a newer set of icons.
HouseDividerPlacing::Target placerTarget(const MenuBarLiveLayout& layout, const HouseTarget& target) {
    return {layout.houseIconKeys(), target.arrangement.cuts(), target.items};
}

// Order counts as well as content, and lists of different lengths compare unequal. Frames are
// ignored, so icons that merely shifted sideways are still the same picture.
bool sameIconKeys(const MenuBarLiveLayout& a, const MenuBarLiveLayout& b) {
    return std::equal(a.icons.begin(), a.icons.end(), b.icons.begin(), b.icons.end(),
                      [](const MenuBarLiveIcon& x, const MenuBarLiveIcon& y) { return x.key == y.key; });
}

double midpoint(const CGRect& frame) { return frame.origin.x + frame.size.width / 2; }

}  // namespace

// The lambdas hold their own copies of `system` and `workspace`, so they stay usable after this
// call returns. Without a workspace the two icon lookups stay empty functions, which `appIcon()`
// tests for before calling them.
HouseArranger::Environment HouseArranger::liveEnvironment(MenuBarSystem system,
                                                          std::function<bool()> accessibilityTrusted,
                                                          decltype(Environment::makePlacer) makePlacer,
                                                          std::shared_ptr<Workspace> workspace) {
    Environment environment;
    environment.mainQueue = system.mainQueue;
    environment.accessibilityTrusted = std::move(accessibilityTrusted);
    environment.read = [system](std::shared_ptr<HouseDividerHost> host) {
        return MenuBarLiveLayout::read(system, std::move(host));
    };
    environment.waitUntilSettled = [system](std::shared_ptr<HouseDividerHost> host, double timeout,
                                            double initialDelay, double stableFor) {
        return MenuBarLiveLayout::waitUntilSettled(system, std::move(host), timeout, initialDelay, stableFor);
    };
    environment.makePlacer = std::move(makePlacer);
    if (workspace) {
        environment.runningApplicationIcon = [workspace](std::int32_t pid) -> std::optional<FileIcon> {
            auto application = workspace->runningApplication(pid);
            if (!application) return std::nullopt;
            return application->icon();
        };
        environment.installedApplicationIcon = [workspace](const std::string& bundle) -> std::optional<FileIcon> {
            auto path = workspace->urlForApplication(bundle);
            if (!path) return std::nullopt;
            return workspace->icon(*path);
        };
    }
    return environment;
}

// The last resort of `appIcon()`, when neither the running process nor the installed application
// yields an icon.
FileIcon HouseArranger::applicationTypeIcon() {
    return {"/System/Library/CoreServices/CoreTypes.bundle/Contents/Resources/GenericApplicationIcon.icns", 32, 32};
}

// `begin()` calls `weak_from_this()`, which gives a usable pointer only when a `shared_ptr` owns
// the object, so instances are created through here.
std::shared_ptr<HouseArranger> HouseArranger::make(const std::shared_ptr<HouseManager>& manager,
                                                   Environment environment) {
    return std::shared_ptr<HouseArranger>(new HouseArranger(manager, std::move(environment)));
}

// The manager is kept as a weak pointer and may be null. The house list then starts empty and
// `begin()` starts no loop.
HouseArranger::HouseArranger(const std::shared_ptr<HouseManager>& manager, Environment environment)
    : houses(manager ? manager->houses() : std::vector<House>{}),
      manager_(manager),
      environment_(std::move(environment)) {}

HouseArranger::~HouseArranger() {
    if (loop_) loop_->cancel();
}

// Edit delays, read times and the polling sleep all use the continuous clock, so they can be
// compared with one another.
Nanoseconds HouseArranger::now() const { return environment_.mainQueue->clock().continuous(); }

// --- Phases and the loop -------------------------------------------------------------

void HouseArranger::begin() {
    // Can be called whenever one of the shown flags changes: it does nothing until both are set,
    // and a loop that already exists is not started twice. The loop receives a weak pointer,
    // because a strong one would keep the arranger alive through its own task.
    auto manager = manager_.lock();
    if (!viewShown || !windowShown || stopped_ || loop_ || !manager) return;
    houses.set(manager->houses());
    loop_ = spawn(environment_.mainQueue, pollLoop(weak_from_this()));
}

void HouseArranger::resume() {
    // Clearing `began_` makes the loop treat its next turn as a fresh start, so it takes a new
    // hold and opens every house again. A paused loop sleeps half a second between turns, so this
    // can take that long to show.
    if (*phase != Phase::paused) return;
    began_ = false;
    phase.set(Phase::reading);
}

void HouseArranger::stop() {
    // `stopped_` is set before cancelling, so a loop that wakes afterwards leaves at its next
    // check. It also makes `endLoop()` skip restoring the level and keeps `begin()` from starting
    // another loop.
    stopped_ = true;
    if (loop_) loop_->cancel();
    loop_.reset();
    phase.set(Phase::idle);
}

// Strong pointers are taken anew on each turn. If the arranger has gone, the coroutine returns at
// once, as there is no state left to tidy; for the other reasons to leave, it breaks out and runs
// `endLoop()`.
Task<void> HouseArranger::pollLoop(std::weak_ptr<HouseArranger> weak) {
    for (;;) {
        const bool cancelled = co_await taskIsCancelled();
        auto self = weak.lock();
        if (!self) co_return;
        auto manager = self->manager_.lock();
        if (!self->viewShown || !self->windowShown || self->stopped_ || cancelled || !manager) break;

        double pause = idleTurn;
        if (!self->environment_.accessibilityTrusted()) {
            // Access can be granted while the screen is open, so the loop keeps asking once a
            // second instead of ending.
            self->phase.set(Phase::needsAccess);
            pause = 1.0;
        } else {
            bool arranging = true;
            if (!manager->arrangeHold()) {
                if (self->began_) {
                    // The manager ended the hold: houses were closed from the menu bar.
                    self->draft.set(std::nullopt);
                    self->pending_.reset();
                    // All houses are open again, so arranging can go on without the user asking.
                    // The `continue` skips the sleep, and the next pass finds `began_` false and
                    // takes a new hold. With three houses this happens at level 3, while levels 0
                    // to 2 stay paused.
                    if (manager->level() == static_cast<int>(manager->houses().size())) {
                        self->began_ = false;
                        continue;
                    }
                    // This branch runs again on every paused turn, so the time is noted only on
                    // entering the pause.
                    if (*self->phase != Phase::paused) {
                        self->pausedAt_ = self->now();
                        self->phase.set(Phase::paused);
                    }
                    pause = 0.5;
                    arranging = false;
                } else {
                    self->began_ = true;
                    self->keepOpenOnEnd_ = false;
                    // The current level has to be recorded before `setLevel()` raises it to the
                    // house count, because `endLoop()` goes back to the recorded value.
                    manager->arrangeHold() = HouseManager::ArrangeHold{manager->level(), false};
                    manager->setLevel(static_cast<int>(manager->houses().size()));
                    self->phase.set(Phase::reading);
                    // A time in the distant past makes the bar due for reading in this same turn.
                    self->nextRead_ = distantPast;
                }
            }
            if (arranging) {
                manager->showDividersWhileArranging();
                // A waiting edit holds back further readings, so the bar is not read again between
                // the edit and its placement.
                if (self->pending_) {
                    // Each further edit moves `lastEdit_` forward, so a run of quick drags ends in
                    // one placement of the final target. `addHouse()` and `retry()` set it to the
                    // distant past to skip the wait.
                    if (self->now() >= self->lastEdit_ + toNanoseconds(editQuiet)) {
                        auto target = std::move(*self->pending_);
                        // Cleared before the `co_await`, since a target left here would be placed
                        // a second time on the next turn.
                        self->pending_.reset();
                        co_await self->placeTarget(manager, std::move(target));
                        // The placement already delivers a layout, so the next reading waits a
                        // full interval. The interval counts from the end of the work, not from
                        // its start.
                        self->nextRead_ = self->now() + toNanoseconds(readInterval);
                        continue;
                    }
                } else if (self->now() >= self->nextRead_) {
                    co_await self->readBar(manager);
                    self->nextRead_ = self->now() + toNanoseconds(readInterval);
                }
            }
        }
        // Hold nothing across the sleep: the arranger owns the loop's handle.
        self.reset();
        manager.reset();
        co_await sleep(pause, TimeBase::continuous);
    }
    // The loop's own strong pointers went out of scope at the `break`, so the arranger must be
    // locked once more and may be gone by now.
    if (auto self = weak.lock()) self->endLoop();
}

void HouseArranger::endLoop() {
    // The handle is released first, because the `begin()` at the end refuses to start while
    // `loop_` is set.
    loop_.reset();
    auto manager = manager_.lock();
    // The level is restored only if this loop took a hold and the manager still has one. If the
    // manager ended it, the level now in force was chosen elsewhere and must not be overwritten.
    if (!stopped_ && began_ && manager && manager->arrangeHold()) {
        const int restore = manager->arrangeHold()->restoreLevel;
        manager->arrangeHold().reset();
        manager->endArranging();
        // After a failed move that could not be undone, or a bad safety verdict, every house is
        // left open, so no icon is hidden behind a divider in the wrong place.
        manager->setLevel(keepOpenOnEnd_ ? static_cast<int>(manager->houses().size()) : restore);
    }
    began_ = false;
    draft.set(std::nullopt);
    pending_.reset();
    phase.set(Phase::idle);
    // Covers a loop that was cancelled while the view is still showing. The conditions inside
    // `begin()` stop this from repeating when the manager has gone.
    if (viewShown && windowShown && !stopped_) begin();
}

Task<void> HouseArranger::readBar(std::shared_ptr<HouseManager> manager) {
    // With a picture on screen a single quick read is enough, and it counts as settled when it
    // matches the one before. With no picture yet, or after a change that set the phase to
    // `reading`, the slower wait for a stable bar is used instead.
    if (*layout && *phase != Phase::reading) {
        const auto before = lastRead_;
        auto reading = co_await environment_.read(manager);
        const bool settled = !reading.readiness() && before && before->matches(reading);
        takeReading(reading, settled);
    } else {
        auto result = co_await environment_.waitUntilSettled(manager, settleTimeout, 0, 0.25);
        takeReading(result.layout, result.settled);
    }
}

void HouseArranger::takeReading(const MenuBarLiveLayout& reading, bool settled) {
    // Stored even when the reading is then dropped, so that the next quick read has something
    // recent to be compared with.
    lastRead_ = reading;
    auto manager = manager_.lock();
    // The bar was read across a `co_await`, during which the user may have edited, closed the view
    // or lost the hold. Using the reading then could replace the picture that a pending target was
    // built on.
    if (!viewShown || !windowShown || stopped_ || !manager || !manager->arrangeHold() || pending_ ||
        *phase == Phase::placing)
        return;
    houses.set(manager->houses());
    for (const auto& [item, name] : MenuBarLiveLayout::ownIconNames(reading.own))
        if (!name.empty()) manager->backUpPosition(name);
    // An unsettled reading never replaces a picture of the same icons.
    if (settled || !*layout || !sameIconKeys(**layout, reading)) {
        layout.set(reading);
        isApproximate.set(!settled);
    }
    // The picture becomes editable only when an arrangement can be worked out from the expected
    // dividers. Otherwise the phase stays as it was and the loop goes on reading.
    if (*layout && (*layout)->coreLayout().arrangement((*layout)->expectedDividers)) phase.set(Phase::ready);
}

// Carries out one target and, if that fails, tries to return to the state before it. The phase is
// `placing` throughout, which blocks edits and discards readings until the result is in.
Task<void> HouseArranger::placeTarget(std::shared_ptr<HouseManager> manager, HouseDividerPlacing::Target target) {
    // The flag belongs to this one placement, so it is read and cleared before anything can
    // suspend.
    const bool addsHouse = pendingAddsHouse_;
    pendingAddsHouse_ = false;
    phase.set(Phase::placing);
    progress.set(addsHouse ? "Placing the new house…" : "Moving…");
    notice.set(std::nullopt);
    if (manager->arrangeHold()) manager->arrangeHold()->placing = true;

    const auto start = now();
    // The saved values and the arrangement must both be captured before the placer runs, because
    // undoing a failed move needs them.
    const auto before = manager->ownSavedValues();
    std::optional<HouseDividerPlacing::Target> targetBefore;
    if (*layout) {
        if (auto current = HousePlacementPlanner::currentTarget((*layout)->coreLayout(), (*layout)->expectedDividers))
            targetBefore = placerTarget(**layout, *current);
    }

    auto placer = environment_.makePlacer(manager, maxRounds, settleTimeout);
    auto outcome = co_await placer->place(target);

    bool putBack = false;
    if (!outcome.placed) {
        // A new house has the highest number, so the house count is also the number of the one to
        // take away again.
        if (addsHouse) manager->removeHouse(static_cast<int>(manager->houses().size()));
        const auto after = manager->ownSavedValues();
        // Collects the old value of each element that differs or is missing now. With A at 100 and
        // B at 200 before, and A at 100 and B at 260 after, `changed` holds only B with 200.
        std::map<HouseElement, double> changed;
        for (const auto& [element, value] : before) {
            auto found = after.find(element);
            if (after.empty() || found == after.end() || found->second != value) changed[element] = value;
        }
        // Without an earlier arrangement there is nothing to aim for, so the move counts as not
        // undone. If no saved value changed, it counts as undone without moving anything.
        if (!targetBefore) {
            putBack = false;
        } else if (changed.empty()) {
            putBack = true;
        } else {
            progress.set("Putting things back…");
            auto restored = co_await placer->putBack(changed, *targetBefore);
            putBack = restored.placed;
            // The view should show the bar as it is after the undo, not as the failed move left
            // it.
            outcome.layout = std::move(restored.layout);
        }
    }
    // Checked again because the hold may have ended while the placer was working. The same test
    // below picks `paused` over `ready`.
    if (manager->arrangeHold()) manager->arrangeHold()->placing = false;

    lastPlacement.set(PlacementReport{outcome.placed, outcome.rounds, toSeconds(now() - start), outcome.problem, putBack});
    placementCount.set(*placementCount + 1);
    houses.set(manager->houses());
    layout.set(outcome.layout);
    isApproximate.set(false);
    draft.set(std::nullopt);
    progress.set(std::nullopt);
    phase.set(manager->arrangeHold() ? Phase::ready : Phase::paused);

    const auto verdict = manager->safetyVerdict();
    // This verdict outranks the result of the move: even a successful placement keeps everything
    // open when the saved state is not in order.
    if (verdict.kind != SafetyVerdict::Kind::ok) {
        keepOpenOnEnd_ = true;
        notice.set(Notice{HouseManager::verdictText(verdict) + " Everything stays visible until this is fixed.", true,
                          false});
    } else if (outcome.placed) {
        keepOpenOnEnd_ = false;
        retryTarget_.reset();
    } else {
        // A failed new house cannot be retried, because the house the target was made for has just
        // been removed.
        retryTarget_ = addsHouse ? std::nullopt : std::optional(target);
        keepOpenOnEnd_ = !putBack;
        const std::string problem = outcome.problem.value_or("Kelvory couldn't confirm where its dividers are.");
        if (addsHouse) {
            notice.set(Notice{"Couldn't place the new house's divider, so the house was removed again. " + problem,
                              true, false});
        } else {
            const std::string tail =
                putBack ? " Everything is back where it was, so nothing changed. Try again, or ⌘-drag the icon in the "
                          "menu bar instead."
                        : " Every house stays open until this is fixed. Try again, or ⌘-drag icons in the menu bar "
                          "instead.";
            // The last flag is true for this notice alone, the one case where `retryTarget_` has
            // just been filled for `retry()`.
            notice.set(Notice{"Couldn't make that move: " + problem + tail, true, true});
        }
    }
}

// Gives the draft while it still fits, otherwise the arrangement read from the bar. A draft made
// over five icons is passed over once the layout has six. If the layout's house count differs from
// the list, as it can just after a house is removed, the result is empty and edits are refused.
std::optional<HouseTarget> HouseArranger::target() const {
    if (!*layout) return std::nullopt;
    const auto& reading = **layout;
    const int houseCount = static_cast<int>(houses->size());
    if (*draft && (*draft)->arrangement.iconCount() == static_cast<int>(reading.houseIcons().size()) &&
        (*draft)->arrangement.houseCount() == houseCount)
        return *draft;
    auto current = HousePlacementPlanner::currentTarget(reading.coreLayout(), reading.expectedDividers);
    if (!current || current->arrangement.houseCount() != houseCount) return std::nullopt;
    return current;
}

// --- Edits ------------------------------------------------------------------------

void HouseArranger::editDraft(const std::function<std::optional<HouseTarget>(const HouseTarget&)>& edit) {
    // Edits start from `target()`, which includes the current draft, so successive edits add up
    // and the last pending target contains them all. An edit that yields nothing, or the same
    // target, changes neither the notice nor the waiting time.
    if (*phase != Phase::ready || !*layout) return;
    auto shown = target();
    if (!shown) return;
    auto edited = edit(*shown);
    if (!edited || *edited == *shown) return;
    draft.set(*edited);
    notice.set(std::nullopt);
    pending_ = placerTarget(**layout, *edited);
    lastEdit_ = now();
}

void HouseArranger::moveWall(int house, int gap) {
    editDraft([&](const HouseTarget& t) {
        return std::optional(HouseTarget::normalised(t, t.arrangement.movingWall(house, gap)));
    });
}

void HouseArranger::moveIcon(int index, int section) {
    editDraft([&](const HouseTarget& t) {
        return std::optional(HouseTarget::normalised(t, t.arrangement.movingIcon(index, section)));
    });
}

void HouseArranger::nudgeWall(int house, int step) {
    editDraft([&](const HouseTarget& t) {
        // A wall at gap 3 with a step of -1 asks for gap 2. The sum is passed on without a range
        // check here.
        const int gap = t.arrangement.boundary(house) + step;
        return std::optional(HouseTarget::normalised(t, t.arrangement.movingWall(house, gap)));
    });
}

// Gap, section and rank are the three values of the `HouseItemSpot` that `rows()` attaches to a
// row.
void HouseArranger::placeOwnIcon(const std::string& name, int gap, int section, double rank) {
    editDraft([&](const HouseTarget& t) { return std::optional(t.placing(name, gap, section, rank)); });
}

void HouseArranger::moveOwnIcon(const std::string& name, int section) {
    editDraft([&](const HouseTarget& t) { return std::optional(t.movingOwnIcon(name, section)); });
}

// Shows the failed target again as a draft and queues it once more. Icons may have come or gone
// since, so the draft is translated to the current keys, while the queued target keeps the
// original keys and cuts.
void HouseArranger::retry() {
    if (*phase != Phase::ready || !target() || !retryTarget_ || !*layout) return;
    notice.set(std::nullopt);
    const auto keys = (*layout)->houseIconKeys();
    const auto& wanted = *retryTarget_;
    const HouseArrangement old(static_cast<int>(wanted.keys.size()), wanted.cuts);
    auto arrangement = old.remapped(wanted.keys, keys);
    std::map<std::string, HouseItemSpot> spots;
    for (const auto& [name, spot] : wanted.items) {
        // Only whole arrangements can be remapped, so each icon's cut is wrapped as the single
        // wall of a one-house arrangement, and its new place is read back as boundary 1.
        const HouseArrangement one(static_cast<int>(wanted.keys.size()), {spot.cut});
        spots[name] = {one.remapped(wanted.keys, keys).boundary(1), spot.section, spot.rank};
    }
    draft.set(HouseTarget(std::move(arrangement), std::move(spots)));
    pending_ = wanted;
    lastEdit_ = distantPast;
}

void HouseArranger::addHouse() {
    auto manager = manager_.lock();
    if (*phase != Phase::ready || !manager || !*layout) return;
    // Must be taken before the house list grows. Afterwards `target()` would find one house more
    // than the layout has dividers for and return nothing.
    auto shown = target();
    if (!shown) return;
    auto house = manager->addHouse();
    if (!house) {
        notice.set(Notice{manager->addHouseProblem().value_or("Couldn't add a house."), true, false});
        return;
    }
    houses.set(manager->houses());
    auto added = HouseTarget::normalised(*shown, shown->arrangement.addingHouse());
    draft.set(added);
    notice.set(std::nullopt);
    pending_ = placerTarget(**layout, added);
    // Tells `placeTarget()` to remove the house again if its divider cannot be placed.
    pendingAddsHouse_ = true;
    lastEdit_ = distantPast;
}

void HouseArranger::removeHouse(const UUID& id) {
    auto manager = manager_.lock();
    if (*phase != Phase::ready || !target() || !manager) return;
    const auto& list = *houses;
    auto found = std::find_if(list.begin(), list.end(), [&](const House& h) { return h.id == id; });
    if (found == list.end()) return;
    // House numbers start at one and list positions at zero, so the third entry, at position 2, is
    // removed as house 3.
    manager->removeHouse(static_cast<int>(found - list.begin()) + 1);
    houses.set(manager->houses());
    draft.set(std::nullopt);
    pending_.reset();
    notice.set(std::nullopt);
    // The dividers have changed, so the old picture must not be edited. This phase refuses edits
    // and makes the next reading wait for a settled bar.
    phase.set(Phase::reading);
    nextRead_ = distantPast;
}

// Without its divider, a house's icons fall to the section with the next lower number: removing
// house 3 names house 2, and removing house 1 leads to the always visible section. An unknown id
// gives an empty text.
std::string HouseArranger::removalNote(const UUID& id) const {
    const auto& list = *houses;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].id != id) continue;
        if (i == 0) return "Its icons become always visible.";
        return "Its icons join " + list[i - 1].name + ", which opens first.";
    }
    return {};
}

// Works in any phase, because a name does not affect positions or the house count, so a draft
// stays valid.
void HouseArranger::rename(const UUID& id, const std::string& name) {
    auto manager = manager_.lock();
    if (!manager) return;
    manager->rename(id, name);
    houses.set(manager->houses());
}

void HouseArranger::setSymbol(const UUID& id, const std::string& symbol) {
    auto manager = manager_.lock();
    if (!manager) return;
    manager->setSymbol(id, symbol);
    houses.set(manager->houses());
}

// --- Views --------------------------------------------------------------------------

std::string HouseArranger::sectionName(int section) const {
    // Section 0 lies outside all houses, and section 2 is the list's entry 1. A blank name, or a
    // section beyond the list, falls back to its number.
    if (section <= 0) return "Always visible";
    if (section > static_cast<int>(houses->size()) || (*houses)[section - 1].name.empty())
        return "House " + std::to_string(section);
    return (*houses)[section - 1].name;
}

// Lists the bar from left to right: the highest section first, then gap by gap down to section 0,
// the buttons, and what lies to their right. Gap g lies just before house icon g. The spot in a
// row says where an own icon lands when dropped just before that row.
std::vector<HouseArrangeRow> HouseArranger::rows(const HouseTarget& target) const {
    std::vector<HouseArrangeRow> result;
    if (!*layout) return result;
    const auto& reading = **layout;
    const auto& arrangement = target.arrangement;
    const int n = arrangement.houseCount();
    const int iconCount = arrangement.iconCount();
    const auto icons = reading.houseIcons();
    const auto* buttons = reading.buttonsItem();
    // With no buttons in the reading, infinity makes every unnamed own icon count as left of them
    // and none as right.
    const double buttonsX = buttons ? buttons->span.minX : std::numeric_limits<double>::infinity();
    const auto own = MenuBarLiveLayout::ownIconNames(reading.own);
    // Counts the house icons whose midpoint lies left of x. With midpoints at 100, 130 and 160, an
    // x of 140 gives gap 2, between the second and third icon.
    const auto gapOf = [&](double x) {
        return static_cast<int>(std::count_if(icons.begin(), icons.end(),
                                              [&](const MenuBarLiveIcon& icon) { return midpoint(icon.icon.frame) < x; }));
    };
    const auto shown = [&](const std::string& name) {
        return std::any_of(own.begin(), own.end(), [&](const auto& entry) { return entry.second == name; });
    };

    // The leftmost section has no wall at its outer edge, hence the empty house number.
    result.push_back({"start." + std::to_string(n), HouseArrangeRow::SectionStart{n, std::nullopt}, 0,
                      HouseItemSpot{0, n, rankFirst}});

    std::vector<const MenuBarLiveIcon*> kept;
    for (const auto& icon : reading.icons)
        if (icon.placement == MenuBarIconPlacement::keptVisibleByMacOS) kept.push_back(&icon);
    std::vector<double> unnamed;
    for (const auto& [item, name] : own)
        if (name.empty() && item.midX() < buttonsX) unnamed.push_back(item.midX());

    // Runs one past the last icon, since four icons have five gaps, 0 to 4. The order of the
    // blocks inside the loop is the order of the rows within a gap.
    for (int g = 0; g <= iconCount; ++g) {
        // Walls standing in a gap make it touch several sections. Rows ahead of the walls use
        // `sections.last`, and the house icon behind them uses `sections.first`.
        const auto sections = arrangement.sectionsOfGap(g);
        for (const auto* icon : kept) {
            if (gapOf(midpoint(icon->icon.frame)) != g) continue;
            result.push_back({icon->key, HouseArrangeRow::Icon{*icon, std::nullopt, arrangement.section(g)}, g,
                              HouseItemSpot{g, sections.last, rankFirst}});
        }
        for (std::size_t k = 0; k < unnamed.size(); ++k) {
            if (gapOf(unnamed[k]) != g) continue;
            result.push_back({"own.unnamed." + std::to_string(k), HouseArrangeRow::OwnIcon{"", std::nullopt}, g,
                              HouseItemSpot{g, sections.last, rankFirst}});
        }
        for (const auto& element : target.elementsAtGap(g)) {
            if (auto house = element.house()) {
                const int h = *house;
                // Crossing wall h from the left leads into section h - 1, so wall 2 opens section
                // 1. A drop before this row still belongs to section h, at the end of its part of
                // the gap.
                result.push_back({"start." + std::to_string(h - 1), HouseArrangeRow::SectionStart{h - 1, h}, g,
                                  HouseItemSpot{g, h, rankLast}});
            } else if (const auto* name = element.itemName()) {
                auto spot = target.items.find(*name);
                // The target can name an own icon that the latest reading does not contain, and
                // such an icon gets no row.
                if (!shown(*name) || spot == target.items.end()) continue;
                // Half a rank less sorts the dropped icon just ahead of this one: a row at rank 2
                // gives 1.5, which still comes after a neighbour at rank 1.
                result.push_back({"own." + *name, HouseArrangeRow::OwnIcon{*name, spot->second.section}, g,
                                  HouseItemSpot{g, spot->second.section, spot->second.rank - 0.5}});
            }
        }
        // The target comes from the caller and may count more icons than this reading has, so both
        // limits are needed.
        if (g < iconCount && g < static_cast<int>(icons.size())) {
            result.push_back({icons[g].key, HouseArrangeRow::Icon{icons[g], g, arrangement.section(g)}, g,
                              HouseItemSpot{g, sections.first, rankLast}});
        }
    }
    result.push_back({"buttons", HouseArrangeRow::Buttons{}, iconCount, HouseItemSpot{iconCount, 0, rankLast}});

    // These rows carry neither gap nor spot, as nothing can be dropped among them. They are
    // gathered with their midpoints because icons and own icons come from separate lists and must
    // be merged by position.
    std::vector<std::pair<double, HouseArrangeRow>> right;
    for (const auto& icon : reading.icons)
        if (icon.placement == MenuBarIconPlacement::rightOfButtons)
            right.push_back({midpoint(icon.icon.frame),
                             {icon.key, HouseArrangeRow::Icon{icon, std::nullopt, 0}, std::nullopt, std::nullopt}});
    for (std::size_t i = 0; i < own.size(); ++i) {
        const auto& [item, name] = own[i];
        // Own icons that the target places are left to the gap loop above, so they do not appear
        // twice.
        if (!(item.midX() > buttonsX) || target.items.contains(name)) continue;
        const std::string id = name.empty() ? "own.unnamed.right." + std::to_string(i) : "own." + name;
        right.push_back({item.midX(), {id, HouseArrangeRow::OwnIcon{name, std::nullopt}, std::nullopt, std::nullopt}});
    }
    std::stable_sort(right.begin(), right.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [x, row] : right) result.push_back(std::move(row));
    return result;
}

std::vector<MenuBarLiveIcon> HouseArranger::switchedOffIcons() const {
    std::vector<MenuBarLiveIcon> result;
    if (!*layout) return result;
    for (const auto& icon : (*layout)->icons)
        if (icon.placement == MenuBarIconPlacement::hiddenByMacOS) result.push_back(icon);
    return result;
}

std::optional<std::string> HouseArranger::iconName(int index) const {
    if (!*layout) return std::nullopt;
    const auto icons = (*layout)->houseIcons();
    // The caller's index may stem from an earlier picture with more icons, and then gives no name.
    if (index < 0 || index >= static_cast<int>(icons.size())) return std::nullopt;
    return icons[index].icon.name();
}

// Offers the sections other than the icon's own, from the highest down to 0, each with the number
// of icons that would move along. With three houses and an icon in section 1, the options are 3, 2
// and 0.
std::vector<HouseIconMove> HouseArranger::iconDropOptions(int index) const {
    std::vector<HouseIconMove> result;
    auto shown = target();
    if (!shown || index < 0 || index >= shown->arrangement.iconCount()) return result;
    const int current = shown->arrangement.section(index);
    for (int s = shown->arrangement.houseCount(); s >= 0; --s) {
        if (s == current) continue;
        result.push_back({s, static_cast<int>(shown->arrangement.companions(index, s).size())});
    }
    return result;
}

// Known system items get a symbol, if it exists here. Others are looked up by running process,
// then by installed application, then as the generic icon.
HouseIconImage HouseArranger::appIcon(const MenuBarIcon& icon) {
    static const std::map<std::string, std::string> menuExtras = {
        {"com.apple.menuextra.wifi", "wifi"},
        {"com.apple.menuextra.battery", "battery.100percent"},
        {"com.apple.menuextra.sound", "speaker.wave.2.fill"},
        {"com.apple.menuextra.clock", "clock"},
        {"com.apple.menuextra.controlcenter", "switch.2"},
        {"com.apple.menuextra.audiovideo", "record.circle"},
        {"com.apple.menuextra.focusmode", "moon.fill"},
        {"com.apple.menuextra.display", "sun.max"},
        {"com.apple.menuextra.nowplaying", "play.circle"},
        {"com.apple.menuextra.spotlight", "magnifyingglass"},
    };
    if (auto extra = menuExtras.find(icon.identifier);
        extra != menuExtras.end() && ui::SystemSymbols::exists(extra->second))
        return {extra->second, std::nullopt};
    if (auto cached = appIcons_.find(icon.bundleID); cached != appIcons_.end()) return cached->second;
    std::optional<FileIcon> file;
    if (environment_.runningApplicationIcon) file = environment_.runningApplicationIcon(icon.pid);
    if (!file && environment_.installedApplicationIcon) file = environment_.installedApplicationIcon(icon.bundleID);
    if (!file) file = applicationTypeIcon();
    HouseIconImage image{std::nullopt, file};
    // Stored per bundle, whatever the source, so later icons of the same bundle skip the lookups
    // and also share a generic result.
    appIcons_[icon.bundleID] = image;
    return image;
}

std::vector<int> HouseArranger::ownIconDropSections(const std::string& name) const {
    std::vector<int> result;
    auto shown = target();
    if (!shown) return result;
    auto spot = shown->items.find(name);
    // An own icon without a spot in the target is in no section yet, so all of them are offered, 0
    // included.
    for (int s = shown->arrangement.houseCount(); s >= 0; --s)
        if (spot == shown->items.end() || spot->second.section != s) result.push_back(s);
    return result;
}

}  // namespace kelvory
