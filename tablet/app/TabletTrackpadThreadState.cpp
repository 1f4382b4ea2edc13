/*
 * Keeps the latest touching contacts, the prefilter and the forward reasons behind one mutex, so
 * that the thread delivering frames and the main thread see them change together.
 */
#include "tablet/app/TabletTrackpadThreadState.hpp"


namespace kelvory {

std::shared_ptr<TabletTrackpadThreadState> TabletTrackpadThreadState::shared() {
    static const auto state = std::make_shared<TabletTrackpadThreadState>();
    return state;
}

bool TabletTrackpadThreadState::storeFrame(const std::vector<TouchContact>& touching) {
    // Built before the lock is taken, so that allocating and copying positions doesn't lengthen
    // the time it is held.
    std::vector<Vec2> positions;
    positions.reserve(touching.size());
    for (const auto& contact : touching) positions.push_back(contact.position);
    std::lock_guard guard(lock_);
    // Stored before the prefilter answers, so a dropped frame still updates what touching()
    // returns.
    touching_ = touching;
    return prefilter_.shouldForward(positions);
}

std::vector<TouchContact> TabletTrackpadThreadState::touching() const {
    std::lock_guard guard(lock_);
    return touching_;
}

void TabletTrackpadThreadState::addReason(ForwardReason reason) {
    std::lock_guard guard(lock_);
    reasons_.insert(reason);
    reasonsChanged();
}

void TabletTrackpadThreadState::removeReason(ForwardReason reason) {
    std::lock_guard guard(lock_);
    if (reasons_.erase(reason) > 0) reasonsChanged();
}

bool TabletTrackpadThreadState::hasReason(ForwardReason reason) const {
    std::lock_guard guard(lock_);
    return reasons_.contains(reason);
}

// Callers already hold lock_. A std::mutex isn't recursive, so locking it here again would be an
// error.
void TabletTrackpadThreadState::reasonsChanged() { prefilter_.setForwardAll(!reasons_.empty()); }

void TabletTrackpadThreadState::readerStopped() {
    std::lock_guard guard(lock_);
    touching_.clear();
    prefilter_.forgetSequence();
}

}  // namespace kelvory
