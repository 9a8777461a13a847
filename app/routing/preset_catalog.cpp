/*
 * Holds the table of starter packs, builds the page that lists them as cards, and runs the
 * coroutines behind opening the page and installing, updating or removing a preset. A press on a
 * card opens the preset already installed or starts `installStarterPack`; both ways end in
 * `openCataloguePreset`, which closes the page with the preset id as its answer.
 * `openPresetCatalogue`, waiting on its push, takes the id out of that answer and passes it on.
 * The cards share one `PresetsListModel` and follow its `changed` signal. Each coroutine keeps its
 * widget in a `QPointer` and tests it after waiting, since the widget can be destroyed meanwhile.
 */
#include "app/routing/preset_catalog.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QVBoxLayout>

#include <any>
#include <chrono>
#include <exception>
#include <utility>

#include "app/common/display_texts.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/preset_actions.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/shell/snack_bar.hpp"
#include "app/texts/active_connection_texts.hpp"
#include "app/texts/core_errors_network_texts.hpp"
#include "app/texts/reports_statistics_texts.hpp"
#include "app/texts/routing_presets_texts.hpp"
#include "app/tunnels/control/action_dialogs.hpp"

namespace vexo::app::routing {

namespace preset_catalog_detail {

// The length is passed along because a `string_view` need not end in a null character.
QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Whether `widget` sits in the router's top entry (a dialog above counts
// as not on top).
bool onTopEntry(const shell::Router& router, const QWidget* widget) {
  const auto entries = router.entries();
  if (entries.empty() || entries.back().widget == nullptr) return false;
  const QWidget* top = entries.back().widget;
  // `isAncestorOf` is false for the widget itself, so the page that is the entry's own widget
  // needs the equality test.
  return top == widget || top->isAncestorOf(widget);
}

}  // namespace preset_catalog_detail

namespace pcd = preset_catalog_detail;

const std::vector<StarterPack>& starterPacks() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. The `string_view` members point at literals, which lets a `StarterPack` be copied
  // freely, also into a coroutine.
  static const std::vector<StarterPack> table = {
      {"russian-default-all", StarterPackIcon::route, "Russian Default All", true},
      {"roscomvpn", StarterPackIcon::shield, "RoscomVPN", false},
      {"ai-services", StarterPackIcon::psychology, "AI Services", true},
      {"streaming", StarterPackIcon::movie, "Streaming Bundle", true},
      {"social-unblock", StarterPackIcon::globe, "Social Unblock", true},
      {"ad-block", StarterPackIcon::block, "Ad-block Lite", true},
  };
  return table;
}

std::vector<StarterPack> listedStarterPacks() {
  std::vector<StarterPack> out;
  for (const auto& p : starterPacks()) {
    // Five of the six entries pass; "roscomvpn" is held back here but still has a title and a
    // description.
    if (p.listed) out.push_back(p);
  }
  return out;
}

QString starterPackTitle(const texts::AppLocalizations& l, std::string_view packId) {
  if (packId == "ai-services") return texts::aiServices(l);
  if (packId == "streaming") return texts::streamingBundle(l);
  if (packId == "social-unblock") return texts::socialUnblock(l);
  if (packId == "ad-block") return texts::adBlockLite(l);
  // Packs without a translated title show their table name, and an id outside the table is shown
  // as it stands: "roscomvpn" gives "RoscomVPN", "other" gives "other".
  for (const auto& p : starterPacks()) {
    if (p.id == packId) return pcd::qs(p.packName);
  }
  return pcd::qs(packId);
}

QString starterPackDescription(const texts::AppLocalizations& l, std::string_view packId) {
  if (packId == "russian-default-all") return texts::russianServicesDirect(l);
  if (packId == "roscomvpn") return texts::routingProfileRussian(l);
  if (packId == "ai-services") return texts::routesChatGPTClaude(l);
  if (packId == "streaming") return texts::majorVideoMusic(l);
  if (packId == "social-unblock") return texts::twitterXInstagram(l);
  if (packId == "ad-block") return texts::dropsAdsTrackers(l);
  // An unknown id has an empty description, not an error.
  return {};
}

