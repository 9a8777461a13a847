#pragma once
// The body of the tunnel pane: one scrolling list of the sections that
// `detailSections` picks for the tunnel, rebuilt once per loop turn after
// any of its models notifies. Sections that other screens provide are
// filled through the section builder; until one is set they stay empty
// slots named "detail-<section>".

#include <QPointer>
#include <QScrollArea>
#include <QString>
#include <QWidget>

#include <functional>
#include <string>

#include "app/tunnels/screens/connection_rows.hpp"
#include "app/tunnels/screens/detail_sections.hpp"

namespace vexo::app::tunnels {
class ActiveZaviraController;
}

namespace vexo::app::tunnels::screens {

// What a section builder is given besides the section.
struct DetailSectionContext {
  std::string entryId;
  DetailInputs inputs;
};

// Builds the widget of a section other screens own; nullptr leaves it empty.
using DetailSectionBuilder = std::function<QWidget*(DetailSection, const DetailSectionContext&, QWidget* parent)>;

QString detailSectionName(DetailSection section);

// What the activity rows know, from the scope above `scopeHost`: the entry
// running now, the saved titles, the automatic group's member names and
// the corporate profiles' names; a lookup whose model is gone answers
// nothing.
RouteTargetContext activityRowContext(const ActiveZaviraController& controller, QWidget* scopeHost);

class ZaviraDetailPage : public QScrollArea {
 public:
  static constexpr const char* kObjectName = "zavira-detail-page";
  // `scopeHost` is where the models are found (the page itself once shown).
  explicit ZaviraDetailPage(std::string entryId, QWidget* parent = nullptr);

  const std::string& entryId() const { return entryId_; }
  const DetailInputs& inputs() const { return inputs_; }
  // The sections of the last build, in order.
  const std::vector<DetailSectionSlot>& sections() const { return shown_; }
  int buildCount() const { return builds_; }
  // Builds that laid the sections out anew (the others refreshed in place).
  int layoutCount() const { return layouts_; }

  // Builds now (also what the queued rebuild runs).
  void rebuild();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void watchModels();
  void scheduleRebuild();
  DetailInputs readInputs() const;
  QWidget* buildSection(DetailSection section, QWidget* parent);
  bool refreshInPlace();

  std::string entryId_;
  DetailInputs inputs_;
  std::vector<DetailSectionSlot> shown_;
  bool watching_ = false;
  bool queued_ = false;
  int builds_ = 0;
  int layouts_ = 0;
  // The automatic group's cards move from one layout to the next, so they
  // keep their open states and a test they started.
  QPointer<QWidget> serversCard_;
  QPointer<QWidget> eventsCard_;
};

}  // namespace vexo::app::tunnels::screens
