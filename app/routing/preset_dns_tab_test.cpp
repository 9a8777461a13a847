// The preset page's DNS tab on the page itself: the cards' breakpoint, the
// hosts section with its add line, the server cards' callbacks and the two
// switches, the AI-services one stored at once for a read-only preset.

#include "app/routing/preset_dns_tab.hpp"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTabBar>

#include <cmath>
#include <memory>

#include "app/routing/dns_server_card.hpp"
#include "app/routing/preset_editor_model.hpp"
#include "app/routing/preset_page_test_support.hpp"
#include "app/routing/server_list_editor.hpp"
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

// Tests reach the model through root->editor() and the core's call log through core. The tab may
// take up a change only once queued work has run, so each step drains the pending events before it
// checks.
class PresetDnsTabTest : public test_support::PresetPageTest {
 public:
  // Tall enough that the tab never scrolls: its width is the window's.
  PresetDnsTabTest() : PresetPageTest(QSize(1280, 3000)) {}
  // The flag is set before the page opens, so the tab meets it while it is being built. A later
  // change of the flag also needs the app state's changed() signal. The result can be null, so
  // callers assert on it first.
  PresetDnsTab* open(const bridge::Preset& preset, bool experiment = false) {
    root->appState->experimentAiViaComss = experiment;
    return openOnTab<PresetDnsTab>(preset, 1);
  }
  void setWidth(int width) {
    root->resize(width, 3000);
    testing::runPending();
  }
};

// The window is 40 px wider than the cards row, so 760 gives a row of exactly 720 and 759 gives
// 719, the two sides of the breakpoint.
TEST_F(PresetDnsTabTest, TheCardsStandSideBySideFrom720PixelsDirectFirst) {
  PresetDnsTab* tab = open(editablePreset("Work"));
  ASSERT_NE(tab, nullptr);
  // 20 px free on each side of the tab's content.
  setWidth(760);
  // The row's own width is asserted first: if the page's margins change, the test stops here
  // instead of reporting a wrong breakpoint.
  ASSERT_EQ(tab->cardsRow()->width(), 720);
  EXPECT_TRUE(tab->cardsRow()->sideBySide());
  EXPECT_EQ(tab->directCard()->y(), tab->remoteCard()->y());
  EXPECT_LT(tab->directCard()->x(), tab->remoteCard()->x());
  setWidth(759);
  ASSERT_EQ(tab->cardsRow()->width(), 719);
  // Once stacked, the cards share their x and the direct one lies above, so the order is the same
  // in both arrangements.
  EXPECT_FALSE(tab->cardsRow()->sideBySide());
  EXPECT_EQ(tab->directCard()->x(), tab->remoteCard()->x());
  EXPECT_LT(tab->directCard()->y(), tab->remoteCard()->y());
}

TEST(HostsAddLine, FitsFromTwoColumnsAndEightyPixels) {
  // With a column of 100 the limit is 2 × 100 + 80 = 280: exactly 280 fits, while 279.5 does not,
  // so the width must not be rounded up before the comparison. A column of 0 still needs the fixed
  // 80.
  const struct {
    double width;
    double column;
    bool fits;
  } cases[] = {{280, 100, true}, {279.5, 100, false}, {400, 100, true}, {0, 0, false}, {80, 0, true}};
  for (const auto& c : cases) EXPECT_EQ(hostsAddLineFits(c.width, c.column), c.fits) << c.width << " " << c.column;
}

TEST_F(PresetDnsTabTest, TheHostsAddLineWrapsBelowItsMeasuredWidth) {
  PresetDnsTab* tab = open(editablePreset("Work"));
  ASSERT_NE(tab, nullptr);
  HostsSection* hosts = tab->hosts();
  // The column's width depends on the font of the machine, so the breakpoint is worked out from
  // the measured value and not written as a fixed number.
  const double column = hostsColumnWidth(hosts);
  EXPECT_GT(column, 18);
  // Rounded up because widgets have whole pixel widths: a column of 95.3 needs 270.6, so 271 is
  // the first width that fits and 270 the last that wraps.
  const int oneLine = static_cast<int>(std::ceil(2 * column + 80));
  setWidth(oneLine + 40);
  ASSERT_EQ(hosts->width(), oneLine);
  EXPECT_TRUE(hosts->addLineOnOneLine());
  EXPECT_EQ(hosts->addHostField()->y(), hosts->addAddressField()->y());
  setWidth(oneLine + 39);
  EXPECT_FALSE(hosts->addLineOnOneLine());
  EXPECT_LT(hosts->addHostField()->y(), hosts->addAddressField()->y());
}