void openCataloguePreset(QWidget* page, const std::string& presetId) {
  shell::Router* router = page != nullptr ? shell::pageRouter(page) : nullptr;
  // An install can finish after the user has moved on or while a dialog is open. Without this test
  // the pop would then close whatever entry is on top and hand it the preset id.
  if (router == nullptr || !pcd::onTopEntry(*router, page)) return;
  // The answer must hold exactly a `std::string`: `openPresetCatalogue` casts to that type and
  // takes anything else as no choice.
  router->popOrGo(QStringLiteral("/routing"), std::any(presetId));
}

bridge::Future<void> installStarterPack(QWidget* card, shell::PresetsListModel& presets, StarterPack pack,
                                        std::function<void(bool)> busy) {
  // `pack` is a parameter by value and so lives in the coroutine, while `card` and `presets` are
  // only referred to. The card is guarded here; the model has to outlive the install.
  QPointer<QWidget> shown(card);
  // The notices read the catalogue now: the card may be gone when they show.
  const auto& l = shell::localizedTexts(card);
  if (busy) busy(true);
  std::exception_ptr failure;
  std::optional<std::string> opened;
  try {
    // The list is loaded before the lookup so that a pack whose preset is already stored is opened
    // and not installed a second time.
    auto loading = presets.load();
    co_await loading;
    opened = presets.installedPresetOf(std::string(pack.id), std::string(pack.packName));
    if (!opened) {
      auto installing = presets.installPack(std::string(pack.id), std::string(pack.packName));
      const shell::PresetListEntry entry = co_await installing;
      tunnels::showActionSnack(&shell::appScaffoldMessengerKey(),
                               texts::installedAlt(l, QString::fromStdString(entry.id)));
      // The preset to open is the id the core answered with, which can differ from the pack's
      // name, for example "Russian Default All 2" when the plain name is taken.
      opened = entry.id;
    }
  } catch (...) {
    // A failed load and a failed install both end up here; `opened` is then still empty, so the
    // page stays open for another try.
    failure = std::current_exception();
  }
  if (failure) {
    tunnels::showActionSnack(&shell::appScaffoldMessengerKey(),
                             texts::installFailed(l, common::userErrorText(l, failure)));
  }
  // The notice above is shown either way, but with the card gone there is no button to reset and
  // no page to close.
  if (!shown) co_return;
  // The button is reset before the page is closed, because closing may take the card with it.
  if (busy) busy(false);
  if (opened) openCataloguePreset(shown, *opened);
}

bridge::Future<void> updateCatalogueEntry(QWidget* screen, shell::PresetsListModel& presets, std::string presetId) {
  QPointer<QWidget> shown(screen);
  std::exception_ptr failure;
  try {
    auto updating = presets.updatePreset(presetId);
    co_await updating;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!shown) co_return;
  // The texts are looked up only after the test above, through a widget known to be alive.
  const auto& l = shell::localizedTexts(shown);
  if (failure) {
    tunnels::showActionSnack(&shell::appScaffoldMessengerKey(),
                             texts::pullFailed(l, common::userErrorText(l, failure)));
  } else {
    tunnels::showActionSnack(&shell::appScaffoldMessengerKey(),
                             texts::aktualisiert(l, QString::fromStdString(presetId)));
  }
}

bridge::Future<void> confirmCatalogueRemoval(QWidget* screen, std::string presetName, std::function<void()> removal) {
  QPointer<QWidget> shown(screen);
  shell::Router* router = shell::pageRouter(screen);
  if (router == nullptr) co_return;
  auto asking = shell::confirmPresetDelete(*router, presetName, screen);
  const bool yes = co_await asking;
  // A "yes" given after the screen is gone is dropped, since `removal` may refer to it.
  if (yes && shown && removal) removal();
}

