#pragma once
// The engine's DNS listeners: start_dns_server opens those the listen
// options name (in the order UDP, TCP, DoH, DoT, DoH3; one that fails is
// logged and left out), serve_dns_listeners serves them, and DnsListener is
// the one task per engine run that does both until it is shut down.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>

#include "engine/dns/answer.hpp"
#include "engine/app/dns/server/dns_server.hpp"
#include "engine/app/dns/server/request_handler.hpp"
#include "engine/config/dns_config.hpp"
#include "engine/dns/dns_resolver.hpp"

namespace vexo::engine::dns {

struct DnsListenerOptions {
  // Of the TCP, DoT and DoH connections (and their TLS handshakes).
  std::chrono::milliseconds request_timeout = kDnsRequestTimeout;
  DnsServerLimits limits;
};

using DnsServerPtr = std::shared_ptr<DnsServer>;

// The server with every listener that opened, or null when none did. Runs
// on a strand (or a one-thread context), which the server's listeners use.
// Relative "ca-key" and "ca-cert" paths are taken below `working_folder`.
boost::asio::awaitable<DnsServerPtr> start_dns_server(const config::DnsListenConfig& listen,
                                                      ResolverExchangerPtr exchanger,
                                                      const std::filesystem::path& working_folder,
                                                      DnsListenerOptions options = {});

// Serves until every listener task has ended: success, or Io "dns server
// error: {}". Closing the server (on its strand) ends it.
boost::asio::awaitable<std::expected<void, DnsServerError>> serve_dns_listeners(DnsServerPtr server);

// What start-up hands the listener task.
struct DnsListenerSetup {
  config::DnsListenConfig listen;
  // The DNS section's "enable": without it no listener runs.
  bool enable = false;
  DnsResolverPtr resolver;
  std::filesystem::path working_folder;
};

// The listener task of one engine run. run() and shutdown() return at
// once; join() completes when the task has ended and its sockets are
// closed (at once when it never ran). Callable from any thread.
class DnsListener {
 public:
  DnsListener(boost::asio::any_io_executor executor, DnsListenerSetup setup, DnsListenerOptions options = {});
  ~DnsListener();
  DnsListener(const DnsListener&) = delete;
  DnsListener& operator=(const DnsListener&) = delete;

  // Starts the task once; with DNS disabled it only logs "dns listener is
  // disabled, skipping".
  void run();
  // Logs "Shutting down DNS server" and stops the task (before it started:
  // it will not run).
  void shutdown();
  boost::asio::awaitable<void> join();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vexo::engine::dns
