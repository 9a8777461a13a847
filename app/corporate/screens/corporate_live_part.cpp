/*
 * Every path here ends in refresh, which derives the header texts, the note and the tiles from
 * three stored things: the last inputs, the last counters and the time they were read. setInputs
 * replaces the inputs and decides between a plain refresh and a restart; restart cancels the
 * pending tick and, if connected, calls read. read fetches, refreshes and arms the next tick, so
 * at most one timer is pending at a time.
 */
#include "app/corporate/screens/corporate_live_part.hpp"

#include "app/shell/live_views.hpp"

#include <QLabel>
#include <QLocale>
#include <QVBoxLayout>

#include <utility>

#include "app/common/control_colors.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/theme.hpp"
#include "app/texts/corporate_status_texts.hpp"
#include "app/tunnels/screens/stat_tiles.hpp"

namespace vexo::app::corporate::screens {

// clock_ is used in the initializer list, so the clock must not be null, and readTime_ has to stay
// declared after clock_ in the class.
CorporateLivePart::CorporateLivePart(CorporateLiveInputs inputs, StatsReader readStats, CorporateHeaderActions actions,
                                     std::shared_ptr<common::Clock> clock, QWidget* parent)
    : QWidget(parent),
      inputs_(std::move(inputs)),
      readStats_(std::move(readStats)),
      clock_(std::move(clock)),
      readTime_(clock_->now()) {
  setObjectName(QStringLiteral("corp-live-") + QString::fromStdString(inputs_.connection.id));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  header_ = new CorporateHeaderCard(inputs_.connection.id, std::move(actions), clock_, this);
  column->addWidget(header_);
  regularNote_ = new QLabel(this);
  regularNote_->setObjectName(QStringLiteral("corp-regular-vpn-note"));
  regularNote_->setTextFormat(Qt::PlainText);
  regularNote_->setWordWrap(true);
  column->addWidget(regularNote_);
  // Live while the tiles follow a connected session.
  liveMarker_ = new shell::LiveViewMarker(this);
  // Comes last because it ends in refresh, which uses the header, the note and the marker made
  // above.
  restart();
}

CorporateLivePart::~CorporateLivePart() {
  *alive_ = false;
  cancelTimer();
}

bool CorporateLivePart::connected() const {
  return std::holds_alternative<bridge::CorpState::Connected>(inputs_.state.value);
}

void CorporateLivePart::setInputs(CorporateLiveInputs inputs) {
  // Compared before inputs_ is replaced, since connected() looks at the stored state. Connecting
  // to Reconnecting only refreshes; Connected to Reconnecting restarts and drops the counters.
  const bool restartNeeded = inputs.connection.id != inputs_.connection.id ||
                             std::holds_alternative<bridge::CorpState::Connected>(inputs.state.value) != connected();
  inputs_ = std::move(inputs);
  if (restartNeeded) {
    setObjectName(QStringLiteral("corp-live-") + QString::fromStdString(inputs_.connection.id));
    restart();
  } else {
    refresh();
  }
}

void CorporateLivePart::restart() {
  cancelTimer();
  liveMarker_->setLive(connected());
  if (!connected()) {
    stats_.reset();
    readTime_ = clock_->now();
    refresh();
    return;
  }
  read();
}

void CorporateLivePart::read() {
  // A read that fails (the bridge going away) counts as no counters: the
  // tiles show "—" and the timer goes on.
  try {
    // An empty reader function is allowed and counts as no counters.
    stats_ = readStats_ ? readStats_(inputs_.connection.id) : std::nullopt;
  } catch (...) {
    stats_.reset();
  }
  readTime_ = clock_->now();
  refresh();
  // Each tick reads and arms the next one.
  std::weak_ptr<bool> alive = alive_;
  // The callback holds only a weak reference to the flag, so it returns before touching a member
  // once the part is gone.
  timer_ = clock_->schedule(kReadEvery, [this, alive] {
    const auto live = alive.lock();
    if (!live || !*live) return;
    // This timer has fired, so its id is forgotten before read() stores the next one.
    timer_.reset();
    read();
  });
}

void CorporateLivePart::cancelTimer() {
  if (!timer_) return;
  clock_->cancel(*timer_);
  timer_.reset();
}

void CorporateLivePart::refresh() {
  const texts::AppLocalizations& l = shell::localizedTexts(this);
  const shell::AppTheme& theme = shell::themeOf(this);
  CorpHeaderInputs in;
  in.connection = &inputs_.connection;
  in.state = inputs_.state;
  in.tunEnabled = inputs_.tunEnabled;
  in.switchedOn = inputs_.switchedOn;
  in.stats = stats_;
  // Taken from the last read, not from the clock, so a refresh between two ticks shows the
  // duration that belongs to the counters on display.
  in.nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(readTime_.time_since_epoch()).count();
  header_->setTexts(corpHeaderTexts(l, in), inputs_.compact);

  regularNote_->setVisible(inputs_.mainConnected);
  regularNote_->setText(texts::regularVPNWorks(l));
  regularNote_->setFont(theme.text.bodySmall.font());
  // Restyled only on a change: this runs every second while connected.
  const QString noteRule = QStringLiteral("color: %1;").arg(common::cssColor(theme.colors.textTertiary));
  if (regularNote_->styleSheet() != noteRule) regularNote_->setStyleSheet(noteRule);

  const bridge::CorpConnectedInfo* session = corpSession(inputs_.state);
  if (session == nullptr) {
    // Set to null as well, because the next connected refresh tests the pointer to choose between
    // updating and building.
    delete tiles_;
    tiles_ = nullptr;
    return;
  }
  std::vector<tunnels::screens::StatTileData> tiles = corpLiveTiles(l, *session, stats_);
  // A tick changes figures only: the grid keeps its place and columns.
  if (tiles_ != nullptr && tiles_->updateFigures(tiles)) return;
  delete tiles_;
  tiles_ = new tunnels::screens::StatTileGrid(std::move(tiles), texts::languageCode(QLocale(l.localeName())), this);
  tiles_->setObjectName(QStringLiteral("corp-live-tiles"));
  layout()->addWidget(tiles_);
  // Qt does not show a child added to a parent that is already visible, so a grid built by a later
  // refresh needs its own show().
  if (isVisible()) tiles_->show();
}

}  // namespace vexo::app::corporate::screens
