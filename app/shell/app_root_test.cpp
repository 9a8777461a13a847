// The root application's frame: its layers in order around the page, the
// title, and a placeholder that names the location as plain text.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>

#include "app/shell/app_root.hpp"

namespace vexo::app::shell {
namespace {

QApplication& appRootTestApp() {
  static int argc = 1;
  static char name[] = "app_root_test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = qApp ? static_cast<QApplication*>(qApp) : new QApplication(argc, argv);
  return *app;
}

TEST(AppRoot, WrapsThePageInTheLayersInnermostFirst) {
  appRootTestApp();
  AppRoot root;
  QStringList from_page;
  for (QWidget* w = root.pageSlot(); w && w != &root; w = w->parentWidget()) from_page << w->objectName();
  QStringList expected = pageLayerNames();
  expected << "RouterApp" << appLayerNames();
  EXPECT_EQ(from_page, expected);
  EXPECT_EQ(pageLayerNames().first(), "StatusItemBridge");
  EXPECT_EQ(pageLayerNames().last(), "PresetOfferHost");
  EXPECT_EQ(appLayerNames().last(), "ConnectFailureNotice");
  EXPECT_EQ(root.windowTitle(), "Vexo Zavira");
}

TEST(AppRoot, StartsOnTheSplashAndShowsLocationsAsPlainText) {
  appRootTestApp();
  AppRoot root;
  EXPECT_EQ(root.location(), "/splash");
  const QString markup = "/zavira/<b>abc</b>";
  root.showLocation(markup);
  EXPECT_EQ(root.location(), markup);
  EXPECT_EQ(root.placeholder()->text(), markup);
  EXPECT_EQ(root.placeholder()->textFormat(), Qt::PlainText);
}

TEST(AppRoot, FillsTheWindowAtBothSizes) {
  appRootTestApp();
  for (QSize size : {QSize(1280, 720), QSize(480, 800)}) {
    AppRoot root;
    root.resize(size);
    root.show();
    QApplication::processEvents();
    // Pass-through layers add no margins: the page gets the whole window.
    EXPECT_EQ(root.pageSlot()->size(), size);
  }
}

}  // namespace
}  // namespace vexo::app::shell
