/*
 * Exercises the refresh and User-Agent choices in layers: the plain save rules through tables,
 * then the widgets by clicking their buttons, then a dialog answered through a router. Most
 * widgets here are not shown on screen, so visibility is asked relative to their parent with
 * isVisibleTo(). Texts are compared literally, which ties these tests to the English catalogue.
 * The last test renders both pieces to pictures.
 */
#include "app/import/subscription_choices.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <memory>

#include "app/shell/localized_texts.hpp"
#include "app/shell/theme_looks_test_support.hpp"
#include "app/testing/grab.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/testing/test_catalogue.hpp"
#include "app/texts/app_localizations.hpp"
#include "app/tunnels/control/action_test_support.hpp"

namespace vexo::app::imports {
namespace {

// The static pointer keeps the catalogue alive for the whole run, so the returned reference stays
// valid in widgets built from it.
const texts::AppLocalizations& choicesEnglish() {
  static const std::shared_ptr<const texts::AppLocalizations> catalogue = ::vexo::app::testing::testCatalogue();
  return *catalogue;
}

// Both hours are optional because none and 0 differ: stored 0 is off, stored none follows the
// default.
Subscription choicesSubscription(std::optional<std::int64_t> stored, std::optional<std::int64_t> suggested) {
  Subscription s;
  s.id = "s1";
  s.displayName = "Provider";
  s.autoRefreshHours = stored;
  s.serverUpdateIntervalHours = suggested;
  return s;
}

TEST(AutoRefreshChoices, SaveKeepsTheDefaultAsNoneAndRefusesOutsideOneTo720) {
  EXPECT_EQ(autoRefreshDefaultHours(std::nullopt), 12);
  EXPECT_EQ(autoRefreshDefaultHours(0), 12);
  EXPECT_EQ(autoRefreshDefaultHours(6), 6);
  // The rows cover both ends of the range and the values just outside it. 6 with a default of 6
  // becomes none, while 12 with the same default is kept as a number. "-3" parses but lies below
  // 1; the long row of nines does not fit 64 bits.
  const struct {
    bool automatically;
    const char* text;
    std::int64_t defaultHours;
    std::optional<AutoRefreshChoice> result;
  } cases[] = {
      {false, "abc", 12, AutoRefreshChoice{0}},  // off ignores the field
      {true, "6", 6, AutoRefreshChoice{std::nullopt}},
      {true, " 6 ", 6, AutoRefreshChoice{std::nullopt}},
      {true, "12", 6, AutoRefreshChoice{12}},
      {true, "1", 12, AutoRefreshChoice{1}},
      {true, "720", 12, AutoRefreshChoice{720}},
      {true, "0", 12, std::nullopt},
      {true, "721", 12, std::nullopt},
      {true, "", 12, std::nullopt},
      {true, "-3", 12, std::nullopt},
      {true, "99999999999999999999999", 12, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(autoRefreshSave(c.automatically, QString::fromUtf8(c.text), c.defaultHours), c.result) << c.text;
}

TEST(AutoRefreshChoices, TheHoursFieldStartsFromTheIntervalElseTheSuggestionElseTwelve) {
  testing::ensureQtApp();
  struct Case {
    std::optional<std::int64_t> stored;     // 0: auto-refresh off
    std::optional<std::int64_t> suggested;  // the provider's
    const char* shown;
  };
  // Stored 24 beats a suggestion of 6. A stored 0 never appears as "0": with a suggestion of 6 the
  // field shows 6, and with none or 0 it shows 12.
  const Case cases[] = {
      {0, 0, "12"}, {0, std::nullopt, "12"}, {0, 6, "6"}, {std::nullopt, 0, "12"}, {24, 6, "24"},
  };
  for (const Case& c : cases) {
    AutoRefreshDialog dialog(choicesEnglish(), choicesSubscription(c.stored, c.suggested));
    // -1 stands for none in the failure message, so that it can be told from a real 0.
    EXPECT_EQ(dialog.intervalField()->text(), QString::fromLatin1(c.shown))
        << c.stored.value_or(-1) << "/" << c.suggested.value_or(-1);
  }
}

TEST(AutoRefreshChoices, DialogStartsFromTheStoredHoursAndShowsTheRefusal) {
  testing::ensureQtApp();
  {
    AutoRefreshDialog off(choicesEnglish(), choicesSubscription(0, 6));
    EXPECT_FALSE(off.automaticSwitch()->isChecked());
    // isVisible() would be false for every child of a dialog that is not shown; isVisibleTo() asks
    // whether the child would appear together with it.
    EXPECT_FALSE(off.intervalField()->isVisibleTo(&off));
    EXPECT_TRUE(off.offLine()->isVisibleTo(&off));
    EXPECT_EQ(off.offLine()->text(), QStringLiteral("Only when you refresh the subscription yourself."));
    // The outer optional tells whether the signal came at all, the inner one whether it carried a
    // choice. Cancel would fill only the outer one.
    std::optional<std::optional<AutoRefreshChoice>> got;
    QObject::connect(&off, &AutoRefreshDialog::finished, [&](std::optional<AutoRefreshChoice> c) { got = c; });
    off.saveButton()->click();
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->hours, std::optional<std::int64_t>(0));
  }
  AutoRefreshDialog six(choicesEnglish(), choicesSubscription(std::nullopt, 6));
  EXPECT_TRUE(six.automaticSwitch()->isChecked());
  EXPECT_EQ(six.intervalField()->text(), QStringLiteral("6"));
  EXPECT_EQ(six.hintLine()->text(), QStringLiteral("Your provider suggests 6 h"));
  EXPECT_EQ(AutoRefreshDialog(choicesEnglish(), choicesSubscription(24, std::nullopt)).intervalField()->text(),
            QStringLiteral("24"));
  EXPECT_EQ(AutoRefreshDialog(choicesEnglish(), choicesSubscription(std::nullopt, 0)).hintLine()->text(),
            QStringLiteral("Default: 12 h"));
  std::vector<std::optional<AutoRefreshChoice>> answers;
  QObject::connect(&six, &AutoRefreshDialog::finished,
                   [&](std::optional<AutoRefreshChoice> c) { answers.push_back(c); });
  // 0 lies below the range, 721 above it, and the empty text does not parse. One dialog takes all
  // three in turn, since a refusal leaves it usable.
  for (const char* bad : {"0", "721", ""}) {
    six.intervalField()->setText(QString::fromUtf8(bad));
    six.saveButton()->click();
    EXPECT_TRUE(six.invalid()) << bad;
    EXPECT_TRUE(six.errorLine()->isVisibleTo(&six)) << bad;
    EXPECT_EQ(six.errorLine()->text(), QStringLiteral("Whole hours, 1 to 720"));
  }
  EXPECT_TRUE(answers.empty()) << "a refused value keeps the dialog open";
  // A simulated key takes the editing path and emits textEdited, which resets invalid_; setText()
  // would not do so.
  QTest::keyClick(six.intervalField(), Qt::Key_1);  // typing clears the refusal
  EXPECT_FALSE(six.invalid());
  EXPECT_FALSE(six.errorLine()->isVisibleTo(&six));
  // 6 equals the suggestion and is answered as empty hours, 12 as a fixed period. The dialog does
  // not close itself on `finished`, so one instance can answer three times here.
  six.intervalField()->setText(QStringLiteral("6"));
  six.saveButton()->click();
  six.intervalField()->setText(QStringLiteral("12"));
  six.saveButton()->click();
  six.cancelButton()->click();
  ASSERT_EQ(answers.size(), 3u);
  // Saving the default gives a choice with empty hours; Cancel, in the last answer, gives no
  // choice at all. The two must not compare equal.
  EXPECT_EQ(answers[0], AutoRefreshChoice{std::nullopt});
  EXPECT_EQ(answers[1], AutoRefreshChoice{12});
  EXPECT_EQ(answers[2], std::nullopt);
}

TEST(AutoRefreshChoices, AskedAsANavigatorEntryAndAnsweredBySave) {
  testing::ensureQtApp();
  tunnels::action_testing::ActionHost host(std::make_shared<testing::ManualClock>());
  // The coroutine runs up to its await within this call, so the dialog is expected on top right
  // afterwards.
  auto asking = askAutoRefresh(&host.widget, choicesSubscription(std::nullopt, std::nullopt));
  // The cast gives null for any other content, and the assertion then stops the test before the
  // pointer is used.
  auto* dialog = qobject_cast<AutoRefreshDialog*>(host.topDialog());
  ASSERT_NE(dialog, nullptr);
  dialog->intervalField()->setText(QStringLiteral("48"));
  dialog->saveButton()->click();
  // The wait is bounded by the future's readiness rather than by the click, so the test does not
  // depend on the coroutine resuming inside click().
  ASSERT_TRUE(testing::runUntil([&] { return asking.ready(); }));
  EXPECT_EQ(asking.get(), AutoRefreshChoice{48});
  EXPECT_EQ(host.topDialog(), nullptr);
}

// The field starts without a parent and is adopted by the choice, so the raw pointer is valid only
// as long as `choice` lives. The callback captures `this`, so a rig must stay where it was built.
struct UserAgentRig {
  explicit UserAgentRig(const QString& text) : field(new QLineEdit(text)) {
    choice = std::make_unique<UserAgentChoice>(
        choicesEnglish(), field, QStringLiteral("clash.meta/1.19.15 VexoZavira/2.0"), [this] { ++refetches; });
  }
  QLineEdit* field;
  std::unique_ptr<UserAgentChoice> choice;
  int refetches = 0;
};

TEST(UserAgentChoices, TheStartFollowsTheFieldText) {
  testing::ensureQtApp();
  // Blank text counts as the default, and neither leading spaces nor letter case hide a Clash Meta
  // agent; other text is custom.
  const struct {
    const char* text;
    UserAgentKind kind;
  } cases[] = {{"", UserAgentKind::v2rayNg},
               {"   ", UserAgentKind::v2rayNg},
               {"clash.meta/1.19.15", UserAgentKind::clashMeta},
               {"  Clash.Meta/2", UserAgentKind::clashMeta},
               {"curl/8", UserAgentKind::custom}};
  for (const auto& c : cases) {
    UserAgentRig rig(QString::fromUtf8(c.text));
    EXPECT_EQ(rig.choice->current(), c.kind) << c.text;
    EXPECT_EQ(rig.choice->customChosen(), c.kind == UserAgentKind::custom) << c.text;
    EXPECT_EQ(rig.field->isVisibleTo(rig.choice.get()), c.kind == UserAgentKind::custom) << c.text;
    EXPECT_TRUE(rig.choice->chip(c.kind)->isChecked()) << c.text;
  }
}

TEST(UserAgentChoices, ChoosingSetsTheFieldAndRefetchesExceptForCustom) {
  testing::ensureQtApp();
  UserAgentRig rig(QString{});
  // The click first unchecks the chip by itself; the check below proves that choose() puts it back
  // even when nothing changes.
  rig.choice->chip(UserAgentKind::v2rayNg)->click();  // already current: nothing
  EXPECT_EQ(rig.refetches, 0);
  EXPECT_TRUE(rig.choice->chip(UserAgentKind::v2rayNg)->isChecked());

  rig.choice->chip(UserAgentKind::clashMeta)->click();
  EXPECT_EQ(rig.field->text(), QStringLiteral("clash.meta/1.19.15 VexoZavira/2.0"));
  EXPECT_EQ(rig.choice->current(), UserAgentKind::clashMeta);
  EXPECT_EQ(rig.refetches, 1);

  // Only the flag moves here: the text would still be classed as Clash Meta, so current() must
  // answer from customChosen_.
  rig.choice->chip(UserAgentKind::custom)->click();  // the text stays, nothing fetched
  EXPECT_EQ(rig.choice->current(), UserAgentKind::custom);
  EXPECT_EQ(rig.field->text(), QStringLiteral("clash.meta/1.19.15 VexoZavira/2.0"));
  EXPECT_TRUE(rig.field->isVisibleTo(rig.choice.get()));
  EXPECT_EQ(rig.refetches, 1);

  // Going back to the default clears the text and the flag, and adds the second fetch.
  rig.choice->chip(UserAgentKind::v2rayNg)->click();
  EXPECT_TRUE(rig.field->text().isEmpty());
  EXPECT_FALSE(rig.choice->customChosen());
  EXPECT_EQ(rig.refetches, 2);

  // Custom on an empty field: the empty custom field, the default fetch
  // until something is typed; a typed then cleared text stays custom.
  rig.choice->choose(UserAgentKind::custom);
  EXPECT_TRUE(rig.field->text().isEmpty());
  EXPECT_TRUE(rig.field->isVisibleTo(rig.choice.get()));
  EXPECT_EQ(rig.refetches, 2);
  rig.choice->choose(UserAgentKind::v2rayNg);
  // Text set from code opens the custom field just as typing does, because the choice listens to
  // textChanged.
  rig.field->setText(QStringLiteral("my-agent"));
  EXPECT_EQ(rig.choice->current(), UserAgentKind::custom);
  // Without the flag the empty text would count as the default and the field would vanish under
  // the user's cursor.
  rig.field->clear();
  EXPECT_EQ(rig.choice->current(), UserAgentKind::custom);
  EXPECT_TRUE(rig.field->isVisibleTo(rig.choice.get()));
}

TEST(AutoRefreshChoices, Screenshots) {
  testing::ensureQtApp();
  const auto looks = shell::themeGrabLooks();
  // No stored hours gives the dialog with its hours field, a stored 0 the one with the off line.
  for (const auto& [name, stored] : {std::pair{"auto-refresh-dialog-on", std::optional<std::int64_t>()},
                                     std::pair{"auto-refresh-dialog-off", std::optional<std::int64_t>(0)}}) {
    const QStringList written = testing::grabScreens(
        QString::fromUtf8(name),
        [stored] {
          auto* page = new QWidget;
          shell::provideLocalizedTexts(page, ::vexo::app::testing::testCatalogue());
          auto* column = new QVBoxLayout(page);
          column->setContentsMargins(40, 40, 40, 40);
          column->addWidget(new AutoRefreshDialog(choicesEnglish(), choicesSubscription(stored, 6)));
          // This agent is neither blank nor Clash Meta, so the picture includes the open custom
          // field.
          auto* field = new QLineEdit(QStringLiteral("my-agent/1.0"));
          column->addWidget(new UserAgentChoice(choicesEnglish(), field, QStringLiteral("clash.meta/1.19.15"), [] {}));
          column->addStretch(1);
          return page;
        },
        looks);
    EXPECT_EQ(written.size(), 4) << name;
  }
}

}  // namespace
}  // namespace vexo::app::imports