bridge::Future<void> openPresetCatalogue(QWidget* screen, std::function<void(const std::string&)> select) {
  QPointer<QWidget> shown(screen);
  shell::Router* router = shell::pageRouter(screen);
  if (router == nullptr) co_return;
  // The first scroll area found under the screen is moved to its top before the catalogue covers
  // it.
  if (auto* area = screen->findChild<QScrollArea*>()) area->ensureVisible(0, 0);
  auto pushing = router->push(QStringLiteral("/preset-catalog"));
  const std::any answer = co_await pushing;
  // The pointer form of `any_cast` gives null for an empty answer instead of throwing; this is
  // what the back button's pop without a value leads to.
  const auto* id = std::any_cast<std::string>(&answer);
  if (id == nullptr || !shown) co_return;
  // The focus is taken from a field of the screen before the new preset is selected.
  if (QWidget* focused = shown->focusWidget()) focused->clearFocus();
  if (select) select(*id);
}

PresetCatalogueOpener::PresetCatalogueOpener(QWidget* body, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("routing-catalog-opener"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  open_ = new QPushButton(this);
  open_->setObjectName(QStringLiteral("routing-open-catalog"));
  column->addWidget(open_);
  column->addWidget(body, 1);
  // The chosen preset opens in its editor.
  connect(open_, &QPushButton::clicked, this, [this] {
    // The answer can come long after the click, so the callback holds the opener weakly and does
    // nothing once it is destroyed.
    QPointer<PresetCatalogueOpener> self(this);
    openPresetCatalogue(this, [self](const std::string& presetId) {
      if (shell::Router* router = self ? shell::pageRouter(self) : nullptr) router->go(shell::presetLocation(presetId));
    });
  });
}

// The text comes from the catalogue above, found once the page is placed.
void PresetCatalogueOpener::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  open_->setText(texts::starterPacks(shell::localizedTexts(this)));
}

StarterPackCard::StarterPackCard(shell::PresetsListModel& presets, StarterPack pack, QWidget* textsFrom,
                                 QWidget* parent)
    : QWidget(parent), presets_(presets), pack_(pack), textsFrom_(textsFrom) {
  // `textsFrom_` is already set by the initializer list, which `cardTexts()` relies on when the
  // card's parents do not lead to a catalogue yet.
  const auto& l = cardTexts();
  setObjectName(QStringLiteral("catalog-") + pcd::qs(pack.id));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(18, 16, 18, 18);
  auto* tile = new QLabel(this);
  tile->setFixedSize(44, 44);
  row->addWidget(tile);
  row->addSpacing(14);
  auto* column = new QVBoxLayout;
  auto* title = new QLabel(starterPackTitle(l, pack.id), this);
  // Plain text keeps Qt from reading anything in the title as markup.
  title->setTextFormat(Qt::PlainText);
  QFont bold = title->font();
  bold.setWeight(QFont::DemiBold);
  title->setFont(bold);
  column->addWidget(title);
  column->addSpacing(4);
  auto* description = new QLabel(starterPackDescription(l, pack.id), this);
  description->setTextFormat(Qt::PlainText);
  description->setWordWrap(true);
  column->addWidget(description);
  row->addLayout(column, 1);
  action_ = new QPushButton(this);
  row->addWidget(action_);
  connect(action_, &QPushButton::clicked, this, [this] { press(); });
  connect(&presets_, &shell::PresetsListModel::changed, this, [this] { refresh(); });
  // Set directly and followed by `rebuildAction()`: `refresh()` would compare an absent preset
  // with the equally empty initial value, return early and leave the button without text or name.
  installed_ = presets_.installedPresetOf(std::string(pack_.id), std::string(pack_.packName));
  rebuildAction();
}

const texts::AppLocalizations& StarterPackCard::cardTexts() const {
  // Once placed under a catalogue the card follows that one.
  try {
    return shell::localizedTexts(this);
  } catch (const shell::NoLocalizedTexts&) {
    // With the fallback widget gone too there is no catalogue to read, so the caller gets the
    // exception.
    if (!textsFrom_) throw;
    return shell::localizedTexts(textsFrom_);
  }
}

