#include "app/root/zaviras_page.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QToolButton>
#include <QVariant>
#include <QVBoxLayout>

#include "app/common/display_texts.hpp"
#include "app/common/text_styles.hpp"
#include "app/corporate/corporate_controller.hpp"
#include "app/corporate/corporate_settings_screen.hpp"
#include "app/corporate/screens/corporate_detail_screen.hpp"
#include "app/texts/active_connection_texts.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/shell/detail_pane_frame.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/shell/theme.hpp"
#include "app/tunnels/auto/auto_resolution.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/screens/home_page.hpp"
#include "app/tunnels/screens/navigation.hpp"
#include "app/tunnels/screens/zavira_list_page.hpp"
#include "app/tunnels/store/zavira_list_model.hpp"

namespace vexo::app::shell {

namespace zaviras_page_detail {

std::optional<QString> specArgument(const PageSpec& spec, const char* name) {
  const auto value = spec.argument(QString::fromLatin1(name));
  if (!value || *value == QLatin1String("none")) return std::nullopt;
  return value;
}

const tunnels::ZaviraEntry* entryWithId(const std::vector<tunnels::ZaviraEntry>& entries, const std::string& id) {
  for (const auto& e : entries)
    if (tunnels::entryId(e) == id) return &e;
  return nullptr;
}

// A pane of the home screens to come: a plain label with a name tests and
// the screens find.
QLabel* paneLabel(const QString& name, const QString& text) {
  auto* label = new QLabel(text);
  label->setObjectName(name);
  label->setTextFormat(Qt::PlainText);  // tunnel names come from outside
  label->setAlignment(Qt::AlignCenter);
  label->setWordWrap(true);
  return label;
}

}  // namespace zaviras_page_detail

ZavirasPageFields ZavirasPageFields::fromSpec(const PageSpec& spec, const RouteState& state) {
  using zaviras_page_detail::specArgument;
  ZavirasPageFields f;
  const auto id = state.pathParameter(QStringLiteral("id"));
  if (state.fullPath == QLatin1String("/corporate/new")) {
    f.corporate = CorporatePaneRef{CorporatePaneRef::Kind::editor, std::nullopt};
  } else if (state.fullPath == QLatin1String("/corporate/:id") && id) {
    f.corporate = CorporatePaneRef{CorporatePaneRef::Kind::detail, id->toStdString()};
  } else if (state.fullPath == QLatin1String("/corporate/:id/settings") && id) {
    f.corporate = CorporatePaneRef{CorporatePaneRef::Kind::editor, id->toStdString()};
  }
  if (auto id = specArgument(spec, "selectedZaviraId")) f.selectedZaviraId = id->toStdString();
  f.listMode = spec.argument(QStringLiteral("listMode")) == QStringLiteral("true");
  f.corporatePane = specArgument(spec, "corporatePane");
  f.backLocation = specArgument(spec, "backLocation");
  f.subscriptionFilter = specArgument(spec, "subscriptionFilter");
  return f;
}

std::optional<std::string> chosenZavira(const std::vector<tunnels::ZaviraEntry>& entries, bool loaded,
                                        const std::optional<std::string>& selected,
                                        const std::optional<std::string>& activeId) {
  if (!selected) return std::nullopt;
  const tunnels::ZaviraEntry* entry = zaviras_page_detail::entryWithId(entries, *selected);
  if (loaded && entry == nullptr) return std::nullopt;
  if (entry != nullptr && selected != activeId) return tunnels::entryId(tunnels::preferAutoEntry(entries, *entry));
  return selected;
}

std::optional<std::string> detailZavira(bool compact, const ZavirasPageFields& fields,
                                        const std::optional<std::string>& chosen,
                                        const std::optional<std::string>& activeId,
                                        const std::vector<tunnels::ZaviraEntry>& entries) {
  if (compact) {
    if (fields.corporatePane) return std::nullopt;
    if (chosen) return chosen;
    if (!fields.listMode) return activeId;
    return std::nullopt;
  }
  if (chosen) return chosen;
  if (activeId) return activeId;
  if (!entries.empty()) return tunnels::entryId(tunnels::preferAutoEntry(entries, entries.front()));
  return std::nullopt;
}

std::optional<QString> zavirasBackLocation(const ZavirasPageFields& fields, const std::optional<std::string>& chosen) {
  if (fields.listMode) return QStringLiteral("/");
  if (!fields.corporatePane) {
    if (chosen) return QStringLiteral("/tunnels");
    return std::nullopt;
  }
  return fields.backLocation.value_or(QStringLiteral("/tunnels"));
}

ZavirasPage::ZavirasPage(ZavirasPageFields fields, QWidget* parent) : QWidget(parent), fields_(std::move(fields)) {
  setObjectName(QStringLiteral("ZavirasPage"));
  setFocusPolicy(Qt::StrongFocus);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  // ZavirasPageLayout: the two page banners over the content.
  auto* banners = new QWidget;
  banners->setObjectName(QStringLiteral("pageBanners"));
  column->addWidget(banners);
  bindModels();
  rebuild();
}

ZavirasPage::~ZavirasPage() = default;

void ZavirasPage::bindModels() {
  if (bound_ || scopeOf(this) == nullptr) return;
  bound_ = true;
  list_ = findModel<tunnels::ZaviraListModel>(this);
  controller_ = findModel<tunnels::ActiveZaviraController>(this);
  if (list_) connect(list_.data(), &tunnels::ZaviraListModel::changed, this, &ZavirasPage::rebuild);
  if (controller_) connect(controller_.data(), &tunnels::ActiveZaviraController::changed, this, &ZavirasPage::rebuild);
}

std::optional<QString> ZavirasPage::backLocation() const { return zavirasBackLocation(fields_, chosen_); }

bool ZavirasPage::handleBack() {
  if (!compact_) return false;
  const auto target = backLocation();
  if (!target) return false;
  Router* router = pageRouter(this);
  if (router == nullptr) return false;
  if (router->canPop()) {
    router->pop();
    return true;
  }
  router->go(*target);
  return true;
}

QWidget* ZavirasPage::buildDetail() {
  using zaviras_page_detail::paneLabel;
  if (fields_.corporatePane) {
    // CorporatePaneHost; the corporate screens bring the editor.
    auto* host = new QWidget;
    host->setObjectName(QStringLiteral("corporate-pane"));
    auto* column = new QVBoxLayout(host);
    column->setContentsMargins(0, 0, 0, 0);
    QWidget* pane = nullptr;
    auto* corporateController = findModel<corporate::CorporateController>(this);
    if (fields_.corporate && fields_.corporate->kind == CorporatePaneRef::Kind::detail && fields_.corporate->profileId)
      pane = new corporate::screens::CorporateDetailPage(*fields_.corporate->profileId, compact_);
    else if (fields_.corporate && fields_.corporate->kind == CorporatePaneRef::Kind::editor && corporateController)
      pane = new corporate::CorporateSettingsScreen(
          {.connectionId = fields_.corporate->profileId,
           .backend = corporate::CorporateSettingsBackend::of(*corporateController)});
    else pane = paneLabel(QStringLiteral("corporateEditor"), *fields_.corporatePane);
    if (!fields_.corporate) {
      column->addWidget(pane);
      return host;
    }
    auto* transition = new tunnels::screens::CorporatePaneTransition({});
    transition->setPage(*fields_.corporate, pane);
    column->addWidget(transition);
    corporateTransition_ = transition;
    return host;
  }
  if (detail_) return new tunnels::screens::ZaviraPane(*detail_);
  if (compact_) return nullptr;
  return new tunnels::screens::NoZaviraSelectedPane;
}

void ZavirasPage::rebuild() {
  // Nothing to build from before the page is in the tree or on screen: the
  // models, the clock and the window are found above it.
  if (scopeOf(this) == nullptr && !isVisible()) return;
  const std::vector<tunnels::ZaviraEntry> none;
  const auto& entries = list_ ? list_->entries() : none;
  const bool loaded = list_ ? list_->loaded() : true;
  const std::optional<std::string> active = controller_ ? controller_->activeZaviraId() : std::nullopt;
  compact_ = common::useCompactLayout(this);
  // The wide page measures the width it is given, not the window.
  two_panes_ = !compact_ && tunnels::screens::twoPaneLayout(width()).bothPanes;
  chosen_ = chosenZavira(entries, loaded, fields_.selectedZaviraId, active);
  detail_ = detailZavira(compact_, fields_, chosen_, active, entries);

  // The list page rebuilds itself from the models; the content around it
  // changes only with the layout and the detail.
  const QString detailKey = detail_ ? QString::fromStdString(*detail_) : QStringLiteral("-");
  const QString shape = QStringLiteral("%1|%2|%3").arg(compact_).arg(two_panes_).arg(detailKey);
  if (shape == shape_ && content_ != nullptr) return;
  // Compact, the frame of the page on screen stays and slides the new
  // detail over the list; before that the content is built as it stands.
  const bool sameFrame = continued_ && compact_ && detailFrame_ != nullptr && shape_.startsWith(QStringLiteral("1|"));
  shape_ = shape;
  if (sameFrame) {
    detailFrame_->setDetail(buildDetail());
    noteCompactDetail();
    return;
  }

  if (listPage_) listPage_->setParent(nullptr);  // kept across the new content
  delete content_;
  content_ = new QWidget(this);
  content_->setObjectName(QStringLiteral("zavirasContent"));
  if (!listPage_) {
    listPage_ = new tunnels::screens::ZaviraListPage(
        tunnels::screens::ZaviraListPage::Options{.subscriptionFilter = fields_.subscriptionFilter}, content_);
  }
  QWidget* listPane = listPage_.data();
  if (compact_) {
    // The detail lies over the list; the compact navigation bar below both.
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    DetailPaneFrameOptions options;
    if (const ProviderScope* scope = scopeOf(this)) {
      if (auto clock = scope->share<common::Clock>()) options.clock = std::move(clock);
    }
    detailFrame_ = new DetailPaneFrame(listPane, std::move(options), nullptr, buildDetail());
    column->addWidget(detailFrame_, 1);
    column->addWidget(new tunnels::screens::MainTabBar);
  } else {
    auto* row = new QHBoxLayout(content_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(listPane, 40);
    if (two_panes_) {
      auto* divider = new QFrame;
      divider->setObjectName(QStringLiteral("paneDivider"));
      divider->setFixedWidth(1);
      divider->setAutoFillBackground(true);
      QPalette linePalette = divider->palette();
      linePalette.setColor(QPalette::Window, themeOf(this).colors.line);
      divider->setPalette(linePalette);
      row->addWidget(divider);
      row->addWidget(buildDetail(), 60);
    }
  }
  static_cast<QVBoxLayout*>(layout())->addWidget(content_, 1);
  content_->show();
  listPage_->show();  // a change of parent hides it
  noteCompactDetail();
}

void ZavirasPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  bindModels();
  rebuild();
  noteCorporatePane();
  continueCompactDetail();
}

namespace zaviras_page_detail {

// The last corporate pane shown in this window, kept on the window so the
// next route's page can continue from it.
constexpr const char* kLastCorporatePane = "vexo_last_corporate_pane";

QString paneKey(const CorporatePaneRef& ref) {
  return QString::fromLatin1(ref.kind == CorporatePaneRef::Kind::editor ? "editor:" : "detail:") +
         (ref.profileId ? QStringLiteral("id:") + QString::fromStdString(*ref.profileId) : QStringLiteral("new"));
}

std::optional<CorporatePaneRef> paneFromKey(const QString& key) {
  CorporatePaneRef ref;
  QString rest;
  if (key.startsWith(QLatin1String("editor:"))) {
    ref.kind = CorporatePaneRef::Kind::editor;
    rest = key.mid(7);
  } else if (key.startsWith(QLatin1String("detail:"))) {
    rest = key.mid(7);
  } else {
    return std::nullopt;
  }
  if (rest.startsWith(QLatin1String("id:"))) ref.profileId = rest.mid(3).toStdString();
  return ref;
}

}  // namespace zaviras_page_detail

void ZavirasPage::noteCorporatePane() {
  using namespace zaviras_page_detail;
  if (corporateNoted_) return;
  corporateNoted_ = true;
  QWidget* holder = window();
  if (corporateTransition_) {
    if (auto previous = paneFromKey(holder->property(kLastCorporatePane).toString()))
      corporateTransition_->slideFrom(*previous);
  }
  holder->setProperty(kLastCorporatePane, fields_.corporate ? paneKey(*fields_.corporate) : QString());
}

namespace zaviras_page_detail {

// What the last compact page of this window showed over its list: a
// tunnel's id, "" for the list alone, "corporate" for a corporate pane.
// Absent after a wide page: the next page then shows its detail at once.
constexpr const char* kLastCompactDetail = "vexo_last_compact_detail";

}  // namespace zaviras_page_detail

QString ZavirasPage::compactDetailKey() const {
  if (fields_.corporatePane) return QStringLiteral("corporate");
  return detail_ ? QStringLiteral("id:") + QString::fromStdString(*detail_) : QString();
}

void ZavirasPage::noteCompactDetail() {
  // Only the page on screen speaks for the window; a page still being built
  // would overwrite what the page before it showed.
  if (!continued_ || !isVisible()) return;
  QWidget* holder = window();
  holder->setProperty(zaviras_page_detail::kLastCompactDetail, compact_ ? QVariant(compactDetailKey()) : QVariant());
}

// The route's page is new on every move between "/tunnels" and a tunnel:
// the slide continues from what the page before it showed.
void ZavirasPage::continueCompactDetail() {
  if (continued_) return;
  continued_ = true;
  const QVariant previous = window()->property(zaviras_page_detail::kLastCompactDetail);
  if (compact_ && detailFrame_ != nullptr && previous.isValid()) {
    const QString before = previous.toString();
    const QString now = compactDetailKey();
    if (before.isEmpty() && !now.isEmpty()) {
      detailFrame_->slideInFromClosed();
    } else if (now.isEmpty() && before.startsWith(QStringLiteral("id:"))) {
      detailFrame_->slideOutFrom(new tunnels::screens::ZaviraPane(before.mid(3).toStdString()));
    }
  }
  noteCompactDetail();
}

void ZavirasPage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  rebuild();
}

void ZavirasPage::keyPressEvent(QKeyEvent* event) {
  if ((event->key() == Qt::Key_Escape || event->key() == Qt::Key_Back) && handleBack()) return;
  QWidget::keyPressEvent(event);
}

}  // namespace vexo::app::shell
