/*
 * Builds the update page: what was just installed, the release on offer with its notes, or a line
 * saying the version is the latest. The free functions at the top choose texts, dates and sections
 * from plain data, and the page turns their results into widgets. It binds to its models at the
 * first show; after that a controller change, or a change in the tunnel or kill-switch readout,
 * queues one rebuild that replaces the whole content. Links, closing and postponing pass through
 * methods that hooks can partly replace.
 */
#include "app/tunnels/screens/update_page.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <utility>

#include "app/common/figure_texts.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/external_link.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/next_turn.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/router.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/shell/snack_bar.hpp"
#include "app/shell/theme.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/screens/update_panel.hpp"
#include "app/tunnels/store/zavira_entry.hpp"
#include "app/texts/about_texts.hpp"
#include "app/texts/active_connection_texts.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/texts/core_errors_network_texts.hpp"
#include "app/texts/settings_texts.hpp"

namespace vexo::app::tunnels {

// Notes are looked up in two languages only, so every locale other than Russian gets English.
QString notesLanguage(const QString& localeName) {
  return QLocale(localeName).language() == QLocale::Russian ? QStringLiteral("ru") : QStringLiteral("en");
}

// Falls back to the other language rather than showing nothing: an item with only "ru" notes is
// shown in Russian to an English reader. With neither language the result is empty.
ReleaseNotes notesIn(const ReleaseNotesItem& item, const QString& language) {
  const QString other = language == QLatin1String("ru") ? QStringLiteral("en") : QStringLiteral("ru");
  for (const QString& lang : {language, other}) {
    const auto it = item.byLanguage.find(lang);
    if (it != item.byLanguage.end()) return it->second;
  }
  return {};
}

// The release's own notes are searched before the general document, and the first item with the
// same version and a date wins. If none has a date, the build time stands in.
QDate releaseDateOf(const AvailableRelease& release, const std::vector<ReleaseNotesItem>& document) {
  // Converted to local time before the date is taken, so the day is the reader's: 23:30 UTC is
  // already the next day at UTC+3.
  for (const auto* items : {&release.notes, &document})
    for (const auto& item : *items)
      if (item.version == release.version && item.released) return item.released->toLocalTime().date();
  return release.buildTime.toLocalTime().date();
}

QString releaseDateText(const QDate& date, const QString& localeName) {
  return common::yearMonthDayText(date, QLocale(localeName));
}

QString sectionLabelText(const QString& text, const QString& localeName) {
  const QLocale locale(localeName);
  QString source = text;
  // In these two languages the capital of i keeps its dot. Replacing it beforehand gives the right
  // letter even where the locale's own conversion follows the general rule: "yeni" becomes "YENİ".
  if (locale.language() == QLocale::Turkish || locale.language() == QLocale::Azerbaijani)
    source.replace(QLatin1Char('i'), QChar(0x0130));
  return locale.toUpper(source);
}

std::vector<NotesBoxPlan> releaseNotesBoxes(const AvailableRelease& release,
                                            const std::vector<ReleaseNotesItem>& document, const QString& localeName) {
  const QString lang = notesLanguage(localeName);
  // Headings are needed only to tell several versions apart, so a single item gets none.
  const bool several = release.notes.size() >= 2;
  std::vector<NotesBoxPlan> out;
  for (const auto& item : release.notes) {
    const ReleaseNotes notes = notesIn(item, lang);
    // A lone item without lines would be an empty box and is dropped. Among several, an empty item
    // keeps its box, since the heading still names the version.
    if (!several && notes.added.isEmpty() && notes.fixed.isEmpty()) continue;
    NotesBoxPlan box;
    if (several) {
      const QDate date = item.released ? item.released->toLocalTime().date() : releaseDateOf(release, document);
      box.heading = item.version + QStringLiteral(" · ") + releaseDateText(date, localeName);
    }
    box.added = notes.added;
    box.fixed = notes.fixed;
    out.push_back(std::move(box));
  }
  return out;
}

// The flag on the release decides: reasons found in the notes of a release that is not critical
// are ignored. Otherwise they are gathered from every item, in the order of the notes.
QStringList criticalReasons(const AvailableRelease& release, const QString& language) {
  QStringList out;
  if (!release.critical) return out;
  for (const auto& item : release.notes) out += notesIn(item, language).critical;
  return out;
}

// The note about a finished update and the release card can appear together, when a newer build is
// already on offer. The latest-version line appears only when both are absent.
UpdatePageSections updatePageSections(const UpdateView* snapshot) {
  UpdatePageSections s;
  if (snapshot && snapshot->resume == UpdateResumeState::updated) s.justUpdatedVersion = snapshot->runningVersion;
  s.releaseCard = snapshot && snapshot->release.has_value();
  s.latestVersionLine = !s.releaseCard && !s.justUpdatedVersion;
  return s;
}

// The router is used only before the wait, so the reference need not outlive it. The controller is
// held weakly and tested afterwards. Dismissing the outcome before the push would take away the
// note that the page is opened to show.
bridge::Future<void> openUpdatePageFromNotice(shell::Router& router, QPointer<settings::UpdateController> controller) {
  auto shown = router.push(QStringLiteral("/update"));
  co_await shown;
  if (controller) controller->dismissResumeOutcome();
}

namespace {

QLabel* updatePageLabel(const QString& text, const QColor& color, QWidget* parent, bool wrap = true) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);  // release notes come from the site
  label->setWordWrap(wrap);
  label->setStyleSheet(QStringLiteral("color: %1;").arg(color.name(QColor::HexArgb)));
  return label;
}

