#pragma once
// The two questions a corporate gateway puts during a sign-in, as dialog
// contents for the router's dialog entries, and the box that shows one
// certificate fingerprint:
//
//   ServerMessageDialog      the gateway's banner: "Disconnect" or "Accept"
//   ServerCertificateDialog  trust a fingerprint the device does not know,
//                            or one that replaced the trusted fingerprint
//   FingerprintBox           one fingerprint, optionally captioned (also
//                            the detail page's failure card)
//
// Each dialog answers once through `answered` (GatewayQuestion): true for
// its positive button, false for the other. Banners, hosts and fingerprints come from
// outside and are only ever shown as plain text.

#include <QString>
#include <QWidget>

#include <optional>
#include <string>

#include "app/corporate/corporate_connection.hpp"

class QLabel;
class QPushButton;
class QScrollArea;

namespace vexo::app::corporate {

class FingerprintBox final : public QWidget {
 public:
  // `innerSpacing`: the room between the border and the texts (10 px when
  // not given). The colours are those of the theme above `parent`.
  explicit FingerprintBox(const QString& fingerprint, std::optional<QString> caption = std::nullopt,
                          std::optional<int> innerSpacing = std::nullopt, QWidget* parent = nullptr);

  QString fingerprint() const { return fingerprint_; }
  // The fingerprint's selectable line; the caption's, none without one.
  QLabel* valueLabel() const { return value_; }
  QLabel* captionLabel() const { return caption_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString fingerprint_;
  QLabel* value_ = nullptr;
  QLabel* caption_ = nullptr;
};

// What both questions share: the shell's dialog panel, a 400 px content
// area (24 px sides; a narrower window narrows both) and one answer.
class GatewayQuestion : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kContentWidth = 400;

  QSize sizeHint() const override;

 signals:
  // True for the positive button, false for the other; once.
  void answered(bool yes);

 protected:
  GatewayQuestion();
  void answer(bool yes);
  void paintEvent(QPaintEvent* event) override;

 private:
  bool answered_ = false;
};

class ServerMessageDialog final : public GatewayQuestion {
  Q_OBJECT

 public:
  // A banner higher than this scrolls.
  static constexpr int kMaxBannerHeight = 320;

  // `textsFrom`: a widget of the screen tree whose catalogue and theme the
  // dialog takes (the router's view).
  ServerMessageDialog(const QString& banner, QWidget* textsFrom);

  QLabel* bannerLabel() const { return banner_; }
  QScrollArea* scroller() const { return scroller_; }
  QPushButton* disconnectButton() const { return disconnect_; }
  QPushButton* acceptButton() const { return accept_; }

 private:
  QLabel* banner_ = nullptr;
  QScrollArea* scroller_ = nullptr;
  QPushButton* disconnect_ = nullptr;
  QPushButton* accept_ = nullptr;
};

class ServerCertificateDialog final : public GatewayQuestion {
  Q_OBJECT

 public:
  static constexpr int kMaxContentHeight = 360;

  // Unknown: nothing was trusted before, or the trusted fingerprint is the
  // presented one. Changed: another fingerprint was trusted before.
  enum class Variant { unknown, changed };

  ServerCertificateDialog(const CorporateConnection& connection, const std::string& presentedPin, QWidget* textsFrom);

  Variant variant() const { return variant_; }
  QLabel* titleLabel() const { return title_; }
  QLabel* explanationLabel() const { return explanation_; }
  // The previous fingerprint's box (changed only) and the presented one's.
  FingerprintBox* previousBox() const { return previous_; }
  FingerprintBox* presentedBox() const { return presented_; }
  QPushButton* cancelButton() const { return cancel_; }
  QPushButton* trustButton() const { return trust_; }

 private:
  Variant variant_ = Variant::unknown;
  QLabel* title_ = nullptr;
  QLabel* explanation_ = nullptr;
  FingerprintBox* previous_ = nullptr;
  FingerprintBox* presented_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QPushButton* trust_ = nullptr;
};

}  // namespace vexo::app::corporate
