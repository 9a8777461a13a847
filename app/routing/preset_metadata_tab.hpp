#pragma once
// The preset page's Metadata tab: the "Identity", "Source" and "Geo
// databases" sections and the delete card. The fields edit the page's
// PresetEditorModel as typed (read-only presets show them disabled); the
// source line copies the URL and, for an editable preset, pulls the preset
// again; the open model is not reloaded by a pull.

#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstdint>

#include "app/routing/preset_editor_model.hpp"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

namespace vexo::app::routing {

class DeletePresetCard;

// "yyyy-MM-dd HH:mm:ss" of `seconds` since 1970 in local time.
QString lastUpdatedTime(std::uint64_t seconds);

// A bordered card with a section title over its rows.
class MetadataSection final : public QWidget {
  Q_OBJECT
 public:
  MetadataSection(const QString& title, QWidget* parent);
  QVBoxLayout* rows() const { return rows_; }

 private:
  QVBoxLayout* rows_ = nullptr;
};

class PresetMetadataTab final : public QWidget {
  Q_OBJECT
 public:
  // `parent` must sit in the page's provider scope.
  explicit PresetMetadataTab(QWidget* parent);

  QLineEdit* nameField() const { return name_; }
  QPlainTextEdit* descriptionField() const { return description_; }
  QLineEdit* geoipField() const { return geoip_; }
  QLineEdit* geositeField() const { return geosite_; }
  // None without a source URL.
  QLabel* sourceUrl() const { return sourceUrl_; }
  QPushButton* copyButton() const { return copy_; }
  // None without a source URL or for a read-only preset.
  QPushButton* pullButton() const { return pull_; }
  QLabel* localNote() const { return localNote_; }
  QLabel* lastUpdated() const { return lastUpdated_; }
  DeletePresetCard* deleteCard() const { return delete_; }

  void copyUrl();
  void pull();

 private:
  void sync();

  QPointer<PresetEditorModel> model_;
  QLineEdit* name_ = nullptr;
  QPlainTextEdit* description_ = nullptr;
  QLineEdit* geoip_ = nullptr;
  QLineEdit* geosite_ = nullptr;
  QLabel* sourceUrl_ = nullptr;
  QPushButton* copy_ = nullptr;
  QPushButton* pull_ = nullptr;
  QLabel* localNote_ = nullptr;
  QLabel* lastUpdated_ = nullptr;
  DeletePresetCard* delete_ = nullptr;
  bool syncQueued_ = false;
};

}  // namespace vexo::app::routing
