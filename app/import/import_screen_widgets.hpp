#pragma once
// The import screen's widgets, each over plain inputs and callbacks (the
// screen's state fills them): the wide page's header, source picker and
// input panels, the preview column with its display-name field and the rule
// that picks what it shows, the compact sheet with its source list and
// preview view, the paste panel and the paste sheet.

#include <QAbstractButton>
#include <QFont>
#include <QPointer>
#include <QRectF>
#include <QSize>
#include <QString>
#include <QWidget>

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "app/bridge/future.hpp"
#include "app/common/clock.hpp"
#include "app/import/import_screen_layout.hpp"
#include "app/texts/app_localizations.hpp"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace vexo::app::imports {

using ImportTexts = std::shared_ptr<const texts::AppLocalizations>;

enum class ImportGlyph { document, clipboard, qr, building, upload, folder, image, shield, warning, check };

// Back, the title block, Cancel and Import; Import does nothing while
// nothing importable is recognised.
class ImportHeader final : public QWidget {
 public:
  ImportHeader(bool canImport, std::function<void()> onClose, std::function<void()> onImport, ImportTexts texts,
               QWidget* parent = nullptr);
  void setCanImport(bool canImport);
  QPushButton* importButton() const { return import_; }

 private:
  std::function<void()> onClose_;
  std::function<void()> onImport_;
  QPushButton* import_ = nullptr;
};

struct SourceTileContent {
  ImportGlyph icon = ImportGlyph::document;
  QString title;
  QString subtitle;
};

// One tap target: the icon box, the title over the subtitle, and the check
// badge while selected. Both texts wrap and the tile grows to hold them, so a
// long translation is never cut; the badge's room is kept on every tile so
// that selecting one does not change its height.
class SourceTile final : public QAbstractButton {
 public:
  SourceTile(SourceTileContent content, bool selected, QWidget* parent = nullptr);
  const SourceTileContent& content() const { return content_; }
  bool selected() const { return selected_; }
  QSize sizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  // At least kSourceTileHeight; more when the wrapped texts need it.
  int heightForWidth(int width) const override;

  struct TextBoxes {
    QRectF title;
    QRectF subtitle;
  };
  // Where the texts are drawn in a tile of `size`.
  TextBoxes textBoxes(QSize size) const;
  QFont titleFont() const;
  QFont subtitleFont() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  SourceTileContent content_;
  bool selected_;
};

inline constexpr int kSourceTileHeight = 74;

// The source tiles in table order, c to a row by `sourcePickerColumns`.
class SourcePicker final : public QWidget {
 public:
  SourcePicker(ImportSource selected, std::function<void(ImportSource)> onSelect, std::function<void()> onCorporate,
               ImportTexts texts, QWidget* parent = nullptr);
  std::vector<SourceTile*> tiles() const { return tiles_; }
  int columns() const { return columns_; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  int columnsFor(int width) const;
  int rowHeightFor(int width) const;
  std::vector<SourceTile*> tiles_;
  int columns_ = 1;
};

// The rounded outline (radius 14) the file and QR panels sit in.
class DropFrame final : public QWidget {
 public:
  explicit DropFrame(QWidget* parent = nullptr);
  QVBoxLayout* body() const { return body_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QVBoxLayout* body_ = nullptr;
};

class FileDropPanel final : public QWidget {
 public:
  FileDropPanel(std::function<void()> onPickFile, ImportTexts texts, QWidget* parent = nullptr);
  QPushButton* chooseButton() const { return choose_; }

 private:
  QPushButton* choose_ = nullptr;
};

// Without `onPickImage` (an image is being decoded) the button cannot be
// pressed; while decoding a spinner stands in its place.
class QrImagePanel final : public QWidget {
 public:
  QrImagePanel(std::function<void()> onPickImage, bool decoding, std::optional<QString> errorText, ImportTexts texts,
               QWidget* parent = nullptr);
  QPushButton* chooseButton() const { return choose_; }
  QWidget* spinner() const { return spinner_; }
  QLabel* errorLabel() const { return error_; }

