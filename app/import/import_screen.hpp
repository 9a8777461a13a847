#pragma once
// ImportScreen: the "/import" route. It owns its ImportScreenState and
// shows it in the plainest form: the input field, the name field, the
// preview line with Check for an address waiting to be fetched, the message
// and Import. The frame, the header, the source picker, the input panels and
// the preview cards go into the named slots below.
#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>

#include "app/import/import_screen_state.hpp"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace vexo::app::imports {

class ImportScreen : public QWidget {
  Q_OBJECT

 public:
  // `link`: the text a deep link or another screen handed over.
  explicit ImportScreen(std::optional<QString> link = std::nullopt, QWidget* parent = nullptr);
  ~ImportScreen() override;

  ImportScreenState* state() const { return state_.get(); }

  // Where the other import pieces are placed.
  QWidget* headerSlot() const { return header_slot_; }
  QWidget* sourcePickerSlot() const { return source_slot_; }
  QWidget* inputPanelSlot() const { return panel_slot_; }
  QWidget* previewCardSlot() const { return card_slot_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void start();
  void rebuild();
  void runImport();

  std::optional<QString> link_;
  std::unique_ptr<ImportScreenState> state_;
  bool started_ = false;
  bool rebuild_queued_ = false;
  bool focus_check_ = false;
  bool focus_import_ = false;
  QWidget* header_slot_ = nullptr;
  QWidget* source_slot_ = nullptr;
  QWidget* panel_slot_ = nullptr;
  QWidget* card_slot_ = nullptr;
  QPlainTextEdit* input_ = nullptr;
  QLineEdit* name_ = nullptr;
  QLabel* preview_ = nullptr;
  QLabel* message_ = nullptr;
  QPushButton* check_ = nullptr;
  QPushButton* import_ = nullptr;
};

}  // namespace vexo::app::imports
