#include "platform/dispatch/MainLoop.hpp"

#include <atomic>

#include "platform/dispatch/AsioQueue.hpp"

namespace kelvory {

struct MainLoop::Impl {
    explicit Impl(std::string label)
        : runner(std::make_shared<detail::AsioRunner>(std::move(label))) {}
    std::shared_ptr<detail::AsioRunner> runner;
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> running{false};
};

MainLoop::MainLoop(std::string label) : impl_(std::make_unique<Impl>(std::move(label))) {
    queue_ = std::make_shared<detail::AsioQueue>(impl_->runner);
}

MainLoop::~MainLoop() {
    // Drop work that never ran, so what it holds is released.
    impl_->runner->context.stop();
}

MainLoop& MainLoop::shared() {
    static auto* loop = new MainLoop();  // lives until exit, so late work never sees it gone
    return *loop;
}

void MainLoop::run() {
    if (impl_->stopRequested.exchange(false)) return;
    auto& context = impl_->runner->context;
    context.restart();
    impl_->running = true;
    if (!impl_->stopRequested.load()) context.run();
    impl_->running = false;
    impl_->stopRequested = false;
}

void MainLoop::stop() {
    impl_->stopRequested = true;
    impl_->runner->context.stop();
}

bool MainLoop::isRunning() const { return impl_->running.load(); }

}  // namespace kelvory
