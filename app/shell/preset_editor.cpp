/*
 * Holds one preset while it is edited and emits changed() when its visible state moves. Saving and
 * the AI switch are coroutines around a step that the caller supplies; each raises its own busy
 * flag first and checks through a QPointer afterwards that the editor still exists. A counter of
 * edits tells a finished save whether the preset has changed since it began.
 */
#include "app/shell/preset_editor.hpp"

#include <QPointer>

#include <utility>

namespace vexo::app::shell {

// `aiStored_` reads `preset_` and not the parameter, which has been moved from by then. That works
// because `preset_` is declared earlier and so is initialised first.
PresetEditor::PresetEditor(bridge::Preset preset, std::optional<std::string> lastSavedId,
                           std::shared_ptr<common::Clock> clock, QObject* parent)
    : QObject(parent),
      preset_(std::move(preset)),
      lastSavedId_(std::move(lastSavedId)),
      clock_(std::move(clock)),
      aiStored_(preset_.ai_via_comss) {}

PresetEditor::~PresetEditor() { dispose(); }

void PresetEditor::notify() {
  if (!disposed_) emit changed();
}

// Does not look at readOnlyNow() itself; the text setters do that before they come here.
void PresetEditor::edit(const std::function<void(bridge::Preset&)>& change) {
  if (change) change(preset_);
  ++edits_;
  dirty_ = true;
  notify();
}

namespace preset_editor_detail {

// Stores `text` in `field` through the editor's edit, unless busy or equal.
void setPresetField(PresetEditor& editor, std::string bridge::Preset::*field, const std::string& text) {
  // Setting the text that is already there is no edit, so a view that writes a field back does not
  // make the editor dirty.
  if (editor.readOnlyNow() || editor.preset().*field == text) return;
  editor.edit([&](bridge::Preset& p) { p.*field = text; });
}

}  // namespace preset_editor_detail

void PresetEditor::setName(const std::string& text) {
  preset_editor_detail::setPresetField(*this, &bridge::Preset::id, text);
}
void PresetEditor::setDescription(const std::string& text) {
  preset_editor_detail::setPresetField(*this, &bridge::Preset::description, text);
}
void PresetEditor::setGeoipUrl(const std::string& text) {
  preset_editor_detail::setPresetField(*this, &bridge::Preset::geoip_url, text);
}
void PresetEditor::setGeositeUrl(const std::string& text) {
  preset_editor_detail::setPresetField(*this, &bridge::Preset::geosite_url, text);
}

void PresetEditor::setPulling(bool on) {
  if (pulling_ == on) return;
  pulling_ = on;
  notify();
}

void PresetEditor::startJustSavedTimer() {
  // A new save starts the full time again: with saves ending at 0 s and 2 s the indicator goes at
  // 5 s, not at 3 s.
  if (justSavedTimer_) clock_->cancel(*justSavedTimer_);
  justSavedTimer_ = clock_->schedule(kJustSavedFor, [self = QPointer<PresetEditor>(this)] {
    if (!self) return;
    self->justSavedTimer_.reset();
    self->justSaved_ = false;
    self->notify();
  });
}

bridge::Future<bool> PresetEditor::save(SaveStep step) {
  // `noticeMessage` is not checked, so a notice does not refuse a save.
  if (idMessage || sourceMessage || saving_) co_return false;
  saving_ = true;
  lastSaveError_ = nullptr;
  const std::uint64_t editsBefore = edits_;
  // Kept from the start, because edit() can change the id while the step runs.
  const std::string savedId = preset_.id;
  notify();
  QPointer<PresetEditor> self(this);
  std::exception_ptr failure;
  try {
    auto saving = step(*this);
    co_await saving;
  } catch (...) {
    failure = std::current_exception();
  }
  // The view may have gone with its editor while the core worked.
  if (!self) co_return !failure;
  if (failure) {
    lastSaveError_ = failure;
    saving_ = false;
    notify();
    co_return false;
  }
  // True for a first save too, since none differs from any id.
  if (lastSavedId_ != savedId) {
    idMessage.reset();
    noticeMessage.reset();
  }
  lastSavedId_ = savedId;
  // With 5 edits at the start and 6 now, the preset is saved but stays dirty.
  if (edits_ == editsBefore && !disposed_) {
    dirty_ = false;
    justSaved_ = true;
    startJustSavedTimer();
  }
  saving_ = false;
  notify();
  co_return true;
}

bridge::Future<void> PresetEditor::setAiViaComss(bool enabled, AiStoreStep step) {
  // The switch acts on the id last saved, not on one typed since.
  if (!lastSavedId_ || aiBusy_ || enabled == aiStored_) co_return;
  aiBusy_ = true;
  notify();
  QPointer<PresetEditor> self(this);
  std::exception_ptr failure;
  try {
    auto storing = step(*lastSavedId_, enabled);
    co_await storing;
  } catch (...) {
    failure = std::current_exception();
  }
  if (self) {
    // Changed on success only, so after a failure the old value is still shown.
    if (!failure) aiStored_ = enabled;
    aiBusy_ = false;
    notify();
  }
  // Comes last and touches no member, so the caller hears of the failure even when the editor is
  // gone.
  if (failure) std::rethrow_exception(failure);
}

void PresetEditor::dispose() {
  disposed_ = true;
  if (justSavedTimer_) {
    clock_->cancel(*justSavedTimer_);
    justSavedTimer_.reset();
  }
}

}  // namespace vexo::app::shell
