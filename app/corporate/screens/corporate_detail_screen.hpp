#pragma once
// The page of one corporate connection, "/corporate/:id":
//
//   CorporateDetailPage    looks the id up in the CorporateController; an
//                          id that names no connection reads "Zavira not
//                          found". In the compact layout a back button pops,
//                          or goes to "/tunnels" with nothing to pop.
//   CorporateDetailScreen  the connection itself, in one scrolling column:
//                          the live part (header card, regular-VPN note,
//                          live tiles), what goes to the corporate network,
//                          the full-tunnel notice and the connection's own
//                          activity.
//
// The screen follows the CorporateController, the app state's TUN switch,
// the main tunnel's phase and the appearance's activity switch (on without
// an appearance model). It changes nothing itself: every action goes
// through the controller.
#include <QPointer>
#include <QScrollArea>
#include <QString>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/common/clock.hpp"
#include "app/corporate/corp_route_views.hpp"
#include "app/corporate/screens/corporate_detail_texts.hpp"

class QLabel;
class QVBoxLayout;

namespace vexo::app::shell {
class AppStateModel;
class AppearanceModel;
}  // namespace vexo::app::shell
namespace vexo::app::tunnels {
class ActiveZaviraController;
}
namespace vexo::app::corporate {
class CorporateController;
}

namespace vexo::app::corporate::screens {

class CorporateLivePart;

class CorporateDetailScreen final : public QScrollArea {
  Q_OBJECT

 public:
  explicit CorporateDetailScreen(std::string id, QWidget* parent = nullptr);

  const std::string& id() const { return id_; }
  CorporateLivePart* livePart() const { return live_; }
  const CorpDetailParts& parts() const { return parts_; }
  // Rebuilds from the models now (otherwise once per loop turn after a
  // change).
  void rebuild();

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void bindModels();
  void scheduleRebuild();
  void placeRoutes(const CorporateConnection& connection, const bridge::CorpState& state);
  void placeFullNotice(const bridge::CorpState& state);
  void placeActivity();
  void power(CorpSwitchAction action);
  void switchOn();
  void openSettings();
  void trust(const std::string& pin);

  std::string id_;
  QPointer<CorporateController> corporate_;
  QPointer<shell::AppStateModel> appState_;
  QPointer<tunnels::ActiveZaviraController> tunnel_;
  QPointer<shell::AppearanceModel> appearance_;
  std::shared_ptr<common::Clock> clock_;
  bool bound_ = false;
  bool rebuildQueued_ = false;
  QWidget* body_ = nullptr;
  QVBoxLayout* column_ = nullptr;
  CorporateLivePart* live_ = nullptr;
  CorpDetailParts parts_;
  QWidget* routes_ = nullptr;
  std::optional<std::pair<std::vector<CorpRouteGroup>, bool>> routesShown_;
  QWidget* fullNotice_ = nullptr;
  std::optional<bool> fullNoticeShown_;
  QWidget* activity_ = nullptr;
};

class CorporateDetailPage final : public QWidget {
  Q_OBJECT

 public:
  CorporateDetailPage(std::string id, bool compact, QWidget* parent = nullptr);

  bool found() const { return screen_ != nullptr; }
  CorporateDetailScreen* screen() const { return screen_; }
  void goBack();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void rebuild();

  std::string id_;
  bool compact_ = false;
  bool bound_ = false;
  QVBoxLayout* column_ = nullptr;
  CorporateDetailScreen* screen_ = nullptr;
  QLabel* notFound_ = nullptr;
};

}  // namespace vexo::app::corporate::screens
