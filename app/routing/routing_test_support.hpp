#pragma once
// Small makers the routing tests share: an issue of a kind and key,
// futures settled at once, and the base of the fixtures with a page router
// and the app's messenger.

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include <memory>

#include "app/bridge/future.hpp"
#include "app/routing/routing_issues_model.hpp"
#include "app/shell/router.hpp"
#include "app/shell/snack_bar.hpp"
#include "app/testing/qt_test_app.hpp"

namespace vexo::app::routing::test_support {

inline RoutingIssue routingIssue(RoutingIssueKind kind, std::string key) {
  RoutingIssue i;
  i.kind = kind;
  i.key = std::move(key);
  return i;
}

inline bridge::Future<void> settledVoid() {
  bridge::Promise<void> p;
  p.set_value();
  return p.future();
}

template <class T>
bridge::Future<T> settledWith(T value) {
  bridge::Promise<T> p;
  p.set_value(std::move(value));
  return p.future();
}

template <class T>
bridge::Future<T> failedWith(const std::string& text) {
  return bridge::Future<T>::failure(std::make_exception_ptr(std::runtime_error(text)));
}

// The fixture sets `router` and attaches `messenger`; both go before the
// test's widgets.
class RoutedPageTest : public ::testing::Test {
 protected:
  void TearDown() override {
    shell::appScaffoldMessengerKey().detach(messenger.get());
    messenger.reset();
    router.reset();
  }
  template <class T>
  void settle(const bridge::Future<T>& f) {
    ASSERT_TRUE(testing::runUntil([&] { return f.ready(); }));
  }

  std::unique_ptr<shell::Router> router;
  std::unique_ptr<shell::ScaffoldMessenger> messenger;
};

}  // namespace vexo::app::routing::test_support
