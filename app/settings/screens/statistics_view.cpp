/*
 * Shows the user the usage statistics held for one day, together with the app fields that go with
 * them. StatisticsPage does nothing until it is first shown; then it takes its sources from the
 * caller or from the provider scope and starts a coroutine that loads a StatisticsValues.
 * StatisticsView turns those values into cards once, in its constructor, and keeps no link to
 * them. The record decides the outcome: without one, because sharing is off or loading failed, the
 * view is a single line. Loading can outlast the page, so the coroutine checks that the page still
 * exists before touching it.
 */
#include "app/settings/screens/statistics_view.hpp"

#include "app/shell/live_views.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPushButton>
#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/common/text_styles.hpp"
#include "app/diagnostics/report/error_sampler.hpp"
#include "app/diagnostics/report/report_records.hpp"
#include "app/diagnostics/statistics/telemetry_model.hpp"
#include "app/routing/preset_cards.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/router.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/shell/theme.hpp"
#include "app/shell/ui_language.hpp"
#include "app/shell/ui_prefs.hpp"
#include "app/texts/activity_logs_texts.hpp"
#include "app/texts/app_localizations.hpp"
#include "app/texts/core_errors_network_texts.hpp"
#include "app/texts/corporate_status_texts.hpp"
#include "app/texts/reports_statistics_texts.hpp"
#include "app/texts/routing_issues_logs_texts.hpp"
#include "app/tunnels/control/zavira_starter.hpp"
#include "app/tunnels/screens/update_page.hpp"