// The box always comes with a vertical layout, which callers rely on when they add to it through
// layout().
QWidget* updateNotesBox(const QColor& fill, const QColor& line, QWidget* parent,
                        const QString& name = QStringLiteral("update-notes-box")) {
  auto* box = new QFrame(parent);
  box->setObjectName(name);
  // QLabel is itself a QFrame, so without the name in the selector every label in the box would
  // get the border and fill too. HexArgb keeps the transparency of the colours.
  box->setStyleSheet(QStringLiteral("QFrame#%3 { background: %1; border: 1px solid %2; border-radius: 10px; }")
                         .arg(fill.name(QColor::HexArgb), line.name(QColor::HexArgb), name));
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(14, 12, 14, 12);
  column->setSpacing(6);
  return box;
}

void addNotesSections(QWidget* box, const texts::AppLocalizations& l, const shell::AppColors& c,
                      const QStringList& added, const QStringList& fixed) {
  auto* column = box->layout();
  // An empty list adds no title either, so a release with fixes only shows just that section.
  const auto section = [&](const QString& title, const QStringList& lines) {
    if (lines.isEmpty()) return;
    column->addWidget(updatePageLabel(sectionLabelText(title, l.localeName()), c.textSecondary, box));
    for (const QString& line : lines)
      column->addWidget(updatePageLabel(QStringLiteral("•  ") + line, c.textPrimary, box));
  };
  section(texts::new_(l), added);
  section(texts::fixed(l), fixed);
}

QPushButton* updateLinkButton(const QString& label, const QColor& accent, QWidget* parent) {
  auto* b = new QPushButton(QStringLiteral("↗  ") + label, parent);
  b->setProperty("vexoKind", QStringLiteral("text"));
  // The accessible name leaves out the arrow, which a screen reader would otherwise read aloud.
  b->setAccessibleName(label);
  (void)accent;
  return b;
}

}  // namespace

