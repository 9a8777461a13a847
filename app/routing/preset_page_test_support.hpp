/*
 * Builds a small widget tree that hosts the preset page behind a real router, with the core faked
 * and the clock under the test's control. PresetPageRoot joins texts, provider scope, router and
 * theme; the PresetPageTest fixture owns one together with the fake core and the messenger. The
 * core's answer has to be scripted before a page is opened, because the page starts its read when
 * it is first shown. openOnTab keeps that order and hands back a view from the opened frame.
 */
#pragma once
// The preset page on a small root for its tests and screenshots: the
// English catalogue, a theme, a provider scope with the presets list, the
// app state and a manual clock, and a router whose "/preset/:name" builds
// the page over "/routing". The core is the test's FakeCoreApi.

#include <gtest/gtest.h>

#include <QLabel>
#include <QTabBar>
#include <QPointer>
#include <QVBoxLayout>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

#include "app/bridge/types_presets.hpp"
#include "app/routing/preset_screen.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/preset_actions.hpp"
#include "app/shell/presets_list_model.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/router.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/shell/snack_bar.hpp"
#include "app/shell/theme.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/testing/test_catalogue.hpp"
#include "app/texts/app_localizations.hpp"

namespace vexo::app::routing::test_support {

// Tests count on these three rules, whose actions are known names: the Rules tab shows 3, and 4
// once a rule is added.
inline bridge::Preset editablePreset(std::string name) {
  bridge::Preset p;
  p.id = std::move(name);
  p.description = "Local rules";
  p.default_action = "proxy";
  p.geoip_url = "https://geo.example/geoip.dat";
  p.geosite_url = "https://geo.example/geosite.dat";
  p.rules = {{"example.com", "direct"}, {"geosite:ads", "block"}, {"10.0.0.0/8", "direct"}};
  p.dns_hosts = {{"router.lan", "192.168.1.1"}};
  p.dns_remote = {"https://dns.example/dns-query"};
  p.dns_direct = {"77.88.8.8"};
  return p;
}

// Differs from the editable preset only in the fields about its origin, so a difference between
// the two pages comes from the origin and not from rules or DNS entries.
inline bridge::Preset starterPackPreset(std::string name) {
  bridge::Preset p = editablePreset(std::move(name));
  p.catalog_id = "ai-services";
  p.catalog_version = 3;
  p.source_url = "https://presets.example/ai-services.yaml";
  p.last_updated = 1700000000;
  return p;
}

class PresetPageRoot final : public QWidget {
 public:
  PresetPageRoot(testing::FakeCoreApi& core, std::shared_ptr<testing::ManualClock> clock)
      : presets(std::make_shared<shell::PresetsListModel>(core.api(), [](const std::string&) {})),
        appState(std::make_shared<shell::AppStateModel>(core.api())) {
    shell::provideLocalizedTexts(this, ::vexo::app::testing::testCatalogue());
    scope.provide(presets);
    scope.provide(appState);
    // The cast provides the clock as common::Clock, the type PresetScreen asks its scope for.
    scope.provide(std::static_pointer_cast<common::Clock>(std::move(clock)));
    shell::attachScope(this, &scope);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    shell::RouterConfig config;
    config.routes.push_back(
        shell::RouteDef{.path = QStringLiteral("/routing"),
                        .builder = [](const shell::RouteState& s) { return new QLabel(s.location); }});
    config.routes.push_back(
        shell::RouteDef{.path = QStringLiteral("/preset/:name"), .builder = [this](const shell::RouteState& s) {
                          // The page is made without a parent and placed in the tree by the router
                          // later. The QPointer turns null when the page is destroyed, so frame(),
                          // editor() and find() then give null instead of a dangling pointer.
                          page = new PresetScreen(s.pathParameter(QStringLiteral("name")).value_or(QString()));
                          return page.data();
                        }});
    config.initialLocation = QStringLiteral("/routing");
    router = std::make_unique<shell::Router>(std::move(config));
    layout->addWidget(router->view());
    shell::setPageRouter(router->view(), router.get());
    router->go(QStringLiteral("/routing"));
    shell::installTheme(this, shell::darkAppTheme());
  }
  // Drops the router before any other member goes, so its teardown runs while the scope and the
  // app's models still exist.
  ~PresetPageRoot() override { router.reset(); }

  // Opens the preset's page over "/routing" and waits until it was read.
  bool open(const std::string& name) {
    router->push(shell::presetLocation(name));
    // A failed read ends the wait too, so true means that the page left the loading phase, not
    // that it has a frame.
    return testing::runUntil(
        [&] { return page && page->phase() != PresetScreen::Phase::loading && !router->transitionRunning(); });
  }
  PresetPageFrame* frame() const { return page ? page->frame() : nullptr; }
  PresetEditorModel* editor() const { return page ? page->editor() : nullptr; }
  template <class T>
  T* find(const QString& name) const {
    return page ? page->findChild<T*>(name) : nullptr;
  }

  shell::ProviderScope scope;
  std::shared_ptr<shell::PresetsListModel> presets;
  std::shared_ptr<shell::AppStateModel> appState;
  std::unique_ptr<shell::Router> router;
  QPointer<PresetScreen> page;
};

// The page's root shown at `size`, with the app's messenger attached.
class PresetPageTest : public ::testing::Test {
 public:
  // The comma expression runs ensureQtApp() as a member initialiser. Declared first, it runs
  // before the core is made and before SetUp creates widgets, which need the application object.
  bool qtApp = (testing::ensureQtApp(), true);
  explicit PresetPageTest(QSize size = QSize(1280, 800)) : size_(size) {}
  void SetUp() override {
    root = std::make_unique<PresetPageRoot>(core, clock);
    messenger = std::make_unique<shell::ScaffoldMessenger>(root.get(), clock);
    shell::appScaffoldMessengerKey().attach(messenger.get());
    root->resize(size_);
    root->show();
  }
  // Undoes SetUp backwards: the shared key lets go of the messenger before it is destroyed, and
  // the messenger goes before the root it was built on.
  void TearDown() override {
    shell::appScaffoldMessengerKey().detach(messenger.get());
    messenger.reset();
    root.reset();
  }
  // Opens `preset` as the core reads it and shows the tab; its view, or
  // null when the page did not open.
  template <class Tab>
  Tab* openOnTab(const bridge::Preset& preset, int tab) {
    core.answer(bridge::id::read_preset, preset);
    EXPECT_TRUE(root->open(preset.id));
    // Reached when the preset was read but refused: open() succeeded, yet the page shows its error
    // view.
    if (root->frame() == nullptr) return nullptr;
    root->frame()->tabBar()->setCurrentIndex(tab);
    testing::runPending();
    return root->frame()->findChild<Tab*>();
  }

  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  testing::FakeCoreApi core;
  std::unique_ptr<PresetPageRoot> root;
  std::unique_ptr<shell::ScaffoldMessenger> messenger;

 private:
  QSize size_;
};

}  // namespace vexo::app::routing::test_support
