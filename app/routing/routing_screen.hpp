#pragma once
// The routing screen ("/routing"): the routing switch, the active preset,
// the routing issues and the stored presets with their search, activation,
// opening, refresh and delete, and the ways to add one (an address, a Happ
// share, the starter packs, Clash YAML). It follows the app state and the
// presets list once per loop turn; its search and highlight live as long as
// the page. A failed switch, activation, refresh or delete shows nothing:
// the models keep what the core had.

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/common/clock.hpp"
#include "app/shell/built_on_show_page.hpp"
#include "app/shell/place_log.hpp"
#include "app/shell/presets_list_model.hpp"

class QLabel;
class QPushButton;
class QScrollArea;
class QShowEvent;
class QVBoxLayout;

namespace vexo::app::shell {
class AppStateModel;
}

namespace vexo::app::diagnostics::cards {
class RoutingSwitchCard;
}

namespace vexo::app::routing {

class GeoFetchScheduler;
class PresetRow;
class PresetsHeader;
class RoutingIssuesCard;
class RoutingIssuesModel;
using diagnostics::cards::RoutingSwitchCard;

inline constexpr std::chrono::milliseconds kPresetHighlightFor{4000};

// The entries whose id contains the query, letter case aside; all for an
// empty query.
std::vector<shell::PresetListEntry> visiblePresets(const std::vector<shell::PresetListEntry>& entries,
                                                   const QString& query);

struct RoutingScreenModels {
  shell::PresetsListModel* presets = nullptr;  // required
  shell::AppStateModel* appState = nullptr;
  std::shared_ptr<RoutingIssuesModel> issues;
  GeoFetchScheduler* geoFetch = nullptr;
  // The display name of a subscription by id; none when it is not known.
  std::function<std::optional<QString>(const std::string& subscriptionId)> subscriptionName;
  std::shared_ptr<common::Clock> clock = common::systemClock();
};

class RoutingScreen final : public QWidget {
  Q_OBJECT

 public:
  RoutingScreen(RoutingScreenModels models, QWidget* textsFrom, QWidget* parent = nullptr);
  ~RoutingScreen() override;

  const QString& query() const { return query_; }
  void setQuery(const QString& query);
  const std::optional<std::string>& highlightedPresetId() const { return highlighted_; }
  int revealGeneration() const { return revealGeneration_; }
  bool highlightTimerRunning() const { return highlightTimer_.has_value(); }
  // What a starter pack's install answered: search cleared, that row
  // highlighted and revealed.
  void selectInstalled(const std::string& presetId);

  std::vector<PresetRow*> rows() const { return rows_; }
  PresetsHeader* header() const { return header_; }
  RoutingSwitchCard* switchCard() const { return switchCard_; }
  RoutingIssuesCard* issuesCard() const { return issuesCard_; }
  QWidget* activePresetCard() const { return activeCard_; }
  QWidget* emptyView() const { return empty_; }
  QWidget* progress() const { return progress_; }
  QPushButton* backButton() const { return back_; }
  QScrollArea* scrollArea() const { return scroll_; }
  // Builds anew from the models now.
  void rebuild();

  // The row and header actions, for the tests as for the controls.
  void activate(const std::string& presetId);
  void open(const std::string& presetId);
  bridge::Future<void> refreshFromSource(std::string presetId);
  bridge::Future<void> confirmDelete(std::string presetId);
  void addFromUrl();
  void importHapp();
  void openStarterPacks();
  void fromClashYaml();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void queueRebuild();
  void rowRevealed();
  void placeMargins();

  RoutingScreenModels models_;
  QPointer<QWidget> textsFrom_;
  QString query_;
  std::optional<std::string> highlighted_;
  std::optional<common::Clock::TimerId> highlightTimer_;
  int revealGeneration_ = 0;
  int revealedGeneration_ = 0;
  bool rebuildQueued_ = false;
  QPushButton* back_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QVBoxLayout* body_ = nullptr;
  RoutingSwitchCard* switchCard_ = nullptr;
  QWidget* activeSlot_ = nullptr;
  QWidget* activeCard_ = nullptr;
  RoutingIssuesCard* issuesCard_ = nullptr;
  PresetsHeader* header_ = nullptr;
  // Where the header's and the rows' controls are, for the end-to-end tests.
  shell::PlaceLog* places_ = nullptr;
  QWidget* list_ = nullptr;
  QWidget* empty_ = nullptr;
  QWidget* progress_ = nullptr;
  std::vector<PresetRow*> rows_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The page of "/routing" as the router builds it: the screen is made once
// the page sits in the app's tree, from the provider scope's models
// (nothing is shown without a presets list).
class RoutingPage final : public shell::BuiltOnShowPage<RoutingScreen> {
  Q_OBJECT

 public:
  explicit RoutingPage(QWidget* parent = nullptr);

 protected:
  RoutingScreen* build() override;
};

}  // namespace vexo::app::routing