// Builds only the fixed frame. The title text and the content wait for rebuild(), because texts
// and theme are looked up from the page's place in the widget tree.
UpdatePage::UpdatePage(UpdatePageHooks hooks, QWidget* parent) : QWidget(parent), hooks_(std::move(hooks)) {
  setObjectName(QStringLiteral("update-page"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  // The app bar: back (as Later's close does) and the page's title.
  auto* bar = new QWidget(this);
  bar->setObjectName(QStringLiteral("update-app-bar"));
  bar->setProperty("vexoKind", QStringLiteral("appBar"));
  auto* barRow = new QHBoxLayout(bar);
  barRow->setContentsMargins(8, 8, 16, 8);
  auto* back = new QPushButton(QStringLiteral("←"), bar);
  back->setObjectName(QStringLiteral("update-back"));
  back->setProperty("vexoKind", QStringLiteral("icon"));
  connect(back, &QPushButton::clicked, this, [this] { close(); });
  barRow->addWidget(back);
  title_ = new QLabel(bar);
  title_->setObjectName(QStringLiteral("update-title"));
  title_->setTextFormat(Qt::PlainText);
  barRow->addWidget(title_, 1);
  outer->addWidget(bar);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* body = new QWidget(scroll);
  auto* centre = new QHBoxLayout(body);
  centre->setContentsMargins(16, 16, 16, 16);
  column_ = new QWidget(body);
  column_->setMaximumWidth(560);
  auto* inner = new QVBoxLayout(column_);
  inner->setContentsMargins(0, 0, 0, 0);
  inner->setSpacing(0);
  centre->addStretch(1);
  // The column takes nearly all the width until it reaches its maximum of 560, and then the side
  // stretches share the rest. A body 900 wide has 868 inside its margins, leaving about 154 on
  // each side.
  centre->addWidget(column_, 100, Qt::AlignTop);
  centre->addStretch(1);
  scroll->setWidget(body);
  outer->addWidget(scroll);
}

void UpdatePage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Later shows change nothing, which also keeps the signals from being connected twice.
  if (bound_) return;
  bound_ = true;
  // Bound at the first show: the provider scope is above by then.
  controller_ = shell::findModel<settings::UpdateController>(this);
  if (controller_) connect(controller_, &settings::UpdateController::changed, this, [this] { scheduleRebuild(); });
  // The panel's tunnel and kill-switch note follow these two; their other
  // changes (a statistics tick) leave the page as it is.
  const auto followed = [this] {
    // Compares with what the last rebuild drew, so a signal that alters neither the tunnel nor the
    // switch costs no redraw.
    if (readout() != shownReadout_) scheduleRebuild();
  };
  if (auto* active = shell::findModel<ActiveZaviraController>(this))
    connect(active, &ActiveZaviraController::changed, this, followed);
  if (auto* appState = shell::findModel<shell::AppStateModel>(this))
    connect(appState, &shell::AppStateModel::changed, this, followed);
  rebuild();
}

// Several changes within one turn lead to a single rebuild; the flag is cleared when that rebuild
// starts.
void UpdatePage::scheduleRebuild() {
  shell::queueOncePerTurn(this, rebuildQueued_, [this] { rebuild(); });
}

UpdatePageReadout UpdatePage::readout() const {
  UpdatePageReadout r;
  if (auto* active = shell::findModel<ActiveZaviraController>(this)) {
    const auto& phase = active->phase();
    // Only a tunnel that is connecting or connected is named; in the other phases the field stays
    // empty.
    if (std::holds_alternative<PhaseConnecting>(phase) || std::holds_alternative<PhaseConnected>(phase))
      if (auto entry = phaseEntry(phase))
        r.tunnel = ReconnectTunnel{entryId(*entry), zaviraEntryTitle(shell::localizedTexts(this), *entry)};
  }
  const auto* appState = shell::findModel<shell::AppStateModel>(this);
  // Counts as off until the state has really been read, so a default value is not taken for a
  // setting.
  r.killSwitchOn = appState && appState->stateRead && appState->killSwitchEnabled;
  return r;
}

void UpdatePage::openAddress(const QString& address) {
  // A hook takes the place of the system opener, and its result is treated the same way: false
  // brings up the message below.
  const bool opened = hooks_.openLink ? hooks_.openLink(address) : shell::openExternalLink(this, address);
  if (opened) return;
  if (auto* messenger = shell::appScaffoldMessengerKey().currentState()) {
    shell::SnackBar bar;
    bar.text = texts::couldntOpenTheLink(shell::localizedTexts(this));
    messenger->showSnackBar(std::move(bar));
  }
}

void UpdatePage::close() {
  if (hooks_.close) {
    hooks_.close();
    return;
  }
  if (auto* router = shell::pageRouter(this)) {
    // When the page is the lowest on the stack there is nothing to pop to, so the router goes to
    // the home route instead.
    if (router->canPop()) router->pop();
    else router->go(QStringLiteral("/"));
  }
}

void UpdatePage::remindLater() {
  // Postponing can set off changes that destroy the page before the call returns, hence the
  // guarded pointer. The returned future is dropped, so closing does not wait for it to finish.
  QPointer<UpdatePage> self(this);
  if (controller_) (void)controller_->snooze();
  if (self) close();
}

// Replaces the whole content instead of patching it, so what is shown depends only on the current
// state. Nothing kept inside these widgets survives a change.
void UpdatePage::rebuild() {
  rebuildQueued_ = false;
  const auto& l = shell::localizedTexts(this);
  const auto& c = shell::themeOf(this).colors;
  const QString loc = l.localeName();
  const QString lang = notesLanguage(loc);
  title_->setText(texts::updates(l));
  title_->setFont(shell::themeOf(this).text.titleLarge.font());
  auto* column = static_cast<QVBoxLayout*>(column_->layout());
  while (QLayoutItem* item = column->takeAt(0)) {
    // takeAt() hands over the layout item but not its widget, so both are freed here; spacers have
    // no widget. The widget goes later, because the rebuild may be a result of a click inside it.
    if (QWidget* w = item->widget()) w->deleteLater();
    delete item;
  }
  // The page's own ground: the scroll view paints none of the theme's.
  for (QWidget* ground : {static_cast<QWidget*>(this), column_->parentWidget()}) {
    QPalette palette = ground->palette();
    palette.setColor(QPalette::Window, c.background);
    ground->setPalette(palette);
    ground->setAutoFillBackground(true);
  }
  // Stored before drawing, so the panel below and the comparison in showEvent() work from the same
  // values.
  shownReadout_ = readout();
  const UpdateView view = controller_ ? updateViewOf(*controller_) : UpdateView{};
  // Points into this function's local snapshot and must not be kept. The link handlers therefore
  // copy the address instead of holding this pointer.
  const UpdateView* snap = controller_ ? &view : nullptr;
  const UpdatePageSections sections = updatePageSections(snap);
  const QString notesAddress = releaseNotesAddress(view, lang);

  if (sections.justUpdatedVersion) {
    auto* just = new QWidget(column_);
    just->setObjectName(QStringLiteral("update-just-updated"));
    auto* col = new QVBoxLayout(just);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    col->addWidget(updatePageLabel(texts::updatedTo(l, *sections.justUpdatedVersion), c.textPrimary, just));
    ReleaseNotes notes;
    // A set version implies a snapshot, so the pointer needs no test here. The first item of that
    // version supplies the notes.
    for (const auto& item : snap->notesDocument)
      if (item.version == *sections.justUpdatedVersion) {
        notes = notesIn(item, lang);
        break;
      }
    // Without any lines in the notes a link to them takes the place of the box.
    if (!notes.added.isEmpty() || !notes.fixed.isEmpty()) {
      col->addSpacing(16);
      QWidget* box = updateNotesBox(c.surfaceRaised, c.line, just);
      addNotesSections(box, l, c, notes.added, notes.fixed);
      col->addWidget(box);
    } else {
      col->addSpacing(8);
      auto* link = updateLinkButton(texts::whatsNew(l), c.accentPalette.accent, just);
      link->setObjectName(QStringLiteral("update-whats-new"));
      connect(link, &QPushButton::clicked, this, [this, notesAddress] { openAddress(notesAddress); });
      col->addWidget(link);
    }
    column->addWidget(just);
  }

  if (sections.releaseCard) {
    if (sections.justUpdatedVersion) column->addSpacing(32);
    const AvailableRelease& release = *snap->release;
    auto* card = new QWidget(column_);
    card->setObjectName(QStringLiteral("update-release-card"));
    auto* col = new QVBoxLayout(card);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    auto* title = updatePageLabel(texts::versionAlt(l, release.version), c.textPrimary, card);
    QFont f = title->font();
    f.setPointSizeF(f.pointSizeF() * 1.3);
    f.setWeight(QFont::DemiBold);
    title->setFont(f);
    col->addWidget(title);
    // The line compares the release with the running version, so when that is unknown the date and
    // size are left out with it.
    if (snap->runningVersion) {
      col->addSpacing(4);
      const QString size = texts::megabytesValue(l, megabytesText(release.sizeBytes, loc));
      col->addWidget(updatePageLabel(
          texts::releasedYouHave(l, *snap->runningVersion,
                                 releaseDateText(releaseDateOf(release, snap->notesDocument), loc), size),
          c.textSecondary, card));
    }
    const QStringList reasons = criticalReasons(release, lang);
    if (!reasons.isEmpty()) {
      col->addSpacing(16);
      QColor outline = c.status.danger;
      // The softened outline relies on the box writing its colours with alpha.
      outline.setAlphaF(0.4);
      QWidget* box = updateNotesBox(c.status.dangerSoft, outline, card, QStringLiteral("update-critical"));
      box->layout()->addWidget(updatePageLabel(sectionLabelText(texts::whyItsCritical(l), loc), c.status.danger, box));
      for (const QString& reason : reasons) box->layout()->addWidget(updatePageLabel(reason, c.status.danger, box));
      col->addWidget(box);
    }
    const auto boxes = releaseNotesBoxes(release, snap->notesDocument, loc);
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      // The first box stands 16 below what comes before it, the following ones 12 apart.
      col->addSpacing(i == 0 ? 16 : 12);
      QWidget* box = updateNotesBox(c.surfaceRaised, c.line, card);
      if (!boxes[i].heading.isEmpty()) box->layout()->addWidget(updatePageLabel(boxes[i].heading, c.textPrimary, box));
      addNotesSections(box, l, c, boxes[i].added, boxes[i].fixed);
      col->addWidget(box);
    }
    // Here the version number cannot tell the two builds apart, so the build time is shown, in
    // local time.
    if (release.sameVersion) {
      col->addSpacing(12);
      QWidget* box = updateNotesBox(c.surfaceRaised, c.line, card);
      box->layout()->addWidget(updatePageLabel(
          texts::sameVersionNew(l, release.version,
                                QLocale(loc).toString(release.buildTime.toLocalTime(), QLocale::ShortFormat)),
          c.textPrimary, box));
      col->addWidget(box);
    }
    if (release.earlierChanges) {
      col->addSpacing(8);
      auto* link = updateLinkButton(texts::earlierChangesSite(l), c.accentPalette.accent, card);
      link->setObjectName(QStringLiteral("update-earlier-changes"));
      connect(link, &QPushButton::clicked, this, [this, notesAddress] { openAddress(notesAddress); });
      col->addWidget(link);
    }
    col->addSpacing(20);
    // The panel gets the readout stored above, and its callbacks hold a bare pointer to the page.
    // That holds because the panel sits in the card, which is a descendant of the page.
    col->addWidget(new UpdatePanel(
        controller_, shownReadout_.tunnel, shownReadout_.killSwitchOn,
        {[this, notesAddress] { openAddress(notesAddress); }, [this] { close(); }, [this] { remindLater(); }}, card));
    column->addWidget(card);
  } else if (sections.latestVersionLine) {
    auto* row = new QWidget(column_);
    row->setObjectName(QStringLiteral("update-latest-version"));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(10);
    // Wrapping is off for the mark, and the text beside it takes the remaining width.
    line->addWidget(updatePageLabel(QStringLiteral("✓"), c.accentPalette.accent, row, false));
    line->addWidget(updatePageLabel(texts::latestVersion(l), c.textPrimary, row), 1);
    column->addWidget(row);
  }
  // Removed with the other items at the next rebuild, so stretches do not pile up.
  column->addStretch(1);
}

}  // namespace vexo::app::tunnels
