#pragma once
// The "Corporate networks" block at the top of the home list: one row per
// corporate connection that the list's search lets through, with its state
// dot, name, status line and switch; a tap opens its page, a long press or
// a right click its menu (settings, delete). The block changes nothing
// itself: every action goes through the CorporateController or the router.
//
//   auto* block = new CorporateNetworkList(parent);
//   block->setInputs(query, corporateIdFromLocation(router->currentLocation()));
#include <QAbstractButton>
#include <QFrame>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/future.hpp"
#include "app/common/clock.hpp"
#include "app/common/press_gesture.hpp"
#include "app/corporate/corp_status_line.hpp"
#include "app/corporate/corporate_connection.hpp"

class QLabel;
class QVBoxLayout;

namespace vexo::app::shell {
class AppStateModel;
}
namespace vexo::app::common {
class TextWithTrailingAction;
}

namespace vexo::app::corporate {

class CorporateController;

// The corporate connection a location names: the second path segment of
// "/corporate/<id>" and "/corporate/<id>/…" (so "/corporate/new" gives
// "new"); none for any other location.
std::optional<std::string> corporateIdFromLocation(const QString& location);

// The connections the home list shows: none while corporate connections are
// not available, else those whose name or server address holds the query
// (any case; all for an empty one), in the controller's order.
std::vector<CorporateConnection> corporateMatches(const std::vector<CorporateConnection>& connections, bool available,
                                                  const QString& query);
std::vector<CorporateConnection> corporateMatches(const CorporateController& controller, const QString& query);

// Whether `location` is a page of the connection `id` ("/corporate/<id>" or
// below it; not "/corporate/<id>x").
bool locationShowsCorporate(const QString& location, const std::string& id);

// The dot's colour for a tone: quiet faint, connected accent, busy amber,
// failed red.
QColor corpToneColor(const QWidget* context, CorpStatusTone tone);

// The row's switch: its value is what the controller reports; a click asks
// for the other value through the row.
class CorporateSwitch final : public QAbstractButton {
 public:
  explicit CorporateSwitch(QWidget* parent = nullptr);
  void setOn(bool on);
  bool on() const { return on_; }
  QSize sizeHint() const override { return {40, 22}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool on_ = false;
};

// One connection: a card with the dot ("corp-dot-<id>"), the name over the
// status line, and the switch ("corp-switch-<id>") beside them while the
// status fits on one line, else below.
class CorporateNetworkRow final : public QFrame {
  Q_OBJECT
 public:
  CorporateNetworkRow(CorporateConnection connection, bool selected, bool tunEnabled, QWidget* parent = nullptr);
  ~CorporateNetworkRow() override;

  const CorporateConnection& connection() const { return connection_; }
  bool selected() const { return selected_; }
  const CorpStatusLine& statusLine() const { return line_; }
  CorporateSwitch* powerSwitch() const { return switch_; }
  // Reads the controller again and redraws.
  void refresh(bool tunEnabled);
  // How long a press is held before the menu opens, on the row's clock.
  void setLongPressDelay(std::chrono::milliseconds delay) { gesture_.setDelay(delay); }
  void setClock(std::shared_ptr<common::Clock> clock) { gesture_.setClock(std::move(clock)); }
  // Opens the menu at `anchor` (navigator view coordinates) and runs the
  // chosen entry while the row is still there.
  bridge::Future<void> openMenu(QRect anchor);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void switchChanged(bool on);
  QRect rectInOverlay() const;

  CorporateConnection connection_;
  bool selected_;
  bool tunEnabled_;
  CorpStatusLine line_;
  QWidget* dot_ = nullptr;
  QLabel* name_ = nullptr;
  QLabel* status_ = nullptr;
  CorporateSwitch* switch_ = nullptr;
  common::TextWithTrailingAction* parts_ = nullptr;
  common::PressGesture gesture_;
};

// The block: the caption "CORPORATE NETWORKS" and the rows, or nothing at
// all (hidden) when no connection passes the search. It follows the
// controller and the TUN switch of the app state found above it.
class CorporateNetworkList final : public QWidget {
  Q_OBJECT
 public:
  explicit CorporateNetworkList(QWidget* parent = nullptr);

  // The list's search text and the id of the corporate page that is open.
  void setInputs(std::optional<QString> searchText, std::optional<std::string> openId);
  const std::vector<CorporateConnection>& shown() const { return shown_; }
  CorporateNetworkRow* rowOf(const std::string& id) const;
  // Rebuilds now (the models' changes ask for it on the next loop turn).
  void rebuild();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void bindModels();
  void scheduleRebuild();
  bool tunEnabled() const;

  QPointer<CorporateController> controller_;
  QPointer<shell::AppStateModel> appState_;
  bool bound_ = false;
  bool queued_ = false;
  std::optional<QString> search_;
  std::optional<std::string> openId_;
  std::vector<CorporateConnection> shown_;
  QString shape_;  // what the rows were built for
  QVBoxLayout* column_ = nullptr;
  QLabel* caption_ = nullptr;
  std::vector<QPointer<CorporateNetworkRow>> rows_;
};

// The menu's delete: asks, then (the open page of the connection left for
// "/tunnels" first) deletes through the controller; a failure is logged and
// shown for 4 s.
bridge::Future<void> deleteCorporateFromRow(QWidget* row, CorporateConnection connection);

}  // namespace vexo::app::corporate
