#pragma once
// For tests of start-up steps: a context over the scriptable core with a
// fresh state folder, a secure store and the app state, and a runner that
// awaits one step and expects it to succeed.

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <filesystem>
#include <memory>

#include "app/shell/app_state_model.hpp"
#include "app/root/startup_sequence.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/qt_test_app.hpp"
#include "uikit/plugins/secure_storage.hpp"

namespace vexo::app::shell::testing_support {

class StartupStepTest : public ::testing::Test {
 protected:
  StartupStepTest() {
    app::testing::ensureQtApp();
    context.api = &core.api();
    context.secrets = std::make_shared<uikit::FakeSecureStorage>();
    context.app_support = std::filesystem::path(dir.path().toStdString());
    context.app_state = std::make_shared<AppStateModel>(core.api());
  }
  void run(bridge::Future<void> (*step)(StartupContext&)) {
    auto done = step(context);
    ASSERT_TRUE(app::testing::runUntil([&] { return done.ready(); }));
    EXPECT_FALSE(done.failed());
  }

  QTemporaryDir dir;
  app::testing::FakeCoreApi core;
  StartupContext context;
};

}  // namespace vexo::app::shell::testing_support
