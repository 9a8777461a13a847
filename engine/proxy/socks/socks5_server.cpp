#include "engine/proxy/socks/socks5_server.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "base/log/log.hpp"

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

// The client's side of the handshake, read in as few calls as the client's
// sends allow (each read takes what is there, not one field) and parsed
// from the buffer. Holds the credentials while they pass, so it wipes itself.
class HandshakeInput {
 public:
  explicit HandshakeInput(ProxyStream& stream) : stream_(stream) {}
  ~HandshakeInput() { OPENSSL_cleanse(buf_.data(), buf_.size()); }
  HandshakeInput(const HandshakeInput&) = delete;
  HandshakeInput& operator=(const HandshakeInput&) = delete;

  // Until `n` unread bytes are here; "unexpected eof" when the stream ends
  // first, as an exact read. `n` stays within one message (kMaxMessage).
  asio::awaitable<IoResult<void>> need(std::size_t n) {
    if (end_ - begin_ >= n) co_return IoResult<void>{};
    if (begin_ + n > buf_.size()) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    while (end_ - begin_ < n) {
      auto got = co_await stream_.read_some(std::span(buf_).subspan(end_));
      if (!got) co_return std::unexpected(std::move(got.error()));
      if (*got == 0) co_return std::unexpected(IoError(IoErrorKind::UnexpectedEof, "unexpected eof"));
      end_ += *got;
    }
    co_return IoResult<void>{};
  }
  // The unread bytes (need() says how many are there).
  std::span<const std::uint8_t> unread() const { return std::span(buf_).subspan(begin_, end_ - begin_); }
  void consume(std::size_t n) { begin_ += n; }
  // What the client sent past the handshake.
  std::vector<std::uint8_t> rest() const {
    return {buf_.begin() + static_cast<std::ptrdiff_t>(begin_), buf_.begin() + static_cast<std::ptrdiff_t>(end_)};
  }

 private:
  // The longest message: the sign-in with a name and a password of 255 bytes.
  static constexpr std::size_t kMaxMessage = 1 + 1 + 255 + 1 + 255;
  ProxyStream& stream_;
  // Twice a message, so that a read that takes the next one as well still
  // leaves room for the rest of it.
  std::array<std::uint8_t, 2 * kMaxMessage> buf_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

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
  HandshakeInput in(stream);
  if (auto r = co_await in.need(2); !r) co_return std::unexpected(r.error());
  if (in.unread()[0] != kVersion) co_return std::unexpected(socks_error("unsupported SOCKS version"));
  const std::size_t nmethods = in.unread()[1];
  if (nmethods == 0) co_return std::unexpected(socks_error("malformed SOCKS data"));
  if (auto r = co_await in.need(2 + nmethods); !r) co_return std::unexpected(r.error());
  const auto offered = in.unread().subspan(2, nmethods);

  const bool auth_enabled = authenticator.auth_enabled();
  const bool exempt = authenticator.should_skip_auth(source);
  const std::uint8_t method = choose_socks5_method(auth_enabled, exempt, offered);
  in.consume(2 + nmethods);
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
    if (auto r = co_await in.need(2); !r) co_return std::unexpected(r.error());
    const std::size_t user_len = in.unread()[1];
    if (auto r = co_await in.need(2 + user_len + 1); !r) co_return std::unexpected(r.error());
    const std::size_t password_len = in.unread()[2 + user_len];
    if (auto r = co_await in.need(2 + user_len + 1 + password_len); !r) co_return std::unexpected(r.error());
    const auto message = in.unread();
    const auto text = [&](std::size_t at, std::size_t len) {
      return std::string_view(reinterpret_cast<const char*>(message.data()) + at, len);
    };
    const std::string_view user = text(2, user_len);
    const bool accepted_user = authenticator.authenticate(user, text(3 + user_len, password_len));
    if (!accepted_user) {
      if (failures != nullptr) failures->record(kLog, source, "SOCKS5 authentication failed", user);
      Bytes answer{kSubnegotiationVersion, 0x01};
      IoError refused = co_await refuse(stream, std::move(answer), "auth failure");
      co_return std::unexpected(std::move(refused));
    }
    Bytes accepted{kSubnegotiationVersion, 0x00};
    if (auto r = co_await send(stream, std::move(accepted)); !r) co_return std::unexpected(r.error());
    request.user = std::string(user);
    in.consume(2 + user_len + 1 + password_len);
  }

  // Version, command, reserved byte, then the address form.
  constexpr std::size_t kHead = 3;
  if (auto r = co_await in.need(kHead + 1); !r) co_return std::unexpected(r.error());
  if (in.unread()[0] != kVersion) co_return std::unexpected(socks_error("unsupported SOCKS version"));
  const std::uint8_t command = in.unread()[1];
  const std::uint8_t atyp = in.unread()[kHead];
  if (atyp == kAtypDomain) {
    if (auto r = co_await in.need(kHead + 2); !r) co_return std::unexpected(r.error());
  }
  auto form_size = socks_addr_form_size(atyp, atyp == kAtypDomain ? in.unread()[kHead + 1] : 0);
  if (form_size) {
    if (auto r = co_await in.need(kHead + *form_size); !r) co_return std::unexpected(r.error());
  }
  auto destination = form_size ? parse_socks_addr_form(in.unread().subspan(kHead, *form_size))
                               : IoResult<SocksAddr>(std::unexpected(form_size.error()));
  if (destination) in.consume(kHead + *form_size);
  if (!destination) {
    const auto kind = destination.error().kind();
    const auto rep = kind == IoErrorKind::Unsupported ? kRepAddressTypeNotSupported : kRepGeneralFailure;
    IoError refused = co_await refuse(stream, failure_reply(rep), destination.error().message());
    co_return std::unexpected(std::move(refused));
  }
  if (command != kCmdConnect && command != kCmdUdpAssociate) {
    if (auto r = co_await send(stream, failure_reply(kRepCommandNotSupported)); !r)
      co_return std::unexpected(r.error());
    co_return std::unexpected(socks_error("unsupported SOCKS command"));
  }
  // The address of UDP ASSOCIATE is not used; a CONNECT target goes to the rules.
  if (auto checked = session::check_destination(*destination); command == kCmdConnect && !checked) {
    IoError refused = co_await refuse(stream, failure_reply(kRepGeneralFailure), checked.error().message());
    co_return std::unexpected(std::move(refused));
  }
  request.command = command;
  request.destination = std::move(*destination);
  request.early_data = in.rest();
  co_return request;
}

}  // namespace vexo::engine::proxy::socks
