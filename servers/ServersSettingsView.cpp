/*
 * Builds the Servers page from the monitor's current entries, afresh on each body call. body
 * prunes rows_, then makes one row per listed entry; a row adds controls when its entry is shown
 * and details when it is open. What must outlast a rebuild, namely which rows and command lines
 * are open and the text read for them, sits in rows_ under the entry's identity. Buttons that work
 * on the page go through act, which calls changed_ so the owner can render again; stop buttons
 * call the actions object, and the two toggles write straight to the settings.
 */
#include "servers/ServersSettingsView.hpp"

#include <ctime>
#include <set>

#include "app/settings/KelvoryStatusPill.hpp"
#include "servers/ServersSystem.hpp"

namespace kelvory {

using namespace ui;

namespace {

std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
    std::string text;
    // The test is on the text so far, not the position, so empty leading parts leave no separator:
    // "", "a", "b" with ", " gives "a, b". An empty part further on still gets one.
    for (const auto& part : parts) text += (text.empty() ? "" : separator) + part;
    return text;
}

// A process whose working directory is the root counts as having no folder, the same as one whose
// directory is unknown.
bool hasFolder(const ServersEntry& entry) {
    return entry.process().workingDirectory && *entry.process().workingDirectory != "/";
}

bool shownAsContainer(const ServersEntry& entry) { return entry.verdict.isShown(ServersOrigin::Kind::container); }

// "Dec 16, 2026 at 17:31": an abbreviated date and a shortened time, local.
std::string startedText(double startTime) {
    // The cast drops the fraction of a second, which the minute-precise text would not show
    // anyway.
    const auto seconds = static_cast<std::time_t>(startTime);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char buffer[64];
    // The dash in %-d removes the padding of one-digit days, giving "Dec 6" rather than "Dec 06".
    std::strftime(buffer, sizeof buffer, "%b %-d, %Y at %H:%M", &local);
    return buffer;
}

}  // namespace

ServersSettingsView::ServersSettingsView(std::shared_ptr<ServersMonitor> monitor, std::shared_ptr<ServersActions> actions,
                                         ServersSettings& settings, ServersStatusBar workspace, std::function<void()> changed)
    : monitor_(std::move(monitor)),
      actions_(std::move(actions)),
      settings_(settings),
      workspace_(std::move(workspace)),
      changed_(std::move(changed)) {}

// Wraps a page action for use as a button handler. The weak pointer keeps a view tree that
// outlives the page from holding it alive; a click after that does nothing. It also requires the
// page to be owned by a shared_ptr, since otherwise the lock fails every time. changed_ runs after
// the body, so a render it starts sees the new state.
std::function<void()> ServersSettingsView::act(std::function<void(ServersSettingsView&)> body) {
    std::weak_ptr<ServersSettingsView> weak = weak_from_this();
    return [weak, body = std::move(body)] {
        if (auto self = weak.lock()) {
            body(*self);
            if (self->changed_) self->changed_();
        }
    };
}

// For a transport with raw value "tcp" on ::1, port 3000, held by container "web", this gives "TCP
// [::1]:3000 (web)". The brackets keep the colons of an IPv6 address apart from the one before the
// port.
std::string ServersSettingsView::listenerText(const ServersListener& listener, const ServersEntry& entry) {
    std::string transport = rawValue(listener.transport);
    // toupper is undefined for negative values other than EOF, hence the detour through unsigned
    // char.
    for (auto& c : transport) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string text = transport + " " + (listener.isIPv6 ? "[" + listener.address + "]" : listener.address) + ":" +
                       std::to_string(listener.port);
    if (auto name = entry.containers.find(listener.port); name != entry.containers.end()) text += " (" + name->second + ")";
    return text;
}

// Joins the ancestors in their stored order and ends the chain with launchd: zsh with pid 501
// followed by Terminal with pid 400 reads "zsh (501) ← Terminal (400) ← launchd". The launchd
// label is used only when there are no ancestors.
std::string ServersSettingsView::startedByText(const ServersEntry& entry) {
    const auto& ancestors = entry.candidate.ancestors;
    if (ancestors.empty())
        return entry.candidate.launchdLabel ? "launchd (" + ServersSystem::printableName(*entry.candidate.launchdLabel) + ")"
                                            : "launchd";
    std::vector<std::string> items;
    for (const auto& ancestor : ancestors)
        items.push_back(ServersSystem::printableName(ancestor.commandName()) + " (" + std::to_string(ancestor.pid) + ")");
    items.push_back("launchd");
    return joined(items, " \u2190 ");
}

