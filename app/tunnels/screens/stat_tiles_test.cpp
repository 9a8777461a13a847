/*
 * Checks the statistics tiles and the routing preset section of the tunnels page, first as plain
 * functions and then as widgets. The function tests run tables of inputs through the column count,
 * the tile builder and the preset view. The widget tests share a fixture that puts English texts
 * and two models within reach of a host widget, and they change the models by hand. After such a
 * change the section is read again once the pending events have run. Expected strings are literal
 * English, so they must change together with the test catalogue.
 */
#include "app/testing/test_catalogue.hpp"
#include "app/tunnels/screens/stat_tiles.hpp"

#include <gtest/gtest.h>

#include <QBoxLayout>
#include <QLocale>
#include <QPushButton>

#include <memory>

#include "app/shell/app_state_model.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/theme_looks_test_support.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/grab.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/texts/app_localizations.hpp"
#include "app/tunnels/screens/routing_preset_section.hpp"

namespace vexo::app::tunnels::screens {
namespace {

namespace id = bridge::id;
using Band = RoutingPresetView::Band;

std::shared_ptr<const texts::AppLocalizations> statTilesEnglish() {
  return std::shared_ptr<const texts::AppLocalizations>(::vexo::app::testing::testCatalogue());
}

// A row of n tiles leaves (width - 10 * (n - 1)) / n - 55 for the widest caption, and the limit is
// inclusive: at 700, 112.5 still gets four columns. At 113 three columns would fit, yet the count
// goes straight to two. Three tiles at 1000 leave 271.67 each, so 272 drops them to two. One
// column is the floor even when the caption is too wide, and no tiles give 0.
TEST(StatTileGrid, ColumnsFallFromFourToTwoToOneAsCaptionsGrow) {
  const struct {
    int width;
    std::size_t tiles;
    double widest;
    int columns;
  } cases[] = {{700, 5, 60, 4},                       // (700 - 30) / 4 - 55 = 112.5
               {700, 5, 112.5, 4}, {700, 5, 113, 2},  // (700 - 10) / 2 - 55 = 290
               {700, 5, 291, 1},   {639, 5, 10, 2},   // below 640: two at most
               {1000, 3, 10, 3},                      // never more than tiles
               {1000, 3, 272, 2},                     // 3 → 2
               {300, 1, 999, 1},   {1000, 0, 10, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(statGridColumns(c.width, c.tiles, c.widest), c.columns) << c.width << " " << c.tiles << " " << c.widest;
}

TEST(StatTileGrid, TheFourTilesOfARunningTunnel) {
  const auto l = statTilesEnglish();
  bridge::ZaviraStats stats;
  // 999 and 1000 sit on either side of the step from B to KB, which is decimal here: 1000 bytes
  // read "1.0 KB".
  stats.tx_bytes = 999;
  stats.rx_bytes = 1000;
  stats.last_active_secs = 59;
  stats.connections = bridge::ConnectionsSnapshot{};
  stats.connections->connections.resize(2);
  const StatTileData extra{QStringLiteral("Ping"), QStringLiteral("·"), QStringLiteral("42 ms"), {}, false};

  // Extra tiles follow the four built-in ones unchanged, which makes five.
  const auto engine = zaviraStatsTiles(*l, stats, true, {extra});
  ASSERT_EQ(engine.size(), 5U);
  EXPECT_EQ(engine[0],
            (StatTileData{QStringLiteral("Uploaded"), QStringLiteral("↑"), QStringLiteral("999 B"), {}, false}));
  EXPECT_EQ(engine[1],
            (StatTileData{QStringLiteral("Downloaded"), QStringLiteral("↓"), QStringLiteral("1.0 KB"), {}, true}));
  // Value and suffix are joined, so this checks the words as read and not where the split falls.
  EXPECT_EQ(engine[2].value + engine[2].suffix, QStringLiteral("2 active"));
  EXPECT_EQ(engine[3].value + engine[3].suffix, QStringLiteral("59s ago"));
  EXPECT_EQ(engine[4], extra);

  // A WireGuard tunnel, or no snapshot: no count; no last traffic: no age.
  stats.last_active_secs.reset();
  // The first list still holds a snapshot of two connections, so the false flag alone must hide
  // the count. The second passes true but has no snapshot. Both must give a dash with no suffix
  // left beside it.
  for (const auto& tiles : {zaviraStatsTiles(*l, stats, false), zaviraStatsTiles(*l, bridge::ZaviraStats{}, true)}) {
    EXPECT_EQ(tiles[2].value, QStringLiteral("—"));
    EXPECT_TRUE(tiles[2].suffix.isEmpty());
    EXPECT_EQ(tiles[3].value, QStringLiteral("—"));
    EXPECT_TRUE(tiles[3].suffix.isEmpty());
  }
}

// Routing off wins over a stored match: {false, "RU"} gives rulesOff. An id that is set but not
// stored, "gone", reads the same as no id at all.
TEST(RoutingPresetSection, TheActivePresetNeedsRoutingOnAndAStoredMatch) {
  shell::PresetListEntry ru;
  ru.id = "RU";
  ru.blockRules = 1;
  const std::vector<shell::PresetListEntry> stored{ru};
  const struct {
    bool enabled;
    std::optional<std::string> id;
    Band band;
  } cases[] = {{true, "RU", Band::counters},
               {true, "gone", Band::noActivePreset},
               {true, std::nullopt, Band::noActivePreset},
               {false, "RU", Band::rulesOff},
               {false, std::nullopt, Band::rulesOff}};
  for (const auto& c : cases) {
    const RoutingPresetView view = routingPresetView(c.enabled, c.id, stored);
    EXPECT_EQ(view.band, c.band) << c.enabled << " " << c.id.value_or("-");
    // The active preset is filled in for the counters band and in no other.
    EXPECT_EQ(view.active.has_value(), c.band == Band::counters);
  }
}

class RoutingPresetSectionTest : public ::testing::Test {
 protected:
  RoutingPresetSectionTest() {
    testing::ensureQtApp();
    shell::provideLocalizedTexts(host_.get(), statTilesEnglish());
    scope_.provide(state_);
    scope_.provide(presets_);
    shell::attachScope(host_.get(), &scope_);
  }
  // Takes the scope off the host while both still exist; the members are destroyed after this
  // body, host_ first and scope_ next.
  ~RoutingPresetSectionTest() override { shell::attachScope(host_.get(), nullptr); }

  // The answer must be set before reload() asks for it. The wait then runs until the load is
  // ready, so a section built afterwards finds the presets in the model.
  void storePresets(std::vector<bridge::PresetSummary> presets) {
    core_.answer(id::list_presets, presets);
    const auto loaded = presets_->reload();
    ASSERT_TRUE(testing::runUntil([&] { return loaded.ready(); }));
  }

  // Declared before the models built from core_.api(), so it is destroyed after them.
  testing::FakeCoreApi core_;
  std::shared_ptr<shell::AppStateModel> state_ = std::make_shared<shell::AppStateModel>(core_.api());
  std::shared_ptr<shell::PresetsListModel> presets_ = std::make_shared<shell::PresetsListModel>(core_.api());
  shell::ProviderScope scope_;
  std::unique_ptr<QWidget> host_ = std::make_unique<QWidget>();
};

// The id holds markup characters, and the pill must give them back as typed.
TEST_F(RoutingPresetSectionTest, ShowsThePillAndCountsAndFollowsTheModelsOncePerTurn) {
  bridge::PresetSummary ru;
  ru.id = "RU <b>";
  ru.block_rules = 1;
  ru.direct_rules = 12;
  ru.proxy_rules = 3;
  storePresets({ru});
  state_->routingEnabled = true;
  state_->activePresetId = "RU <b>";
  auto* section = new RoutingPresetSection(host_.get());
  host_->show();
  section->show();
  EXPECT_EQ(section->view().band, Band::counters);
  EXPECT_EQ(section->pillText(), QStringLiteral("RU <b>"));
  EXPECT_EQ(section->chipTexts(),
            (QStringList{QStringLiteral("1 block"), QStringLiteral("12 direct"), QStringLiteral("3 proxy")}));
  EXPECT_EQ(section->actionButton()->text(), QStringLiteral("Configure  →"));

  // Writing the field does not announce it, so the test emits changed() itself, twice before the
  // pending events run.
  state_->routingEnabled = false;
  emit state_->changed();
  emit state_->changed();
  testing::runPending();
  EXPECT_EQ(section->view().band, Band::rulesOff);
  EXPECT_EQ(section->noticeText(), QStringLiteral("Routing rules are off — all traffic goes through the proxy."));
  EXPECT_TRUE(section->pillText().isEmpty());
  EXPECT_EQ(section->actionButton()->text(), QStringLiteral("Choose preset  →"));

  state_->routingEnabled = true;
  state_->activePresetId = "deleted";
  emit state_->changed();
  testing::runPending();
  EXPECT_EQ(section->noticeText(), QStringLiteral("No active preset — all traffic goes through the proxy."));
}

TEST_F(RoutingPresetSectionTest, Screenshots) {
  bridge::PresetSummary ru;
  ru.id = "Russia — all";
  ru.block_rules = 14;
  ru.direct_rules = 1;
  ru.proxy_rules = 220;
  storePresets({ru});
  state_->routingEnabled = true;
  state_->activePresetId = ru.id;
  const auto looks = shell::themeGrabLooks();
  const QStringList files = testing::grabScreens(
      "routing-preset-and-tiles",
      [this] {
        auto* root = new QWidget;
        shell::provideLocalizedTexts(root, statTilesEnglish());
        shell::attachScope(root, &scope_);
        auto* column = new QVBoxLayout(root);
        column->setContentsMargins(16, 16, 16, 16);
        column->addWidget(new RoutingPresetSection(root));
        bridge::ZaviraStats stats;
        stats.tx_bytes = 48'213'004;
        stats.rx_bytes = 1'734'221'980;
        stats.last_active_secs = 3;
        stats.connections = bridge::ConnectionsSnapshot{};
        stats.connections->connections.resize(17);
        const auto l = statTilesEnglish();
        column->addWidget(new StatTileGrid(zaviraStatsTiles(*l, stats, true), QStringLiteral("en"), root));
        // The second grid gets empty stats, so the picture also covers the tiles with dashes.
        column->addWidget(
            new StatTileGrid(zaviraStatsTiles(*l, bridge::ZaviraStats{}, false), QStringLiteral("en"), root));
        column->addStretch(1);
        return root;
      },
      looks);
  // One builder with the given looks makes four pictures; a change in that number must be matched
  // here.
  EXPECT_EQ(files.size(), 4);
}

}  // namespace
}  // namespace vexo::app::tunnels::screens
