#pragma once

namespace kelvory {

class GeneralPageControl;

// What the lifecycle needs of the control service, which lives in a library above the shell:
// start it at its step of the start-up, stop it first at termination.
class ControlServiceLink {
public:
    virtual ~ControlServiceLink() = default;
    // Begins following "allowControlFromTerminal" (listening while it is on).
    virtual void start() = 0;
    // Stops listening for good; a quit in progress never starts it again.
    virtual void stop() = 0;
    // The service as the General page shows it; none until it exists.
    virtual GeneralPageControl* pageControl() { return nullptr; }
    // Whether a request has come that isn't answered yet: its sender still being checked or the
    // request still being read.
    virtual bool requestUnderWay() const { return false; }
};

}  // namespace kelvory
