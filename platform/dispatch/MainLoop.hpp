#pragma once

#include <memory>
#include <string>

#include "platform/dispatch/DispatchQueue.hpp"

namespace kelvory {

// The main run loop: runs its queue's work on the thread that calls run(), until stop().
class MainLoop {
public:
    explicit MainLoop(std::string label = "com.apple.main-thread");
    ~MainLoop();
    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;

    // The process's main loop; main() runs it.
    static MainLoop& shared();

    DispatchQueuePtr queue() const { return queue_; }

    // Runs work until stop() is called (from any thread or from a piece of work).
    // Work left over stays queued for the next run().
    void run();

    // Makes run() return after the piece of work in progress. Safe from any thread;
    // a stop before run() makes the next run() return at once.
    void stop();

    bool isRunning() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    DispatchQueuePtr queue_;
};

}  // namespace kelvory
