#pragma once
// The screen of "/preset-import-clash": the Clash YAML field with "Choose
// file…" and "Convert", the conversion's error, and the converted preset's
// card with its name field and install. Its state and actions are
// ClashPresetImport's; a picked file is read under the import's 1 MiB cap.

#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>

#include "app/routing/clash_preset_import.hpp"
#include "app/shell/built_on_show_page.hpp"
#include "app/shell/place_log.hpp"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QShowEvent;
class QVBoxLayout;

namespace vexo::app::imports {
class ImportFilePicker;
}

namespace vexo::app::routing {

class ConvertedPresetCard;

class ClashPresetImportScreen final : public QWidget {
  Q_OBJECT

 public:
  // `files` (none: the desktop's dialog) asks for the file to read.
  ClashPresetImportScreen(const bridge::CoreApi& api, shell::PresetsListModel& presets,
                          std::shared_ptr<imports::ImportFilePicker> files, QWidget* textsFrom,
                          QWidget* parent = nullptr);

  ClashPresetImport& state() { return state_; }
  QPlainTextEdit* yamlField() const { return yaml_; }
  QLineEdit* nameField() const { return name_; }
  QPushButton* chooseFileButton() const { return choose_; }
  QPushButton* convertButton() const { return convert_; }
  QPushButton* backButton() const { return back_; }
  QWidget* errorBox() const { return errorBox_; }
  QLabel* errorLabel() const { return error_; }
  ConvertedPresetCard* previewCard() const { return card_; }

  bridge::Future<void> convertYaml();
  void chooseYamlFile();
  bridge::Future<void> storeConverted();

 private:
  void refresh();

  ClashPresetImport state_;
  std::shared_ptr<imports::ImportFilePicker> files_;
  QPointer<QWidget> textsFrom_;
  QPushButton* back_ = nullptr;
  QPlainTextEdit* yaml_ = nullptr;
  QLineEdit* name_ = nullptr;
  QPushButton* choose_ = nullptr;
  QPushButton* convert_ = nullptr;
  // Where the field and the buttons are, for the end-to-end tests.
  shell::PlaceLog* places_ = nullptr;
  QWidget* errorBox_ = nullptr;
  QLabel* error_ = nullptr;
  QVBoxLayout* column_ = nullptr;
  QWidget* cardSlot_ = nullptr;
  ConvertedPresetCard* card_ = nullptr;
  std::optional<ConvertedPresetPreview> cardPreview_;  // what the card shows
  bool cardBusy_ = false;
};

// The page as the router builds it: the screen is made once the page sits
// in the app's tree, from the provider scope's presets list.
class ClashPresetImportPage final : public shell::BuiltOnShowPage<ClashPresetImportScreen> {
  Q_OBJECT

 public:
  explicit ClashPresetImportPage(QWidget* parent = nullptr);

 protected:
  ClashPresetImportScreen* build() override;
};

}  // namespace vexo::app::routing