void StarterPackCard::refresh() {
  auto now = presets_.installedPresetOf(std::string(pack_.id), std::string(pack_.packName));
  // The model signals changes of the whole list; a card whose own preset is the same leaves its
  // button alone.
  if (now == installed_) return;
  installed_ = std::move(now);
  rebuildAction();
}

void StarterPackCard::rebuildAction() {
  const auto& l = cardTexts();
  const QString key = QStringLiteral("catalog-") + pcd::qs(pack_.id);
  // A running install wins over a known id: the list can already contain the new preset while the
  // install is still finishing, and the button then keeps its "installing" text.
  if (installed_ && !installRunning_) {
    action_->setObjectName(key + QStringLiteral("-installed"));
    action_->setText(texts::installed(l));
    action_->setToolTip(QString::fromStdString(*installed_));
    action_->setEnabled(true);
  } else {
    action_->setObjectName(key + QStringLiteral("-install"));
    action_->setToolTip({});
    action_->setText(installRunning_ ? texts::installingAlt(l) : texts::install(l));
    action_->setEnabled(!installRunning_);
  }
}

void StarterPackCard::press() {
  // One install at a time for a card, whatever the way a second press arrives.
  if (installRunning_) return;
  if (installed_) {
    openCataloguePreset(this, *installed_);
    return;
  }
  QPointer<StarterPackCard> self(this);
  // The coroutine runs up to its first wait within this call, so the button is switched before the
  // click returns. The callback holds the card weakly as it is called again at the end.
  installStarterPack(this, presets_, pack_, [self](bool on) {
    if (!self) return;
    self->installRunning_ = on;
    self->rebuildAction();
  });
}

PresetCatalogScreen::PresetCatalogScreen(shell::PresetsListModel& presets, QWidget* textsFrom, QWidget* parent)
    : QWidget(parent) {
  // The screen may have no parent yet, so its texts come from `textsFrom`, which must already sit
  // under a catalogue.
  const auto& l = shell::localizedTexts(textsFrom);
  setObjectName(QStringLiteral("preset-catalog"));
  auto* outer = new QVBoxLayout(this);
  auto* bar = new QHBoxLayout;
  back_ = new QPushButton(QStringLiteral("←"), this);
  back_->setObjectName(QStringLiteral("preset-catalog-back"));
  bar->addWidget(back_);
  auto* title = new QLabel(texts::starterPacks(l), this);
  title->setTextFormat(Qt::PlainText);
  bar->addWidget(title, 1);
  outer->addLayout(bar);
  auto* area = new QScrollArea(this);
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  auto* body = new QWidget(area);
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(28, 4, 28, 32);
  auto* intro = new QLabel(texts::curatedYamlPresets(l), body);
  intro->setTextFormat(Qt::PlainText);
  intro->setWordWrap(true);
  column->addWidget(intro);
  column->addSpacing(18);
  for (const auto& pack : listedStarterPacks()) {
    auto* card = new StarterPackCard(presets, pack, textsFrom, body);
    // The pointers are only for access; the cards belong to `body` and go with it.
    cards_.push_back(card);
    column->addWidget(card);
    column->addSpacing(12);
  }
  // Takes the spare height, so that a few cards stay at the top instead of spreading out.
  column->addStretch(1);
  area->setWidget(body);
  outer->addWidget(area, 1);
  connect(back_, &QPushButton::clicked, this, [this] {
    // Popped without a value, which the opener reads as "nothing chosen".
    if (shell::Router* router = shell::pageRouter(this)) router->popOrGo(QStringLiteral("/routing"));
  });
}

PresetCatalogPage::PresetCatalogPage(QWidget* parent)
    : BuiltOnShowPage(QStringLiteral("preset-catalog-page"), parent) {}

PresetCatalogScreen* PresetCatalogPage::build() {
  auto* presets = shell::findModel<shell::PresetsListModel>(this);
  // The screen and its cards keep a reference to the model without owning it, so the provider has
  // to keep it alive as long as the page.
  return presets != nullptr ? new PresetCatalogScreen(*presets, this, this) : nullptr;
}

}  // namespace vexo::app::routing
