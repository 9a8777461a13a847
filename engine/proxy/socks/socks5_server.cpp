#include "engine/proxy/socks/socks5_server.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "core/log/log.hpp"

namespace vexo::engine::proxy::socks {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
using session::IoErrorKind;

namespace {

constexpr log::Logger kLog("vexo_wg_core::socks");

IoError socks_error(std::string_view text) { return IoError::other(std::string(text)); }

asio::awaitable<IoResult<void>> send(ProxyStream& stream, Bytes message) {
  if (auto r = co_await stream.write(message); !r) co_return r;
  co_return co_await stream.flush();
}

// Answers a refusal, ends our sending side so the client sees the end of
// the stream right after it, and fails with `text`.
asio::awaitable<IoError> refuse(ProxyStream& stream, Bytes answer, std::string_view text) {
  if (auto r = co_await send(stream, answer); !r) co_return r.error();
  (void)co_await stream.shutdown();
  co_return socks_error(text);
}

Bytes failure_reply(std::uint8_t rep) {
  Bytes answer;
  write_socks5_reply(rep, SocksAddr(asio::ip::address_v4::any(), 0), answer);
  return answer;
}

asio::awaitable<IoResult<std::string>> read_field(ProxyStream& stream, std::size_t len) {
  std::string field(len, '\0');
  auto* data = reinterpret_cast<std::uint8_t*>(field.data());
  if (auto r = co_await read_exact(stream, std::span(data, len)); !r) co_return std::unexpected(r.error());
  co_return field;
}

}  // namespace

std::uint8_t choose_socks5_method(bool auth_enabled, bool source_exempt, std::span<const std::uint8_t> offered) {
  const bool no_auth = std::ranges::find(offered, kMethodNoAuth) != offered.end();
  const bool user_pass = std::ranges::find(offered, kMethodUserPass) != offered.end();
  if (!auth_enabled) return no_auth ? kMethodNoAuth : kMethodNoAcceptable;
  if (source_exempt && no_auth) return kMethodNoAuth;
  return user_pass ? kMethodUserPass : kMethodNoAcceptable;
}

asio::awaitable<IoResult<Socks5Request>> socks5_server_handshake(ProxyStream& stream, const asio::ip::address& source,
                                                                const inbound::Authenticator& authenticator,
                                                                inbound::AuthFailureLog* failures) {
  std::array<std::uint8_t, 255> buf{};
  if (auto r = co_await read_exact(stream, std::span(buf).first(2)); !r) co_return std::unexpected(r.error());
  if (buf[0] != kVersion) co_return std::unexpected(socks_error("unsupported SOCKS version"));
  const std::size_t nmethods = buf[1];
  if (nmethods == 0) co_return std::unexpected(socks_error("malformed SOCKS data"));
  if (auto r = co_await read_exact(stream, std::span(buf).first(nmethods)); !r) co_return std::unexpected(r.error());

  const bool auth_enabled = authenticator.auth_enabled();
  const bool exempt = authenticator.should_skip_auth(source);
  const std::uint8_t method = choose_socks5_method(auth_enabled, exempt, std::span(buf).first(nmethods));
  if (method == kMethodNoAcceptable) {
    if (auth_enabled && failures != nullptr) {
      failures->record(kLog, source, "SOCKS5 client offered no username/password authentication");
    }
    Bytes answer{kVersion, kMethodNoAcceptable};
    IoError refused = co_await refuse(stream, std::move(answer), auth_enabled ? "auth required" : "auth failure");
    co_return std::unexpected(std::move(refused));
  }
  Bytes choice{kVersion, method};
  if (auto r = co_await send(stream, std::move(choice)); !r) co_return std::unexpected(r.error());

  Socks5Request request;
  if (method == kMethodUserPass) {
    // The sub-negotiation version byte is not checked: clients differ.
    if (auto r = co_await read_exact(stream, std::span(buf).first(2)); !r) co_return std::unexpected(r.error());
    auto user = co_await read_field(stream, buf[1]);
    if (!user) co_return std::unexpected(user.error());
    if (auto r = co_await read_exact(stream, std::span(buf).first(1)); !r) co_return std::unexpected(r.error());
    auto password = co_await read_field(stream, buf[0]);
    if (!password) co_return std::unexpected(password.error());
    if (!authenticator.authenticate(*user, *password)) {
      if (failures != nullptr) failures->record(kLog, source, "SOCKS5 authentication failed", *user);
      Bytes answer{kSubnegotiationVersion, 0x01};
      IoError refused = co_await refuse(stream, std::move(answer), "auth failure");
      co_return std::unexpected(std::move(refused));
    }
    Bytes accepted{kSubnegotiationVersion, 0x00};
    if (auto r = co_await send(stream, std::move(accepted)); !r) co_return std::unexpected(r.error());
    request.user = std::move(*user);
  }

  if (auto r = co_await read_exact(stream, std::span(buf).first(3)); !r) co_return std::unexpected(r.error());
  if (buf[0] != kVersion) co_return std::unexpected(socks_error("unsupported SOCKS version"));
  const std::uint8_t command = buf[1];
  auto destination = co_await read_socks_addr_stream(stream);
  if (!destination) {
    const auto kind = destination.error().kind();
    if (kind != IoErrorKind::Unsupported && kind != IoErrorKind::InvalidData) {
      co_return std::unexpected(destination.error());
    }
    const auto rep = kind == IoErrorKind::Unsupported ? kRepAddressTypeNotSupported : kRepGeneralFailure;
    IoError refused = co_await refuse(stream, failure_reply(rep), destination.error().message());
    co_return std::unexpected(std::move(refused));
  }
  if (command != kCmdConnect && command != kCmdUdpAssociate) {
    if (auto r = co_await send(stream, failure_reply(kRepCommandNotSupported)); !r) co_return std::unexpected(r.error());
    co_return std::unexpected(socks_error("unsupported SOCKS command"));
  }
  // The address of UDP ASSOCIATE is not used; a CONNECT target goes to the rules.
  if (auto checked = session::check_destination(*destination); command == kCmdConnect && !checked) {
    IoError refused = co_await refuse(stream, failure_reply(kRepGeneralFailure), checked.error().message());
    co_return std::unexpected(std::move(refused));
  }
  request.command = command;
  request.destination = std::move(*destination);
  co_return request;
}

}  // namespace vexo::engine::proxy::socks
