/*
 * Builds the general settings page once a provider scope can be reached, and runs the two
 * geo-cache calls from its cache card. The constructor and showEvent both lead to bind(), which
 * fetches the actions and lays out the sections. A click on a cache row sets that action's running
 * flag, redraws the card and starts a coroutine; its result returns through finishCacheAction,
 * which clears the flag, redraws the card and shows a notice. The card keeps no state of its own:
 * it is rebuilt from the two flags and the last message.
 */
#include "app/settings/general_settings_page.hpp"

#include <exception>
#include <utility>

#include <QBoxLayout>
#include <QFrame>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>

#include "app/bridge/core_api.hpp"
#include "app/common/display_texts.hpp"
#include "app/routing/dns_settings_section.hpp"
#include "app/settings/kill_switch_settings.hpp"
#include "app/settings/lan_proxy_settings.hpp"
#include "app/settings/reach_check_section.hpp"
#include "app/settings/settings_tiles.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/snack_bar.hpp"
#include "app/shell/theme.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/texts/dns_geo_texts.hpp"
#include "app/texts/network_settings_texts.hpp"
#include "app/texts/reports_statistics_texts.hpp"
#include "app/texts/routing_issues_logs_texts.hpp"
#include "app/texts/settings_texts.hpp"

namespace vexo::app::settings {

GeoCacheActions GeoCacheActions::fromCore(const bridge::CoreApi& api) {
  GeoCacheActions actions;
  actions.refreshAll = [&api] { return api.refreshAllGeoCache(); };
  actions.cleanUnused = [&api] { return api.cleanUnusedGeoCache(); };
  return actions;
}

// Reaches the page's private finish step from the action coroutine.
struct GeneralSettingsPageAccess {
  static void finish(GeneralSettingsPage& page, bool refresh, QString message) {
    page.finishCacheAction(refresh, std::move(message));
  }
};

namespace general_page_detail {

// Keeps the alpha channel in the form style sheets read: black at alpha 128 becomes "#80000000".
QString gpCss(const QColor& c) { return c.name(QColor::HexArgb); }

QLabel* gpLabel(const QString& text, const QColor& colour, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  // Markup inside a text, such as an error reason, is shown literally instead of being rendered.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setStyleSheet(QStringLiteral("color: %1;").arg(gpCss(colour)));
  return label;
}

// The DNS title is the same word in every language.
const QString kDnsTitle = QStringLiteral("DNS");

// Runs one cache call, then hands the page its result line while the page
// is still shown; a page gone meanwhile gets nothing.
bridge::Future<void> runGeoCacheCall(QPointer<GeneralSettingsPage> page, bool refresh,
                                     std::function<bridge::Future<std::uint64_t>()> call) {
  // After the try block exactly one of these two is set: the count on success, the exception on
  // failure.
  std::optional<std::uint64_t> count;
  std::exception_ptr failure;
  try {
    // The call is made inside the try, so an exception thrown before any future is returned is
    // reported like a failed future.
    auto calling = call();
    count = co_await calling;
  } catch (...) {
    failure = std::current_exception();
  }
  // The page may have been destroyed during the wait; the QPointer is null then, and nothing below
  // may run.
  if (!page) co_return;
  QString message;
  try {
    const auto& t = shell::localizedTexts(page.data());
    if (count) {
      const auto n = static_cast<std::int64_t>(*count);
      message = refresh ? texts::refreshedGeoFiles(t, n) : texts::cleanedUnusedFiles(t, n);
    } else {
      const QString reason = common::userErrorText(t, failure);
      message = refresh ? texts::refreshFailed(t, reason) : texts::cleanFailed(t, reason);
    }
  } catch (...) {
    // The flag is cleared whatever the message came to.
  }
  // Also reached with an empty message; the row then becomes usable again, but no result line or
  // notice appears.
  GeneralSettingsPageAccess::finish(*page, refresh, std::move(message));
}

}  // namespace general_page_detail

namespace gpd = general_page_detail;

// The layout has to exist before bind(), because buildBody() adds the scroll area to it. Without a
// scope above the parent, building waits for showEvent().
GeneralSettingsPage::GeneralSettingsPage(QWidget* parent, shell::LogSink log) : QWidget(parent), log_(std::move(log)) {
  setObjectName(QStringLiteral("GeneralSettingsPage"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  if (shell::scopeOf(this)) bind();
}

void GeneralSettingsPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  bind();
}

void GeneralSettingsPage::bind() {
  // Without a scope the page stays unbound, so a later show or call tries again.
  if (bound_ || shell::scopeOf(this) == nullptr) return;
  bound_ = true;
  // This may leave actions_ null; the page is still built, and the cache rows then ignore clicks.
  if (const shell::ProviderScope* scope = shell::scopeOf(this)) actions_ = scope->share<GeoCacheActions>();
  buildBody();
}

// Gives null before bind(). The enum value is the index into slots_, so a new enumerator also
// needs a larger array.
QWidget* GeneralSettingsPage::slot(Slot which) const { return slots_[static_cast<int>(which)]; }

QStringList GeneralSettingsPage::sectionTitles() const { return titles_; }

void GeneralSettingsPage::buildBody() {
  const shell::AppTheme& theme = shell::themeOf(this);
  const auto& t = shell::localizedTexts(this);
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("general-settings-scroll"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  // Parented at once: the sections made inside find the scope through it.
  auto* body = new QWidget(this);
  body->setObjectName(QStringLiteral("general-settings-body"));
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 8, 0, 24);
  column->setSpacing(0);
  // The body is selected by its object name, so the name set above and this rule must change
  // together.
  scroll->setStyleSheet(QStringLiteral("QScrollArea, QWidget#general-settings-body { background: %1; }")
                            .arg(gpd::gpCss(theme.colors.background)));

  int number = 0;
  // Sections are numbered in call order, so inserting or moving a call renumbers the object names
  // after it. The content is moved under the section's box, which then owns it; `after` is the gap
  // below the section.
  auto section = [&](const QString& title, QWidget* content, int after = 22) {
    auto* box = new QWidget(body);
    box->setObjectName(QStringLiteral("general-section-") + QString::number(++number));
    auto* boxColumn = new QVBoxLayout(box);
    boxColumn->setContentsMargins(0, 0, 0, 0);
    boxColumn->setSpacing(8);
    auto* titleLabel = new SettingsSectionCaption(title, box);
    titleLabel->setObjectName(QStringLiteral("general-section-title"));
    boxColumn->addWidget(titleLabel);
    content->setParent(box);
    boxColumn->addWidget(content);
    column->addWidget(box);
    column->addSpacing(after);
    titles_.push_back(title);
  };
  auto emptySlot = [&](Slot which, const char* name) {
    // Made without a parent; section() adopts it right after, so each box returned here must be
    // passed on to section().
    auto* box = new QWidget;
    box->setObjectName(QStringLiteral("general-slot-") + QLatin1String(name));
    auto* boxColumn = new QVBoxLayout(box);
    boxColumn->setContentsMargins(0, 0, 0, 0);
    slots_[static_cast<int>(which)] = box;
    return box;
  };

  section(texts::connection(t), emptySlot(Slot::connection, "connection"));
  section(texts::systemProxy(t), emptySlot(Slot::systemProxy, "system-proxy"));
  auto* lan = new QWidget(body);
  lan->setObjectName(QStringLiteral("general-slot-lan-proxy"));
  (new QVBoxLayout(lan))->setContentsMargins(0, 0, 0, 0);
  lan->layout()->addWidget(new LanProxySettings(lan));
  // Slots filled here are registered too, so slot() returns a box that already has content, unlike
  // those from emptySlot().
  slots_[static_cast<int>(Slot::lanProxy)] = lan;
  section(texts::lanProxy(t), lan);
  section(texts::zaviraDetail(t), emptySlot(Slot::zaviraDetail, "zavira-detail"));
  // The sections find their models through the scope, so they are made
  // inside the page's tree.
  auto* dns = new QWidget(body);
  (new QVBoxLayout(dns))->setContentsMargins(0, 0, 0, 0);
  dns->layout()->addWidget(new routing::DnsSettingsSection(dns, log_));
  section(gpd::kDnsTitle, dns);
  // The download check and the reach-check lists, each list edited on its
  // own sheet.
  auto* check = new QWidget(body);
  check->setObjectName(QStringLiteral("general-slot-network-check"));
  (new QVBoxLayout(check))->setContentsMargins(0, 0, 0, 0);
  check->layout()->addWidget(new ReachCheckSection(check, log_));
  slots_[static_cast<int>(Slot::networkCheck)] = check;
  section(texts::networkCheck(t), check);
  auto* killSwitch = new QWidget(body);
  (new QVBoxLayout(killSwitch))->setContentsMargins(0, 0, 0, 0);
  killSwitch_ = new KillSwitchSettings(killSwitch, log_);
  killSwitch->layout()->addWidget(killSwitch_);
  section(texts::killSwitch(t), killSwitch);
  section(texts::geoIPDatabaseAlt(t), emptySlot(Slot::geoIpDatabase, "geoip-database"));
  // Only a holder: updateCacheCard() replaces what is inside, while the section and its place in
  // the column stay.
  cacheCard_ = new QWidget(body);
  (new QVBoxLayout(cacheCard_))->setContentsMargins(0, 0, 0, 0);
  section(texts::storageGeoCache(t), cacheCard_);
  // The last section passes 0, as the column's bottom margin already leaves room below it.
  section(texts::diagnostics(t), emptySlot(Slot::diagnostics, "diagnostics"), 0);
  // Takes up spare height in a tall window, so the sections stay together at the top.
  column->addStretch(1);

  // The scroll area takes over the body here. Until now it was a child of the page, which let the
  // sections find the scope while being made.
  scroll->setWidget(body);
  layout()->addWidget(scroll);
  updateCacheCard();
}

void GeneralSettingsPage::updateCacheCard() {
  if (!cacheCard_) return;
  // takeAt() gives up the layout item but does not delete its widget, so both are deleted. The
  // spacer above the message has no widget, and deleting null does nothing.
  while (QLayoutItem* item = cacheCard_->layout()->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  cacheCard_->layout()->addWidget(buildCacheCard());
  if (!cacheMessage_.isEmpty()) {
    auto* message = gpd::gpLabel(cacheMessage_, shell::themeOf(this).colors.signalColors.info, cacheCard_);
    message->setObjectName(QStringLiteral("geo-cache-message"));
    QFont small = message->font();
    // A 10 pt font becomes 9 pt.
    small.setPointSizeF(small.pointSizeF() * 0.9);
    message->setFont(small);
    static_cast<QVBoxLayout*>(cacheCard_->layout())->addSpacing(8);
    cacheCard_->layout()->addWidget(message);
  }
  if (isVisible()) cacheCard_->show();
}

// The returned card has no parent; the caller's layout takes it over. Running rows come out
// disabled and with a busy bar, so the flags must be up to date before this is called.
QWidget* GeneralSettingsPage::buildCacheCard() {
  const shell::AppTheme& theme = shell::themeOf(this);
  const auto& t = shell::localizedTexts(this);
  auto* card = new QFrame;
  card->setObjectName(QStringLiteral("geoCacheCard"));
  // The selector names this one frame because QLabel is a QFrame too: a plain QFrame rule would
  // draw the border around every label in the rows.
  card->setStyleSheet(
      QStringLiteral("QFrame#geoCacheCard { background: %1; border: 1px solid %2; border-radius: 10px; }")
          .arg(gpd::gpCss(theme.colors.surfaceRaised), gpd::gpCss(theme.colors.line)));
  auto* column = new QVBoxLayout(card);
  // One pixel on each side keeps the rows from covering the card's border.
  column->setContentsMargins(1, 1, 1, 1);
  column->setSpacing(0);
  auto row = [&](const QString& key, const QString& glyph, const QString& title, const QString& subtitle, bool running,
                 void (GeneralSettingsPage::*press)()) {
    auto* button = new QPushButton(card);
    button->setObjectName(key);
    button->setFlat(true);
    button->setEnabled(!running);
    button->setCursor(Qt::PointingHandCursor);
    // The row is a list row, not an action button: the theme's filled
    // button (accent fill, one control high) would paint over its texts.
    button->setStyleSheet(QStringLiteral("QPushButton { background-color: transparent; border: none; "
                                         "border-radius: 9px; padding: 0px; max-height: 16777215px; }"
                                         "QPushButton:hover, QPushButton:focus { background-color: %1; }")
                              .arg(gpd::gpCss(theme.colors.overlay)));
    auto* line = new QHBoxLayout(button);
    line->setContentsMargins(14, 10, 14, 10);
    line->setSpacing(12);
    line->addWidget(gpd::gpLabel(glyph, theme.colors.textSecondary, button));
    auto* textColumn = new QVBoxLayout;
    auto* titleLabel = gpd::gpLabel(title, theme.colors.textPrimary, button);
    QFont bold = titleLabel->font();
    bold.setWeight(QFont::DemiBold);
    titleLabel->setFont(bold);
    auto* subtitleLabel = gpd::gpLabel(subtitle, theme.colors.textTertiary, button);
    // One line each: a wrapping label asks for the height of a guessed
    // narrow width, which would stretch the row.
    for (QLabel* label : {titleLabel, subtitleLabel}) label->setWordWrap(false);
    textColumn->setSpacing(2);
    textColumn->addWidget(titleLabel);
    textColumn->addWidget(subtitleLabel);
    line->addLayout(textColumn, 1);
    if (running) {
      auto* busy = new QProgressBar(button);
      busy->setObjectName(key + QStringLiteral("-busy"));
      // An equal minimum and maximum of 0 turns the bar into a busy indicator without a
      // percentage.
      busy->setRange(0, 0);
      busy->setTextVisible(false);
      busy->setFixedSize(24, 24);
      line->addWidget(busy);
    } else {
      line->addWidget(gpd::gpLabel(QString::fromUtf8("\u203A"), theme.colors.textTertiary, button));
    }
    // The style sheet's height wins over setMinimumHeight once it is polished.
    const int rowHeight = line->sizeHint().height();
    button->setMinimumHeight(rowHeight);
    // setStyleSheet() replaces the whole sheet, so the height rule is appended to the existing
    // text to keep the transparent background and hover colour.
    button->setStyleSheet(button->styleSheet() + QStringLiteral("QPushButton { min-height: %1px; }").arg(rowHeight));
    connect(button, &QPushButton::clicked, this, press);
    column->addWidget(button);
  };
  row(QStringLiteral("geo-cache-refresh"), QString::fromUtf8("\u21BB"), texts::refreshAllGeoCache(t),
      texts::reDownloadEvery(t), refreshRunning_, &GeneralSettingsPage::refreshGeoFiles);
  row(QStringLiteral("geo-cache-clean"), QString::fromUtf8("\u2702"), texts::cleanUnusedGeoCache(t),
      texts::removeCachedFiles(t), cleanRunning_, &GeneralSettingsPage::cleanGeoFiles);
  return card;
}

// Ignored while a refresh is running or when no action was provided. Cleaning has its own flag, so
// both can run at once; the one that ends last then sets the message.
void GeneralSettingsPage::refreshGeoFiles() {
  if (refreshRunning_ || !actions_ || !actions_->refreshAll) return;
  // Set before the card is redrawn, so the new row is disabled, and before the call starts, since
  // a call that ends at once clears the flag through finishCacheAction().
  refreshRunning_ = true;
  cacheMessage_.clear();
  updateCacheCard();
  // The action is copied into the coroutine and the page is held as a QPointer, so neither has to
  // outlive the wait. The future can be dropped because the result arrives through
  // finishCacheAction().
  auto running = gpd::runGeoCacheCall(this, true, actions_->refreshAll);
  (void)running;
}

// Takes the same steps as refreshGeoFiles(), guarded by cleanRunning_; passing false selects the
// cleaning texts and this flag at the end.
void GeneralSettingsPage::cleanGeoFiles() {
  if (cleanRunning_ || !actions_ || !actions_->cleanUnused) return;
  cleanRunning_ = true;
  cacheMessage_.clear();
  updateCacheCard();
  auto running = gpd::runGeoCacheCall(this, false, actions_->cleanUnused);
  (void)running;
}

// The message and flag are stored first because the redraw reads both. The message stays in the
// card until another action starts, while the notice goes away by itself.
void GeneralSettingsPage::finishCacheAction(bool refresh, QString message) {
  cacheMessage_ = std::move(message);
  (refresh ? refreshRunning_ : cleanRunning_) = false;
  updateCacheCard();
  if (cacheMessage_.isEmpty()) return;
  // There may be no messenger at the moment; the result is then shown in the card alone.
  if (shell::ScaffoldMessenger* messenger = shell::appScaffoldMessengerKey().currentState()) {
    shell::SnackBar bar;
    bar.text = cacheMessage_;
    bar.duration = kGeoCacheNoticeDuration;
    messenger->showSnackBar(std::move(bar));
  }
}

}  // namespace vexo::app::settings
