#pragma once
// Small views of the import screen beside the preview cards: the banner
// offering what the clipboard holds, the card for a subscription already in
// the list, the compact source row and the compact summary row. They show
// what they are given and raise the actions; the screen decides the rest.

#include <QColor>
#include <QString>
#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;

namespace vexo::app::shell {
struct AppColors;
}

namespace vexo::app::imports {

// `floating`: it stands over other content (the wide page's bottom), so
// its tint is laid on an opaque surface (`floatingBannerGround`) and
// outlined.
QColor floatingBannerGround(const shell::AppColors& colors);

class ClipboardDetectedBanner : public QWidget {
 public:
  ClipboardDetectedBanner(const QString& kindName, std::function<void()> onPaste, QWidget* parent = nullptr,
                          bool floating = false);
  QLabel* sentence() const { return sentence_; }
  QPushButton* pasteButton() const { return paste_; }

 private:
  QLabel* sentence_ = nullptr;
  QPushButton* paste_ = nullptr;
};

class SubscriptionAlreadyAddedCard : public QWidget {
 public:
  SubscriptionAlreadyAddedCard(const QString& name, bool offerClashFormat, std::function<void()> onSwitch,
                               std::function<void()> onClose, QWidget* parent = nullptr);
};

struct SourceRowSpec {
  QString icon;  // a short glyph
  QString title;
  QString subtitle;
};

// A full-width row; without onTap it is disabled and its texts are faint.
class SourceRow : public QWidget {
 public:
  SourceRow(SourceRowSpec spec, std::function<void()> onTap, QWidget* parent = nullptr);

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  std::function<void()> onTap_;
};

QWidget* makeSummaryRow(const QString& label, const QString& value, bool mono, QWidget* parent);

}  // namespace vexo::app::imports