 private:
  QPushButton* choose_ = nullptr;
  QWidget* spinner_ = nullptr;
  QLabel* error_ = nullptr;
};

// The wide layout's paste source: caption, Paste, the counter, the field and
// the parse error. The field's text is the screen's; edits go back through
// `onTextChanged`.
class PastePanel final : public QWidget {
 public:
  PastePanel(QString text, std::optional<QString> message, std::function<void()> onPaste,
             std::function<void(QString)> onTextChanged, ImportTexts texts, QWidget* parent = nullptr);
  void setText(const QString& text);
  void setMessage(std::optional<QString> message);
  QPlainTextEdit* field() const { return field_; }
  QLabel* counter() const { return counter_; }
  QWidget* errorBox() const { return errorBox_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void refreshCounter();
  ImportTexts texts_;
  std::function<void(QString)> onTextChanged_;
  QPlainTextEdit* field_ = nullptr;
  QLabel* counter_ = nullptr;
  QWidget* errorBox_ = nullptr;
  QLabel* errorText_ = nullptr;
  bool hasMessage_ = false;
};

// What the preview area shows; the names are its identity keys.
enum class PreviewState { parsing, consent, error, telegram, subscription, wg, clash, empty };
QString previewStateKey(PreviewState state);

// The fields `previewFor` decides on; the kind is the recognised one (none,
// "wireguard", "clash", "subscription"...).
struct PreviewFacts {
  bool parsing = false;
  bool overlay = false;
  bool error = false;
  bool telegram = false;
  std::optional<QString> kind{};
  bool subscription = false;
  bool wireGuard = false;
  bool clash = false;
};
PreviewState previewFor(const PreviewFacts& facts);

// The display-name caption and field over the preview area. The area holds
// what `cards` builds for the state ("parsing", "error" and "empty" are
// built here when it gives nothing); the field is enabled only with a kind
// and no error, its text kept across states.
// A change of state cross-fades the area over 180 ms on `clock` (the old
// view fading out above the new one, taking no input); a change inside one
// state updates in place.
using PreviewCardBuilder = std::function<QWidget*(PreviewState, QWidget* parent)>;
inline constexpr std::chrono::milliseconds kPreviewCrossFade{180};
class ImportPreviewColumn final : public QWidget {
 public:
  ImportPreviewColumn(PreviewCardBuilder cards, ImportTexts texts, QWidget* parent = nullptr,
                      std::shared_ptr<common::Clock> clock = nullptr);
  ~ImportPreviewColumn() override;
  void setFacts(const PreviewFacts& facts);
  PreviewState state() const { return state_; }
  QLineEdit* nameField() const { return name_; }
  QWidget* area() const { return area_; }
  QWidget* shown() const { return shown_; }
  // The view fading out while a cross-fade runs, else none; how far the
  // fade has come (0 to 1; 1 when none runs).
  QWidget* fadingOut() const { return fadingOut_; }
  double fadeProgress() const { return fadeProgress_; }
  // A change of state builds the area anew; the same state refreshes it in
  // place through the builder's widget (the cards keep themselves current).
  int rebuilds() const { return rebuilds_; }
  // Builds the area anew in the same state (its content changed).
  void refresh();