namespace vexo::app::settings {

namespace ds = diagnostics;

// Joins the non-empty parts in a fixed order. With protocol "a", transport "b", no tlsMode and
// fingerprint "c" the result is "a / b / c"; a shape with four empty parts gives an empty string.
QString statisticsShapeName(const ds::StatisticsShape& shape) {
  QStringList parts;
  // Iterates over pointers so that the four strings are not copied into the list.
  for (const std::string* part : {&shape.protocol, &shape.transport, &shape.tlsMode, &shape.fingerprint})
    if (!part->empty()) parts << QString::fromStdString(*part);
  return parts.join(QStringLiteral(" / "));
}

// Key "timeout" with count 3 gives "timeout ×3". The key is shown as it is, without translation.
QString statisticsCountLine(const QString& key, std::int64_t count) {
  return key + QStringLiteral(" ×") + QString::number(count);
}

// Names that are not in kExperiments are dropped, so the result can be empty even when the set is
// not. The summary card then leaves the row out.
QString experimentsText(const std::set<std::string>& experiments) {
  QStringList on;
  // std::set keeps plain text order already.
  for (const std::string& name : experiments)
    if (ds::isListed(ds::kExperiments, name)) on << QString::fromStdString(name);
  return on.join(QStringLiteral(" · "));
}

// Strings are taken out of the JSON value first because dump() would put quotes around them.
// Numbers, null and nested values do go through dump(): 42 becomes "42".
QString baseFieldText(const StatisticsMap& value) {
  if (value.is_string()) return QString::fromStdString(value.get<std::string>());
  if (value.is_boolean()) return value.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
  return QString::fromStdString(value.dump());
}

// Pads with zeros to a fixed width, so 7 March 2025 gives "2025-03-07". It is built from the
// numbers and so does not depend on the locale.
QString dayStampText(const QDate& day) {
  return QStringLiteral("%1-%2-%3")
      .arg(day.year(), 4, 10, QLatin1Char('0'))
      .arg(day.month(), 2, 10, QLatin1Char('0'))
      .arg(day.day(), 2, 10, QLatin1Char('0'));
}

// Sources are taken by value because the coroutine frame must own the callbacks across its
// suspensions. sharingOn and storedDay have to be set; baseFields, today and latestReport may be
// empty. An exception from the first two leaves through the future and is handled in
// StatisticsPage::run.
bridge::Future<StatisticsValues> loadStatisticsValues(StatisticsSources sources) {
  StatisticsValues values;
  auto asking = sources.sharingOn();
  const bool on = co_await asking;
  if (sources.baseFields) values.baseFields = sources.baseFields();
  // With sharing off the stored day is not even asked for. The record stays empty, which is how
  // the view recognises this case; the base fields are filled but not shown.
  if (!on) co_return values;
  auto reading = sources.storedDay();
  std::optional<ds::DayStatistics> stored = co_await reading;
  const QDate today = sources.today ? sources.today() : QDate::currentDate();
  // Sharing is on but nothing is stored: an empty record for today is made, so that the view says
  // nothing was collected yet and does not claim that sharing is off.
  values.record = stored ? std::move(*stored) : ds::DayStatistics(dayStampText(today).toStdString());
  if (!sources.latestReport) co_return values;
  // The report is an extra. If reading it fails, it is left out and the counts already loaded are
  // still returned.
  try {
    auto peeking = sources.latestReport();
    values.latestReport = co_await peeking;
  } catch (...) {
    values.latestReport.reset();
  }
  co_return values;
}

namespace statistics_view_detail {

// Colours and fonts read from the theme once and passed to the helpers below. lookOf() leaves
// localeName empty; the view's constructor fills it, and sectionLabel() depends on it.
struct Look {
  QColor text, muted, dim, accent;
  QFont body, mono13, mono12, section;
  QString localeName;
};

QLabel* textLabel(const QString& text, const QFont& font, const QColor& color, const QString& name = {}) {
  auto* label = new QLabel(text);
  if (!name.isEmpty()) label->setObjectName(name);
  // Keys, error messages and logs end up here. Plain text makes Qt show a "<" in them literally
  // and not guess that the string is markup.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setFont(font);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, color);
  label->setPalette(palette);
  return label;
}

// A label with line height as a multiple of its font size.
QLabel* spacedLabel(const QString& text, const QFont& font, const QColor& color, double lineHeight,
                    const QString& name = {}) {
  auto* label = textLabel(text, font, color, name);
  // Qt labels have no line height: extra leading comes as rich text.
  label->setTextFormat(Qt::RichText);
  // A factor of 1.4 becomes 140, the percentage the style below expects.
  const int percent = static_cast<int>(lineHeight * 100);
  // Escape first, then insert the breaks; the other way round the <br> tags would be escaped too
  // and appear as text.
  QString html = text.toHtmlEscaped();
  html.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
  // The text is filled in last, so a "%1" inside it is not taken for a placeholder.
  label->setText(QStringLiteral("<div style=\"line-height:%1%;\">%2</div>").arg(percent).arg(html));
  // text() now returns the markup, so the wording itself is kept in a property.
  label->setProperty("plainText", text);
  return label;
}

QLabel* sectionLabel(const Look& look, const QString& text,
                     const QString& name = QStringLiteral("statistics-card-label")) {
  // The text is converted for the UI language first, and the property then stores the converted
  // form, the one on screen, not the argument.
  auto* label = textLabel(tunnels::sectionLabelText(text, look.localeName), look.section, look.dim, name);
  label->setProperty("plainText", label->text());
  return label;
}

// Returns the frame and, through column, the layout inside it, which callers fill. The frame has
// no parent until addCard() puts it into the view. Spacing is zero, so the gaps between parts are
// added by hand.
QFrame* card(const QString& name, QVBoxLayout*& column) {
  auto* frame = new QFrame;
  frame->setObjectName(name);
  frame->setProperty("vexoKind", QStringLiteral("card"));
  column = new QVBoxLayout(frame);
  column->setContentsMargins(14, 12, 14, 12);
  column->setSpacing(0);
  return frame;
}

// Label on the left (wrapping), the value in monospace on the right.
QGridLayout* table(const Look& look, const std::vector<std::pair<QString, QString>>& rows) {
  // The grid and its labels have no parent yet; they get one when the caller adds the grid to a
  // card's layout.
  auto* grid = new QGridLayout;
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setHorizontalSpacing(12);
  grid->setVerticalSpacing(0);
  // The label column takes the spare width, which pushes the values to the right edge.
  grid->setColumnStretch(0, 1);
  int row = 0;
  for (const auto& [label, value] : rows) {
    auto* left = sectionLabel(look, label, QStringLiteral("statistics-row-label"));
    left->setContentsMargins(0, 5, 0, 5);
    auto* right = textLabel(value, look.mono13, look.text, QStringLiteral("statistics-row-value"));
    // Undoes the wrapping that textLabel() turns on, so a value stays on one line and the label
    // beside it wraps instead.
    right->setWordWrap(false);
    right->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    right->setContentsMargins(0, 5, 0, 5);
    grid->addWidget(left, row, 0);
    grid->addWidget(right, row, 1);
    ++row;
  }
  return grid;
}

void addCountLines(const Look& look, QVBoxLayout* column, const QStringList& lines) {
  for (const QString& line : lines) {
    auto* label = textLabel(line, look.mono13, look.text, QStringLiteral("statistics-count-line"));
    label->setContentsMargins(0, 2, 0, 2);
    column->addWidget(label);
  }
}

// N is deduced from the array, so one function serves code lists of different lengths.
template <std::size_t N>
void addCountGroup(const Look& look, QVBoxLayout* column, const QString& label, const ds::CounterMap& counts,
                   const std::array<std::string_view, N>& list) {
  const QStringList lines = listedCountLines(counts, list);
  // Checked before anything is added, so a group without lines leaves neither a heading nor a gap
  // in the card.
  if (lines.isEmpty()) return;
  column->addSpacing(8);
  column->addWidget(sectionLabel(look, label, QStringLiteral("statistics-group-label")));
  column->addSpacing(4);
  addCountLines(look, column, lines);
}

// Takes each key in the map, with no list to filter by, unlike addCountGroup(). Callers join the
// result into one line.
QStringList countRow(const ds::CounterMap& counts) {
  QStringList lines;
  for (const auto& [key, count] : counts) lines << statisticsCountLine(QString::fromStdString(key), count);
  return lines;
}

QLabel* heading(const Look& look, const QString& text) {
  QFont font = look.body;
  font.setWeight(QFont::DemiBold);
  return textLabel(text, font, look.text, QStringLiteral("statistics-heading"));
}

// The monospace fonts are derived from the body font, so that one has to be set before them.
Look lookOf(QWidget* widget) {
  const shell::AppTheme& theme = shell::themeOf(widget);
  Look look;
  look.text = theme.colors.textPrimary;
  look.muted = theme.colors.textSecondary;
  look.dim = theme.colors.textTertiary;
  look.accent = theme.colors.accentPalette.accent;
  look.body = theme.text.bodyMedium.font();
  look.mono13 = common::monoTextStyle(13).font(look.body);
  look.mono12 = common::monoTextStyle(12).font(look.body);
  look.section = routing::sectionLabelFont(look.body);
  return look;
}

}  // namespace statistics_view_detail

// Reads the values during construction only and does not update later; new figures need a new
// view.
StatisticsView::StatisticsView(const StatisticsValues& values, QWidget* parent) : QWidget(parent) {
  namespace svd = statistics_view_detail;
  setObjectName(QStringLiteral("statistics-view"));
  // Texts and theme are looked up through the parent when there is one; a view without a parent
  // asks itself.
  const texts::AppLocalizations& l = shell::localizedTexts(parent ? parent : this);
  svd::Look look = svd::lookOf(parent ? parent : this);
  // Has to be set before the first sectionLabel() or table() call, which convert their labels with
  // it.
  look.localeName = l.localeName();
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);

