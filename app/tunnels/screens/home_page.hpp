#pragma once
// The home screen's pieces: the tunnel pane (`ZaviraPane`) with its title
// row, and what the tunnel list page places at its top and in its empty
// state (header bar, search field, add button, section count, the "no
// tunnels" panel). The list pane and the pane's body come from their own
// files; the page that puts them side by side is `ZavirasPage`.

#include <QLineEdit>
#include <QPointer>
#include <QString>
#include <QToolButton>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/bridge/types_tunnel.hpp"
#include "app/tunnels/store/zavira_entry.hpp"

class QHBoxLayout;
class QLabel;
class QVBoxLayout;

namespace vexo::app::texts {
class AppLocalizations;
}

namespace vexo::app::tunnels {
class ZaviraListModel;
class ActiveZaviraController;
class ZaviraSession;
}  // namespace vexo::app::tunnels

namespace vexo::app::tunnels::screens {

// What the pane's title row holds at a title width W and text scale s.
struct ZaviraPaneTitleParts {
  bool kindBadge = false;
  bool proxyModeSelector = false;
  bool addressChip = false;
  bool operator==(const ZaviraPaneTitleParts&) const = default;
};
inline constexpr double kTitleFixedWidth = 22;
inline constexpr double kTitleScaledWidth = 104;
inline constexpr double kKindBadgeWidth = 105;
inline constexpr double kProxyModeSelectorWidth = 206;
inline constexpr double kAddressChipWidth = 210;
// The title row's budget: the badge needs 105·s of what is left after the
// title's 22 + 104·s, the selector 206 after that, the address chip 210·s
// after the selector.
ZaviraPaneTitleParts zaviraPaneTitleParts(double width, double scale, bool hasKind);

// The line the status card shows under the tunnel's state: "Auto" for an
// automatic entry; a WireGuard entry's preview endpoint, else its custom
// name, else its display name; a Clash entry's custom name, else its
// display name.
QString zaviraCardLine(const texts::AppLocalizations& catalogue, const ZaviraEntry& entry);
// The title row shows the entry's title only where the card does not say it
// already.
bool zaviraPaneShowsTitle(const texts::AppLocalizations& catalogue, const ZaviraEntry& entry);

// The accent glow behind a compact pane: a radial gradient of the accent at
// 17 % and 6 % to transparent, centred beyond the top right corner.
class PaneBackdrop final : public QWidget {
  Q_OBJECT
 public:
  explicit PaneBackdrop(QWidget* child, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// The selected tunnel's pane: its title row over the detail page body, or
// "Zavira not found" once the id is gone. Rebuilds once per loop turn after
// the list or the controller changes, and on width changes.
class ZaviraPane final : public QWidget {
  Q_OBJECT
 public:
  explicit ZaviraPane(std::string zaviraId, QWidget* parent = nullptr);

  const std::string& zaviraId() const { return id_; }
  bool found() const { return found_; }
  bool isActive() const { return active_; }
  const ZaviraPaneTitleParts& titleParts() const { return parts_; }
  // The back button of the compact pane: pops, else goes to "/tunnels".
  void goBack();
  // Rebuilds now (tests; the models' changes ask for it queued).
  void rebuild();

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void bindModels();
  void scheduleRebuild();
  QWidget* buildTitleRow(const ZaviraEntry& entry, bool compact);
  QToolButton* backButton();

  std::string id_;
  QPointer<ZaviraListModel> list_;
  QPointer<ActiveZaviraController> controller_;
  bool bound_ = false;
  bool pending_ = false;
  bool shown_ = false;
  bool rebuilding_ = false;
  bool found_ = false;
  bool active_ = false;
  std::optional<bridge::ZaviraBackendKind> kind_;
  std::weak_ptr<ZaviraSession> kindSession_;  // whose kind `kind_` is
  ZaviraPaneTitleParts parts_;
  QString shape_;
  QWidget* content_ = nullptr;
};

// An icon button of the header: 32×32 at least, muted, the label as tooltip.
class HeaderIconButton final : public QToolButton {
  Q_OBJECT
 public:
  HeaderIconButton(const QString& glyph, const QString& label, std::function<void()> action, bool badged,
                   QWidget* parent = nullptr);
  // The routing button: the header lays the dot of new routing problems
  // over its corner.
  bool badged() const { return badged_; }

 private:
  bool badged_ = false;
};

// The 56-pixel bar over the tunnel list: the product mark and, outside the
// compact layout, the routing, settings and logs buttons.
class HomeHeaderBar final : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kHeight = 56;
  explicit HomeHeaderBar(QWidget* parent = nullptr);
  void rebuild();

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  bool compact_ = false;
  bool built_ = false;
  QHBoxLayout* row_ = nullptr;
  QWidget* buttons_ = nullptr;
};

// A centred shield square over a title, a muted hint and one button to
// "/import", built when first shown; its children are named by `prefix`
// ("<prefix>Title", "<prefix>Hint", "<prefix>Import", "<prefix>Shield").
class ShieldPanel : public QWidget {
  Q_OBJECT
 public:
  struct Texts {
    QString title, hint, button;
  };

 protected:
  ShieldPanel(QString prefix, std::function<Texts(const texts::AppLocalizations&)> texts, bool filledButton,
              QWidget* parent);
  void showEvent(QShowEvent* event) override;

 private:
  QString prefix_;
  std::function<Texts(const texts::AppLocalizations&)> texts_;
  bool filled_ = false;
  bool built_ = false;
};

// The panel of an empty list: "No tunnels yet", the import hint and a
// button to "/import".
class NoZavirasPanel final : public ShieldPanel {
  Q_OBJECT
 public:
  explicit NoZavirasPanel(QWidget* parent = nullptr);
};

// The wide layout's detail side while no tunnel and no corporate
// connection is selected: "No tunnel selected", the hint to pick one on
// the left and "+ Import".
class NoZaviraSelectedPane final : public ShieldPanel {
  Q_OBJECT
 public:
  explicit NoZaviraSelectedPane(QWidget* parent = nullptr);
};

// The 36×36 plus button of the list page.
class AddZaviraButton final : public QToolButton {
  Q_OBJECT
 public:
  static constexpr int kSize = 36;
  explicit AddZaviraButton(std::function<void()> action, QWidget* parent = nullptr);

 protected:
  void showEvent(QShowEvent* event) override;
};

// "label · count" in the muted colour, 6 pixels apart.
class SectionCountLabel final : public QWidget {
  Q_OBJECT
 public:
  SectionCountLabel(const QString& label, int count, QWidget* parent = nullptr);
  QString shownText() const;

 private:
  QLabel* label_ = nullptr;
  QLabel* dot_ = nullptr;
  QLabel* count_ = nullptr;
};

// The list's search field: typing and the clear button report the text.
class ZaviraSearchField final : public QWidget {
  Q_OBJECT
 public:
  explicit ZaviraSearchField(std::function<void(const QString&)> onChanged, QWidget* parent = nullptr);
  QLineEdit* editor() const { return edit_; }
  QToolButton* clearButton() const { return clear_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QLineEdit* edit_ = nullptr;
  QToolButton* clear_ = nullptr;
  std::function<void(const QString&)> onChanged_;
};

}  // namespace vexo::app::tunnels::screens
