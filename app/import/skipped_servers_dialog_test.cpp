#include "app/import/skipped_servers_dialog.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include <memory>

#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/tunnels/control/action_test_support.hpp"

namespace vexo::app::imports {
namespace {

TEST(SkippedServersDialog, ListsTheEntriesAsPlainTextAndClosesOnClose) {
  testing::ensureQtApp();
  tunnels::action_testing::ActionHost host(std::make_shared<testing::ManualClock>());
  auto shown = showSkippedServersDialog(&host.widget, QStringLiteral("<b>Work</b>"),
                                        {{"de-1", "unsupported", "xhttp transport"}, {"fr-2", "badLink", ""}});
  auto* dialog = qobject_cast<SkippedServersDialog*>(host.topDialog());
  ASSERT_NE(dialog, nullptr);
  QStringList lines;
  for (auto* label : dialog->findChildren<QLabel*>()) {
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    lines << label->text();
  }
  EXPECT_EQ(lines, (QStringList{"<b>Work</b>", "de-1 — xhttp transport", "fr-2 — badLink"}));
  dialog->findChild<QPushButton*>("skipped-servers-close")->click();
  ASSERT_TRUE(testing::runUntil([&] { return shown.ready(); }));
  EXPECT_EQ(host.topDialog(), nullptr);
}

}  // namespace
}  // namespace vexo::app::imports
