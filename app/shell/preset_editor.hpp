#pragma once
// PresetEditor: the state of the preset view's editor that its save and its
// AI-services switch act on. The view draws from it and calls the two steps;
// the list model supplies the step that talks to the core.
//
// Edits made while a save runs keep the editor dirty (the edit counter) and
// hold back the just-saved indicator. After `dispose()` nothing notifies.

#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/bridge/future.hpp"
#include "app/bridge/types_presets.hpp"
#include "app/common/clock.hpp"

namespace vexo::app::shell {

class PresetEditor : public QObject {
  Q_OBJECT

 public:
  // How long "saved" stays up after a save.
  static constexpr std::chrono::milliseconds kJustSavedFor{3000};

  using SaveStep = std::function<bridge::Future<void>(const PresetEditor&)>;
  using AiStoreStep = std::function<bridge::Future<void>(const std::string& presetId, bool enabled)>;

  // `lastSavedId`: the id it is stored under, none for a preset never saved.
  PresetEditor(bridge::Preset preset, std::optional<std::string> lastSavedId,
               std::shared_ptr<common::Clock> clock = common::systemClock(), QObject* parent = nullptr);
  ~PresetEditor() override;

  // The preset as edited; its id is the current id.
  const bridge::Preset& preset() const { return preset_; }
  const std::string& currentId() const { return preset_.id; }
  const std::optional<std::string>& lastSavedId() const { return lastSavedId_; }

  // Changes the preset: the edit counter goes up and the editor is dirty.
  void edit(const std::function<void(bridge::Preset&)>& change);

  // The metadata tab's setters: nothing while a save or a pull runs, and
  // nothing for the stored text; else an edit.
  void setName(const std::string& text);
  void setDescription(const std::string& text);
  void setGeoipUrl(const std::string& text);
  void setGeositeUrl(const std::string& text);
  // The pull from the preset's source; the editor is read-only meanwhile.
  bool pulling() const { return pulling_; }
  void setPulling(bool on);
  bool readOnlyNow() const { return saving_ || pulling_; }

  // The two validation messages that refuse a save, and the third one.
  std::optional<QString> idMessage;
  std::optional<QString> sourceMessage;
  std::optional<QString> noticeMessage;

  bool dirty() const { return dirty_; }
  bool saving() const { return saving_; }
  bool justSaved() const { return justSaved_; }
  const std::exception_ptr& lastSaveError() const { return lastSaveError_; }
  std::uint64_t editCount() const { return edits_; }
  bool disposed() const { return disposed_; }

  // False at once while a validation message is present or a save runs;
  // else runs `step` and answers whether the preset was saved.
  bridge::Future<bool> save(SaveStep step);

  // The AI-services route of the stored preset: the stored value, and
  // whether a change is under way.
  bool aiViaComss() const { return aiStored_; }
  bool aiBusy() const { return aiBusy_; }
  // Stores `enabled` through `step` when the preset is stored, no change is
  // under way and it differs from the stored value; a failure reaches the
  // caller after the busy flag dropped.
  bridge::Future<void> setAiViaComss(bool enabled, AiStoreStep step);

  // The view is gone: timers stop, nothing notifies any more.
  void dispose();

 signals:
  void changed();

 private:
  void notify();
  void startJustSavedTimer();

  bridge::Preset preset_;
  std::optional<std::string> lastSavedId_;
  std::shared_ptr<common::Clock> clock_;
  bool dirty_ = false;
  bool saving_ = false;
  bool pulling_ = false;
  bool justSaved_ = false;
  std::exception_ptr lastSaveError_;
  std::uint64_t edits_ = 0;
  bool disposed_ = false;
  std::optional<common::Clock::TimerId> justSavedTimer_;
  bool aiStored_ = false;
  bool aiBusy_ = false;
};

}  // namespace vexo::app::shell
