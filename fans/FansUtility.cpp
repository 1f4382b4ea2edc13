/*
 * Ties the Fans utility to its model and its settings page: starting activates the model, and an
 * error from stopping it becomes a UtilityError. The page is created on first use and then kept,
 * so drawing and observing share the same state.
 */
#include "fans/FansUtility.hpp"

#include "platform/ui/View.hpp"

namespace kelvory {

std::expected<void, UtilityError> FansUtility::tryStart() {
    model_->activate();
    return {};
}

std::expected<void, UtilityError> FansUtility::tryStop() {
    if (auto error = model_->stop()) return std::unexpected(UtilityError{description(*error)});
    return {};
}

FansSettingsView& FansUtility::page() {
    if (!page_) page_ = FansSettingsView::make(model_);
    return *page_;
}

ui::View FansUtility::settingsView() { return page().body(); }

Subscription FansUtility::observePageChanges(std::function<void()> handler) {
    // The page renders from the model and from its own state (alerts, a drag under way).
    auto both = std::make_shared<std::pair<Subscription, Subscription>>(model_->observeChanges(handler),
                                                                        page().observeChanges(handler));
    // Cancelling must end both subscriptions, or the handler would still be called by the other
    // source.
    return Subscription([both] {
        both->first.cancel();
        both->second.cancel();
    });
}

}  // namespace kelvory
