#pragma once
// The notice a share sheet shows in place of the QR code when the
// configuration text is too long for one: a warning mark, "Config too
// large for QR", the text's length in characters, and a button that copies
// the text anyway. The text itself never reaches the notice.
#include <QString>
#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;

namespace vexo::app::diagnostics::cards {

// The longest configuration text drawn as a QR code, in characters.
inline constexpr qsizetype kQrTextLimit = 2500;
// Whether a text of `length` characters gets the notice instead of a code.
inline bool qrSizeNoticeFor(qsizetype length) { return length > kQrTextLimit; }

class QrSizeNotice final : public QWidget {
  Q_OBJECT

 public:
  // `onCopy`: the action that copies the text; `textsFrom`: where the
  // catalogue and theme are found.
  QrSizeNotice(qsizetype textLength, std::function<void()> onCopy, QWidget* textsFrom, QWidget* parent = nullptr);
  QLabel* titleLabel() const { return title_; }
  QLabel* bodyLabel() const { return body_; }
  QPushButton* copyButton() const { return copy_; }

 private:
  std::function<void()> onCopy_;
  QLabel* title_ = nullptr;
  QLabel* body_ = nullptr;
  QPushButton* copy_ = nullptr;
};

}  // namespace vexo::app::diagnostics::cards
