#pragma once
// ImportScreen: the "/import" route. It owns its ImportScreenState and shows
// it as the wide page (header, source picker, the file, paste or QR panel
// beside the preview column) or, below 700 px or in portrait, as the compact
// sheet (the source list, then the preview with Import); the paste sheet
// opens from the compact list. The clipboard is looked at once, when the
// screen opens, for its kind only; files come through the picker given.
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "app/import/import_screen_io.hpp"
#include "app/import/import_screen_widgets.hpp"
#include "app/import/import_screen_state.hpp"

class QPushButton;

namespace vexo::app::imports {

class CompactImportSheet;
class ImportWidePage;

class ImportScreen : public QWidget {
  Q_OBJECT

 public:
  // `link`: the text a deep link or another screen handed over.
  explicit ImportScreen(std::optional<QString> link = std::nullopt, QWidget* parent = nullptr);
  ImportScreen(std::optional<QString> link, ImportScreenServices services, QWidget* parent = nullptr);
  ~ImportScreen() override;

  ImportScreenState* state() const { return state_.get(); }
  bool compact() const { return compact_; }
  ImportWidePage* widePage() const { return wide_; }
  CompactImportSheet* compactSheet() const { return sheet_; }
  // The kind name the clipboard banner offers; none without a finding.
  const std::optional<QString>& clipboardKind() const { return clipboardKind_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void start();
  void rebuild();
  void compose();
  void composeWide();
  void composeCompact();
  void refreshWide();
  void refreshCompact();
  QWidget* makeInputPanel();
  QWidget* makeCard(PreviewState state, QWidget* parent);
  QWidget* makeClipboardBanner(bool floating = false);
  // No text, file or image has been brought in yet (nor is one on its way).
  bool nothingBroughtIn() const;
  PreviewFacts facts() const;
  QString cardKey() const;
  void pickFile(ImportPick what);
  void openPaste();
  void pasteClipboard();
  void runImport();
  void close();
  // The already-added notice's Switch: the stored subscription is fetched
  // in the Clash format from now on, refreshed in the background.
  void switchToClash();
  // The messenger proxy's link: copied with a notice, or opened (the screen
  // closes) with a notice when the messenger could not take it.
  void copyTelegramLink();
  void openTelegramLink();
  ImportTexts catalogue() const;
  // The corporate network source's action; none while corporate
  // connections are not offered.
  std::function<void()> corporateAction();

  std::optional<QString> link_;
  ImportScreenServices services_;
  std::unique_ptr<ImportScreenState> state_;
  bool started_ = false;
  bool rebuild_queued_ = false;
  bool focus_check_ = false;
  bool focus_import_ = false;
  bool focus_paste_ = false;
  bool compact_ = false;
  std::optional<QString> clipboardKind_;
  QPointer<QWidget> content_;
  QPointer<ImportWidePage> wide_;
  QPointer<CompactImportSheet> sheet_;
  QPointer<PastePanel> paste_;
  QPointer<QPushButton> check_;
  QPointer<QPushButton> import_;
  QString panelKey_;
  QString cardKey_;
  QString compactKey_;
  ImportSource composedSource_ = ImportSource::file;
};

}  // namespace vexo::app::imports
