/*
 * Holds one ControlledDisplay per online display and carries level changes to the monitor's
 * channel or to the software dimmer. rescan merges a fresh scan into the list, and a read then
 * fills in support, maxima and levels. Key steps and restores that come too early wait in
 * pendingActions until finishRead has applied the answers. Setters store the preference before
 * they queue a write or dim. Delayed callbacks reach the model through a weak handle, and
 * isRunning gates the work that touches displays.
 */
#include "displays/DisplaysModel.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "platform/foundation/UserDefaults.hpp"

namespace kelvory {

namespace {

// Mute is asked for along with the levels because setVolume picks its way of muting from that
// answer.
const std::vector<VCPCode> readList{VCPCode::brightness, VCPCode::contrast, VCPCode::volume, VCPCode::mute};

double clampedLevel(double level) {
    // NaN needs its own test: it fails the comparison with 0, and std::min would hand it back
    // unchanged.
    if (std::isnan(level) || level < 0) return 0;
    return std::min(level, 1.0);
}

std::uint16_t rawFor(const ControlledDisplay& display, VCPCode code, double level) {
    // A maximum that was never read is passed on as 0, leaving the choice to rawLevel.
    const auto found = display.maxima->find(code);
    return rawLevel(found == display.maxima->end() ? 0 : found->second, level);
}

void discardPending(const std::shared_ptr<DDCChannel>& channel) {
    if (channel) channel->withLock([](DDCChannel::Shared& s) { s.pending = {}; });
}

// The proxy a channel talks through: only a paired external display has one.
std::optional<std::uint64_t> proxyID(const DisplayInfo& info) {
    // The other kinds yield no proxy and therefore, through makeChannel, no channel.
    if (info.kind != DisplayKind::external) return std::nullopt;
    const auto* proxy = info.pairedProxy();
    return proxy ? std::optional(proxy->registryID) : std::nullopt;
}

std::optional<std::string> framebufferPath(const DisplayInfo& info) {
    const auto* node = info.matchedFramebuffer();
    return node ? std::optional(node->path) : std::nullopt;
}

// A plain press moves a sixteenth of the range, 0.0625, and a fine one a quarter of that.
double stepSize(const DisplayKeyAction& action) { return action.fine ? 1.0 / 64 : 1.0 / 16; }

}  // namespace

DisplaysModel::DisplaysModel(Environment environment)
    : environment_(std::move(environment)),
      settings_(*environment_.defaults),
      store_(*environment_.defaults, environment_.dispatch->mainQueue()),
      dimmer_(*environment_.dimming),
      self_(std::make_shared<DisplaysModel*>(this)) {
    keysWereEnabled_ = *settings_.keysEnabled();
    settings_.onChange = [weak = weakSelf()] {
        if (auto self = weak.lock()) (*self)->settingsChanged();
    };
}

DisplaysModel::~DisplaysModel() {
    for (auto& work : rescans_) work.cancel();
    wakeWork_.cancel();
}

std::shared_ptr<ControlledDisplay> DisplaysModel::display(std::uint32_t displayID) const {
    for (const auto& d : *displays)
        if (d->displayID() == displayID) return d;
    return nullptr;
}

// MARK: lifecycle

void DisplaysModel::start() {
    if (*isRunning) return;
    // Set before the scan, because rescan returns at once while the model is not running.
    isRunning.set(true);
    rescan();
}

void DisplaysModel::stop() {
    if (!*isRunning) return;
    // Cleared first, so that callbacks run by letGo below find the setters and reads already
    // closed.
    isRunning.set(false);
    if (environment_.hideIndicator) environment_.hideIndicator();
    dimmer_.restoreAll();
    for (auto& work : rescans_) work.cancel();
    rescans_.clear();
    // A pending wake would clear the flag; once it is called off nothing else will, and the
    // next start's channels must not stay paused for good. With no wake pending the screens
    // still sleep, so the flag stays and the next channels start paused.
    if (wakeWork_) asleep_ = false;
    wakeWork_.cancel();
    wakeWork_ = ScheduledWork{};
    // A copy is walked because letGo runs waiting callbacks, which may reach back into the model.
    const auto old = *displays;
    for (const auto& d : old) letGo(*d);
    displays.set({});
    audioOutput.set(std::nullopt);
    lastKey.set(std::nullopt);
    store_.save();
}

void DisplaysModel::letGo(ControlledDisplay& display) {
    // Queued key steps are dropped, but the waiters still run: a caller of awaitValues would
    // otherwise never hear back.
    if (display.channel) display.channel->cancel();
    display.pendingActions.clear();
    display.runReadWaiters();
}

void DisplaysModel::settingsChanged() {
    keysWereEnabled_ = *settings_.keysEnabled();
    if (*isRunning && !*settings_.showIndicator() && environment_.hideIndicator) environment_.hideIndicator();
    updateKeyContext();
    if (onSettingsChanged) onSettingsChanged();
}

void DisplaysModel::scheduleRescans() {
    // A new request replaces the earlier batch, so a burst of screen changes ends in one series of
    // rescans counted from the last.
    for (auto& work : rescans_) work.cancel();
    rescans_.clear();
    for (double delay : rescanDelays)
        rescans_.push_back(environment_.dispatch->mainQueue()->asyncAfter(delay, [weak = weakSelf()] {
            if (auto self = weak.lock()) (*self)->rescan();
        }));
}

void DisplaysModel::setAsleep(bool asleep) {
    // Called off in both directions: going back to sleep before the delay ends must not be undone
    // by the earlier wake, and a second wake restarts the delay.
    wakeWork_.cancel();
    wakeWork_ = ScheduledWork{};
    if (asleep) {
        // Also remembered in the model, so that channels made during sleep start paused.
        asleep_ = true;
        for (const auto& d : *displays)
            if (d->channel) d->channel->withLock([](DDCChannel::Shared& s) { s.paused = true; });
        return;
    }
    wakeWork_ = environment_.dispatch->mainQueue()->asyncAfter(wakeDelay, [weak = weakSelf()] {
        if (auto self = weak.lock()) (*self)->resumeAfterWake();
    });
}

void DisplaysModel::resumeAfterWake() {
    wakeWork_ = ScheduledWork{};
    if (!*isRunning) return;
    asleep_ = false;
    for (const auto& d : *displays) {
        if (!d->channel) continue;
        // The pause is lifted before enqueue, so that writes held back during sleep can go out.
        d->channel->withLock([](DDCChannel::Shared& s) { s.paused = false; });
        d->channel->enqueue();
    }
    // Displays may have changed during sleep, and the scan also applies software dimming again.
    rescan();
}

void DisplaysModel::setAudioOutput(std::optional<DisplayVolumeTargeting::Output> output) {
    // The output decides which display gets the volume keys, so the key context is built again
    // after it.
    audioOutput.set(std::move(output));
    updateKeyContext();
}

void DisplaysModel::rescan() {
    if (!*isRunning) return;
    auto [infos, snapshot] = environment_.scan();
    lastRegistry_ = std::move(snapshot);
    std::vector<std::shared_ptr<ControlledDisplay>> all, added;
    const auto old = *displays;
    for (auto& info : infos) {
        const auto found = std::ranges::find_if(old, [&](const auto& d) {
            // Both must agree: a display ID now used by a different monitor gets a new object with
            // that monitor's own preferences.
            return d->displayID() == info.identity.displayID && d->info->key == info.key;
        });
        if (found == old.end()) {
            auto d = std::make_shared<ControlledDisplay>(info, store_.preferences(info.key));
            // For a new display this also makes its first channel.
            resetDisplay(*d);
            all.push_back(d);
            added.push_back(d);
            continue;
        }
        auto& d = **found;
        // The old proxy and path must be taken before info is replaced, since both are derived
        // from it.
        const auto oldProxy = proxyID(*d.info);
        const auto oldPath = framebufferPath(*d.info);
        d.info.set(info);
        const auto newProxy = proxyID(info);
        // A display that had no proxy and still has none keeps its state; one that gains a proxy
        // starts over with a channel.
        if (!oldProxy) {
            if (newProxy) resetDisplay(d);
        } else if (oldProxy != newProxy) {
            // Only the proxy moved (the service was re-made): the display's values still hold.
            if (newProxy && framebufferPath(info) == oldPath)
                renewChannel(d);
            else
                resetDisplay(d);
        }
        all.push_back(*found);
    }
    // Compared by object, so a display whose key changed under the same ID is let go as well.
    for (const auto& d : old)
        if (std::ranges::find(all, d) == all.end()) letGo(*d);
    displays.set(all);
    std::set<std::uint32_t> ids;
    for (const auto& d : all) ids.insert(d->displayID());
    // Displays that are gone are dropped first; the loop below then sets the method and level of
    // those that remain, new ones included.
    dimmer_.forget(ids);
    for (const auto& d : all) dimmer_.apply(d->brightnessMethod(), d->displayID(), d->preferences->softwareLevel);
    if (*settings_.restoreOnConnect()) {
        for (const auto& d : added) {
            // A copy from the moment of connecting, so the saved levels are restored even if the
            // preferences change before the read ends.
            const auto p = *d->preferences;
            // A saved mute state alone is not enough; at least one level must be stored.
            if (d->brightnessMethod() != DisplayBrightnessMethod::ddc || !(p.brightness || p.contrast || p.volume)) continue;
            // Queued before the read starts, so finishRead finds it. If the read brings no
            // results, the restore is dropped with the other pending actions.
            d->pendingActions.push_back([weak = weakSelf(), display = std::weak_ptr(d), p] {
                auto self = weak.lock();
                auto target = display.lock();
                if (self && target) (*self)->restoreSaved(target, p.brightness, p.contrast, p.volume, p.muted);
            });
            readValues(d, false);
        }
    }
    updateKeyContext();
}

void DisplaysModel::resetDisplay(ControlledDisplay& display) {
    // Writes still waiting belong to the old connection and must not reach whatever is there now.
    discardPending(display.channel);
    display.support.set({});
    display.maxima.set({});
    display.brightness.set(std::nullopt);
    display.contrast.set(std::nullopt);
    display.volume.set(std::nullopt);
    // Clearing this lets the next unforced readValues ask the display again.
    display.hasRead.set(false);
    display.writesFailing.set(false);
    display.channel = makeChannel(display);
    // The last stored read found the display silent, so brightness starts as noReply. finishRead
    // clears this mark when a read brings results.
    if (display.channel && display.preferences->ddcSilent == true) {
        auto support = *display.support;
        support[VCPCode::brightness] = DDCControlSupport::noReply;
        display.support.set(support);
    }
}

void DisplaysModel::renewChannel(ControlledDisplay& display) {
    // The display's values still hold, and so do the writes it was still to get.
    const auto previous = display.channel;
    display.channel = makeChannel(display);
    // Without a new channel there is nothing to take over the waiting writes, so they are dropped.
    if (previous && display.channel) previous->handOverTo(display.channel);
    else discardPending(previous);
    // A fresh channel reports health only when it crosses the threshold, so one renewed while writes
    // were failing starts at the threshold: its first good write then clears the badge.
    if (display.channel && *display.writesFailing)
        display.channel->withLock([](DDCChannel::Shared& s) { s.writeFailures = DDCChannel::writeHealthThreshold; });
}

std::shared_ptr<DDCChannel> DisplaysModel::makeChannel(const ControlledDisplay& display) {
    const auto& info = *display.info;
    const auto proxy = proxyID(info);
    if (!proxy) return nullptr;
    auto channel = DDCChannel::make(display.displayID(), framebufferPath(info), info.ddcChipAddress(), *proxy,
                                    display.preferences->relaxedTiming ? DDCTiming::relaxed : DDCTiming::standard,
                                    {environment_.dispatch, environment_.makeTransport, environment_.currentProxy});
    // Copied for the lambda. A channel made during sleep starts paused and is not enqueued;
    // resumeAfterWake does both once its display is in the list.
    const bool asleep = asleep_;
    channel->withLock([asleep](DDCChannel::Shared& s) { s.paused = asleep; });
    if (!asleep) channel->enqueue();
    // The display is found again by ID when a callback arrives, so a let-go display is left alone.
    const auto id = display.displayID();
    // Used only for comparison, never dereferenced: if a new object now stands under the same ID,
    // a late callback from the old channel is ignored.
    const auto* owner = &display;
    channel->setCallbacks(
        [weak = weakSelf(), id, owner](bool healthy) {
            auto self = weak.lock();
            if (!self) return;
            if (auto d = (*self)->display(id); d && d.get() == owner) d->writesFailing.set(!healthy);
        },
        [weak = weakSelf(), id, owner] {
            auto self = weak.lock();
            if (!self) return;
            if (auto d = (*self)->display(id); d && d.get() == owner) {
                auto p = *d->preferences;
                // Stored as a preference, so the next channel made for this monitor starts with
                // relaxed timing.
                p.relaxedTiming = true;
                (*self)->storePreferences(*d, p);
            }
        });
    return channel;
}

// MARK: levels

void DisplaysModel::storePreferences(ControlledDisplay& display, const DisplayPreferences& preferences) {
    // The live object and the store are changed together, under the key of the monitor rather than
    // its display ID. Going through here keeps the two in step.
    display.preferences.set(preferences);
    store_.set(preferences, display.info->key);
}

void DisplaysModel::setBrightness(ControlledDisplay& display, double level) {
    if (!*isRunning) return;
    level = clampedLevel(level);
    auto p = *display.preferences;
    // The level goes to the monitor or to the dimmer, never both. Each has its own saved field, so
    // changing the method does not overwrite the other's level.
    switch (display.brightnessMethod()) {
        case DisplayBrightnessMethod::ddc:
            // Shown at once, without waiting for the monitor to confirm; key steps that follow
            // build on this value.
            display.brightness.set(level);
            p.brightness = level;
            storePreferences(display, p);
            if (display.channel) display.channel->queueWrite(VCPCode::brightness, rawFor(display, VCPCode::brightness, level));
            break;
        case DisplayBrightnessMethod::gamma:
        case DisplayBrightnessMethod::overlay:
            p.softwareLevel = level;
            storePreferences(display, p);
            reapplyDimming(display);
            break;
        // Nothing is stored either, as no control here could carry it out.
        case DisplayBrightnessMethod::none: break;
    }
}

void DisplaysModel::setVolume(ControlledDisplay& display, bool muted, double level) {
    if (!*isRunning || !display.channel) return;
    level = clampedLevel(level);
    // Taken before the new state is set, because the writes below depend on what changed.
    const auto old = display.shownVolume();
    display.volume.set(DisplayVolumeState{level, muted});
    auto p = *display.preferences;
    p.volume = level;
    p.muted = muted;
    storePreferences(display, p);
    const auto raw = rawFor(display, VCPCode::volume, level);
    const auto& channel = display.channel;
    // With a mute control, 1 mutes and 2 unmutes, and each value is written only on change.
    // Unmuting sends the volume again even if the level is the same.
    if (display.supportFor(VCPCode::mute) == DDCControlSupport::supported) {
        if (muted != old.muted) channel->queueWrite(VCPCode::mute, muted ? 1 : 2);
        if (level != old.level || (old.muted && !muted)) channel->queueWrite(VCPCode::volume, raw);
    } else if (!muted) {
        // Without a mute control, silence is a volume of 0. Muting at 0.4 writes 0 but keeps 0.4
        // as the level, and unmuting writes the raw value for 0.4. A level changed while muted is
        // only stored.
        if (level != old.level || old.muted) channel->queueWrite(VCPCode::volume, raw);
    } else if (!old.muted) {
        channel->queueWrite(VCPCode::volume, 0);
    }
}

void DisplaysModel::setContrast(ControlledDisplay& display, double level) {
    // Contrast has no software substitute, so without a channel the level is neither shown nor
    // saved.
    if (!*isRunning || !display.channel) return;
    level = clampedLevel(level);
    display.contrast.set(level);
    auto p = *display.preferences;
    p.contrast = level;
    storePreferences(display, p);
    display.channel->queueWrite(VCPCode::contrast, rawFor(display, VCPCode::contrast, level));
}

void DisplaysModel::setDimming(ControlledDisplay& display, DisplayDimmingChoice choice) {
    auto p = *display.preferences;
    p.dimming = choice;
    // The choice is kept even while stopped; the next start applies it through rescan.
    storePreferences(display, p);
    if (!*isRunning) return;
    // Comes before the read because apply also takes away what the previous method left on the
    // screen.
    reapplyDimming(display);
    // A switch to DDC may find values never read. readValues needs shared ownership, so the object
    // is looked up by ID and used only if it is this very display.
    if (display.brightnessMethod() == DisplayBrightnessMethod::ddc)
        if (auto shared = this->display(display.displayID()); shared && shared.get() == &display) readValues(shared, false);
    updateKeyContext();
}

void DisplaysModel::setRelaxedTiming(ControlledDisplay& display, bool relaxed) {
    auto p = *display.preferences;
    p.relaxedTiming = relaxed;
    storePreferences(display, p);
    if (display.channel)
        display.channel->withLock([relaxed](DDCChannel::Shared& s) { s.replaceTiming(relaxed ? DDCTiming::relaxed : DDCTiming::standard); });
}

void DisplaysModel::reapplyDimming(ControlledDisplay& display) {
    if (!*isRunning) return;
    dimmer_.apply(display.brightnessMethod(), display.displayID(), display.preferences->softwareLevel);
}

void DisplaysModel::readValues(const std::shared_ptr<ControlledDisplay>& display, bool force) {
    // One read at a time per display: even a forced call returns while another is under way.
    if (!*isRunning || !display->channel || *display->isReading) return;
    if (!force && *display->hasRead) return;
    // Set before the read is handed over, since awaitValues and the key steps use it to decide
    // whether to wait.
    display->isReading.set(true);
    display->lastReadAt.set(environment_.dispatch->clock().now());
    display->channel->read(readList, [weak = weakSelf(), target = std::weak_ptr(display)](DDCReadResults results) {
        auto self = weak.lock();
        auto d = target.lock();
        if (self && d) (*self)->finishRead(d, results);
    });
}

void DisplaysModel::finishRead(const std::shared_ptr<ControlledDisplay>& display, const DDCReadResults& results) {
    // Cleared before the actions and waiters run, so any of them may start another read.
    display->isReading.set(false);
    // Moved out before running: an action queued meanwhile lands in the emptied list and waits for
    // the next read. The clear is needed because a moved-from vector has no guaranteed content.
    auto actions = std::move(display->pendingActions);
    display->pendingActions.clear();
    // With no results, or after a stop, the actions are discarded and hasRead stays as it was, so
    // an unforced read can try again if none has succeeded.
    if (*isRunning && !results.empty()) {
        display->hasRead.set(true);
        display->support.set({});
        applyReadResults(results, *display);
        auto p = *display->preferences;
        // Judged after the new answers are in; resetDisplay uses it at the next connection.
        p.ddcSilent = display->isSilent();
        storePreferences(*display, p);
        // The answers may have changed the brightness method, which can start or end software
        // dimming.
        reapplyDimming(*display);
        updateKeyContext();
        // Run last and in the order they were queued, so the first step starts from the level just
        // read and later ones from its result.
        for (auto& action : actions) action();
    }
    display->runReadWaiters();
}

void DisplaysModel::applyReadResults(const DDCReadResults& results, ControlledDisplay& display) {
    auto support = *display.support;
    auto maxima = *display.maxima;
    std::map<VCPCode, double> levels;
    std::map<VCPCode, std::uint16_t> raw;
    for (const auto& [code, outcome] : results) {
        if (!outcome) {
            // A clear refusal is kept apart from a missing answer: restoreSaved still sends a
            // volume to a display that merely did not reply.
            support[code] = outcome.error().kind == DDCError::Kind::unsupported ? DDCControlSupport::unsupported : DDCControlSupport::noReply;
            continue;
        }
        support[code] = DDCControlSupport::supported;
        // A reported maximum of 0 would divide by zero, so 100 takes its place and is also what
        // later writes scale by.
        const std::uint16_t m = outcome->maximum == 0 ? 100 : outcome->maximum;
        maxima[code] = m;
        // Capped to stay within 0 to 1: 30 of 120 gives 0.25, and 130 of 120 gives 1.
        levels[code] = double(std::min(outcome->current, m)) / m;
        raw[code] = outcome->current;
    }
    display.support.set(support);
    display.maxima.set(maxima);
    if (levels.contains(VCPCode::brightness)) display.brightness.set(levels[VCPCode::brightness]);
    if (levels.contains(VCPCode::contrast)) display.contrast.set(levels[VCPCode::contrast]);
    // Volume and mute can succeed separately; the half that failed keeps what is shown now.
    if (levels.contains(VCPCode::volume) || raw.contains(VCPCode::mute)) {
        const auto shown = display.shownVolume();
        display.volume.set(DisplayVolumeState{levels.contains(VCPCode::volume) ? levels[VCPCode::volume] : shown.level,
                                              raw.contains(VCPCode::mute) ? raw[VCPCode::mute] == 1 : shown.muted});
    }
}

void DisplaysModel::awaitValues(const std::shared_ptr<ControlledDisplay>& display, bool force, std::function<void()> done) {
    // Calls back at once when there is nothing to wait for: stopped, no channel, or values already
    // read with no read running and none forced.
    if (!*isRunning || !display->channel || (!force && *display->hasRead && !*display->isReading)) {
        done();
        return;
    }
    // Joined before the read starts, so even a read that finishes immediately finds the waiter.
    display->readWaiters.push_back(std::move(done));
    // A read already running serves this caller too, forced or not.
    if (!*display->isReading) readValues(display, force);
    // If no read is under way after that, nothing else would run the waiter.
    if (!*display->isReading) display->runReadWaiters();
}

void DisplaysModel::refreshIfStale(const std::shared_ptr<ControlledDisplay>& display) {
    // Displays that answer are not read again here; this gives a silent one another chance.
    if (!display->isSilent() || *display->isReading) return;
    const auto last = *display->lastReadAt;
    // A silent display is retried only once staleReadAge has passed, so held keys do not start
    // read after read. One never read is tried at once.
    if (last && environment_.dispatch->clock().now() - *last <= std::chrono::duration<double>(staleReadAge)) return;
    readValues(display, true);
}

void DisplaysModel::restoreSaved(const std::shared_ptr<ControlledDisplay>& display, std::optional<double> brightness,
                                 std::optional<double> contrast, std::optional<double> volume, std::optional<bool> muted) {
    if (brightness) setBrightness(*display, *brightness);
    // Contrast needs a confirmed control, while volume is held back only by a clear refusal. A
    // missing mute state counts as unmuted.
    if (contrast && display->supportFor(VCPCode::contrast) == DDCControlSupport::supported) setContrast(*display, *contrast);
    if (volume && display->supportFor(VCPCode::volume) != DDCControlSupport::unsupported)
        setVolume(*display, muted.value_or(false), *volume);
}

// MARK: keys

DisplayKeyContext DisplaysModel::keyContext() const {
    DisplayKeyContext context;
    context.target = *settings_.keyTarget();
    std::vector<DisplayVolumeTargeting::Candidate> candidates;
    for (const auto& d : *displays) {
        const auto& b = d->info->bounds;
        context.displays.push_back({d->displayID(), {{b.x, b.y}, {b.width, b.height}},
                                    d->brightnessMethod() != DisplayBrightnessMethod::none});
        // Only external displays compete for the volume keys, as the other kinds have no channel
        // to carry a volume.
        if (d->info->kind == DisplayKind::external) candidates.push_back({d->displayID(), d->info->identity.name});
    }
    context.volumeDisplayID = DisplayVolumeTargeting::target(*audioOutput, candidates);
    return context;
}

void DisplaysModel::updateKeyContext() {
    if (environment_.keyContextChanged) environment_.keyContextChanged(keyContext());
}

std::string DisplaysModel::keyDescription(const DisplayMediaKeyPress& press, const DisplayKeyDecision& decision,
                                          std::optional<std::uint32_t> under, CGPoint location) {
    auto text = fmt::format("{} {} ({}) at ({}, {}) on {}: ", toString(press.key), press.isDown ? "down" : "up",
                            press.source == DisplayMediaKeyPress::Source::systemDefined ? "system-defined event" : "key code",
                            static_cast<long long>(std::trunc(location.x)), static_cast<long long>(std::trunc(location.y)),
                            under ? fmt::format("display {}", *under) : std::string("no display"));
    switch (decision.kind) {
        case DisplayKeyDecision::Kind::brightness: return text + fmt::format("brightness of display {}", fmt::join(decision.displayIDs, ", "));
        case DisplayKeyDecision::Kind::volume:
            // An empty list is described as display 0, since front() on it would be undefined.
            return text + fmt::format("volume of display {}", decision.displayIDs.empty() ? 0u : decision.displayIDs.front());
        case DisplayKeyDecision::Kind::passThrough: return text + "left to macOS";
        case DisplayKeyDecision::Kind::consume: return text + "swallowed";
    }
    return text;
}

void DisplaysModel::handleKey(const DisplayKeyDecision& decision, const DisplayMediaKeyPress& press, CGPoint location) {
    DisplayBoundsList bounds;
    for (const auto& d : *displays) {
        const auto& b = d->info->bounds;
        bounds.emplace_back(d->displayID(), CGRect{{b.x, b.y}, {b.width, b.height}});
    }
    // Recorded even while stopped, so the last key is still reported when nothing acts on it.
    lastKey.set(keyDescription(press, decision, displayID(location, bounds), location));
    if (!*isRunning) return;
    if (decision.kind == DisplayKeyDecision::Kind::brightness) {
        // Only the first display in the list shows the indicator, so one press on several does not
        // show it repeatedly. IDs no longer online are skipped.
        for (std::size_t i = 0; i < decision.displayIDs.size(); ++i)
            if (auto d = display(decision.displayIDs[i])) stepBrightness(d, decision.action, i == 0);
    } else if (decision.kind == DisplayKeyDecision::Kind::volume && !decision.displayIDs.empty()) {
        if (auto d = display(decision.displayIDs.front())) stepVolume(d, decision.action);
    }
}

void DisplaysModel::stepBrightness(const std::shared_ptr<ControlledDisplay>& display, DisplayKeyAction action, bool show) {
    if (action.kind == DisplayKeyAction::Kind::toggleMute) return;
    // Comes first because it may start a read, and the test below must then make this step wait
    // for it.
    refreshIfStale(display);
    // A step needs a known starting level. Over DDC that comes from the read, while software
    // levels come from the preferences and can move at once.
    if (display->brightnessMethod() == DisplayBrightnessMethod::ddc && display->channel &&
        (!*display->hasRead || *display->isReading)) {
        display->pendingActions.push_back([weak = weakSelf(), target = std::weak_ptr(display), action, show] {
            auto self = weak.lock();
            auto d = target.lock();
            if (self && d) (*self)->runBrightnessStep(*d, action, show);
        });
    } else {
        runBrightnessStep(*display, action, show);
    }
    // Starts the first read, whose end runs the step queued above. It does nothing if a read is
    // running or has already succeeded.
    readValues(display, false);
}

void DisplaysModel::runBrightnessStep(ControlledDisplay& display, DisplayKeyAction action, bool show) {
    const auto current = display.shownBrightness();
    // With no known level there is nothing to step from, so the press has no effect.
    if (!current) return;
    const double level = step(action.direction, *current, stepSize(action));
    setBrightness(display, level);
    if (show) showLevel(DisplayIndicatorKind::brightness, display, level);
}

void DisplaysModel::stepVolume(const std::shared_ptr<ControlledDisplay>& display, DisplayKeyAction action) {
    refreshIfStale(display);
    // Waits whatever the brightness method, since volume goes over the channel even when
    // brightness is dimmed in software.
    if (display->channel && (!*display->hasRead || *display->isReading)) {
        display->pendingActions.push_back([weak = weakSelf(), target = std::weak_ptr(display), action] {
            auto self = weak.lock();
            auto d = target.lock();
            if (self && d) (*self)->runVolumeAction(*d, action);
        });
        readValues(display, false);
        return;
    }
    runVolumeAction(*display, action);
}

void DisplaysModel::runVolumeAction(ControlledDisplay& display, DisplayKeyAction action) {
    if (const auto note = display.volumeNote()) {
        // Shown whatever the indicator setting says: the key did nothing, and this says why.
        if (environment_.showIndicator)
            environment_.showIndicator(DisplayIndicatorKind::message, display.info->identity.name, *note, display.displayID(), 0);
        return;
    }
    // Holds the state from before the change, so the negated mute flag in the toggle below is the
    // new state.
    const auto shown = display.shownVolume();
    if (action.kind == DisplayKeyAction::Kind::toggleMute) {
        // The level is passed on unchanged, so the next toggle brings the same volume back.
        setVolume(display, !shown.muted, shown.level);
        showLevel(!shown.muted ? DisplayIndicatorKind::muted : DisplayIndicatorKind::volume, display, shown.level);
        return;
    }
    const double level = step(action.direction, shown.level, stepSize(action));
    // A volume step always unmutes, starting from the level kept while muted.
    setVolume(display, false, level);
    showLevel(DisplayIndicatorKind::volume, display, level);
}

void DisplaysModel::showLevel(DisplayIndicatorKind kind, const ControlledDisplay& display, double level) {
    // The setting silences level panels only; the note in runVolumeAction does not pass through
    // here.
    if (*settings_.showIndicator() && environment_.showIndicator)
        environment_.showIndicator(kind, display.info->identity.name, "", display.displayID(), level);
}

}  // namespace kelvory