  // Reached with sharing off and also after a failed load, since run() then passes empty values.
  // No scroll area is built in this case.
  if (!values.record) {
    auto* off = svd::textLabel(texts::statisticsOffNothing(l), look.body, look.dim, QStringLiteral("statistics-off"));
    off->setAlignment(Qt::AlignCenter);
    off->setContentsMargins(24, 24, 24, 24);
    outer->addWidget(off, 1);
    return;
  }
  const ds::DayStatistics& day = *values.record;

  // Has no parent while it is being filled; the scroll area takes it over at the end.
  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("statistics-content"));
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(16, 16, 16, 16);
  column->setSpacing(0);
  // The column's own spacing is zero, so the gap of 12 below each card is added here. A card that
  // is skipped therefore leaves no double gap.
  auto addCard = [column](QFrame* frame) {
    column->addWidget(frame);
    column->addSpacing(12);
  };

  // Names the day of the record, which need not be today when it was read from storage.
  column->addWidget(svd::spacedLabel(texts::countersSentOnce(l, QString::fromStdString(day.periodDay)), look.body,
                                     look.muted, 1.4, QStringLiteral("statistics-intro")));
  column->addSpacing(12);

  {
    std::vector<std::pair<QString, QString>> rows;
    for (const auto& [key, value] : values.baseFields.items())
      rows.emplace_back(QString::fromStdString(key), baseFieldText(value));
    // These two rows are added even at zero, so the summary card is present whenever there is a
    // record.
    rows.emplace_back(texts::crashes(l), QString::number(day.crashes));
    rows.emplace_back(texts::timesProxyPort(l), QString::number(day.inboundDeaths));
    const QString experiments = experimentsText(day.experiments);
    if (!experiments.isEmpty()) rows.emplace_back(texts::experimentalFeaturesOn(l), experiments);
    QVBoxLayout* box = nullptr;
    QFrame* summary = svd::card(QStringLiteral("statistics-summary"), box);
    box->addLayout(svd::table(look, rows));
    addCard(summary);
  }

  // The lines are worked out before the card, so that no frame with a heading and nothing below it
  // is made.
  const QStringList ruleLines = listedCountLines(day.ruleSetErrors, ds::kRuleListProblemCodes);
  if (!ruleLines.isEmpty()) {
    QVBoxLayout* box = nullptr;
    QFrame* frame = svd::card(QStringLiteral("statistics-rule-lists"), box);
    box->addWidget(svd::sectionLabel(look, texts::ruleListGeo(l)));
    box->addSpacing(6);
    svd::addCountLines(look, box, ruleLines);
    addCard(frame);
  }

  if (!day.corporate.isEmpty()) {
    const ds::CorporateStatistics& c = day.corporate;
    QVBoxLayout* box = nullptr;
    QFrame* frame = svd::card(QStringLiteral("statistics-corporate"), box);
    box->addWidget(svd::heading(look, texts::corporateNetworks(l)));
    box->addSpacing(6);
    // Once the card is there, its five totals are shown even when some are zero. The three groups
    // below them disappear when they have no lines.
    box->addLayout(svd::table(look, {{texts::signInsStarted(l), QString::number(c.signIns)},
                                     {texts::signedIn(l), QString::number(c.signedIn)},
                                     {texts::signInsCancelled(l), QString::number(c.signInsCancelled)},
                                     {texts::sessionsConnected(l), QString::number(c.connected)},
                                     {texts::reconnects(l), QString::number(c.reconnects)}}));
    svd::addCountGroup(look, box, texts::signInFailures(l), c.signInFailures, ds::kCorporateFailureKinds);
    svd::addCountGroup(look, box, texts::howSessionsEnded(l), c.ends, ds::kCorporateEndReasons);
    svd::addCountGroup(look, box, texts::channelPerSession(l), c.channels, ds::kCorporateChannels);
    addCard(frame);
  }

  if (!day.autoSelect.isEmpty()) {
    const ds::AutoSelectStatistics& a = day.autoSelect;
    QVBoxLayout* box = nullptr;
    QFrame* frame = svd::card(QStringLiteral("statistics-auto"), box);
    box->addWidget(svd::heading(look, texts::autoServerSelection(l)));
    box->addSpacing(6);
    box->addLayout(svd::table(look, {{texts::serversBackAfter(l), QString::number(a.resumes)},
                                     {texts::timesNoServerAnswered(l), QString::number(a.noLive)}}));
    svd::addCountGroup(look, box, texts::serverSwitchesByReason(l), a.switches, ds::kSwitchReasons);
    svd::addCountGroup(look, box, texts::pausesByReason(l), a.pauses, ds::kPauseReasons);
    // Kept in a local because it is both tested for emptiness and iterated.
    const auto members = a.viewMembers();
    if (!members.empty()) {
      box->addSpacing(8);
      box->addWidget(svd::sectionLabel(look, texts::byServerType(l)));
      for (const auto& [shape, member] : members) {
        box->addSpacing(6);
        box->addWidget(
            svd::textLabel(statisticsShapeName(shape), look.mono13, look.text, QStringLiteral("statistics-member")));
        // The two kinds of pause are added up and the held time is turned into minutes: 2
        // handshake and 1 freeze pauses with 180 seconds held read as 3 paused and 3 minutes.
        box->addWidget(
            svd::spacedLabel(texts::pickedPausedHeldMin(l, member.picked, member.pausedHandshake + member.pausedFreeze,
                                                        member.heldSec / 60),
                             look.body, look.muted, 1.5, QStringLiteral("statistics-member-counts")));
      }
    }
    addCard(frame);
  }

  if (!day.errors.isEmpty()) {
    QVBoxLayout* box = nullptr;
    QFrame* frame = svd::card(QStringLiteral("statistics-errors"), box);
    // The heading counts entries, not occurrences: one error seen three times and another seen
    // once give 2. The occurrences stand in the lines below.
    box->addWidget(
        svd::sectionLabel(look, texts::errorsToday(l, static_cast<std::int64_t>(day.errors.entries.size()))));
    box->addSpacing(6);
    for (const auto& [key, entry] : day.errors.entries) {
      // Two lines for each entry: source "net", class "timeout" and count 3 give "net · timeout
      // ×3", with the message underneath.
      const QString text = QString::fromStdString(entry.source) + QStringLiteral(" · ") +
                           statisticsCountLine(QString::fromStdString(entry.errorClass), entry.count) +
                           QLatin1Char('\n') + QString::fromStdString(entry.message);
      auto* label = svd::textLabel(text, look.mono13, look.text, QStringLiteral("statistics-error"));
      label->setContentsMargins(0, 2, 0, 2);
      box->addWidget(label);
    }
    addCard(frame);
  }

  if (!day.network.isEmpty()) {
    const ds::NetworkStatistics& n = day.network;
    QVBoxLayout* box = nullptr;
    QFrame* frame = svd::card(QStringLiteral("statistics-network"), box);
    box->addWidget(svd::sectionLabel(look, texts::networkChanges(l)));
    box->addSpacing(6);
    // Collects the lines first; each is added only if it has something to say. The words in them
    // are fixed keys, the same in every UI language.
    QStringList lines;
    if (!n.switches.empty())
      lines << QStringLiteral("switches  ") + svd::countRow(n.switches).join(QStringLiteral("  "));
    // One non-zero counter is enough for the line, and the other is then shown as zero: "reconnect
    // ok ×2  failed ×0".
    if (n.reconnectOk + n.reconnectFailed > 0)
      lines << QStringLiteral("reconnect ok ×") + QString::number(n.reconnectOk) + QStringLiteral("  failed ×") +
                   QString::number(n.reconnectFailed);
    if (n.noInternetPeriods > 0) lines << QStringLiteral("noInternet ×") + QString::number(n.noInternetPeriods);
    if (!n.failuresByNetwork.empty())
      lines << QStringLiteral("failuresByNetwork  ") + svd::countRow(n.failuresByNetwork).join(QStringLiteral("  "));
    for (const QString& line : lines)
      box->addWidget(svd::textLabel(line, look.mono13, look.text, QStringLiteral("statistics-network-line")));
    addCard(frame);
  }

  if (values.latestReport) {
    const StatisticsMap& report = *values.latestReport;
    // A key that is missing or does not hold a string gives an empty text. Calling
    // get<std::string>() without the type check would throw on a number, for example.
    auto field = [&report](const char* key) {
      const auto it = report.find(key);
      return it != report.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
    };
    QVBoxLayout* box = nullptr;
    QFrame* frame = svd::card(QStringLiteral("statistics-latest-report"), box);
    box->addWidget(svd::sectionLabel(look, texts::latestErrorLog(l)));
    box->addSpacing(6);
    box->addWidget(
        svd::textLabel(field("message"), look.body, look.muted, QStringLiteral("statistics-report-message")));
    box->addSpacing(6);
    auto* logs = svd::textLabel(field("logs"), look.mono12, look.text, QStringLiteral("statistics-report-logs"));
    // Lets the user select the log and copy from it.
    logs->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    box->addWidget(logs);
    addCard(frame);
  }

  // Nothing counted: the experiments and the latest report do not count.
  if (day.isEmpty()) {
    // Stands below the summary card, which is there in any case, and can follow a latest report as
    // well.
    auto* nothing = svd::textLabel(texts::nothingCollectedYet(l), look.body, look.dim,
                                   QStringLiteral("statistics-nothing"));
    nothing->setContentsMargins(0, 8, 0, 8);
    column->addWidget(nothing);
  }

  // Numbers the cards in the map's order, which gives each its own object name:
  // statistics-shape-0, statistics-shape-1 and so on.
  int index = 0;
  for (const auto& [shape, counts] : day.shapes) {
    QVBoxLayout* box = nullptr;
    QFrame* frame = svd::card(QStringLiteral("statistics-shape-%1").arg(index++), box);
    QFont name = look.mono13;
    name.setWeight(QFont::DemiBold);
    box->addWidget(
        svd::textLabel(statisticsShapeName(shape), name, look.accent, QStringLiteral("statistics-shape-name")));
    box->addSpacing(8);
    // The manual and the automatic line are always present, even with zero attempts; the download
    // lines follow only when their counters are above zero.
    QStringList lines{texts::connectedTimeS(l, counts.manualAttempts, counts.manualFailures),
                      texts::reconnectedAutomaticallyTime(l, counts.autoAttempts, counts.autoFailures)};
    if (counts.downloadChecks > 0)
      lines << texts::downloadChecksCut(l, counts.downloadChecks, counts.downloadCuts, counts.downloadChecksCellular,
                                        counts.downloadCutsCellular);
    if (counts.downloadCutsSilent > 0) lines << texts::cutsNoByte(l, counts.downloadCutsSilent);
    for (const QString& line : lines)
      box->addWidget(svd::spacedLabel(line, look.body, look.muted, 1.5, QStringLiteral("statistics-shape-line")));
    if (!counts.errorClasses.empty()) {
      box->addSpacing(6);
      // The classes go into one line, such as "a ×2, b ×1", and are not filtered by a list.
      box->addWidget(svd::textLabel(texts::errores(l, svd::countRow(counts.errorClasses).join(QStringLiteral(", "))),
                                    look.body, look.dim, QStringLiteral("statistics-shape-errors")));
    }
    addCard(frame);
  }
  // Takes up the height left over, so that a few cards stay at the top and are not spread out.
  column->addStretch(1);

  auto* scroll = new QScrollArea;
  scroll->setObjectName(QStringLiteral("statistics-scroll"));
  // Hands ownership of the content to the scroll area, after its layout has been set and filled.
  scroll->setWidget(content);
  // The content follows the width of the viewport, so the wrapping labels break anew when the
  // window is resized. Without it the content would keep its own size.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The page's ground in the theme, not the style's default.
  scroll->setStyleSheet(QStringLiteral("QScrollArea, QWidget#statistics-content { background: %1; }")
                            .arg(shell::themeOf(parent ? parent : this).colors.surface.name()));
  outer->addWidget(scroll, 1);
}

