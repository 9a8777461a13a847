#pragma once
// The small host the screen actions' tests run on: a widget with the
// English catalogue, a messenger on the test's clock behind a key of its
// own, and a router showing "/" for the dialogs.

#include <QLabel>
#include <QLocale>
#include <QWidget>

#include <memory>
#include <string>
#include <utility>

#include "app/bridge/future.hpp"
#include "app/common/clock.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/router.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/shell/snack_bar.hpp"
#include "app/testing/test_catalogue.hpp"
#include "app/texts/app_localizations.hpp"

namespace vexo::app::tunnels::action_testing {

// A future already settled with `value`.
template <class T>
bridge::Future<T> answered(T value) {
  bridge::Promise<T> p;
  p.set_value(std::move(value));
  return p.future();
}

struct ActionHost {
  explicit ActionHost(std::shared_ptr<common::Clock> clock) : messenger(&widget, std::move(clock)) {
    widget.resize(400, 300);
    shell::provideLocalizedTexts(&widget, ::vexo::app::testing::testCatalogue());
    key.attach(&messenger);
    shell::RouterConfig config;
    config.routes.push_back(
        shell::RouteDef{.path = "/", .builder = [](const shell::RouteState&) { return new QLabel("home"); }});
    router = std::make_unique<shell::Router>(std::move(config));
    router->view()->resize(400, 300);
    shell::setPageRouter(&widget, router.get());
    router->go("/");
  }
  ~ActionHost() { key.detach(&messenger); }

  // The text of the snack bar on screen ("" for none).
  std::string snackText() const {
    QWidget* bar = messenger.currentWidget();
    if (bar == nullptr) return {};
    // The bar's own label is the newest: those of cleared bars go later.
    const auto labels = bar->findChildren<QLabel*>();
    return labels.isEmpty() ? std::string() : labels.back()->text().toStdString();
  }
  // The dialog on top of the router, none when a page is on top.
  QWidget* topDialog() const {
    const auto entries = router->entries();
    return entries.empty() || !entries.back().dialog ? nullptr : entries.back().widget;
  }

  QWidget widget;
  shell::ScaffoldMessenger messenger;
  shell::ScaffoldMessengerKey key;
  std::unique_ptr<shell::Router> router;
};

}  // namespace vexo::app::tunnels::action_testing
