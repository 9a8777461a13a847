#include "app/shell/general_settings_actions.hpp"

#include <exception>
#include <utility>

#include "app/common/display_texts.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/snack_bar.hpp"
#include "app/texts/network_settings_texts.hpp"
#include "app/texts/settings_texts.hpp"

namespace vexo::app::shell {

bool showSettingsNotice(const QPointer<QWidget>& element, const QString& text) {
  if (!element) return false;
  ScaffoldMessenger* messenger = appScaffoldMessengerKey().currentState();
  if (!messenger) return false;
  SnackBar bar;
  bar.text = text;
  bar.duration = kSettingsNoticeDuration;
  messenger->showSnackBar(std::move(bar));
  return true;
}

namespace general_settings_detail {

// The user's text of a failure (web addresses masked), while the element
// is shown.
std::optional<QString> failureTextFor(const QPointer<QWidget>& element, const std::exception_ptr& error) {
  if (!element) return std::nullopt;
  return common::userErrorText(localizedTexts(element.data()), error);
}

}  // namespace general_settings_detail

namespace gsd = general_settings_detail;

bridge::Future<void> switchStartAtLogon(QPointer<QWidget> element, QPointer<AppStateModel> model, bool flag) {
  if (!model) co_return;
  std::exception_ptr failure;
  try {
    auto setting = model->setAutostart(flag);
    co_await setting;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (auto reason = gsd::failureTextFor(element, failure))
    showSettingsNotice(element, texts::autostartChangeFailed(localizedTexts(element.data()), *reason));
}

bridge::Future<void> applySystemProxyBypass(QPointer<QWidget> element, QPointer<AppStateModel> model,
                                            std::string text, bool local) {
  if (!model) co_return;
  std::exception_ptr failure;
  try {
    auto saving = model->setSystemProxyBypass(std::move(text), local);
    co_await saving;
    if (!model) co_return;
    auto applying = model->applySystemProxyBypassLive();
    co_await applying;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (auto reason = gsd::failureTextFor(element, failure))
    showSettingsNotice(element, texts::couldntSaveBypassList(localizedTexts(element.data()), *reason));
}

bridge::Future<void> switchBypassLocal(QPointer<QWidget> element, QPointer<AppStateModel> model, bool local) {
  if (!model) return settledFuture();
  return applySystemProxyBypass(std::move(element), model, model->systemProxyBypass, local);
}

bridge::Future<void> editBypassList(QPointer<QWidget> element, QPointer<AppStateModel> model, BypassListAsk ask) {
  if (!model || !ask) co_return;
  auto asking = ask(model->systemProxyBypass);
  std::optional<std::string> answer = co_await asking;
  if (!answer || !element || !model) co_return;
  auto applying = applySystemProxyBypass(element, model, std::move(*answer), model->systemProxyBypassLocal);
  co_await applying;
}

bridge::Future<void> switchDirectDnsMode(QPointer<AppStateModel> model, bool useNetworkDns,
                                         std::optional<DirectDnsWatch> watch) {
  if (!model) co_return;
  if (useNetworkDns) {
    auto saving = model->setDnsDirectMode(bridge::DirectMode::network, std::nullopt);
    co_await saving;
  } else {
    std::optional<std::vector<std::string>> seed;
    if (model->dnsDirectServers.empty() && watch && watch->lastServers) seed = watch->lastServers();
    auto saving = model->setDnsDirectMode(bridge::DirectMode::custom, std::move(seed));
    co_await saving;
  }
  if (watch && watch->refresh) {
    auto refreshing = watch->refresh();
    co_await refreshing;
  }
}

bridge::Future<void> resetDnsToDefaults(QPointer<AppStateModel> model, std::optional<DirectDnsWatch> watch) {
  if (!model) co_return;
  auto restoring = model->restoreDefaultDns();
  co_await restoring;
  if (watch && watch->refresh) {
    auto refreshing = watch->refresh();
    co_await refreshing;
  }
}

}  // namespace vexo::app::shell
