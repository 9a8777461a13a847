#pragma once
// The preset catalogue: the starter packs that ship with the program, the
// page "/preset-catalog" with one card per listed pack, the pack install
// (which closes the page with the new preset's id) and the routing
// screen's opening of the page. Results that arrive after a card or page
// left the screen change nothing of theirs; their notices still show.

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/bridge/future.hpp"
#include "app/shell/built_on_show_page.hpp"
#include "app/shell/presets_list_model.hpp"
#include "app/shell/router.hpp"

class QLabel;
class QPushButton;
class QShowEvent;

namespace vexo::app::texts {
class AppLocalizations;
}

namespace vexo::app::routing {

enum class StarterPackIcon { route, shield, psychology, movie, globe, block };

struct StarterPack {
  std::string_view id;  // also the asset's file name
  StarterPackIcon icon;
  std::string_view packName;
  bool listed;
};

// The whole table in its order; the page shows only the listed ones.
const std::vector<StarterPack>& starterPacks();
std::vector<StarterPack> listedStarterPacks();
QString starterPackTitle(const texts::AppLocalizations& l, std::string_view packId);
QString starterPackDescription(const texts::AppLocalizations& l, std::string_view packId);

// Opens an installed preset from a page of the catalogue: nothing unless
// `page` is on the router's top entry; pops with the id when the router
// can pop, else goes to "/routing".
void openCataloguePreset(QWidget* page, const std::string& presetId);

// The pack card's install: reload, open the stored preset of the pack when
// there is one (no core call), else install it, tell "Installed …" and
// open it; failures show "Install failed: …" for 4 s. `busy` is called
// with true at the start and false at the end, only while `card` is shown.
bridge::Future<void> installStarterPack(QWidget* card, shell::PresetsListModel& presets, StarterPack pack,
                                        std::function<void(bool)> busy = {});

// The refresh of an installed catalogue entry: update from its source,
// then "{id} updated" while `screen` is shown; failures are told too.
bridge::Future<void> updateCatalogueEntry(QWidget* screen, shell::PresetsListModel& presets, std::string presetId);

// Asks the delete question of the preset view; runs `removal` only on yes.
bridge::Future<void> confirmCatalogueRemoval(QWidget* screen, std::string presetName, std::function<void()> removal);

// The routing screen's "open the catalogue": pushes "/preset-catalog" and,
// while `screen` is shown and an id came back, hands it to `select`.
bridge::Future<void> openPresetCatalogue(QWidget* screen, std::function<void(const std::string&)> select);

// The routing screen's way into the catalogue: a "Starter packs" button
// ("routing-open-catalog") above `body`, running `openPresetCatalogue`; the
// preset it answers opens at "/preset/<id>". It takes `body`.
class PresetCatalogueOpener final : public QWidget {
 public:
  explicit PresetCatalogueOpener(QWidget* body, QWidget* parent = nullptr);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QPushButton* open_ = nullptr;
};

class StarterPackCard final : public QWidget {
  Q_OBJECT

 public:
  // `textsFrom`: a widget under the catalogue while the card is not placed yet.
  StarterPackCard(shell::PresetsListModel& presets, StarterPack pack, QWidget* textsFrom, QWidget* parent);
  bool installRunning() const { return installRunning_; }
  QPushButton* actionButton() const { return action_; }
  const std::optional<std::string>& installedId() const { return installed_; }
  // Re-reads the pack's installed preset; rebuilds only when it changed.
  void refresh();

 private:
  void rebuildAction();
  void press();
  const texts::AppLocalizations& cardTexts() const;

  shell::PresetsListModel& presets_;
  StarterPack pack_;
  bool installRunning_ = false;
  std::optional<std::string> installed_;
  QPointer<QWidget> textsFrom_;
  QPushButton* action_ = nullptr;
};

class PresetCatalogScreen final : public QWidget {
  Q_OBJECT

 public:
  PresetCatalogScreen(shell::PresetsListModel& presets, QWidget* textsFrom, QWidget* parent = nullptr);
  std::vector<StarterPackCard*> cards() const { return cards_; }
  QPushButton* backButton() const { return back_; }

 private:
  std::vector<StarterPackCard*> cards_;
  QPushButton* back_ = nullptr;
};

// The page of "/preset-catalog" as the router builds it: the screen is
// made once the page sits in the app's tree, from the provider scope's
// presets list (nothing is shown without one).
class PresetCatalogPage final : public shell::BuiltOnShowPage<PresetCatalogScreen> {
  Q_OBJECT

 public:
  explicit PresetCatalogPage(QWidget* parent = nullptr);

 protected:
  PresetCatalogScreen* build() override;
};

}  // namespace vexo::app::routing