// Stores its arguments and does no lookups, because theme, texts and scope are found through the
// widget and it may not be in its window yet. The load future starts out settled, so there is a
// finished one to wait on before loading begins.
StatisticsPage::StatisticsPage(std::optional<StatisticsSources> sources, QWidget* parent, shell::LogSink log)
    : QWidget(parent), sources_(std::move(sources)), log_(std::move(log)), loaded_(shell::settledFuture()) {
  setObjectName(QStringLiteral("statistics-page"));
  // The theme's surface until the values are there.
  setAutoFillBackground(true);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  // Live once the figures are in place.
  liveMarker_ = new shell::LiveViewMarker(this);
}

// Qt sends this each time the page is shown; load() makes sure that only the first one counts.
void StatisticsPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  load();
}

void StatisticsPage::load() {
  if (started_) return;
  // Set before any work and not reset here, so hiding and showing the page again adds no second
  // bar and starts no second load. The figures stay those of the first show.
  started_ = true;
  const shell::AppTheme& theme = shell::themeOf(this);
  // The constructor switched on background filling, which paints with the Window colour of this
  // palette.
  QPalette surface = palette();
  surface.setColor(QPalette::Window, theme.colors.surface);
  setPalette(surface);
  // The app bar: back and the page's title.
  auto* bar = new QWidget;
  bar->setObjectName(QStringLiteral("statistics-bar"));
  bar->setProperty("vexoKind", QStringLiteral("appBar"));
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(8, 8, 16, 8);
  auto* back = new QPushButton(QStringLiteral("←"));
  back->setObjectName(QStringLiteral("statistics-back"));
  back->setProperty("vexoKind", QStringLiteral("icon"));
  QPointer<StatisticsPage> self(this);
  // The router is looked up at the click, not when the button is made. It pops to the page below,
  // or goes to the general section if this page was opened on its own.
  connect(back, &QPushButton::clicked, this, [self] {
    if (!self) return;
    if (shell::Router* router = shell::pageRouter(self.data())) router->popOrGo(QStringLiteral("/settings/general"));
  });
  row->addWidget(back);
  auto* title = statistics_view_detail::textLabel(texts::whatExactlyIsSent(shell::localizedTexts(this)),
                                                  theme.text.titleLarge.font(), theme.colors.textPrimary,
                                                  QStringLiteral("statistics-title"));
  row->addWidget(title, 1);
  // Added before loading starts, so the user can go back while the figures are on their way. It
  // also keeps the bar above the view, which run() appends later.
  layout()->addWidget(bar);
  // Sources passed to the constructor win; the scope is asked only when there are none.
  loaded_ = run(sources_ ? *sources_ : scopeSources());
}

