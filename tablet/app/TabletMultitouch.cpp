/*
 * Moves trackpad contact frames from the framework's callback thread to the main queue. start
 * registers a callback that runs frameCallback, which stores the touching contacts in the shared
 * thread state and queues the frame; handle then passes it to onFrame. The thread state also names
 * the current reader, which keeps a second reader from starting while one runs.
 */
#include "tablet/app/TabletMultitouch.hpp"

#include "platform/dispatch/Clock.hpp"
#include "tablet/app/TabletLog.hpp"

namespace kelvory {

TabletMultitouch::TabletMultitouch(std::shared_ptr<TabletMultitouchLibrary> library,
                                   std::shared_ptr<TabletTrackpadThreadState> state, DispatchQueuePtr mainQueue,
                                   const Clock& clock)
    : library_(std::move(library)), state_(std::move(state)), mainQueue_(std::move(mainQueue)), clock_(clock) {}

TabletMultitouch::~TabletMultitouch() {
    // The weak currentReader has already expired by now, so unlike stop this needs no reset.
    if (!isRunning_) return;
    library_->unregisterCallback();
    library_->stop();
    state_->readerStopped();
}

bool TabletMultitouch::start() {
    if (isRunning_) return true;
    if (layoutBroken_ || !library_) return false;
    // An expired or unset reader doesn't block the start; a different live one does, as both would
    // share one thread state.
    if (auto current = state_->currentReader.lock(); current && current.get() != this) return false;

    // The callback holds the shared pieces, never the reader: frames find the current
    // reader on the main thread, so a reader that went away just drops them.
    library_->registerCallback([state = state_, queue = mainQueue_, &clock = clock_](const void* records, int count,
                                                                                      double timestamp, std::int32_t frame) {
        frameCallback(state, queue, clock, records, count, timestamp, frame);
    });
    if (library_->start() != 0) {
        library_->unregisterCallback();
        return false;
    }
    // weak_from_this is empty unless a shared_ptr owns this object, and queued frames would then
    // find no reader.
    state_->currentReader = weak_from_this();
    isRunning_ = true;
    return true;
}

void TabletMultitouch::stop() {
    if (!isRunning_) return;
    library_->unregisterCallback();
    library_->stop();
    if (state_->currentReader.lock().get() == this) state_->currentReader.reset();
    isRunning_ = false;
    state_->readerStopped();
}

void TabletMultitouch::frameCallback(const std::shared_ptr<TabletTrackpadThreadState>& state,
                                     const DispatchQueuePtr& mainQueue, const Clock& clock, const void* records,
                                     int count, double timestamp, std::int32_t frame) {
    const double arrival = toSeconds(clock.uptime());
    TabletRawFrame raw = readContactRecords(records, count, timestamp, frame, arrival);
    // An inconsistent frame stores an empty list, so doubtful records don't count as fingers down.
    const bool forward = state->storeFrame(raw.consistent ? touchingContacts(raw.contacts) : std::vector<TouchContact>{});
    // An inconsistent frame goes on even when nobody wants frames, because handle must see it to
    // stop reading.
    if (raw.consistent && !forward) return;
    mainQueue->async([state, raw = std::move(raw)] {
        if (auto reader = state->currentReader.lock()) reader->handle(raw);
    });
}

void TabletMultitouch::handle(const TabletRawFrame& raw) {
    // Frames queued before a stop can still arrive after it.
    if (!isRunning_ || layoutBroken_) return;
    if (raw.consistent) {
        ++verifiedFrames_;
        if (onFrame) onFrame(touchFrame(raw));
        return;
    }
    // Set before stop and onLayoutBroken, so a start made from that callback returns false.
    layoutBroken_ = true;
    tabletLog().error("MultitouchSupport contact layout check failed (frame %d); trackpad reading stopped", raw.frame);
    stop();
    if (onLayoutBroken) onLayoutBroken();
}

}  // namespace kelvory
