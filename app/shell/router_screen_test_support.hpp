#pragma once
// A screen for dialog tests and screenshots: the router's view filling a
// widget painted in the theme's background, with a page at "/" (and,
// when asked, the English texts placed on it).

#include <gtest/gtest.h>

#include <QFile>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QVBoxLayout>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <array>
#include <functional>
#include <memory>

#include "app/shell/localized_texts.hpp"
#include "app/shell/router.hpp"
#include "app/shell/theme.hpp"
#include "app/shell/theme_looks_test_support.hpp"
#include "app/testing/grab.hpp"
#include "app/testing/test_catalogue.hpp"
#include "app/texts/app_localizations.hpp"

namespace vexo::app::shell {

class RouterTestScreen : public QWidget {
 public:
  explicit RouterTestScreen(bool englishTexts = false) {
    if (englishTexts) provideLocalizedTexts(this, ::vexo::app::testing::testCatalogue());
    RouterConfig config;
    config.routes.push_back({.path = "/", .builder = [](const RouteState&) { return new QLabel("Home"); }});
    router = std::make_unique<Router>(std::move(config));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(router->view());
    router->go("/");
  }
  std::unique_ptr<Router> router;

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), themeOf(this).colors.background); }
};

// Screenshots of a dialog screen `build` makes: both looks, at a narrow and
// a wide window; each of the four files is written.
inline void expectDialogGrabs(const QString& name, const std::function<QWidget*()>& build) {
  const auto looks = themeGrabLooks();
  const std::array<QSize, 2> sizes = {QSize(640, 900), QSize(1280, 800)};
  const QStringList files = testing::grabScreens(name, build, looks, sizes);
  EXPECT_EQ(files.size(), 4);
  for (const QString& f : files) EXPECT_TRUE(QFile::exists(f)) << f.toStdString();
}

}  // namespace vexo::app::shell
