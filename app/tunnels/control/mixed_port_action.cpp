#include "app/tunnels/control/mixed_port_action.hpp"

#include <exception>
#include <utility>
#include <variant>

#include "app/common/display_texts.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/general_settings_actions.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/texts/network_settings_texts.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"

namespace vexo::app::tunnels {

bridge::Future<MixedPortOutcome> changeMixedPort(QPointer<QWidget> element, QPointer<shell::AppStateModel> model,
                                                 QPointer<ActiveZaviraController> controller, MixedPortAsk ask) {
  if (!model || !ask) co_return MixedPortOutcome::unchanged;
  auto asking = ask(model->mixedProxyPort);
  const std::optional<int> port = co_await asking;
  if (!port || !element || !model || *port == model->mixedProxyPort) co_return MixedPortOutcome::unchanged;

  // The entry to bring back on the new port, read before the change.
  std::optional<ZaviraEntry> entry;
  if (controller) {
    const ZaviraPhase& phase = controller->phase();
    if (std::holds_alternative<PhaseConnected>(phase) || std::holds_alternative<PhaseConnecting>(phase))
      entry = phaseEntry(phase);
  }

  std::exception_ptr failure;
  try {
    auto storing = model->setMixedPort(*port);
    co_await storing;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (element)
      shell::showSettingsNotice(
          element, texts::couldntSavePort(shell::localizedTexts(element.data()),
                                          common::userErrorText(shell::localizedTexts(element.data()), failure)));
    co_return MixedPortOutcome::failed;
  }
  if (!entry || !controller || !model) co_return MixedPortOutcome::stored;
  if (element)
    shell::showSettingsNotice(element, texts::mixedPortReconnecting(shell::localizedTexts(element.data()), *port));
  auto connecting = controller->connect(*entry, model.data(), true);
  co_await connecting;
  co_return MixedPortOutcome::reconnected;
}

}  // namespace vexo::app::tunnels
