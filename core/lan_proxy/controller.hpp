#pragma once
// Opening and closing the engine's allow-lan switch through its controller
// (PATCH "/configs"). The controller client belongs to the engine adapter,
// which sits above this folder: the adapter hands its request function in.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vexo::core::lan_proxy {

struct ControllerRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool operator==(const ControllerRequest&) const = default;
};

struct ControllerAnswer {
  unsigned status = 0;
  std::string body;
};

// Sends one request over the run's controller pipe with its bearer secret:
// the answer, or the transport error's text.
using ControllerCall = std::function<boost::asio::awaitable<std::expected<ControllerAnswer, std::string>>(
    ControllerRequest request, std::string pipe_name, std::string secret)>;

// PATCH "/configs" with "host" "localhost", "content-type"
// "application/json", "content-length" and the body {"allow-lan": value}.
ControllerRequest allow_lan_request(bool value);

// Sends allow_lan_request(value). "ipc: <error>" for a transport failure;
// "clash rejected allow-lan (<status>): <body, trimmed>" for a status
// outside 2xx.
boost::asio::awaitable<std::expected<void, std::string>> switch_allow_lan(const ControllerCall& call, bool value,
                                                                          std::string pipe_name, std::string secret);

}  // namespace vexo::core::lan_proxy