TEST_F(PresetDnsTabTest, AHostIsAddedLastTrimmedAndAnEmptyPartAddsNothing) {
  PresetDnsTab* tab = open(editablePreset("Work"));
  ASSERT_NE(tab, nullptr);
  HostsSection* hosts = tab->hosts();
  // The preset opens with one host of its own, so the added one must land at index 1.
  EXPECT_EQ(hosts->countText(), "1");
  hosts->addHostField()->setText("  nas.lan ");
  hosts->addAddressField()->setText(" 10.0.0.5  ");
  hosts->addButton()->click();
  testing::runPending();
  EXPECT_EQ(root->editor()->hosts().back(), (HostEntry{"nas.lan", "10.0.0.5"}));
  EXPECT_EQ(hosts->countText(), "2");
  ASSERT_EQ(hosts->rows().size(), 2u);
  // A field's object name holds the row's index and its value, so both a move and an edit give it
  // a new name.
  EXPECT_EQ(hosts->rows()[1]->hostField()->objectName(), "host-1-nas.lan");
  EXPECT_EQ(hosts->rows()[1]->addressField()->objectName(), "ip-1-10.0.0.5");
  EXPECT_TRUE(hosts->addHostField()->text().isEmpty());

  hosts->addHostField()->setText("printer.lan");
  // Spaces alone count as empty after trimming. The add is refused, yet both fields are cleared,
  // so the host typed beside the blank address is dropped too.
  hosts->addAddressField()->setText("   ");
  hosts->addButton()->click();
  testing::runPending();
  EXPECT_EQ(root->editor()->hosts().size(), 2u);
  EXPECT_TRUE(hosts->addHostField()->text().isEmpty());
  EXPECT_TRUE(hosts->addAddressField()->text().isEmpty());

  // An edit of a row's address is taken when the field is left; the row is
  // built anew under its new key.
  QLineEdit* address = hosts->rows()[0]->addressField();
  address->setText("192.168.1.254");
  // setText() does not emit editingFinished, so the signal is sent by hand in place of the focus
  // leaving the field.
  emit address->editingFinished();
  // The row is replaced while this runs, so `address` must not be used afterwards; the checks
  // below fetch the field again through rows().
  testing::runPending();
  EXPECT_EQ(root->editor()->hosts().front(), (HostEntry{"router.lan", "192.168.1.254"}));
  EXPECT_EQ(hosts->rows()[0]->addressField()->objectName(), "ip-0-192.168.1.254");
  hosts->rows()[0]->removeButton()->click();
  testing::runPending();
  EXPECT_EQ(root->editor()->hosts(), (std::vector<HostEntry>{{"nas.lan", "10.0.0.5"}}));
  EXPECT_EQ(hosts->countText(), "1");
}

TEST_F(PresetDnsTabTest, ServerCardsEditTheirOwnListThroughTheModel) {
  PresetDnsTab* tab = open(editablePreset("Work"));
  ASSERT_NE(tab, nullptr);
  auto* add = tab->directCard()->findChild<QLineEdit*>("d-add-field");
  ASSERT_NE(add, nullptr);
  add->setText("   ");
  // A blank entry leaves the list as it was, unlike a row that is cleared later on, which stays as
  // an empty string.
  tab->directCard()->editor()->add();
  testing::runPending();
  EXPECT_EQ(root->editor()->directDns(), (std::vector<std::string>{"77.88.8.8"}));
  add->setText("  1.1.1.1 ");
  tab->directCard()->editor()->add();
  testing::runPending();
  EXPECT_EQ(root->editor()->directDns(), (std::vector<std::string>{"77.88.8.8", "1.1.1.1"}));
  EXPECT_EQ(tab->directCard()->countText(), "2");
  // The two cards share one model, so an add in the direct card must leave the remote list alone.
  EXPECT_EQ(root->editor()->remoteDns(), (std::vector<std::string>{"https://dns.example/dns-query"}));
  EXPECT_TRUE(root->editor()->dirty());
  // A row cleared by the user keeps an empty element.
  auto* remoteRow = tab->remoteCard()->findChild<QLineEdit*>("r-0");
  ASSERT_NE(remoteRow, nullptr);
  remoteRow->selectAll();
  // Deleting the selection goes through the field's editing path, as a key press does, and emits
  // textEdited, which setText() would not.
  remoteRow->del();
  testing::runPending();
  EXPECT_EQ(root->editor()->remoteDns(), (std::vector<std::string>{""}));
}

