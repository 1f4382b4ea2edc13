#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "tablet/pipeline/TouchContact.hpp"
#include "tablet/pipeline/TouchFramePrefilter.hpp"

namespace kelvory {

// What the framework thread and the main thread share about the trackpad: the latest
// touching contacts (of dropped frames too), the prefilter, and why every frame is wanted.
// One per process; each step takes the lock briefly and nothing else is held with it.
class TabletMultitouch;

class TabletTrackpadThreadState {
public:
    enum class ForwardReason { drawing, calibration };
    static constexpr double startBand = 0.12;

    // The process's one state, made on first use.
    static std::shared_ptr<TabletTrackpadThreadState> shared();

    // Framework thread: stores the frame's touching contacts and answers whether it goes on.
    bool storeFrame(const std::vector<TouchContact>& touching);

    std::vector<TouchContact> touching() const;
    // While any reason is held every frame goes on; dropping the last one keeps the touch in
    // progress flowing until it lifts.
    void addReason(ForwardReason reason);
    void removeReason(ForwardReason reason);
    bool hasReason(ForwardReason reason) const;
    // The reader stopped: no contacts, and the next touch is decided afresh.
    void readerStopped();

    // The running reader, which handles the frames posted to the main thread. Main thread only.
    std::weak_ptr<TabletMultitouch> currentReader;

private:
    void reasonsChanged();

    mutable std::mutex lock_;
    TouchFramePrefilter prefilter_{startBand};
    std::vector<TouchContact> touching_;
    std::set<ForwardReason> reasons_;
};

}  // namespace kelvory
