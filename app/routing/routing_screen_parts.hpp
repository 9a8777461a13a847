#pragma once
// The pieces of the routing screen that only it uses: the presets header
// with its search and add buttons, one preset row, and the age text of a
// preset's last update. The cards at the top, the selection dot, the
// search field and the empty list are the shared routing cards
// (app/diagnostics/cards). Preset ids and subscription names are outside
// texts: shown as plain text.

#include <QAbstractButton>
#include <QColor>
#include <QFrame>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "app/diagnostics/cards/routing_cards.hpp"
#include "app/shell/presets_list_model.hpp"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class QGraphicsOpacityEffect;
class QVariantAnimation;

namespace vexo::app::texts {
class AppLocalizations;
}

namespace vexo::app::routing {

using diagnostics::cards::ActivePresetCard;
using diagnostics::cards::ActivePresetCardInput;
using diagnostics::cards::PresetsEmptyView;
using diagnostics::cards::PresetSearchField;
using diagnostics::cards::RoutingSwitchCard;
using diagnostics::cards::SelectionDot;

// The card's input for a listed preset: its id is the name the user sees,
// the list's name field holds its description.
ActivePresetCardInput activePresetCardInput(const shell::PresetListEntry& entry);

// "never" without a time; else "{a}d ago", "{a}h ago", "just now" (under a
// minute, or a time ahead of `now`) or "{a}m ago" by whole units.
QString relativeAgeText(const texts::AppLocalizations& l, std::optional<std::uint64_t> lastUpdated,
                        std::chrono::system_clock::time_point now);

struct PresetRowActions {
  std::function<void()> onActivate;
  std::function<void()> onOpen;
  std::function<void()> onRefresh;  // none: the entry has no source
  std::function<void()> onDelete;
  std::function<void()> onRevealed;
};

// One stored preset: the active mark, the id (with the lock of a read-only
// preset and the subscription it came from), the counters and the age, the
// row actions shown while the pointer is over the row, and the chevron.
// The whole row opens the preset.
class PresetRow final : public QWidget {
  Q_OBJECT

 public:
  struct Look {
    bool isActive = false;
    bool isHighlighted = false;
    int revealGeneration = 0;
    std::optional<QString> subscriptionName;  // already cleaned; none: no line
    QString ageText;
  };
  PresetRow(const shell::PresetListEntry& entry, Look look, PresetRowActions actions, QWidget* textsFrom,
            QWidget* parent = nullptr);

  const std::string& presetId() const { return id_; }
  const Look& look() const { return look_; }
  bool hovered() const { return hovered_; }
  SelectionDot* activeMark() const { return mark_; }
  QToolButton* refreshButton() const { return refresh_; }
  QToolButton* deleteButton() const { return delete_; }
  QLabel* lockIcon() const { return lock_; }
  QLabel* subscriptionLine() const { return subscription_; }
  QLabel* countersLine() const { return counters_; }
  // The actions' opacity: 1 while hovered, 0 otherwise (after the fade).
  double actionsOpacity() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void setHovered(bool on);
  void reveal();

  std::string id_;
  Look look_;
  PresetRowActions actions_;
  bool hovered_ = false;
  double hoverMix_ = 0;  // 0 plain, 1 hover colour
  SelectionDot* mark_ = nullptr;
  QToolButton* refresh_ = nullptr;
  QToolButton* delete_ = nullptr;
  QLabel* lock_ = nullptr;
  QLabel* subscription_ = nullptr;
  QLabel* counters_ = nullptr;
  QWidget* actionsBox_ = nullptr;
  QGraphicsOpacityEffect* actionsOpacity_ = nullptr;
  QVariantAnimation* actionsFade_ = nullptr;
  QVariantAnimation* hoverFade_ = nullptr;
};

struct PresetsHeaderActions {
  std::function<void(const QString&)> onQueryChanged;
  std::function<void()> onAddFromUrl;
  std::function<void()> onImportHapp;
  std::function<void()> onStarterPacks;
  std::function<void()> onFromClashYaml;
};

// "ALL PRESETS" with the count, the search field and the four add buttons
// in one wrapping row.
class PresetsHeader final : public QWidget {
  Q_OBJECT

 public:
  PresetsHeader(PresetsHeaderActions actions, QWidget* textsFrom, QWidget* parent = nullptr);
  // The total count; a query that differs from the field's text replaces it
  // with the cursor at its end.
  void update(int total, const QString& query);
  QLineEdit* searchField() const { return search_; }
  QLabel* countLabel() const { return count_; }
  QPushButton* addFromUrlButton() const { return addUrl_; }
  QPushButton* importHappButton() const { return happ_; }
  QPushButton* starterPacksButton() const { return packs_; }
  QPushButton* fromClashButton() const { return clash_; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  // Places the items in wrapping lines (10 px apart, lines 8 px apart);
  // answers the height. With `apply` the items move.
  int flow(int width, bool apply) const;

  PresetsHeaderActions actions_;
  QWidget* caption_ = nullptr;
  QLabel* count_ = nullptr;
  QLineEdit* search_ = nullptr;
  QPushButton* addUrl_ = nullptr;
  QPushButton* happ_ = nullptr;
  QPushButton* packs_ = nullptr;
  QPushButton* clash_ = nullptr;
};

}  // namespace vexo::app::routing
