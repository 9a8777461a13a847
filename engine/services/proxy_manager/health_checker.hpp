#pragma once
// HealthChecker: keeps the proxy manager's records of one provider's
// members fresh. kick_off tests every member once and then on a fixed
// period; in lazy mode a period in which the provider was used (touched)
// is skipped. Each periodic check tests the members as they are then, so
// members loaded after the kick-off are tested too.
//
// The tasks end with the checker (and so with its provider) and a second
// kick_off replaces the running task rather than adding one.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/services/proxy_manager/proxy_manager.hpp"

namespace vexo::engine::proxy_manager {

class HealthChecker {
 public:
  HealthChecker(std::vector<OutboundHandlerPtr> proxies, std::string url, std::uint64_t interval, bool lazy,
                ProxyManager manager);
  ~HealthChecker();
  HealthChecker(const HealthChecker&) = delete;
  HealthChecker& operator=(const HealthChecker&) = delete;

  // Starts the first check and the periodic task on `executor`, stopping
  // the task of an earlier kick_off. Needs an interval above zero.
  void kick_off(const boost::asio::any_io_executor& executor);
  // Tests the current members once in a task of its own (after a reload);
  // the task ends with the checker like the periodic one.
  void check_in_background(const boost::asio::any_io_executor& executor);
  // Stops the running tasks and any check they have under way.
  void stop();
  // The provider was used now.
  void touch();
  // Tests the current members once and waits for the tests.
  boost::asio::awaitable<void> run_health_check() const;
  void update_proxies(std::vector<OutboundHandlerPtr> proxies);
  std::vector<OutboundHandlerPtr> proxies() const;

  const std::string& url() const { return url_; }
  std::uint64_t interval() const { return interval_; }
  bool lazy() const { return lazy_; }

  struct Inner;

 private:
  std::string url_;
  std::uint64_t interval_;
  bool lazy_;
  ProxyManager manager_;
  std::shared_ptr<Inner> inner_;
};

using HealthCheckerPtr = std::shared_ptr<HealthChecker>;

}  // namespace vexo::engine::proxy_manager