void ServersSettingsView::forgetRowsNotListed() {
    if (rows_.empty()) return;
    std::set<ServersProcessIdentity> listed;
    // A stopped monitor leaves the set empty, so every row's state goes. Hidden entries count as
    // listed only while everything is shown, so switching that option off drops their open details
    // and command lines at the next call.
    if (monitor_->isRunning())
        for (const auto& entry : monitor_->entries())
            if (entry.verdict.shown || settings_.showEverything()) listed.insert(entry.id());
    std::erase_if(rows_, [&](const auto& row) { return !listed.contains(row.first); });
}

View ServersSettingsView::body() {
    // Pruning comes before any row is built, because row() and details() look their state up with
    // operator[] and would otherwise work on state about to be erased.
    forgetRowsNotListed();
    std::vector<View> sections;
    if (monitor_->isRunning()) {
        std::vector<View> rows;
        const auto shown = monitor_->shownEntries();
        // Without a finished scan an empty list means nothing yet, so the message about no servers
        // waits until lastScan is set.
        if (!monitor_->lastScan())
            rows.push_back(Text("Looking for servers\u2026").secondary());
        else if (shown.empty())
            rows.push_back(Text("No servers running. Servers you start from a terminal or an IDE show up here, for example "
                                "python3 -m http.server 8765.")
                               .secondary());
        for (const auto& entry : shown) rows.push_back(row(entry));
        sections.push_back(Section("Your servers", std::move(rows)));
    } else {
        sections.push_back(Section({Text("Turn on Servers to list the servers you started.").secondary()}));
    }
    // The toggles capture the settings object itself, which must outlive the view tree. They
    // bypass act, so changed_ is not called from here; a redraw has to come from the settings' own
    // notifications.
    auto& settings = settings_;
    sections.push_back(Section(
        "Options",
        {Toggle("Show everything", settings.showEverything(), [&settings](bool on) { settings.setShowEverything(on); })
             .detail("Also list what the filter hides, with the reason, so you can check it isn't hiding yours."),
         Toggle("Show the count in the menu bar", settings.showCountInMenuBar(),
                [&settings](bool on) { settings.setShowCountInMenuBar(on); })
             .detail("When off, the menu bar shows the icon alone.")}));
    if (monitor_->isRunning() && settings.showEverything()) {
        std::vector<View> rows;
        const auto hidden = monitor_->hiddenEntries();
        if (hidden.empty()) rows.push_back(Text("Nothing is hidden.").secondary());
        for (const auto& entry : hidden) rows.push_back(row(entry));
        sections.push_back(Section("Hidden by the filter", std::move(rows))
                               .footerText("These listen on a port too, but the filter decided you didn't start them. "
                                           "Each says why."));
    }
    // While the page is on screen the monitor scans every 3 seconds.
    std::weak_ptr<ServersMonitor> monitor = monitor_;
    return Form(std::move(sections))
        .onAppear([monitor] {
            // The name is the key shared with onDisappear: change one and the other no longer ends
            // the watch that this one began.
            if (auto m = monitor.lock()) m->addWatcher("settings");
        })
        .onDisappear([monitor] {
            if (auto m = monitor.lock()) m->removeWatcher("settings");
        })
        .id("servers");
}

