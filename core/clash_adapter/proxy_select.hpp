#pragma once
// The user's pick of a member in a selector group of the running engine.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "core/clash_adapter/controller_client.hpp"
#include "core/clash_adapter/run_types.hpp"

namespace vexo::core::clash_adapter {

// PUT "/proxies/<group percent-encoded>" with {"name": proxy}.
std::expected<IpcRequest, std::string> select_request(std::string_view group, std::string_view proxy);

// Sends the selection; on a 2xx answer asks the run's proxies refresher for
// one refresh (a closed channel drops it), so the new choice reaches the UI
// as a proxies update. Failures: "build PUT request: ...", "ipc transport:
// ...", "clash rejected select (<status>): <body>"; a refused selection asks
// for no refresh.
boost::asio::awaitable<std::expected<void, std::string>> select_proxy(std::string pipe_name, std::string secret,
                                                                      RefreshChannel refresh, std::string group,
                                                                      std::string proxy);

}  // namespace vexo::core::clash_adapter
