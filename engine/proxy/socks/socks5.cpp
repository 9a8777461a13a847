/*
 * Speaks the SOCKS5 wire format: the client handshake over a ProxyStream, the server's reply
 * message, the address form both share, and the header on UDP datagrams. The handshake runs
 * strictly in turn, greeting, optional sign-in, request, reply, with each message flushed before
 * its answer is read. Stream reads ask for exact lengths, so bytes after the reply stay in the
 * stream for its next user. Malformed input and refusals come back as IoError values.
 */
#include "engine/proxy/socks/socks5.hpp"

#include <openssl/crypto.h>

#include <array>

namespace vexo::engine::proxy::socks {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

namespace {

IoError socks_error(std::string_view text) { return IoError::other(std::string(text)); }

// Takes a view, not a copy: a copy of the sign-in message would hold the
// password where nothing wipes it.
asio::awaitable<IoResult<void>> write_message(ProxyStream& stream, std::span<const std::uint8_t> message) {
  if (auto r = co_await stream.write(message); !r) co_return r;
  // A buffering layer below must not sit on a handshake message.
  co_return co_await stream.flush();
}

// The address sent with UDP ASSOCIATE, where the client names no sending address yet: all zeros
// and port 0. Only the family follows the target; a domain target gets the IPv6 form.
SocksAddr unspecified_like(const SocksAddr& target) {
  const auto* ip = target.socket_addr();
  if (ip != nullptr && ip->ip.is_v4()) return SocksAddr(asio::ip::address_v4::any(), 0);
  return SocksAddr(asio::ip::address_v6::any(), 0);
}

}  // namespace

// The views point at string literals, so they stay valid for the life of the program.
std::string_view reply_text(std::uint8_t rep) {
  switch (rep) {
    case 0x00:
      return "succeeded";
    case 0x01:
      return "general SOCKS server failure";
    case 0x02:
      return "connection not allowed by ruleset";
    case 0x03:
      return "network unreachable";
    case 0x04:
      return "host unreachable";
    case 0x05:
      return "connection refused";
    case 0x06:
      return "TTL expired";
    case 0x07:
      return "command not supported";
    case 0x08:
      return "address type not supported";
    default:
      return "unknown error";
  }
}

// Whole length of an address form, type byte and port included: 7 for IPv4, 19 for IPv6, and for a
// domain 4 plus its length, so 15 for an 11 byte name. `next` is the byte after the type and
// counts only for a domain, where it is that length.
IoResult<std::size_t> socks_addr_form_size(std::uint8_t atyp, std::uint8_t next) {
  switch (atyp) {
    case kAtypIpv4:
      return 1 + 4 + 2;
    case kAtypIpv6:
      return 1 + 16 + 2;
    case kAtypDomain:
      return 1 + 1 + std::size_t{next} + 2;
    default:
      return std::unexpected(IoError(session::IoErrorKind::Unsupported, "invalid address type"));
  }
}

IoResult<SocksAddr> parse_socks_addr_form(std::span<const std::uint8_t> form) {
  auto addr = session::read_socks_addr(form);
  // The whole form is here, so a failure is about its content.
  if (!addr) return std::unexpected(IoError(session::IoErrorKind::InvalidData, addr.error().message()));
  return addr;
}

asio::awaitable<IoResult<SocksAddr>> read_socks_addr_stream(ProxyStream& stream) {
  // Gather the whole form, then let the buffer reader check it, so that the
  // two readers cannot disagree.
  std::array<std::uint8_t, 1 + 1 + 255 + 2> form{};
  if (auto r = co_await read_exact(stream, std::span(form).first(1)); !r) co_return std::unexpected(r.error());
  if (form[0] == kAtypDomain) {
    if (auto r = co_await read_exact(stream, std::span(form).subspan(1, 1)); !r) co_return std::unexpected(r.error());
  }
  // For an IP address form[1] is still the initial zero, which the size does not use.
  auto len = socks_addr_form_size(form[0], form[1]);
  if (!len) co_return std::unexpected(len.error());
  // The bytes already read. IPv4 has 7 - 1 = 6 to go; a domain of 11 bytes has 15 - 2 = 13.
  const std::size_t have = form[0] == kAtypDomain ? 2 : 1;
  if (auto r = co_await read_exact(stream, std::span(form).subspan(have, *len - have)); !r) {
    co_return std::unexpected(r.error());
  }
  co_return parse_socks_addr_form(std::span(form).first(*len));
}

void write_socks5_reply(std::uint8_t rep, const SocksAddr& bound, std::vector<std::uint8_t>& out) {
  out.push_back(kVersion);
  out.push_back(rep);
  out.push_back(0x00);
  session::write_socks_addr(bound, out);
}

void Socks5UdpCodec::encode(std::span<const std::uint8_t> payload, const SocksAddr& addr,
                            std::vector<std::uint8_t>& out) {
  // Appends to `out` without clearing it. The 3 is for the two reserved bytes and the fragment
  // number, all zero.
  out.reserve(out.size() + 3 + session::socks_addr_wire_size(addr) + payload.size());
  out.insert(out.end(), {0x00, 0x00, 0x00});
  session::write_socks_addr(addr, out);
  out.insert(out.end(), payload.begin(), payload.end());
}

IoResult<std::optional<Socks5UdpCodec::Datagram>> Socks5UdpCodec::decode(std::span<const std::uint8_t> datagram) {
  // Too short to hold the fragment byte: an empty optional rather than an error, so the caller can
  // tell it from a malformed datagram.
  if (datagram.size() <= 2) return std::optional<Datagram>{};
  // Fragments are not reassembled, so only a standalone datagram is accepted. The two reserved
  // bytes before it are not checked.
  if (datagram[2] != 0x00) return std::unexpected(socks_error("unsupported FRAG"));
  std::span<const std::uint8_t> rest = datagram.subspan(3);
  auto addr = session::read_socks_addr(rest);
  if (!addr) return std::unexpected(addr.error());
  // No host has such a name; passed on, a NUL would cut it short wherever
  // it meets a C string.
  if (const std::string* name = addr->domain_name();
      name != nullptr && (name->empty() || name->find('\0') != std::string::npos)) {
    return std::unexpected(socks_error("invalid domain"));
  }
  return std::optional<Datagram>{Datagram{std::move(*addr), rest}};
}

// Each length must fit in one byte, which the handshake checks before it builds the message.
// Reserving the full size first matters: a vector that grew on the way would free a block still
// holding part of the password. For a 4 byte name and a 6 byte password that is 3 + 4 + 6 = 13
// bytes.
SignInMessage::SignInMessage(std::string_view username, std::string_view password) {
  bytes_.reserve(3 + username.size() + password.size());
  bytes_.push_back(kSubnegotiationVersion);
  bytes_.push_back(static_cast<std::uint8_t>(username.size()));
  bytes_.insert(bytes_.end(), username.begin(), username.end());
  bytes_.push_back(static_cast<std::uint8_t>(password.size()));
  bytes_.insert(bytes_.end(), password.begin(), password.end());
}

// Covers the ways out that skip the explicit wipe, such as an exception thrown from the write.
SignInMessage::~SignInMessage() { wipe(); }

void SignInMessage::wipe() {
  // OPENSSL_cleanse, unlike a plain memset, is not optimized away before the memory is freed. The
  // size stays as it was, so wiping twice does no harm.
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

// On success gives the address from the server's reply. After an error the stream may stand in the
// middle of a message, so it cannot be used for another handshake.
asio::awaitable<IoResult<SocksAddr>> socks5_client_handshake(ProxyStream& stream, const SocksAddr& target,
                                                             std::uint8_t command,
                                                             const std::optional<std::string>& username,
                                                             const std::optional<std::string>& password) {
  // Exactly one method is offered, and username without password (or the reverse) counts as no
  // authentication.
  const bool with_auth = username.has_value() && password.has_value();
  const std::array<std::uint8_t, 3> greeting{kVersion, 0x01, with_auth ? kMethodUserPass : kMethodNoAuth};
  if (auto r = co_await write_message(stream, greeting); !r) {
    co_return std::unexpected(r.error());
  }

  std::array<std::uint8_t, 3> head{};
  if (auto r = co_await read_exact(stream, std::span(head).first(2)); !r) co_return std::unexpected(r.error());
  if (head[0] != kVersion) co_return std::unexpected(socks_error("unsupported SOCKS version"));
  // Follows the server's choice, not the offer, so a server that demands a sign-in nobody offered
  // ends in a clear "missing username" or "missing password".
  if (head[1] == kMethodUserPass) {
    if (!username) co_return std::unexpected(socks_error("missing username"));
    if (!password) co_return std::unexpected(socks_error("missing password"));
    if (username->size() > 255 || password->size() > 255) {
      co_return std::unexpected(
          IoError(session::IoErrorKind::InvalidInput, "SOCKS5 username and password are limited to 255 bytes"));
    }
    SignInMessage auth(*username, *password);
    const std::span<const std::uint8_t> auth_bytes = auth.bytes();
    auto sent = co_await write_message(stream, auth_bytes);
    // Wiped before the result is looked at and before the wait for the server's answer, so the
    // password does not stay in memory for that long.
    auth.wipe();
    if (!sent) co_return std::unexpected(sent.error());
    if (auto r = co_await read_exact(stream, std::span(head).first(2)); !r) co_return std::unexpected(r.error());
    // Only the status counts; some servers answer with their SOCKS version.
    if (head[1] != 0x00) co_return std::unexpected(socks_error("SOCKS5 authentication failed"));
  } else if (head[1] != kMethodNoAuth) {
    co_return std::unexpected(socks_error("unsupported SOCKS5 authentication method"));
  }

  Bytes request{kVersion, command, 0x00};
  session::write_socks_addr(command == kCmdUdpAssociate ? unspecified_like(target) : target, request);
  if (auto r = co_await write_message(stream, request); !r) co_return std::unexpected(r.error());

  // Takes version, reply code and reserved byte; the bound address that follows has a variable
  // length and is left to read_socks_addr_stream.
  if (auto r = co_await read_exact(stream, head); !r) co_return std::unexpected(r.error());
  if (head[0] != kVersion) co_return std::unexpected(socks_error("unsupported SOCKS version"));
  if (head[1] != kRepSucceeded) {
    IoError failed = socks_error(std::string("SOCKS5 request failed with ") + std::string(reply_text(head[1])));
    // The server tried the destination and it refused or could not be reached.
    if (head[1] >= kRepNetworkUnreachable && head[1] <= kRepTtlExpired) failed.mark_destination_failed();
    co_return std::unexpected(std::move(failed));
  }
  co_return co_await read_socks_addr_stream(stream);
}

}  // namespace vexo::engine::proxy::socks
