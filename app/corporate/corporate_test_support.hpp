#pragma once
// The models a corporate test stands on: a fake core, the tunnel models and
// a CorporateController whose "corporate.json" lies in a temporary folder
// and whose passwords live in a fake secure store.

#include <QTemporaryDir>

#include <filesystem>
#include <memory>

#include "app/corporate/corporate_controller.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/control/zavira_starter.hpp"
#include "app/tunnels/store/zavira_list_model.hpp"
#include "app/tunnels/store/zavira_store.hpp"
#include "uikit/plugins/secure_storage.hpp"

namespace vexo::app::corporate::corporate_testing {

struct CorporateRig {
  QTemporaryDir dir;
  std::filesystem::path folder{dir.path().toStdString()};
  app::testing::FakeCoreApi core;
  std::shared_ptr<app::testing::ManualClock> clock = std::make_shared<app::testing::ManualClock>();
  std::shared_ptr<uikit::FakeSecureStorage> secrets = std::make_shared<uikit::FakeSecureStorage>();
  tunnels::ZaviraStore store{[this] { return folder / "tunnels.json"; }, secrets};
  tunnels::ZaviraListModel list{store, clock};
  tunnels::ZaviraStarter starter{core.api(), tunnels::makeDnsContextHooks(core.api())};
  tunnels::ActiveZaviraController controller{starter, list, store, clock};
  shell::AppStateModel appState{core.api()};
  CorporateController corporate{controller, appState, starter.dnsHooks(), connectionsFile()};

  std::unique_ptr<CorporateConnectionsFile> connectionsFile() {
    return std::make_unique<CorporateConnectionsFile>([this] { return folder / "corporate.json"; }, secrets);
  }
};

}  // namespace vexo::app::corporate::corporate_testing