// One entry's row: name, then the filter's reason if hidden, then ports, reach and uptime, then
// the folder.
View ServersSettingsView::row(const ServersEntry& entry) {
    const auto id = entry.id();
    // Creates closed default state for an entry seen for the first time. The reference stays valid
    // through the call to details(), since inserting into a std::map moves no elements.
    auto& state = rows_[id];
    const double now = monitor_->now();
    std::vector<View> column{Text(entry.displayName)};
    if (!entry.verdict.shown) column.push_back(Text(entry.verdict.reason.text()).secondary().lineLimit(2));
    column.push_back(Text(joined({ServersSystem::portsText(entry.listeners), ServersSystem::reachText(entry.listeners),
                                  ServersSystem::uptimeText(entry.process().startTime, now)},
                                 " \u00B7 "))
                         .secondary()
                         .monospacedDigits()
                         .lineLimit(1));
    // A shown container entry gets no folder line here, though its details still have one. A
    // hidden entry shows its folder whatever its kind.
    if (hasFolder(entry) && (!entry.verdict.shown || !shownAsContainer(entry)))
        column.push_back(
            Text(ServersSystem::homeRelativePath(*entry.process().workingDirectory, monitor_->context().home))
                .secondary()
                .lineLimit(1)
                .truncationMode(TruncationMode::middle));
    std::vector<View> header{VStack(HAlignment::leading, 2, std::move(column)), Spacer(8)};
    // Hidden entries have no buttons in the header; for some of them details() offers a stop
    // button instead.
    if (entry.verdict.shown) header.push_back(controls(entry));
    // The handler captures the identity and looks the state up again when clicked, because the row
    // may have been pruned since it was built and a captured reference would then dangle.
    const auto toggle = act([id](ServersSettingsView& self) { self.rows_[id].expanded = !self.rows_[id].expanded; });
    std::vector<View> content;
    // Details are built for open rows only, so closed rows cost no extra lookups or text.
    if (state.expanded) content.push_back(details(entry));
    return DisclosureGroup("Details of " + entry.displayName, HStack(8, std::move(header)).align(VAlignment::center), state.expanded,
                           [toggle](bool) { toggle(); }, std::move(content))
        .id("server." + std::to_string(entry.process().pid));
}

// The tests below are ordered: a stop in progress shows a spinner, a process that survived one
// gets Force Stop, a container entry with names gets a menu, and everything else a plain Stop. A
// container entry that is still running is therefore offered Force Stop for the whole entry, not
// the per-container menu.
View ServersSettingsView::controls(const ServersEntry& entry) {
    const auto id = entry.id();
    std::vector<View> views;
    const bool still = monitor_->stillRunning().contains(id);
    if (still) views.push_back(KelvoryStatusPill{"Still running", KelvoryStatusKind::warning}.body());
    // Open uses the first TCP port alone. With no TCP port, or no local URL for that one, the
    // button is left out.
    const auto ports = ServersSystem::tcpPorts(entry.listeners);
    if (!ports.empty())
        if (auto url = ServersSystem::localURL(ports.front(), entry.listeners))
            views.push_back(Button("Open", act([url = *url](ServersSettingsView& self) {
                                if (self.workspace_.openURL) self.workspace_.openURL(url);
                            })).help("Open " + *url + " in your browser"));
    // The stop handlers hold the actions object strongly and copy the entry, so they act on the
    // process the row displayed, even if a later scan has replaced the monitor's entries.
    auto actions = actions_;
    if (monitor_->stopping().contains(id)) {
        views.push_back(ProgressView(std::nullopt).controlSizeOf(ControlSize::small));
    } else if (still) {
        views.push_back(Button("Force Stop\u2026", [actions, entry] { actions->confirmStop(entry, true, std::nullopt); }));
    } else if (shownAsContainer(entry) && !entry.containerNames().empty()) {
        std::vector<View> items;
        // The third argument of confirmStop names the one container to stop; the other buttons
        // pass nullopt and mean the entry as a whole.
        for (const auto& name : entry.containerNames())
            items.push_back(Button("Stop " + name + "\u2026", [actions, entry, name] { actions->confirmStop(entry, false, name); }));
        views.push_back(Menu("Stop", std::move(items)).fixed());
    } else {
        views.push_back(Button("Stop\u2026", [actions, entry] { actions->confirmStop(entry, false, std::nullopt); }));
    }
    return HStack(8, std::move(views));
}

