#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/dispatch/DispatchQueue.hpp"
#include "tablet/app/TabletContactRecords.hpp"
#include "tablet/app/TabletMultitouchLibrary.hpp"
#include "tablet/app/TabletTrackpadThreadState.hpp"

namespace kelvory {

class Clock;

// Reads the built-in trackpad's contact frames: checks every frame's record layout on the
// framework's thread, drops the frames nobody wants there, and hands the rest to the main
// queue. A frame that fails the layout check stops reading for good. Main thread, except
// `frameCallback`.
class TabletMultitouch : public std::enable_shared_from_this<TabletMultitouch> {
public:
    using ForwardReason = TabletTrackpadThreadState::ForwardReason;

    // `library` is null when MultitouchSupport or its device is missing.
    TabletMultitouch(std::shared_ptr<TabletMultitouchLibrary> library, std::shared_ptr<TabletTrackpadThreadState> state,
                     DispatchQueuePtr mainQueue, const Clock& clock);
    ~TabletMultitouch();
    TabletMultitouch(const TabletMultitouch&) = delete;
    TabletMultitouch& operator=(const TabletMultitouch&) = delete;

    std::function<void(const TabletTouchFrame&)> onFrame;
    std::function<void()> onLayoutBroken;

    bool isRunning() const { return isRunning_; }
    bool layoutBroken() const { return layoutBroken_; }
    int verifiedFrames() const { return verifiedFrames_; }
    const std::shared_ptr<TabletMultitouchLibrary>& library() const { return library_; }

    // True when reading (at once when already running); false without a library, after a
    // layout failure, while another reader runs, or when the device doesn't start.
    bool start();
    void stop();

    void addForwardReason(ForwardReason reason) { state_->addReason(reason); }
    void removeForwardReason(ForwardReason reason) { state_->removeReason(reason); }
    // The touching contacts of the latest frame; their count is the fingers down.
    std::vector<TouchContact> currentContacts() const { return state_->touching(); }

    // The framework's callback body, on its thread.
    static void frameCallback(const std::shared_ptr<TabletTrackpadThreadState>& state, const DispatchQueuePtr& mainQueue,
                              const Clock& clock, const void* records, int count, double timestamp, std::int32_t frame);

private:
    void handle(const TabletRawFrame& raw);

    std::shared_ptr<TabletMultitouchLibrary> library_;
    std::shared_ptr<TabletTrackpadThreadState> state_;
    DispatchQueuePtr mainQueue_;
    const Clock& clock_;
    bool isRunning_ = false;
    bool layoutBroken_ = false;
    int verifiedFrames_ = 0;
};

}  // namespace kelvory
