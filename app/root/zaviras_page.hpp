#pragma once
// The main page of the app: the saved tunnels with a detail pane, also the
// host of the corporate panes. Six routes build it ("/", "/tunnels",
// "/zavira/:id" and the three corporate routes); its fields come from the
// route and never change. The detail pane is the selected tunnel's
// `ZaviraPane`, or beside the list, while nothing is selected, the
// `NoZaviraSelectedPane`; the banners are placeholders until the home
// screens land; which tunnel the detail shows and where back leads are
// decided here.

#include <QMetaObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <optional>
#include <string>
#include <vector>

#include "app/tunnels/screens/corporate_pane_transition.hpp"  // its pane refs and their slide
#include "app/corporate/corporate_settings_screen.hpp"
#include "app/shell/detail_pane_frame.hpp"
#include "app/shell/route_table.hpp"
#include "app/tunnels/screens/navigation.hpp"
#include "app/tunnels/store/zavira_entry.hpp"

class QLabel;

namespace vexo::app::tunnels::screens {
class ZaviraListPage;
}

namespace vexo::app::tunnels {
class ZaviraListModel;
class ActiveZaviraController;
}  // namespace vexo::app::tunnels

namespace vexo::app::shell {

// The corporate pane refs and their slide rule live with the transition (a
// corporate pane slides in a `CorporatePaneTransition`).
using tunnels::screens::CorporatePaneRef;
using tunnels::screens::corporatePaneSlide;
using tunnels::screens::PaneSlide;

struct ZavirasPageFields {
  std::optional<std::string> selectedZaviraId;
  bool listMode = false;
  // What the corporate pane shows, as the route names it; none: a tunnel
  // detail.
  std::optional<QString> corporatePane;
  std::optional<CorporatePaneRef> corporate;
  std::optional<QString> backLocation;
  std::optional<QString> subscriptionFilter;

  // The fields a route's page spec carries ("none" for an absent one); the
  // route's template tells which corporate pane it is.
  static ZavirasPageFields fromSpec(const PageSpec& spec, const RouteState& state = {});
};

// The tunnel the page asks for: the requested id, none once the list has
// loaded without it; a requested entry that is not the active tunnel
// stands for its subscription's automatic entry when there is one.
std::optional<std::string> chosenZavira(const std::vector<tunnels::ZaviraEntry>& entries, bool loaded,
                                        const std::optional<std::string>& selected,
                                        const std::optional<std::string>& activeId);

// The tunnel whose detail shows. Compact: none beside a corporate pane,
// else the chosen one, else (outside list mode) the active one. Wide: the
// chosen one, else the active one, else the first entry's automatic stand-in.
std::optional<std::string> detailZavira(bool compact, const ZavirasPageFields& fields,
                                        const std::optional<std::string>& chosen,
                                        const std::optional<std::string>& activeId,
                                        const std::vector<tunnels::ZaviraEntry>& entries);

// Where back leads in compact layout (none: nowhere).
std::optional<QString> zavirasBackLocation(const ZavirasPageFields& fields, const std::optional<std::string>& chosen);

// The corporate editor's close is the editor's own (corporate_settings_screen).
using corporate::corporateEditorLeaveTarget;
using corporate::leaveCorporateEditor;

// The width from which the wide page shows list and detail side by side.
inline constexpr int kTwoPaneMinWidth = tunnels::screens::kTwoPaneBreakpoint;

class ZavirasPage final : public QWidget {
  Q_OBJECT
 public:
  // The models are found above the page when it is shown; without them the
  // list is empty and nothing is active.
  explicit ZavirasPage(ZavirasPageFields fields, QWidget* parent = nullptr);
  ~ZavirasPage() override;

  const ZavirasPageFields& fields() const { return fields_; }
  bool compact() const { return compact_; }
  // Whether the detail shows beside the list (wide and at least 700 pixels).
  bool twoPanes() const { return two_panes_; }
  std::optional<std::string> shownDetail() const { return detail_; }
  // The compact content's frame laying the detail over the list.
  DetailPaneFrame* detailFrame() const { return detailFrame_; }
  std::optional<QString> backLocation() const;
  // The back gesture in compact layout: let through (false) when there is
  // no back location or the navigator pops; else goes there.
  bool handleBack();
  // Rebuilds from the route, the layout test and the models.
  void rebuild();

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void bindModels();
  QWidget* buildDetail();
  // Continues the corporate slide from the last page's pane and notes this
  // page's pane for the next one.
  void noteCorporatePane();
  // The compact detail's slide across the route's pages: continued once
  // from what the window's last compact page showed, noted on each change.
  void continueCompactDetail();
  void noteCompactDetail();
  QString compactDetailKey() const;

  ZavirasPageFields fields_;
  QPointer<tunnels::ZaviraListModel> list_;
  QPointer<tunnels::ActiveZaviraController> controller_;
  bool bound_ = false;
  bool compact_ = false;
  bool two_panes_ = false;
  std::optional<std::string> chosen_;
  std::optional<std::string> detail_;
  QWidget* content_ = nullptr;
  // The list page lives as long as this page (its query, expansions and
  // scroll survive the rebuilds of the content around it).
  QPointer<tunnels::screens::ZaviraListPage> listPage_;
  QString shape_;  // what the content shows now, to skip equal rebuilds

  // The corporate pane's slide and whether this page has noted its pane.
  QPointer<tunnels::screens::CorporatePaneTransition> corporateTransition_;
  bool corporateNoted_ = false;
  QPointer<DetailPaneFrame> detailFrame_;  // the compact content's
  bool continued_ = false;
};

}  // namespace vexo::app::shell
