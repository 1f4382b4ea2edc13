#pragma once

#include <string>

#include "platform/ui/View.hpp"

namespace kelvory::ui {

// The tree as indented text, one line per view with its label, value and state, two
// spaces per level. Transparent groups and spacers print nothing of their own; a view
// read as one accessibility element prints its combined text and no children; presented
// alerts and popovers follow the view that holds them.
std::string dumpTree(const View& root);

// One view's line without indentation or children ("Toggle \"Wi-Fi\" value=on disabled").
std::string dumpLine(const View& view, bool effectivelyDisabled = false);

// The texts a view shows, depth first, joined with ", " (what accessibility reads for a
// combined element).
std::string combinedText(const View& view);

}  // namespace kelvory::ui