// Builds the callbacks from what the scope shares. They hold shared pointers and copied values,
// not this page, so they still work if the page is deleted while loading. Without a scope or a
// model, sharingOn answers false and the page ends on the sharing-off line.
StatisticsSources StatisticsPage::scopeSources() {
  StatisticsSources sources;
  const shell::ProviderScope* scope = shell::scopeOf(this);
  std::shared_ptr<ds::TelemetryModel> model = scope ? scope->share<ds::TelemetryModel>() : nullptr;
  std::shared_ptr<ds::ErrorSampler> sampler = scope ? scope->share<ds::ErrorSampler>() : nullptr;
  std::shared_ptr<shell::UiPrefs> uiPrefs = scope ? scope->share<shell::UiPrefs>() : nullptr;
  std::shared_ptr<ds::TelemetryPrefs> prefs = model ? model->prefs() : nullptr;
  sources.sharingOn = [prefs] { return prefs ? prefs->isEnabled() : shell::readyFuture(false); };
  sources.storedDay = [prefs] {
    return prefs ? prefs->readPeriod() : shell::readyFuture(std::optional<ds::DayStatistics>());
  };
  // Read now and copied into the callback below, so that the callback needs no widget. "en" stays
  // when no texts are installed.
  QString language = QStringLiteral("en");
  try {
    language = shell::localizedTexts(this).localeName();
  } catch (const shell::NoLocalizedTexts&) {
  }
  sources.baseFields = [language, uiPrefs] {
    const ds::ReportBuild build = ds::currentReportBuild();
    StatisticsMap fields = StatisticsMap::object();
    fields["version"] = build.version;
    fields["build"] = build.build;
    ds::DayRecordLocale locale;
    locale.uiLanguage = language.toStdString();
    // True only when the preferences hold a locale of their own; without preferences the language
    // counts as not chosen.
    locale.languageChosen = uiPrefs && uiPrefs->locale().has_value();
    const QList<shell::UiLocale> preferred = shell::systemPreferredLocales();
    // Only the first preferred language is used; an empty list leaves the field at its default.
    if (!preferred.isEmpty()) locale.systemLanguage = preferred.front().language.toStdString();
    locale.systemRegion = tunnels::systemRegionCode();
    return ds::dayRecordAppInfo(fields, locale);
  };
  // Without a sampler the callback stays empty, which loadStatisticsValues() takes as no report to
  // fetch.
  if (sampler) sources.latestReport = [sampler] { return sampler->latestErrorSample(); };
  return sources;
}

