/*
 * Checks the words shown for a server left out of an import and the dialog that lists such
 * servers. The first test feeds codes and details straight to the text function. The second opens
 * the dialog over a host widget, inspects its labels by object name, clicks the close button and
 * waits for the returned future to settle.
 */
#include "app/import/skipped_servers_dialog.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QScrollArea>

#include <memory>
#include <string>

#include "app/testing/manual_clock.hpp"
#include "app/testing/test_catalogue.hpp"
#include "app/texts/app_localizations.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/tunnels/control/action_test_support.hpp"

namespace vexo::app::imports {
namespace {

// The static keeps the catalogue alive for the whole run, so the returned reference stays valid in
// each test that uses it.
const texts::AppLocalizations& englishSkipped() {
  static auto l = ::vexo::app::testing::testCatalogue();
  return *l;
}

TEST(RefusalReasonText, EveryCodeHasItsWordsAndTheDetailIsTheArgument) {
  // Rows with an empty detail show what the text does without its argument: "unsupported_type"
  // keeps both spaces around the gap. Codes match by case, so "Parse" gets the general words and
  // not those of "parse".
  const struct {
    const char* code;
    const char* detail;
    const char* text;
  } cases[] = {
      {"parse", "x", "the link could not be read"},
      {"unsupported_scheme", "ssr", "ssr:// links are not supported"},
      {"unsupported_type", "", "type  is not supported"},
      {"unsupported_transport", "xhttp", "transport xhttp is not supported"},
      {"httpupgrade_not_vless", "", "HTTPUpgrade works only with VLESS"},
      {"reality_not_vless", "", "REALITY works only with VLESS"},
      {"unsupported_cipher", "rc4", "cipher rc4 is not supported"},
      {"unsupported_plugin", "obfs", "plugin obfs is not supported"},
      {"unsupported_version", "v1", "v1 is not supported"},
      {"missing_field", "uuid", "the field uuid is missing"},
      {"bad_value", "port", "the field port has a value Vexo cannot use"},
      {"balancer_member", "lb", "a server of the balancer lb could not be read"},
      {"telegram_link", "", "the Telegram proxy link is broken"},
      {"too_many_entries", "", "more servers than Vexo reads from one subscription"},
      {"Parse", "", "Vexo's engine does not accept this server"},
      {"", "", "Vexo's engine does not accept this server"},
  };
  // The code is streamed into the message because a failed row does not stop the loop.
  for (const auto& c : cases)
    EXPECT_EQ(refusalReasonText(englishSkipped(), {"n", c.code, c.detail}), QString::fromUtf8(c.text)) << c.code;
}

TEST(SkippedServersDialog, CountsTheServersAndListsNameAndReasonAsPlainTextAndClosesOnClose) {
  // Qt needs its application object before the first widget is built.
  testing::ensureQtApp();
  tunnels::action_testing::ActionHost host(std::make_shared<testing::ManualClock>());
  // Both the name and the title text carry HTML tags, which must come out as literal characters.
  std::vector<SkippedServer> skipped{{"<b>de-1</b>", "unsupported_transport", "xhttp"}, {"fr-2", "odd", ""}};
  // Two named entries plus 40 generated ones make the 42 in the title, and the last row has index
  // 41.
  for (int i = 0; i < 40; ++i) skipped.push_back({std::string("s").append(std::to_string(i)), "parse", ""});
  auto shown = showSkippedServersDialog(&host.widget, QStringLiteral("<i>Work</i>"), skipped);
  auto* dialog = qobject_cast<SkippedServersDialog*>(host.topDialog());
  // Stops here when no dialog opened, since the lines below dereference the pointer.
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->findChild<QLabel*>("skipped-servers-title")->text(), QStringLiteral("Not loaded: 42"));
  for (auto* label : dialog->findChildren<QLabel*>()) EXPECT_EQ(label->textFormat(), Qt::PlainText);
  EXPECT_EQ(dialog->findChild<QLabel*>("skipped-servers-name")->text(), QStringLiteral("<i>Work</i>"));
  EXPECT_EQ(dialog->findChild<QLabel*>("skipped-server-0")->text(), QStringLiteral("<b>de-1</b>"));
  EXPECT_EQ(dialog->findChild<QLabel*>("skipped-reason-0")->text(), QStringLiteral("transport xhttp is not supported"));
  // The code "odd" is not in the table above, so the general words stand in for it.
  EXPECT_EQ(dialog->findChild<QLabel*>("skipped-reason-1")->text(),
            QStringLiteral("Vexo's engine does not accept this server"));
  // The list scrolls; the title and Close sit outside it.
  auto* list = dialog->findChild<QScrollArea*>("skipped-servers-list");
  ASSERT_NE(list, nullptr);
  EXPECT_FALSE(list->isAncestorOf(dialog->findChild<QLabel*>("skipped-servers-title")));
  EXPECT_FALSE(list->isAncestorOf(dialog->findChild<QPushButton*>("skipped-servers-close")));
  EXPECT_TRUE(list->isAncestorOf(dialog->findChild<QLabel*>("skipped-reason-41")));
  dialog->findChild<QPushButton*>("skipped-servers-close")->click();
  // The future is polled through runUntil, so the test does not depend on it being ready the
  // moment click returns.
  ASSERT_TRUE(testing::runUntil([&] { return shown.ready(); }));
  EXPECT_EQ(host.topDialog(), nullptr);
}

}  // namespace
}  // namespace vexo::app::imports
