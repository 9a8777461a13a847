#include "core/clash_adapter/proxy_select.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/auto_group/listener.hpp"
#include "base/encoding/hex.hpp"
#include "base/encoding/text.hpp"
#include "base/encoding/utf8.hpp"
#include "base/json/json_strict.hpp"

namespace vexo::core::clash_adapter {

namespace asio = boost::asio;

std::expected<IpcRequest, std::string> select_request(std::string_view group, std::string_view proxy) {
  records::json::Value body = records::json::Value::object();
  body["name"] = std::string(proxy);
  // A name that is not valid UTF-8 has no JSON form.
  auto text = records::json::dump_text(body);
  if (!text) return std::unexpected("build PUT request: " + text.error());
  return json_request("PUT", "/proxies/" + encoding::percent_encode(group), std::move(*text));
}

asio::awaitable<std::expected<void, std::string>> select_proxy(std::string pipe_name, std::string secret,
                                                               RefreshChannel refresh, std::string group,
                                                               std::string proxy) {
  auto request = select_request(group, proxy);
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto exchange = ipc_request(std::move(pipe_name), std::move(secret), std::move(*request));
  auto answer = co_await std::move(exchange);
  if (!answer) co_return std::unexpected("ipc transport: " + answer.error().text);
  if (answer->status < 200 || answer->status > 299) {
    co_return std::unexpected(fmt::format("clash rejected select ({}): {}", answer->status,
                                          encoding::trim_white_space(encoding::utf8_lossy(answer->body))));
  }
  request_refresh(refresh, static_cast<std::uint8_t>(auto_group::RefreshReason::AfterPut));
  co_return std::expected<void, std::string>{};
}

}  // namespace vexo::core::clash_adapter