bridge::Future<void> StatisticsPage::run(StatisticsSources sources) {
  // The page can be deleted while the coroutine is suspended. From here on it is reached through
  // this pointer, which Qt sets to null in that case; using a member directly after the co_await
  // could touch a dead object.
  QPointer<StatisticsPage> self(this);
  StatisticsValues values;
  try {
    auto loading = loadStatisticsValues(std::move(sources));
    values = co_await loading;
  } catch (...) {
    // Shown as the statistics-off line: nothing is claimed that was not read.
    values = StatisticsValues{};
    // Logs the type of the error and not its message. The page may be gone at this point, and its
    // log sink with it, so both are checked.
    if (self && self->log_)
      self->log_("[StatisticsPage] loading failed: " + shell::errorTypeName(std::current_exception()));
  }
  // Without the page there is nowhere to show the values, so they are dropped.
  if (!self) co_return;
  // The page is passed as the parent, so it owns the view and the view finds its theme and texts
  // through it.
  self->view_ = new StatisticsView(values, self);
  // The cast holds because the constructor installs a QVBoxLayout. A stretch of 1 gives the view
  // the height below the bar.
  static_cast<QVBoxLayout*>(self->layout())->addWidget(self->view_, 1);
  // Comes last, once the view is in the layout. A failed load gets here too, because it also
  // builds a view.
  self->liveMarker_->setLive(true);
}

}  // namespace vexo::app::settings
