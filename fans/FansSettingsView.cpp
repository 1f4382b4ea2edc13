// The Fans page's frame: the banner, the form's order, the Fans section with the limit, the
// Presets section, and the alerts and confirmation the page presents.
#include "fans/FansSettingsView.hpp"

#include <algorithm>

#include "app/settings/KelvoryBanner.hpp"

namespace kelvory {

using namespace ui;

namespace {

// Tag of the extra picker entry shown when the settings match no selection. It can't collide with
// the tags from selectionTag(), which are two fixed words or a UUID.
constexpr const char* unsavedTag = "unsaved";

// Custom presets are tagged by id and not by name, so two presets with the same name remain
// separate choices and a rename doesn't change the tag.
std::string selectionTag(const PresetSelection& selection) {
    switch (selection.kind) {
        case PresetSelection::Kind::automatic: return "automatic";
        case PresetSelection::Kind::fullBlast: return "fullBlast";
        case PresetSelection::Kind::custom: return selection.id.uuidString();
    }
    // Reached only if kind holds a value outside the three cases. It then falls back to the tag of
    // the automatic entry.
    return "automatic";
}

}  // namespace

// The constructor is private, so make_shared can't reach it. Creating the page only here also
// ensures a shared_ptr owns it, without which weak_from_this() would give empty pointers and every
// callback of the page would do nothing.
std::shared_ptr<FansSettingsView> FansSettingsView::make(std::shared_ptr<FanModel> model) {
    return std::shared_ptr<FansSettingsView>(new FansSettingsView(std::move(model)));
}

// Ids count up and aren't handed out again, so cancelling an old subscription can't remove a newer
// handler. The subscription holds the page weakly and may outlive it.
Subscription FansSettingsView::observeChanges(std::function<void()> handler) {
    const int id = nextObserver_++;
    observers_.emplace(id, std::move(handler));
    std::weak_ptr<FansSettingsView> weak = weak_from_this();
    return Subscription([weak, id] {
        if (auto self = weak.lock()) self->observers_.erase(id);
    });
}

void FansSettingsView::changed() {
    // Works on a copy because a handler may subscribe or cancel while it runs, which would alter
    // the map under the loop. A handler cancelled partway through a round can therefore still be
    // called once in that round.
    auto observers = observers_;
    for (auto& [id, handler] : observers) handler();
}

// Gives the sliders access to drafts_, one entry per slider name, so a position survives the page
// being rebuilt during a drag. Both functions hold the page weakly: once it has gone, get reports
// no draft and set does nothing.
SliderDrafts FansSettingsView::drafts() {
    std::weak_ptr<FansSettingsView> weak = weak_from_this();
    return {.get = [weak](const std::string& slider) -> std::optional<double> {
                auto self = weak.lock();
                if (!self) return std::nullopt;
                auto found = self->drafts_.find(slider);
                if (found == self->drafts_.end()) return std::nullopt;
                return found->second;
            },
            .set = [weak](const std::string& slider, std::optional<double> position) {
                auto self = weak.lock();
                if (!self) return;
                // An empty position removes the entry, so get reports no draft for that slider
                // from then on. Either way the observers are told, because the page draws from
                // this map.
                if (position) self->drafts_[slider] = *position;
                else self->drafts_.erase(slider);
                self->changed();
            }};
}

// For a range of 1200 to 6000, a third of the way up is 2800. Fans at 1500 and 2000 rpm start the
// limit at 2800, while a fan at 3437 rpm starts it at 3450 after rounding.
double FansSettingsView::limitStart(const RPMRange& range, const std::vector<FanReading>& fans) {
    double start = range.upper;
    // With no readings the limit starts at the top of the range. The check also guards front(),
    // which must not be called on an empty vector.
    if (!fans.empty()) {
        double fastest = fans.front().actualRPM;
        for (const auto& fan : fans) fastest = std::max(fastest, fan.actualRPM);
        start = std::max(fastest, range.lower + (range.upper - range.lower) / 3);
    }
    // A reading can lie outside the range: 6100 rpm with an upper end of 6000 gives 6000. The
    // clamp needs lower to be no greater than upper.
    return nearestFifty(std::clamp(start, range.lower, range.upper));
}

// Without a selection, the answer is the preset the current control was changed from, if the model
// knows one. Automatic and full blast give nothing, as they can't be edited. A custom selection is
// looked up by id, so the result depends on the library still having it.
std::optional<FanPreset> FansSettingsView::customPreset() const {
    const auto& settings = model_->settings();
    if (!settings.selection) return model_->modifiedPreset();
    if (settings.selection->kind != PresetSelection::Kind::custom) return std::nullopt;
    return settings.library.preset(settings.selection->id);
}

View FansSettingsView::body() {
    std::weak_ptr<FanModel> weakModel = model_;
    std::vector<View> stack;
    const auto retakes = model_->retakeTexts();
    // There is one banner place, and retake messages win it. They come without a dismiss action,
    // and a pending notice is shown only when no retake text is left.
    if (!retakes.empty()) {
        std::string message;
        for (const auto& line : retakes) message += (message.empty() ? "" : "\n") + line;
        KelvoryBanner banner{KelvoryStatusKind::warning, std::nullopt, message, std::nullopt, {}, {}};
        stack.push_back(banner.body().padding(EdgeInsets{8, 20, 0, 20}).id("fans.banner"));
    } else if (const auto& notice = model_->notice()) {
        KelvoryBanner banner{KelvoryStatusKind::warning, std::nullopt, *notice, std::nullopt, {}, [weakModel] {
                                 if (auto model = weakModel.lock()) model->dismissNotice();
                             }};
        stack.push_back(banner.body().padding(EdgeInsets{8, 20, 0, 20}).id("fans.banner"));
    }
    auto form = Form({fansSection(), presetsSection(), sensorsSection(), displaySection(), helperSection()});
    // Must run before the form is moved into the stack, since the alerts are attached to this
    // object and a moved-from form would no longer be the one displayed.
    attachAlerts(form);
    form.id("fans.form");
    stack.push_back(std::move(form));

    std::weak_ptr<FansSettingsView> weak = weak_from_this();
    return VStack(HAlignment::center, 0, std::move(stack))
        .onAppear([weakModel] {
            // Paired with removeViewer() in the disappear handler. Keep the two balanced when
            // changing either one.
            if (auto model = weakModel.lock()) model->addViewer();
        })
        .onDisappear([weak, weakModel] {
            // A page shown again starts afresh.
            if (auto self = weak.lock()) {
                // The fields are reset directly, without changed(), so hiding the page doesn't
                // itself notify the observers.
                self->savingPreset_ = false;
                self->renamingPreset_.reset();
                self->presetName_.clear();
                self->confirmingRemoval_ = false;
                self->drafts_.clear();
            }
            // Stands outside the page check so that the viewer is taken off the model even when
            // the page object has already gone.
            if (auto model = weakModel.lock()) model->removeViewer();
        })
        .id("fans");
}

View FansSettingsView::fansSection() {
    const auto& fans = model_->fans();
    std::vector<View> rows;
    if (fans.empty()) {
        // A read error is shown first. Otherwise a loaded catalog means reading has finished and
        // there really are no fans, and a missing one means it is still under way.
        const std::string text = model_->readError() ? *model_->readError()
                                 : model_->catalog() ? "No fans found."
                                                     : "Reading fans…";
        rows.push_back(Text(text).secondary().id("fans.empty"));
    } else {
        for (auto& row : limitBlock()) rows.push_back(std::move(row));
    }
    // All rows share this one pair of functions. Their drafts stay apart only through the slider
    // names, so each name must be unique on the page, "fans.limit" included.
    const auto slidersKeep = drafts();
    for (const auto& fan : fans) rows.push_back(FanRowView{model_, fan, slidersKeep}.body());

    auto section = Section("Fans", std::move(rows));
    // Only one warning fits the footer. The order is the priority: a blocker hides the wake text,
    // and either hides a helper problem.
    std::optional<std::string> warning = model_->blocker();
    if (!warning) warning = model_->wakeWaitText();
    if (!warning) warning = model_->helperProblem();
    if (warning)
        section.footerView(Label(*warning, "exclamationmark.triangle.fill").color(StylePalette::orange()).id("fans.warning"));
    return section;
}

// The range is empty when the fans' limits yield none. The toggle is then disabled, its callback
// returns early and no slider is added, even if a limit is set.
std::vector<View> FansSettingsView::limitBlock() {
    const auto range = FanConfiguration::limitRange(model_->fanLimitsByIndex());
    const auto limit = model_->settings().configuration.limitRPM;
    std::weak_ptr<FanModel> weak = model_;
    std::vector<View> block;
    block.push_back(Toggle("Limit every fan", limit.has_value(),
                           [weak, range](bool on) {
                               auto model = weak.lock();
                               if (!model || !range) return;
                               if (!on) return model->setLimit(std::nullopt);
                               // The range was captured when the row was built, but the fan speeds
                               // are read at the moment of the switch, so the starting limit
                               // reflects how fast the fans are turning then.
                               model->setLimit(limitStart(*range, model->fans()));
                           })
                        .detail("macOS controls the fans below the limit; above it, Kelvory holds them at the limit until "
                                "macOS wants no more than that.")
                        .disabled(!range)
                        .id("fans.limitToggle"));
    if (limit && range) {
        block.push_back(FanRPMSlider{"fans.limit", *limit, FanLimits{range->lower, range->upper},
                                     [weak](double rpm) {
                                         if (auto model = weak.lock()) model->setLimit(rpm);
                                     },
                                     drafts()}
                            .body());
        if (auto text = model_->limitText())
            block.push_back(Text(*text).fontStyle(Font::caption()).secondary().id("fans.limitText"));
    }
    // Rows of the section, so the toggle's second line shows as a form row's does.
    return block;
}

View FansSettingsView::presetsSection() {
    const auto& settings = model_->settings();
    std::weak_ptr<FanModel> weak = model_;
    std::vector<Option> options;
    // The picker hands back only a string, so this map leads from the tag to the selection. The
    // callback keeps its own copy, because the map here ends with the function.
    std::map<std::string, PresetSelection> byTag;
    for (const auto& [selection, name] : model_->presetChoices()) {
        options.push_back({selectionTag(selection), name, ""});
        byTag.emplace(selectionTag(selection), selection);
    }
    // No selection means the current control isn't a preset as saved. The added entry keeps the
    // picker from having a selected tag without an option, for example as "Quiet (modified)" when
    // it started from a preset named Quiet.
    if (!settings.selection) {
        const auto modified = model_->modifiedPreset();
        options.push_back({unsavedTag, modified ? modified->name + " (modified)" : "Custom (unsaved)", ""});
    }
    const std::string selected = settings.selection ? selectionTag(*settings.selection) : unsavedTag;
    auto picker = Picker("Active preset", selected, std::move(options),
                         [weak, byTag](const std::string& tag) {
                             auto model = weak.lock();
                             auto found = byTag.find(tag);
                             // The unsaved entry was never put in byTag, so choosing it finds
                             // nothing and applies nothing.
                             if (model && found != byTag.end()) model->applyPreset(found->second);
                         })
                      .labelsHidden()
                      .fixed()
                      .disabled(model_->fans().empty())
                      .id("fans.activePreset");
    auto save = Button("Save as Preset…", onPage([](FansSettingsView& page) {
        // The save and rename alerts share presetName_. Without clearing it here, a name typed
        // earlier would appear in the new alert.
        page.presetName_.clear();
        page.savingPreset_ = true;
    }));
    std::vector<View> rows;
    rows.push_back(LabeledContent("Active preset", HStack(8, {std::move(picker), std::move(save)}).align(VAlignment::center)));

    if (const auto preset = customPreset()) {
        // Decides both whether "Update" is offered and which subtitle is shown, so the button
        // appears only when there are changes to write back.
        const bool modified = model_->modifiedPreset().has_value();
        std::vector<View> buttons;
        if (modified)
            buttons.push_back(Button("Update", [weak] {
                if (auto model = weak.lock()) model->updatePreset();
            }));
        // The id and name are copied into the callback because preset is local to this block.
        // Setting the name first lets the alert open with the current name ready to edit.
        buttons.push_back(Button("Rename…", onPage([id = preset->id, name = preset->name](FansSettingsView& page) {
            page.presetName_ = name;
            page.renamingPreset_ = id;
        })));
        buttons.push_back(Button("Delete",
                                 [weak, id = preset->id] {
                                     if (auto model = weak.lock()) model->removePreset(id);
                                 })
                              .role(ButtonRole::destructive));
        rows.push_back(LabeledContent("\u201C" + preset->name + "\u201D",
                                      modified ? "Changed since it was applied" : "Custom preset",
                                      HStack(8, std::move(buttons)).align(VAlignment::center))
                           .id("fans.customPreset"));
    }
    return Section("Presets", std::move(rows))
        .footerText("Automatic gives every fan to macOS. Full blast runs every fan at its maximum.");
}

// All three dialogs are attached on every build, and the page's own fields decide which is up.
// Each dismiss handler clears its field through onPage(), which also tells the observers so that
// the page is drawn again without the dialog.
void FansSettingsView::attachAlerts(View& page) {
    std::weak_ptr<FanModel> weak = model_;
    // Builds the handler for a name field. Each edit is stored and announced, so a rebuild during
    // typing passes the latest text back to the field. The raw this is used only while
    // attachAlerts() runs; the returned handler holds the page weakly.
    auto typed = [this] {
        std::weak_ptr<FansSettingsView> self = weak_from_this();
        return [self](const std::string& text) {
            if (auto page = self.lock()) {
                page->presetName_ = text;
                page->changed();
            }
        };
    };

    Alert save = AlertOf("Save Preset", "Saves every fan's current control as a preset.",
                         {Button("Save", onPage([weak](FansSettingsView& p) {
                              if (auto model = weak.lock()) model->savePreset(p.presetName_);
                          })),
                          Button("Cancel", [] {}).role(ButtonRole::cancel)},
                         onPage([](FansSettingsView& p) { p.savingPreset_ = false; }));
    save.fields.push_back(TextField("Name", presetName_, typed()));
    page.alert(savingPreset_, std::move(save));

    Alert rename = AlertOf("Rename Preset", "",
                           {Button("Rename", onPage([weak](FansSettingsView& p) {
                                auto model = weak.lock();
                                // Depends on the button's action running before the dismiss
                                // handler, which resets renamingPreset_. In the opposite order the
                                // id would be gone and nothing would be renamed.
                                if (model && p.renamingPreset_) model->renamePreset(*p.renamingPreset_, p.presetName_);
                            })),
                            Button("Cancel", [] {}).role(ButtonRole::cancel)},
                           onPage([](FansSettingsView& p) { p.renamingPreset_.reset(); }));
    rename.fields.push_back(TextField("Name", presetName_, typed()));
    page.alert(renamingPreset_.has_value(), std::move(rename));

    // Confirming calls the model directly and leaves confirmingRemoval_ alone; clearing it is the
    // dismiss handler's work, for both buttons.
    page.alert(confirmingRemoval_,
               ConfirmationDialog("Remove the fan helper?", "Every fan goes back to macOS first. You can install the helper again at any time.",
                                  {Button("Remove Helper",
                                          [weak] {
                                              if (auto model = weak.lock()) model->removeHelper();
                                          })
                                       .role(ButtonRole::destructive),
                                   Button("Cancel", [] {}).role(ButtonRole::cancel)},
                                  onPage([](FansSettingsView& p) { p.confirmingRemoval_ = false; })));
}

}  // namespace kelvory
