#pragma once
// A settings page stand-in for the section tests: a root with the English
// catalogue (or another locale's), the clock and the AppStateModel over a
// fake core in its provider scope, and the log lines the sections write.
#include <memory>
#include <string>
#include <vector>

#include <QLocale>
#include <QWidget>

#include "app/shell/app_state_model.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/testing/test_catalogue.hpp"
#include "app/texts/app_localizations.hpp"

namespace vexo::app::settings::testing_support {

class SettingsHost {
 public:
  SettingsHost(app::testing::FakeCoreApi& core, std::shared_ptr<app::testing::ManualClock> clock,
               QLocale locale = ::vexo::app::testing::testLocale()) {
    app::testing::ensureQtApp();
    root = new QWidget;
    shell::provideLocalizedTexts(root,
                                 std::shared_ptr<const texts::AppLocalizations>(texts::catalogueForLocale(locale)));
    shell::AppStateModelOptions options;
    options.clock = clock;
    options.log = [](const std::string&) {};
    options.readLogonEntry = [] { return std::optional<std::string>(); };
    state = std::make_shared<shell::AppStateModel>(core.api(), options);
    scope.provide(state);
    scope.provide(std::static_pointer_cast<common::Clock>(clock));
    shell::attachScope(root, &scope);
  }
  ~SettingsHost() { delete root; }
  SettingsHost(const SettingsHost&) = delete;
  SettingsHost& operator=(const SettingsHost&) = delete;

  shell::LogSink log() {
    return [this](const std::string& line) { logs.push_back(line); };
  }
  template <class T>
  T* find(const QString& key) const {
    return root->findChild<T*>(key);
  }
  // Gives the root to a screenshot grab, which owns it from then on.
  QWidget* release() {
    QWidget* r = root;
    root = nullptr;
    return r;
  }

  QWidget* root = nullptr;
  shell::ProviderScope scope;
  std::shared_ptr<shell::AppStateModel> state;
  std::vector<std::string> logs;
};

}  // namespace vexo::app::settings::testing_support
