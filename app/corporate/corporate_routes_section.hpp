#pragma once
// What a corporate connection sends to the company: the routes section of
// its page, one row per route group (`corpRouteGroups`) with its list and
// copy button. The compact view shows only the company's domains, the full
// view every kind of route and the IPv6 note. The table lays a row out on
// one line when there is room, else title above entries.
//
// Entries come from the gateway: plain text only.
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/common/clock.hpp"
#include "app/corporate/corp_route_views.hpp"

class QGridLayout;
class QLabel;
class QPushButton;
class QToolButton;

namespace vexo::app::corporate {

// The label column: the widest unbreakable piece, or the widest whole
// label capped at 132 px times the text scale when that is larger;
// rounded up to whole pixels.
int routesLabelColumnWidth(double widestPiece, double widestWhole, double textScale = 1.0);
// A row fits on one line when what is left beside the label box, the
// copy button and the gap is at least 170 px.
bool routesRowOnOneLine(double tableWidth, int labelColumnWidth);
// Compact: only a "domains" group with entries; full: all, in order.
std::vector<CorpRouteGroup> corporateRoutesShown(const std::vector<CorpRouteGroup>& groups, bool compact);

// The view last chosen per profile, for this run only (compact unless
// chosen otherwise).
bool corporateRoutesCompact(const QString& profileId);
void rememberCorporateRoutesCompact(const QString& profileId, bool compact);

// The body's height follows a change of view over this long.
inline constexpr std::chrono::milliseconds kRoutesBodyAnimation{200};

// The add button stays on the title's line while both fit beside each
// other; else it goes under the title.
bool routesAddBesideTitle(int width, int titleWidth, int addWidth);

class CorporateRoutesTable final : public QWidget {
  Q_OBJECT

 public:
  explicit CorporateRoutesTable(std::vector<CorpRouteGroup> groups, QWidget* parent = nullptr);

  int labelColumnWidth() const { return labelWidth_; }
  bool rowsOnOneLine() const { return oneLine_; }
  const QSet<QString>& expanded() const { return expanded_; }
  void toggleExpanded(const QString& key);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void rebuild();

  std::vector<CorpRouteGroup> groups_;
  QSet<QString> expanded_;
  int labelWidth_ = 0;
  bool oneLine_ = true;
  bool built_ = false;
};

class CorporateRoutesSection final : public QWidget {
  Q_OBJECT

 public:
  struct Inputs {
    std::vector<CorpRouteGroup> groups;
    std::function<void()> onAdd;  // none: the add button is disabled
    bool ipv6Ignored = false;
    QString profileId;
    // The body's height animation runs on this clock; none with reduced
    // motion.
    std::shared_ptr<common::Clock> clock = common::systemClock();
    bool reducedMotion = false;
  };
  explicit CorporateRoutesSection(Inputs inputs, QWidget* parent = nullptr);
  ~CorporateRoutesSection() override;

  bool compact() const { return compact_; }
  void toggleCompact();
  // Whether the add button stands beside the title (else under it).
  bool addBesideTitle() const { return addBeside_; }
  // While the height animates, the body is held at the animated height.
  bool bodyAnimating() const { return animationStart_.has_value(); }
  int bodyHeight() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void buildHeader();
  void rebuildBody();
  void placeAdd(int width);
  void startBodyAnimation(int fromHeight);
  void stepBodyAnimation(std::uint64_t run);
  int bodyTargetHeight() const;

  Inputs inputs_;
  bool compact_ = true;
  QWidget* titleBox_ = nullptr;
  QGridLayout* titleGrid_ = nullptr;
  QLabel* title_ = nullptr;
  QPushButton* add_ = nullptr;
  QToolButton* toggle_ = nullptr;
  QWidget* body_ = nullptr;
  bool addBeside_ = true;
  bool addPlaced_ = false;
  int animationFrom_ = 0;
  std::uint64_t animationRun_ = 0;
  std::optional<common::Clock::TimePoint> animationStart_;
  std::optional<common::Clock::TimerId> animationTimer_;
};

}  // namespace vexo::app::corporate
