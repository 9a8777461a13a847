#pragma once
// Small makers the routing tests share: an issue of a kind and key, and
// futures settled at once.

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "app/bridge/future.hpp"
#include "app/routing/routing_issues_model.hpp"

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

}  // namespace vexo::app::routing::test_support
