#include "core/lan_proxy/controller.hpp"

#include <cstdlib>

#include "base/encoding/text.hpp"

namespace vexo::core::lan_proxy {

ControllerRequest allow_lan_request(bool value) {
  ControllerRequest request;
  request.method = "PATCH";
  request.target = "/configs";
  request.body = value ? R"({"allow-lan":true})" : R"({"allow-lan":false})";
  request.headers = {{"host", "localhost"},
                     {"content-type", "application/json"},
                     {"content-length", std::to_string(request.body.size())}};
  return request;
}

boost::asio::awaitable<std::expected<void, std::string>> switch_allow_lan(const ControllerCall& call, bool value,
                                                                          std::string pipe_name, std::string secret) {
  ControllerRequest request = allow_lan_request(value);
  auto answered = call(std::move(request), std::move(pipe_name), std::move(secret));
  auto answer = co_await std::move(answered);
  if (!answer) co_return std::unexpected("ipc: " + answer.error());
  if (answer->status < 200 || answer->status > 299) {
    co_return std::unexpected("clash rejected allow-lan (" + std::to_string(answer->status) +
                              "): " + std::string(encoding::trim_white_space(answer->body)));
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace vexo::core::lan_proxy
