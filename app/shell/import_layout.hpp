#pragma once
// The wide-layout frame of the import screen: the header (title, back,
// import), a divider, and the body with the source tabs and the panes area.
// The panes stand side by side from 860 logical pixels of width; below that
// they are stacked, each half the height, when the height allows two panes
// of at least 260 pixels scaled by the text scale; otherwise the panes
// scroll, each as high as the larger of the area's height and that minimum.
//
// The screen's logic (recognising the input, the preview, importing) is the
// import screen's; this frame shows its state and hands its actions back.

#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "app/texts/app_localizations.hpp"

class QAbstractButton;
class QPlainTextEdit;
class QScrollArea;
class QLabel;

namespace vexo::app::shell {

inline constexpr int kImportPanesRowFrom = 860;
inline constexpr int kImportPaneMinHeight = 260;
inline constexpr int kImportPaneGapRow = 18;
inline constexpr int kImportPaneGapStacked = 14;
inline constexpr int kImportBodyPaddingH = 28;
inline constexpr int kImportBodyPaddingV = 22;
inline constexpr int kImportTabsGap = 18;

enum class ImportPanesArrangement { row, column, scrolling };

// Where the two panes go in an area of `area` logical pixels. In the
// scrolling arrangement the rectangles are in the scrolled content, which
// is `contentHeight` high.
struct ImportPanesGeometry {
  ImportPanesArrangement arrangement = ImportPanesArrangement::row;
  QRect input;
  QRect preview;
  int contentHeight = 0;
  bool operator==(const ImportPanesGeometry&) const = default;
};
ImportPanesGeometry importPanesGeometry(QSize area, double textScale);

// The name the preview shows for the input: without a preview, none; else
// the first of the detected name, the preview's title and the name field
// that is not empty once cleaned (`sanitizeSingleLine`), cleaned; an empty
// text when all are.
struct ImportPreviewNames {
  QString detectedName;
  QString title;
};
std::optional<QString> importDisplayName(const std::optional<ImportPreviewNames>& preview, const QString& nameField);

// The preview pane's check actions over the screen's input state. "Check
// again" checks the pending input, else the current one. When a re-check is
// offered, accepting it keeps the pending input and the entered text
// together (pending, a line break, entered), clears the offer and checks the
// pending input; dismissing clears the offer and resets the hint. The
// subscription row shows only with a known subscription and no offer.
struct ImportInputState {
  QString enteredText;
  std::optional<QString> pendingInput{};
  bool recheckOffered = false;
  bool knownSubscription = false;
};
QString importCheckAgainInput(const ImportInputState& state);
// The input to check; none when no input is pending (nothing changes then).
std::optional<QString> acceptImportRecheck(ImportInputState& state);
void dismissImportRecheck(ImportInputState& state, const std::function<void()>& resetHint);
bool showsImportSubscriptionRow(const ImportInputState& state);

// What the frame shows of the screen's state, and the screen's actions.
struct ImportLayoutState {
  int source = 0;  // 0 file, 1 paste, 2 and above QR
  bool corporateOffered = false;
  bool importEnabled = false;
  double textScale = 1.0;
  QString enteredText{};
  QString hintText{};
  QString qrMessage{};
  bool qrBusy = false;
  std::optional<QString> displayName{};
};

struct ImportLayoutActions {
  std::function<void()> back{};
  std::function<void()> import{};
  std::function<void(int)> selectSource;
  std::function<void()> pickFile{};
  std::function<void()> paste{};
  std::function<void()> pickImage;
  std::function<void(QString)> textEdited{};
};

class ImportScreenFrame : public QWidget {
 public:
  ImportScreenFrame(ImportLayoutState state, ImportLayoutActions actions,
                    std::shared_ptr<const texts::AppLocalizations> catalogue, QWidget* parent = nullptr);

  void setState(ImportLayoutState state);
  const ImportLayoutState& state() const { return state_; }

  ImportPanesArrangement arrangement() const { return geometry_.arrangement; }
  QWidget* inputPane() const { return inputPane_; }
  QWidget* previewPane() const { return previewPane_; }
  QWidget* panesArea() const { return panesArea_; }
  QAbstractButton* pickImageButton() const { return pickImage_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void rebuildInputPane();
  void refreshTexts();
  void placePanes();

  ImportLayoutState state_;
  ImportLayoutActions actions_;
  std::shared_ptr<const texts::AppLocalizations> texts_;
  ImportPanesGeometry geometry_;
  QWidget* panesArea_ = nullptr;
  QScrollArea* scroller_ = nullptr;
  QWidget* content_ = nullptr;
  QWidget* inputPane_ = nullptr;
  QWidget* previewPane_ = nullptr;
  QWidget* tabs_ = nullptr;
  QWidget* divider_ = nullptr;
  QAbstractButton* importButton_ = nullptr;
  QAbstractButton* pickImage_ = nullptr;
  QPlainTextEdit* pasteEdit_ = nullptr;
  QLabel* previewName_ = nullptr;
  QLabel* previewHint_ = nullptr;
  int builtSource_ = -1;
};

}  // namespace vexo::app::shell
