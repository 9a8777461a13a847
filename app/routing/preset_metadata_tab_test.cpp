// The preset page's Metadata tab on the page itself: the source line by
// origin, the fields of a read-only preset, the setters' no-change rule and
// the pull of the stored preset.

#include "app/routing/preset_metadata_tab.hpp"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabBar>

#include <memory>

#include "app/routing/preset_cards.hpp"
#include "app/routing/preset_editor_model.hpp"
#include "app/routing/preset_page_test_support.hpp"
#include "app/shell/snack_bar.hpp"
#include "app/shell/snack_bar_test_support.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/qt_test_app.hpp"

namespace vexo::app::routing {
namespace {

namespace id = bridge::id;
using test_support::editablePreset;
using test_support::PresetPageRoot;
using test_support::starterPackPreset;
using testing::runUntil;

class PresetMetadataTabTest : public test_support::PresetPageTest {
 public:
  // The 2 is the tab's position in the frame's order: Rules 0, DNS 1, Metadata 2. Reordering the
  // frame's tabs means changing it here.
  PresetMetadataTab* open(const bridge::Preset& preset) { return openOnTab<PresetMetadataTab>(preset, 2); }
};

// An empty source URL must count as none: both presets end up with the local note and without the
// remote controls, while the name stays editable since neither preset is read-only.
TEST_F(PresetMetadataTabTest, WithoutASourceItSaysCreatedLocallyAndOffersNoCopyOrPull) {
  bridge::Preset none = editablePreset("Local");
  bridge::Preset empty = editablePreset("Empty source");
  empty.source_url = "";
  for (const bridge::Preset& preset : {none, empty}) {
    SCOPED_TRACE(preset.id);
    PresetMetadataTab* tab = open(preset);
    ASSERT_NE(tab, nullptr);
    ASSERT_NE(tab->localNote(), nullptr);
    EXPECT_EQ(tab->localNote()->text(), "Created locally \u2014 no remote source.");
    EXPECT_EQ(tab->copyButton(), nullptr);
    EXPECT_EQ(tab->pullButton(), nullptr);
    EXPECT_EQ(tab->lastUpdated(), nullptr);
    EXPECT_TRUE(tab->nameField()->isEnabled());
    // The page is popped and its pointer awaited as null before the next round, so the second
    // preset is checked on a page of its own and not on the first one's widgets.
    root->router->pop();
    ASSERT_TRUE(runUntil([&] { return root->page.isNull(); }));
  }
}

TEST_F(PresetMetadataTabTest, AStarterPackShowsItsUrlAndCopyButNoPullWithEveryFieldDisabled) {
  PresetMetadataTab* tab = open(starterPackPreset("AI services"));
  ASSERT_NE(tab, nullptr);
  ASSERT_NE(tab->sourceUrl(), nullptr);
  EXPECT_EQ(tab->sourceUrl()->text(), "https://presets.example/ai-services.yaml");
  // The URL comes from outside, so the label must show it literally; Qt's automatic format could
  // read markup in it as rich text.
  EXPECT_EQ(tab->sourceUrl()->textFormat(), Qt::PlainText);
  ASSERT_NE(tab->copyButton(), nullptr);
  EXPECT_EQ(tab->pullButton(), nullptr);
  EXPECT_EQ(tab->localNote(), nullptr);
  for (QWidget* field : std::initializer_list<QWidget*>{tab->nameField(), tab->descriptionField(), tab->geoipField(),
                                                        tab->geositeField()})
    EXPECT_FALSE(field->isEnabled()) << field->objectName().toStdString();
  ASSERT_NE(tab->lastUpdated(), nullptr);
  EXPECT_EQ(tab->lastUpdated()->text(), "Last updated: " + lastUpdatedTime(1700000000));
  // Ten characters of date, one space and eight of time make 19. The expected text above goes
  // through the same function because the result depends on the machine's time zone.
  EXPECT_EQ(lastUpdatedTime(1700000000).size(), 19);
  tab->copyButton()->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "https://presets.example/ai-services.yaml");
}

TEST_F(PresetMetadataTabTest, TheSameDescriptionTypedAgainMarksNothing) {
  PresetMetadataTab* tab = open(editablePreset("Work"));
  ASSERT_NE(tab, nullptr);
  EXPECT_EQ(tab->descriptionField()->toPlainText(), "Local rules");
  // setPlainText emits textChanged even for an equal text, so this reaches the tab's edit path
  // without a real change; the trailing space further down is a real one.
  tab->descriptionField()->setPlainText("Local rules");
  testing::runPending();
  EXPECT_FALSE(root->editor()->dirty());
  tab->descriptionField()->setPlainText("Local rules ");
  testing::runPending();
  EXPECT_TRUE(root->editor()->dirty());
  // Stored as typed, spaces and all.
  EXPECT_EQ(root->editor()->description(), "Local rules ");
}

TEST_F(PresetMetadataTabTest, PullAndDeleteActOnTheStoredPresetWhateverTheNameFieldHolds) {
  bridge::Preset preset = editablePreset("Work");
  preset.source_url = "https://presets.example/work.yaml";
  PresetMetadataTab* tab = open(preset);
  ASSERT_NE(tab, nullptr);
  ASSERT_NE(tab->pullButton(), nullptr);
  tab->nameField()->setText("Work 2");
  // setText emits textChanged but not textEdited, which Qt sends for user input only; emitting it
  // by hand stands for the typing.
  emit tab->nameField()->textEdited("Work 2");
  testing::runPending();
  EXPECT_EQ(root->editor()->name(), "Work 2");
  // Both replies are set before the click, so that they are ready when the core is asked.
  core.answer(id::update_preset, bridge::PresetSummary{.id = "Work"});
  core.answer(id::list_presets, std::vector<bridge::PresetSummary>{{.id = "Work"}});
  tab->pullButton()->click();
  // The pull ends in a later turn; the arguments of the request are read only after its snack has
  // appeared.
  ASSERT_TRUE(runUntil([&] { return shell::shownSnackText(*messenger).startsWith("Pulled"); }));
  EXPECT_EQ(std::get<0>(core.lastArgs<std::string>(id::update_preset)), "Work");
  // The open model keeps the page's edits.
  EXPECT_EQ(root->editor()->name(), "Work 2");
  EXPECT_TRUE(root->editor()->dirty());
  ASSERT_NE(tab->deleteCard(), nullptr);
  // The delete card, too, names the stored preset and not the edited "Work 2".
  EXPECT_EQ(tab->deleteCard()->deleteButton()->accessibleDescription(), "Work");
}

}  // namespace
}  // namespace vexo::app::routing