 private:
  void build(bool crossFade);
  void startFade(QWidget* old);
  void stepFade();
  void finishFade();
  PreviewCardBuilder cards_;
  ImportTexts texts_;
  PreviewFacts facts_;
  PreviewState state_ = PreviewState::empty;
  QLineEdit* name_ = nullptr;
  QWidget* area_ = nullptr;
  QPointer<QWidget> shown_;
  int rebuilds_ = 0;
  std::shared_ptr<common::Clock> clock_;
  QPointer<QWidget> fadingOut_;
  double fadeProgress_ = 1.0;
  common::Clock::TimePoint fadeStart_{};
  std::optional<common::Clock::TimerId> fadeTick_;
};

// The wide page: the header, the picker, and the input panel beside (from
// 860 px) or over the preview column, placed by `importPanesGeometry`.
struct WidePagePanes {
  ImportHeader* header = nullptr;
  SourcePicker* picker = nullptr;
  QWidget* input = nullptr;
  ImportPreviewColumn* preview = nullptr;
};
class ImportWidePage final : public QWidget {
 public:
  // The page takes ownership of the panes.
  ImportWidePage(WidePagePanes panes, double textScale, QWidget* parent = nullptr);
  // Replaces the input panel (a new source).
  void setInput(QWidget* input);
  const WidePagePanes& panes() const { return sections_; }
  QWidget* panesArea() const { return panes_; }
  // A notice that floats over the bottom of the page (the clipboard
  // banner): it comes and goes without moving anything; none removes it.
  void setFloatingBanner(QWidget* banner);
  QWidget* floatingBanner() const { return banner_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void placePanes();
  void placeBanner();
  WidePagePanes sections_;
  QPointer<QWidget> banner_;
  double textScale_;
  QWidget* panes_ = nullptr;
  QScrollArea* scroller_ = nullptr;
  QWidget* content_ = nullptr;
};

// The compact sheet: a barrier in the background colour at 0.92 opacity
// (a tap on it closes the screen) and the panel at the bottom with its
// handle bar; the content scrolls. `setContent` swaps the source list for
// the preview and back.
class CompactImportSheet final : public QWidget {
 public:
  CompactImportSheet(std::function<void()> onClose, QWidget* parent = nullptr);
  void setContent(QWidget* content);
  void setBottomInset(int inset);
  QWidget* panel() const { return panel_; }
  QWidget* content() const { return content_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void placePanel();
  std::function<void()> onClose_;
  QWidget* panel_ = nullptr;
  QScrollArea* scroller_ = nullptr;
  QPointer<QWidget> content_;
  int bottomInset_ = 0;
};

// The compact source list: title, subtitle, the rows (QR shown disabled;
// the corporate row only with `onCorporate`), the message box, and below it
// the clipboard banner when one is given and no message is shown.
struct SourceListInputs {
  std::optional<QString> message;
  QWidget* clipboardBanner = nullptr;  // taken over
};
struct SourceListActions {
  std::function<void(ImportSource)> onSelect;
  std::function<void()> onCorporate{};  // none: no corporate row
};
class ImportSourceList final : public QWidget {
 public:
  ImportSourceList(SourceListInputs inputs, SourceListActions actions, ImportTexts texts, QWidget* parent = nullptr);
  std::vector<SourceTile*> rows() const { return rows_; }
  QLabel* messageLabel() const { return message_; }

 private:
  std::vector<SourceTile*> rows_;
  QLabel* message_ = nullptr;
};

// The compact preview: the "{kind} detected" header with the source label,
// the name field (not for a Telegram proxy), the message, the card slot,
// Import (or the Telegram actions) and Cancel.
struct CompactPreviewInputs {
  QString kindLabel;
  QString sourceLabel;
  bool telegram = false;
  std::optional<QString> message{};
  bool canImport = false;
  QWidget* card = nullptr;  // taken over
};
struct CompactPreviewActions {
  std::function<void()> onImport;
  std::function<void()> onCancel;
  std::function<void()> onOpenTelegram{};
  std::function<void()> onCopyLink{};
};
class CompactPreviewView final : public QWidget {
 public:
  CompactPreviewView(CompactPreviewInputs inputs, CompactPreviewActions actions, ImportTexts texts,
                     QWidget* parent = nullptr);
  QLineEdit* nameField() const { return name_; }
  QPushButton* importButton() const { return import_; }

 private:
  QLineEdit* name_ = nullptr;
  QPushButton* import_ = nullptr;
};

// The paste sheet: "From clipboard" (replaces the text when the clipboard
// holds one), the field (4 to 10 lines), Cancel and Done.
class PasteSheet final : public QWidget {
  Q_OBJECT
 public:
  PasteSheet(QString initial, std::function<QString()> clipboardText, ImportTexts texts, QWidget* parent = nullptr);
  QPlainTextEdit* field() const { return field_; }

 Q_SIGNALS:
  void finished(std::optional<QString> text);

 private:
  void fitField();
  std::function<QString()> clipboardText_;
  QPlainTextEdit* field_ = nullptr;
};

// Shows `sheet` (taken over) at the bottom of the navigator of `from`'s page
// over a barrier that closes it; settles with what the sheet was popped
// with. Without a router it settles at once with nothing.
bridge::Future<std::any> showSheet(QWidget* from, QWidget* sheet);
// The paste sheet on `from`'s navigator: the edited text after Done, none
// after Cancel or a tap outside.
bridge::Future<std::optional<QString>> openPasteSheet(QWidget* from, QString initial,
                                                      std::function<QString()> clipboardText, ImportTexts texts);

}  // namespace vexo::app::imports
