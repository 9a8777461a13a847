#include "engine/proxy/trojan/trojan_outbound.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log/log.hpp"
#include "base/encoding/debug_text.hpp"
#include "engine/proxy/trojan/trojan.hpp"

namespace vexo::engine::proxy::trojan {

namespace asio = boost::asio;
using session::IoResult;

namespace {

// Writes the request for `command` to the server.
asio::awaitable<IoResult<void>> send_request(stream::ProxyStream& server, const std::string& digest,
                                             const Session& session, std::uint8_t command) {
  const std::vector<std::uint8_t> request = build_trojan_request(digest, command, session.destination);
  const std::span<const std::uint8_t> bytes(request);
  auto written = co_await server.write(bytes);
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return IoResult<void>{};
}

}  // namespace

void TrojanOptions::add_api_fields(nlohmann::ordered_json& fields) const {
  if (!password.empty()) fields["password"] = true;
}

Trojan::Trojan(TrojanOptions options)
    : ServerHandlerWith(OutboundType::Trojan, std::move(options)),
      digest_(trojan_password_digest(this->options().password)) {}

Trojan::StreamTask Trojan::start_stream(ProxyStreamPtr server, const Session& session) const {
  if (auto sent = co_await send_request(*server, digest_, session, kCmdConnect); !sent) {
    co_return std::unexpected(std::move(sent.error()));
  }
  co_return std::make_unique<TrojanStream>(std::move(server));
}

Trojan::DatagramTask Trojan::start_datagram(ProxyStreamPtr server, const Session& session, const ResolverPtr&) const {
  if (auto sent = co_await send_request(*server, digest_, session, kCmdUdpAssociate); !sent) {
    co_return std::unexpected(std::move(sent.error()));
  }
  // The request goes out now: a UDP flow may wait for a reply before it
  // sends anything else.
  if (auto flushed = co_await server->flush(); !flushed) co_return std::unexpected(std::move(flushed.error()));
  co_return std::make_unique<TrojanDatagram>(std::move(server), session.destination);
}

}  // namespace vexo::engine::proxy::trojan
