#pragma once
// A window for the settings screens: the catalogue, a theme, the app state
// over a fake core and a router whose routes build the settings screens,
// the settings routes standing alone (nothing below them to pop) unless a
// test pushes them over "/".
#include <functional>
#include <memory>

#include <QApplication>
#include <QVBoxLayout>

#include "app/settings/screens/about_settings_page.hpp"
#include "app/settings/screens/appearance_settings_screen.hpp"
#include "app/settings/screens/general_settings_screen.hpp"
#include "app/settings/screens/settings_navigation.hpp"
#include "app/settings/settings_test_support.hpp"
#include "app/shell/router.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/shell/theme.hpp"
#include "app/testing/grab.hpp"
#include "app/testing/test_catalogue.hpp"

namespace vexo::app::settings::testing_support {

class SettingsWindow : public SettingsHost {
 public:
  SettingsWindow(app::testing::FakeCoreApi& core, std::shared_ptr<app::testing::ManualClock> clock,
                 QLocale locale = ::vexo::app::testing::testLocale(), bool dark = true)
      : SettingsHost(core, std::move(clock), locale) {
    // Pages show at once (the fade's own test turns it on per host).
    QApplication::setEffectEnabled(Qt::UI_General, false);
    shell::installTheme(root, dark ? shell::darkAppTheme()
                                   : shell::lightAppTheme(common::AppAccent::mint, common::AppDensity::standard, {}));
    shell::RouterConfig config;
    const auto route = [&config](const char* path, std::function<QWidget*()> build) {
      config.routes.push_back(shell::RouteDef{
          QString::fromLatin1(path), {}, {}, [build](const shell::RouteState&) { return build(); }, {}});
    };
    route("/", [] {
      auto* home = new QWidget;
      home->setObjectName(QStringLiteral("home-page"));
      return home;
    });
    route("/settings", [] { return new SettingsScreen; });
    route("/settings/general", [this] {
      return new SettingsSectionHost(SettingsSection::general,
                                     new GeneralSettingsScreen(generalOptions, nullptr, log()));
    });
    route("/settings/appearance", [this] {
      return new SettingsSectionHost(SettingsSection::appearance, new AppearanceSettingsScreen(nullptr, log()));
    });
    route("/settings/about",
          [this] { return new SettingsSectionHost(SettingsSection::about, new AboutSettingsPage(nullptr, log())); });
    router = std::make_unique<shell::Router>(std::move(config));
    auto* column = new QVBoxLayout(root);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(router->view());
    shell::setPageRouter(root, router.get());
  }
  ~SettingsWindow() {
    delete root;
    root = nullptr;
    router.reset();
  }

  void open(QSize size, const QString& location) {
    root->resize(size);
    root->show();
    router->go(location);
    app::testing::runPending();
  }
  QWidget* top() const {
    const auto entries = router->entries();
    return entries.empty() ? nullptr : entries.back().widget;
  }
  template <class T>
  T* onTop(const QString& key = {}) const {
    QWidget* page = top();
    if (page == nullptr) return nullptr;
    if (auto* self = qobject_cast<T*>(page); self && (key.isEmpty() || page->objectName() == key)) return self;
    return page->findChild<T*>(key);
  }

  // Screenshots of a route at 360×600 and 1280×720, light and dark, as
  // "<name>-<look>-<w>x<h>.png" in the screenshot folder: each window is
  // themed before its pages are built and settled before the grab.
  template <class Window, class Prepare>
  static QStringList grabRoute(const QString& name, const QString& location, app::testing::FakeCoreApi& core,
                               std::shared_ptr<app::testing::ManualClock> clock, Prepare prepare) {
    QStringList written;
    for (const bool dark : {false, true}) {
      for (const QSize size : {QSize(360, 600), QSize(1280, 720)}) {
        Window window(core, clock, ::vexo::app::testing::testLocale(), dark);
        window.root->setAttribute(Qt::WA_DontShowOnScreen);
        prepare(window);
        window.open(size, location);
        app::testing::runUntil([&] { return !window.router->transitionRunning(); });
        for (int i = 0; i < 5; ++i) app::testing::runPending();
        const QString path = QStringLiteral("%1/%2-%3-%4x%5.png")
                                 .arg(app::testing::screenshotFolder(), name, dark ? "dark" : "light")
                                 .arg(size.width())
                                 .arg(size.height());
        if (window.root->grab().save(path, "PNG")) written << path;
      }
    }
    return written;
  }

  GeneralSettingsScreenOptions generalOptions;
  std::unique_ptr<shell::Router> router;
};

}  // namespace vexo::app::settings::testing_support