TEST_F(PresetDnsTabTest, AStarterPackStoresOnlyTheAiSwitchAndAtOnce) {
  PresetDnsTab* tab = open(starterPackPreset("AI services"), true);
  ASSERT_NE(tab, nullptr);
  // Read-only takes two forms here: the add lines are not built at all, while the existing rows
  // and the other switch are present but disabled.
  EXPECT_EQ(tab->hosts()->addLine(), nullptr);
  EXPECT_FALSE(tab->hosts()->rows()[0]->hostField()->isEnabled());
  EXPECT_FALSE(tab->preferConnectionSwitch()->isEnabled());
  EXPECT_EQ(tab->directCard()->findChild<QLineEdit*>("d-add-field"), nullptr);
  EXPECT_FALSE(tab->directCard()->findChild<QLineEdit*>("d-0")->isEnabled());
  QCheckBox* ai = tab->aiViaComssSwitch();
  ASSERT_NE(ai, nullptr);
  EXPECT_TRUE(ai->isEnabled());
  EXPECT_FALSE(ai->isChecked());

  ai->click();
  // The call count rises when the store starts and the busy flag falls when it ends, so both are
  // needed to know that the answer has arrived.
  ASSERT_TRUE(
      runUntil([&] { return core.calls(id::set_preset_ai_via_comss) == 1 && !root->editor()->aiViaComssBusy(); }));
  testing::runPending();
  EXPECT_EQ((core.lastArgs<std::string, bool>(id::set_preset_ai_via_comss)),
            (std::tuple<std::string, bool>("AI services", true)));
  EXPECT_TRUE(ai->isChecked());
  // The switch's new value is already stored, so it must not leave the page with something to
  // save.
  EXPECT_FALSE(root->editor()->dirty());

  // The second click asks for off and the core refuses, so the model keeps on and the switch has
  // to return to checked.
  core.fail(id::set_preset_ai_via_comss, bridge::WgError{bridge::WgError::PresetParse{"read-only store"}});
  ai->click();
  ASSERT_TRUE(
      runUntil([&] { return core.calls(id::set_preset_ai_via_comss) == 2 && !root->editor()->aiViaComssBusy(); }));
  // The snack is shown by the action after the model has finished, so it gets a wait of its own.
  // Only the title line is compared, not the reason below it.
  ASSERT_TRUE(runUntil([&] { return shell::shownSnackText(*messenger).startsWith("Save failed\n"); }));
  testing::runPending();
  EXPECT_TRUE(ai->isChecked());
  EXPECT_TRUE(root->editor()->aiViaComss());
}

TEST_F(PresetDnsTabTest, WithTheExperimentOffTheAiSwitchIsAbsent) {
  bridge::Preset preset = editablePreset("Work");
  // The preset has the option on, so a missing switch can only come from the experiment being off.
  preset.ai_via_comss = true;
  PresetDnsTab* tab = open(preset, false);
  ASSERT_NE(tab, nullptr);
  EXPECT_EQ(tab->aiViaComssSwitch(), nullptr);
  EXPECT_EQ(tab->findChild<QCheckBox*>("dns-ai-via-comss"), nullptr);
  // An editable preset's switch changes the model, saved with the page.
  root->appState->experimentAiViaComss = true;
  // Writing the field alone tells nobody; this signal makes the open tab add the switch without
  // the page being opened again.
  emit root->appState->changed();
  testing::runPending();
  ASSERT_NE(tab->aiViaComssSwitch(), nullptr);
  tab->aiViaComssSwitch()->click();
  testing::runPending();
  EXPECT_FALSE(root->editor()->aiViaComss());
  EXPECT_TRUE(root->editor()->dirty());
  // The click turned the option from on to off in the model only, so the core must have seen no
  // call.
  EXPECT_EQ(core.calls(id::set_preset_ai_via_comss), 0);
}

}  // namespace
}  // namespace vexo::app::routing
