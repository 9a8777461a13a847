#pragma once
// The wide import screen's preview cards: stateless views over values the
// screen already holds (a WireGuard, Clash or Telegram summary, a fetched
// subscription), made of small shared pieces (header tag, field rows, stats,
// chips, section captions). The cards raise their actions through the
// callbacks they are given; they keep no state of their own.

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

#include "app/import/preview_texts.hpp"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace vexo::app::imports {

struct SubscriptionFetchResult;
class UserAgentChoice;

// A box whose children wrap like words, `gap` pixels apart both ways.
class PreviewChipFlow : public QWidget {
 public:
  explicit PreviewChipFlow(const std::vector<PreviewChipSpec>& chips, QWidget* parent = nullptr);
  QStringList chipTexts() const;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  int place(int width, bool apply) const;
  std::vector<QLabel*> chips_;
};

QWidget* makePreviewCardHeader(const QString& title, QWidget* parent);
QWidget* makePreviewFieldRow(const QString& label, const QString& value, bool mono, QWidget* parent);
QWidget* makePreviewStat(const QString& label, const QString& value, bool highlighted, QWidget* parent);
QLabel* makePreviewSectionLabel(const QString& text, QWidget* parent);

struct PreviewExample {
  QString label;
  QStringList sample;
};
enum class PreviewTone { muted, danger };
// The message shown instead of a card (nothing picked yet, an error), with
// the accepted formats when `examples` is given.
QWidget* makePreviewMessage(PreviewTone tone, const QString& title, const QString& text,
                            const std::optional<std::vector<PreviewExample>>& examples, QWidget* parent);
// The accepted-format examples in their fixed order.
std::vector<PreviewExample> acceptedFormatExamples();

class WireGuardPreviewCard : public QWidget {
 public:
  WireGuardPreviewCard(const WireGuardSummary& summary, QWidget* parent = nullptr);
};

class ClashPreviewCard : public QWidget {
 public:
  ClashPreviewCard(const ClashYamlSummary& summary, const std::optional<QString>& linkScheme,
                   QWidget* parent = nullptr);
};

// The routing switch (identity key "import-apply-routing").
QCheckBox* makeApplyRoutingSwitch(const QString& name, bool value, std::function<void(bool)> onChanged,
                                  QWidget* parent);
// The warning of a subscription without servers ("zero-servers-warning"):
// an answer whose entries were all the provider's notices names them,
// any other says that no servers were recognised.
QWidget* makeZeroServersWarning(const SubscriptionFetchResult& result, QWidget* parent);

struct SubscriptionCardInputs {
  std::optional<QString> routingName;
  bool applyRouting = false;
  std::function<void(bool)> onApplyRoutingChanged;
  // The screen's User-Agent field; the card places it in its advanced part.
  QLineEdit* userAgentField = nullptr;
  std::function<void()> onUserAgentSubmitted;
  QString clashMetaUserAgent;
  std::function<void()> onUserAgentChosen;
};

class SubscriptionPreviewCard : public QWidget {
 public:
  SubscriptionPreviewCard(const SubscriptionFetchResult& result, SubscriptionCardInputs inputs,
                          QWidget* parent = nullptr);
  QWidget* advancedPart() const { return advanced_; }

 private:
  QWidget* advanced_ = nullptr;
};

class TelegramPreviewCard : public QWidget {
 public:
  TelegramPreviewCard(const TelegramProxyImport& import, std::function<void()> onOpenTelegram,
                      std::function<void()> onCopyTelegramLink, QWidget* parent = nullptr);
};

}  // namespace vexo::app::imports
