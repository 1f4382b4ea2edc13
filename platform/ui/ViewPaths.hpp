#pragma once

// Private to platform/ui: how the host names the views of a tree across rebuilds.

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/ui/View.hpp"

namespace kelvory::ui::paths {

// A view's step in a path: its identifier keeps its identity when its siblings come and go.
inline std::string viewStep(const View& child, std::size_t index) {
    return child.identifier.empty() ? std::to_string(index) + ":" + std::to_string(static_cast<int>(child.kind))
                                    : "#" + child.identifier;
}

// The path of a popover's content below the view that presents it.
inline std::string popoverKey(const std::string& key, std::size_t index) { return key + "/^" + std::to_string(index); }
// The path of a sheet's content below the view that presents it.
inline std::string sheetKey(const std::string& key, std::size_t index) { return key + "/~" + std::to_string(index); }

// The path of a section's footer view below its section: apart from the section's rows, so a
// footer never takes a row's name.
inline std::string footerKey(const std::string& key, const View& footer, std::size_t index) {
    return key + "/_" + viewStep(footer, index);
}

// Every view of a tree with its path, parents first; a presented popover's content follows its view.
template <class V, class F>
void forEachView(V& view, const std::string& key, F& visit) {
    visit(view, key);
    for (std::size_t i = 0; i < view.children.size(); ++i)
        forEachView(view.children[i], key + "/" + viewStep(view.children[i], i), visit);
    for (std::size_t f = 0; f < view.footerViews.size(); ++f)
        forEachView(view.footerViews[f], footerKey(key, view.footerViews[f], f), visit);
    for (std::size_t p = 0; p < view.popovers.size(); ++p) forEachView(view.popovers[p].content, popoverKey(key, p), visit);
    for (std::size_t q = 0; q < view.sheets.size(); ++q) forEachView(view.sheets[q].content, sheetKey(key, q), visit);
}

// The views from `view` down to the one at `path`; false (and `chain` as it was) when none is there.
inline bool chainTo(const View& view, const std::string& key, const std::string& path, std::vector<const View*>& chain) {
    if (!path.starts_with(key)) return false;
    chain.push_back(&view);
    if (key == path) return true;
    for (std::size_t i = 0; i < view.children.size(); ++i)
        if (chainTo(view.children[i], key + "/" + viewStep(view.children[i], i), path, chain)) return true;
    for (std::size_t f = 0; f < view.footerViews.size(); ++f)
        if (chainTo(view.footerViews[f], footerKey(key, view.footerViews[f], f), path, chain)) return true;
    for (std::size_t p = 0; p < view.popovers.size(); ++p)
        if (chainTo(view.popovers[p].content, popoverKey(key, p), path, chain)) return true;
    for (std::size_t q = 0; q < view.sheets.size(); ++q)
        if (chainTo(view.sheets[q].content, sheetKey(key, q), path, chain)) return true;
    chain.pop_back();
    return false;
}

inline bool anyDisabled(const std::vector<const View*>& chain) {
    for (const View* v : chain)
        if (v->isDisabled) return true;
    return false;
}

// One step of a text field's path: its identifier, a field's own label, else its place.
inline std::string fieldStep(const View& child, std::size_t index) {
    if (!child.identifier.empty()) return "#" + child.identifier;
    if (child.kind == ViewKind::textField) {
        std::string name = child.accessibleName();
        if (!name.empty()) return "@" + name;
    }
    return std::to_string(index) + ":" + std::to_string(static_cast<int>(child.kind));
}

// Every text field of a tree (an alert's fields included) with the name focus knows it by
// and whether it or a view around it is disabled. A field with an identifier or a label is
// named by that alone, so it keeps focus when views around it come and go; others by their
// place in the tree.
template <class V, class F>
void forEachField(V& view, const std::string& key, const std::string& scope, bool disabledAbove, F& visit,
                  std::map<std::string, int>& seen) {
    const bool disabled = disabledAbove || view.isDisabled;
    if (view.kind == ViewKind::textField) {
        const bool named = !view.identifier.empty() || !view.accessibleName().empty();
        std::string name = named ? scope + fieldStep(view, 0) : key;
        // Fields that share a label are told apart by their order.
        if (int repeat = seen[name]++; repeat > 0) name += "~" + std::to_string(repeat);
        visit(view, name, disabled);
    }
    for (std::size_t i = 0; i < view.children.size(); ++i)
        forEachField(view.children[i], key + "/" + fieldStep(view.children[i], i), scope, disabled, visit, seen);
    for (std::size_t f = 0; f < view.footerViews.size(); ++f)
        forEachField(view.footerViews[f], key + "/_" + fieldStep(view.footerViews[f], f), scope, disabled, visit, seen);
    for (std::size_t p = 0; p < view.popovers.size(); ++p) {
        auto& content = view.popovers[p].content;
        forEachField(content, key + "/^" + std::to_string(p), key + "/^" + std::to_string(p) + "/", disabled, visit, seen);
    }
    // A sheet is a window of its own: its fields are apart from the page's and not disabled with it.
    for (std::size_t q = 0; q < view.sheets.size(); ++q)
        forEachField(view.sheets[q].content, sheetKey(key, q), sheetKey(key, q) + "/", false, visit, seen);
    for (std::size_t a = 0; a < view.alerts.size(); ++a) {
        // An alert's fields are apart from the page's, even under the same label.
        const std::string alert = key + "/!" + std::to_string(a);
        auto& fields = view.alerts[a].fields;
        for (std::size_t j = 0; j < fields.size(); ++j)
            forEachField(fields[j], alert + "/" + fieldStep(fields[j], j), alert + "/", false, visit, seen);
    }
}

template <class V, class F>
void forEachField(V& root, F& visit) {
    std::map<std::string, int> seen;
    forEachField(root, "", "", false, visit, seen);
}

struct FoundField {
    const View* view = nullptr;
    bool disabled = false;
};

// The field focus knows by `path`, none when it is gone.
inline FoundField findField(const View& root, const std::string& path) {
    FoundField found;
    auto visit = [&](const View& field, const std::string& key, bool disabled) {
        if (!found.view && key == path) found = {&field, disabled};
    };
    forEachField(root, visit);
    return found;
}

// Every view of a tree with its path: children, presented popovers' and sheets' content and alerts' fields
// and buttons ("/!a/fj", "/!a/bj"), parents first.
template <class V, class F>
void walk(V& view, const std::string& key, F& visit) {
    visit(view, key);
    for (std::size_t i = 0; i < view.children.size(); ++i)
        walk(view.children[i], key + "/" + viewStep(view.children[i], i), visit);
    for (std::size_t f = 0; f < view.footerViews.size(); ++f)
        walk(view.footerViews[f], footerKey(key, view.footerViews[f], f), visit);
    for (std::size_t p = 0; p < view.popovers.size(); ++p) walk(view.popovers[p].content, popoverKey(key, p), visit);
    for (std::size_t q = 0; q < view.sheets.size(); ++q) walk(view.sheets[q].content, sheetKey(key, q), visit);
    for (std::size_t a = 0; a < view.alerts.size(); ++a) {
        const std::string alert = key + "/!" + std::to_string(a);
        for (std::size_t j = 0; j < view.alerts[a].fields.size(); ++j)
            walk(view.alerts[a].fields[j], alert + "/f" + std::to_string(j), visit);
        for (std::size_t j = 0; j < view.alerts[a].buttons.size(); ++j)
            walk(view.alerts[a].buttons[j], alert + "/b" + std::to_string(j), visit);
    }
}

// The views from `view` down to the one at `path`, alerts included (following only the steps the path takes).
template <class V>
bool chainAt(V& view, const std::string& key, const std::string& path, std::vector<V*>& chain) {
    if (!path.starts_with(key)) return false;
    chain.push_back(&view);
    if (key == path) return true;
    for (std::size_t i = 0; i < view.children.size(); ++i)
        if (chainAt(view.children[i], key + "/" + viewStep(view.children[i], i), path, chain)) return true;
    for (std::size_t f = 0; f < view.footerViews.size(); ++f)
        if (chainAt(view.footerViews[f], footerKey(key, view.footerViews[f], f), path, chain)) return true;
    for (std::size_t p = 0; p < view.popovers.size(); ++p)
        if (chainAt(view.popovers[p].content, popoverKey(key, p), path, chain)) return true;
    for (std::size_t q = 0; q < view.sheets.size(); ++q)
        if (chainAt(view.sheets[q].content, sheetKey(key, q), path, chain)) return true;
    for (std::size_t a = 0; a < view.alerts.size(); ++a) {
        const std::string alert = key + "/!" + std::to_string(a);
        if (!path.starts_with(alert + "/")) continue;
        for (std::size_t j = 0; j < view.alerts[a].fields.size(); ++j)
            if (chainAt(view.alerts[a].fields[j], alert + "/f" + std::to_string(j), path, chain)) return true;
        for (std::size_t j = 0; j < view.alerts[a].buttons.size(); ++j)
            if (chainAt(view.alerts[a].buttons[j], alert + "/b" + std::to_string(j), path, chain)) return true;
    }
    chain.pop_back();
    return false;
}

// The view at `path`, null when none is there.
template <class V>
V* viewAt(V& root, const std::string& path) {
    std::vector<V*> chain;
    return chainAt(root, "", path, chain) ? chain.back() : nullptr;
}

// Every view's path, by the view.
inline std::unordered_map<const View*, std::string> pathsOf(const View& root) {
    std::unordered_map<const View*, std::string> out;
    auto visit = [&](const View& v, const std::string& key) { out.emplace(&v, key); };
    walk(root, "", visit);
    return out;
}

// The path of one view of the tree, none when it isn't in it.
inline std::optional<std::string> pathOf(const View& root, const View* target) {
    std::optional<std::string> found;
    auto visit = [&](const View& v, const std::string& key) {
        if (!found && &v == target) found = key;
    };
    walk(root, "", visit);
    return found;
}

// The alert a path inside one belongs to.
inline const Alert* alertAround(const View& root, const std::string& path) {
    const auto mark = path.rfind("/!");
    if (mark == std::string::npos) return nullptr;
    const View* owner = viewAt(root, path.substr(0, mark));
    if (!owner) return nullptr;
    const std::string rest = path.substr(mark + 2);
    const std::size_t index = std::strtoul(rest.c_str(), nullptr, 10);
    return index < owner->alerts.size() ? &owner->alerts[index] : nullptr;
}

}  // namespace kelvory::ui::paths