// Rows that depend on optional data, such as the program path, the folder and the address, are
// left out when it is absent. Paths are shortened against the home folder for display.
View ServersSettingsView::details(const ServersEntry& entry) {
    const auto id = entry.id();
    const auto& p = entry.process();
    const auto& home = monitor_->context().home;
    std::vector<View> rows;
    rows.push_back(LabeledContent("Why it's listed", Text(entry.verdict.shown ? entry.verdict.origin.text()
                                                                              : "Hidden: " + entry.verdict.reason.text())));
    rows.push_back(LabeledContent(
        "Process", Text(ServersSystem::printableName(p.commandName()) + ", pid " + std::to_string(p.pid)).textSelection()));
    if (p.executablePath) {
        const std::string program = ServersSystem::homeRelativePath(*p.executablePath, home);
        rows.push_back(LabeledContent(
            "Program", Text(program).textSelection().help(program).lineLimit(1).truncationMode(TruncationMode::middle)));
    }
    std::vector<View> listeners;
    for (const auto& listener : entry.listeners)
        listeners.push_back(Text(listenerText(listener, entry)).monospacedDigits().textSelection());
    rows.push_back(LabeledContent("Listening on", VStack(HAlignment::trailing, 2, std::move(listeners))));
    if (hasFolder(entry)) {
        // The button gets the full path, while the text beside it shows the home-relative form.
        const std::string folder = *p.workingDirectory;
        rows.push_back(LabeledContent(
            "Folder", HStack(8, {Text(ServersSystem::homeRelativePath(folder, home))
                                     .textSelection()
                                     .lineLimit(1)
                                     .truncationMode(TruncationMode::middle),
                                 Button("Show in Finder", act([folder](ServersSettingsView& self) {
                                            if (self.workspace_.revealFolder) self.workspace_.revealFolder(folder);
                                        })).controlSizeOf(ControlSize::small)})));
    }
    const auto ports = ServersSystem::tcpPorts(entry.listeners);
    // Only shown entries get an address, even if a hidden one listens on a TCP port.
    if (entry.verdict.shown && !ports.empty())
        if (auto url = ServersSystem::localURL(ports.front(), entry.listeners))
            rows.push_back(LabeledContent("Address", HStack(8, {Text(*url).textSelection(),
                                                               Button("Copy URL", act([url = *url](ServersSettingsView& self) {
                                                                          if (self.workspace_.copyText) self.workspace_.copyText(url);
                                                                      })).controlSizeOf(ControlSize::small)})));
    rows.push_back(LabeledContent("Started", Text(startedText(p.startTime) + " (" +
                                                  ServersSystem::uptimeText(p.startTime, monitor_->now()) + " ago)")
                                                 .monospacedDigits()));
    rows.push_back(LabeledContent("Started by", Text(startedByText(entry)).textSelection()));
    // Of the hidden entries, only those with one of these two reasons can be stopped from the
    // page. An entry hidden for another reason displays it without a button.
    if (entry.verdict.isHidden(ServersHiddenReason::Kind::internalPort) ||
        entry.verdict.isHidden(ServersHiddenReason::Kind::notStartedByYou)) {
        auto actions = actions_;
        const bool still = monitor_->stillRunning().contains(id);
        rows.push_back(LabeledContent(
            "If the filter is wrong",
            monitor_->stopping().contains(id)
                ? ProgressView(std::nullopt).controlSizeOf(ControlSize::small)
                : Button(still ? "Force Stop\u2026" : "Stop\u2026", [actions, entry, still] {
                      actions->confirmStop(entry, still, std::nullopt);
                  }).controlSizeOf(ControlSize::small)));
    }
    const auto& state = rows_[id];
    std::vector<View> arguments;
    if (state.showArguments) {
        // An open section without text means the read failed, since setShowArguments tries to read
        // as soon as the section opens.
        if (state.arguments)
            arguments.push_back(Text(*state.arguments).fontStyle(Font::callout().monospace()).textSelection());
        else
            arguments.push_back(Text("Can't read this process's arguments.").secondary());
    }
    // This handler needs the new open state, which act's parameterless closure can't pass on, so
    // it repeats act's weak lock and changed_ call by hand.
    rows.push_back(DisclosureGroup("Command line", state.showArguments,
                                   [weak = weak_from_this(), entry](bool on) {
                                       if (auto self = weak.lock()) {
                                           self->setShowArguments(entry, on);
                                           if (self->changed_) self->changed_();
                                       }
                                   },
                                   std::move(arguments)));
    return VStack(HAlignment::leading, 4, std::move(rows));
}

void ServersSettingsView::setShowArguments(const ServersEntry& entry, bool on) {
    auto& state = rows_[entry.id()];
    state.showArguments = on;
    // Clearing first means closing the section discards the text, and a failed read on reopening
    // shows the failure message rather than the previous command line.
    state.arguments.reset();
    // Read only when asked for, and read anew each time.
    if (on)
        if (auto arguments = ServersSystem::processArguments(entry.process().pid))
            state.arguments = ServersDiscovery::commandLine(*arguments);
}

}  // namespace kelvory
