// The gateway address, the certificate check and the connection to the
// gateway. The address parser and the pin are pure; the open is a thin
// Asio shell over engine/stream's sockets and engine/proxy/transport's
// TlsStream.

#include "engine/proxy/openconnect/tls.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <sstream>

#include "base/encoding/base64.hpp"
#include "engine/dns/system_resolver.hpp"
#include "base/encoding/text.hpp"
#include "base/log/log.hpp"
#include "engine/dns/dns_message.hpp"
#include "engine/stream/socket_helpers.hpp"
#include "engine/stream/task_timeout.hpp"
#include "engine/stream/tcp_stream.hpp"

namespace vexo::engine::proxy::openconnect {

namespace asio = boost::asio;
using session::IoErrorKind;
using session::IpAddr;
using session::SocketAddr;

namespace {

// Takes a typed server address to a verified TLS stream, or to a SignInError that says which stage
// failed. prepare_zavira_connection parses the address and builds the TLS setup without touching
// the network; open_gateway_tls then runs lookup, connect and handshake as one task under a single
// time limit. The verifier and the opener share a PinProbe: the verifier writes the certificate's
// pin there during the handshake, and map_handshake_error reads it back when the handshake has
// failed. Socket attempts share an AttemptState in the same way, so one that finishes late can
// tell that nobody waits for it. Choices that depend on time, such as the next attempt, are plain
// functions of their arguments and need no clock or socket.
constexpr log::Logger kLog("vexo_wg_core::openconnect::tls");

// Covers name lookup, connecting and the TLS handshake together. attempt_slice also divides this
// figure among the addresses, so changing it changes the time each address gets.
constexpr auto kOpenLimit = std::chrono::seconds(15);
// How long the newest attempt may stay silent before another socket is started beside it. The
// older attempt is not cancelled and can still win.
constexpr auto kNextAttempt = std::chrono::seconds(3);
constexpr int kAttemptsPerAddress = 3;

// Only the characters a URI scheme may hold, so that scheme_of does not take "://" further along
// in a path or query for the end of a scheme.
bool is_scheme_text(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
  });
}

// The scheme before "://", when the text has one.
std::optional<std::string_view> scheme_of(std::string_view text) {
  // An address without a scheme can still hold "://" in its query. The part before it then
  // contains "/", "?" or "=", is_scheme_text refuses it, and the address counts as having no
  // scheme. "gw:8443" has no "://" at all and ends the same way.
  const std::size_t at = text.find("://");
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = text.substr(0, at);
  if (!is_scheme_text(scheme)) return std::nullopt;
  return scheme;
}

bool has_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (encoding::white_space_length(text.substr(i)) > 0) return true;
  }
  return false;
}

// inet_pton needs a terminated string, hence the copy. It takes neither brackets nor a zone such
// as "%eth0", so a scoped address is refused here. It would also stop at an embedded NUL; the
// parser's later control character check refuses such a host.
bool is_ipv6_text(std::string_view text) {
  std::array<unsigned char, 16> out{};
  return inet_pton(AF_INET6, std::string(text).c_str(), out.data()) == 1;
}

SignInError address_error(std::string_view text) { return SignInError::protocol(std::string(text)); }

// One DER element: tag, header length, content length.
struct DerElement {
  std::uint8_t tag = 0;
  // Bytes taken by the tag and the length field, so the content starts at this offset.
  std::size_t header = 0;
  std::size_t length = 0;
  std::size_t total() const { return header + length; }
};

// Reads the element at the front of `der` and guarantees that header and content both lie inside
// it, which lets callers cut subspans without checks of their own. Example: 30 82 01 0A has the
// long form with two length bytes, so the header is 4, the length 0x010A = 266 and the total 270;
// fewer than 270 bytes give nullopt.
std::optional<DerElement> read_der_element(std::span<const std::uint8_t> der) {
  if (der.size() < 2) return std::nullopt;
  DerElement e;
  e.tag = der[0];
  if ((e.tag & 0x1F) == 0x1F) return std::nullopt;  // high tag number form
  const std::uint8_t first = der[1];
  if (first < 0x80) {
    e.header = 2;
    e.length = first;
  } else {
    const std::size_t count = first & 0x7F;
    // A count of 0 is the indefinite form, which DER does not allow. The limit of four bytes keeps
    // the shift below within 32 bits, and the size check keeps the loop inside the input.
    if (count == 0 || count > 4 || der.size() < 2 + count) return std::nullopt;
    std::size_t length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | der[2 + i];
    e.header = 2 + count;
    e.length = length;
  }
  // Compared by subtraction so that a huge length cannot wrap a sum. The checks above ensure that
  // the input is at least as long as the header, so the subtraction cannot wrap either.
  if (e.length > der.size() - e.header) return std::nullopt;
  return e;
}

// The SubjectPublicKeyInfo's whole encoding inside a certificate.
std::optional<std::span<const std::uint8_t>> spki_of(std::span<const std::uint8_t> der) {
  // Walks down by position: the outer SEQUENCE is the certificate, the first SEQUENCE in it the
  // signed part, and the key is found by counting that part's fields. The result is a view into
  // `der` and is valid only as long as those bytes are.
  auto cert = read_der_element(der);
  if (!cert || cert->tag != 0x30) return std::nullopt;
  auto body = der.subspan(cert->header, cert->length);
  auto tbs = read_der_element(body);
  if (!tbs || tbs->tag != 0x30) return std::nullopt;
  auto fields = body.subspan(tbs->header, tbs->length);
  // Reads the element at the front of `fields` without consuming it; the caller moves on by
  // cutting total() bytes off. That is what allows a look at the optional first field before
  // deciding to skip it.
  auto next = [&fields]() -> std::optional<DerElement> {
    auto e = read_der_element(fields);
    return e;
  };
  auto first = next();
  if (!first) return std::nullopt;
  // The explicit version tag [0] is absent in version 1 certificates. There the first element is
  // already the serial number and must stay for the count of five below.
  if (first->tag == 0xA0) fields = fields.subspan(first->total());
  // Skips serial number, signature algorithm, issuer, validity and subject, which stand in this
  // fixed order before the public key.
  for (int i = 0; i < 5; ++i) {
    auto e = next();
    if (!e) return std::nullopt;
    fields = fields.subspan(e->total());
  }
  auto spki = next();
  if (!spki || spki->tag != 0x30) return std::nullopt;
  // Keeps the key's own tag and length bytes, since a pin is the hash of the whole structure and
  // not of its content alone.
  return fields.subspan(0, spki->total());
}

// With a null `out`, i2d_X509 allocates the buffer itself, so it is copied and then given back
// with OPENSSL_free. A null certificate or a failed encoding gives an empty vector.
std::vector<std::uint8_t> der_of(X509* cert) {
  unsigned char* out = nullptr;
  const int len = cert ? i2d_X509(cert, &out) : -1;
  if (len <= 0) return {};
  std::vector<std::uint8_t> der(out, out + len);
  OPENSSL_free(out);
  return der;
}

// Failures that only say no anchor was found: the next store may know one.
bool is_unknown_issuer(int error) {
  return error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY || error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT ||
         error == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN || error == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT;
}

struct StoreCtxDeleter {
  void operator()(X509_STORE_CTX* ctx) const { X509_STORE_CTX_free(ctx); }
};

// The chain of `store` checked again against `anchors` with the same
// parameters (host, purpose, time); the error it ends with.
int verify_with_anchors(X509_STORE_CTX* store, X509_STORE* anchors) {
  std::unique_ptr<X509_STORE_CTX, StoreCtxDeleter> ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), anchors, X509_STORE_CTX_get0_cert(store),
                                  X509_STORE_CTX_get0_untrusted(store)) != 1) {
    ERR_clear_error();
    return X509_V_ERR_UNSPECIFIED;
  }
  // Without this copy the second check would lose the expected host name and purpose, and a chain
  // to a custom anchor would pass for any name.
  X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(ctx.get()), X509_STORE_CTX_get0_param(store));
  if (X509_verify_cert(ctx.get()) == 1) return X509_V_OK;
  ERR_clear_error();
  const int error = X509_STORE_CTX_get_error(ctx.get());
  return error == X509_V_OK ? X509_V_ERR_UNSPECIFIED : error;
}

struct CtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

// The TLS server name of a host: an address or a DNS name.
std::optional<std::string> tls_server_name(const std::string& host) {
  if (tls::classify_server_name(host) == tls::ServerNameKind::Unsupported) return std::nullopt;
  return host;
}

// A DNS query for `type` with recursion desired.
std::optional<dns::DnsWire> address_query(const std::string& host, std::uint16_t type) {
  auto name = dns::DnsName::parse(host);
  if (!name) return std::nullopt;
  dns::DnsMessage query;
  std::uint16_t id = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id);
  query.header.id = id;
  query.header.rd = true;
  query.questions.push_back(dns::DnsQuestion{*name, type, dns::rclass::IN});
  auto wire = dns::encode_dns_message(query);
  if (!wire) return std::nullopt;
  return *wire;
}

// Each failure is logged at debug level and comes back as an empty list rather than an exception,
// so the caller can run both families together and one failing does not disturb the other. The
// host is taken by value because the coroutine frame must own it across the exchange.
asio::awaitable<std::vector<IpAddr>> query_addresses(std::string host, std::uint16_t type,
                                                     dns::DnsResolverPtr resolver) {
  std::vector<IpAddr> found;
  const char* type_text = type == dns::rtype::A ? "A" : "AAAA";
  auto query = address_query(host, type);
  if (!query) {
    kLog.debug(fmt::format("corporate gateway: {} query failed: the name cannot be asked", type_text));
    co_return found;
  }
  auto answer = co_await resolver->exchange(std::move(*query));
  if (!answer) {
    kLog.debug(fmt::format("corporate gateway: {} query failed: {}", type_text, answer.error()));
    co_return found;
  }
  auto message = dns::decode_dns_message(*answer);
  if (!message) {
    kLog.debug(fmt::format("corporate gateway: {} query failed: {}", type_text, dns::dns_error_text(message.error())));
    co_return found;
  }
  for (const auto& record : message->answers) {
    if (type == dns::rtype::A) {
      if (auto a = record.a()) found.emplace_back(*a);
    } else if (auto aaaa = record.aaaa()) {
      found.emplace_back(*aaaa);
    }
  }
  co_return found;
}

// The attempts to one address, sharing what they found.
struct AttemptState {
  explicit AttemptState(const asio::any_io_executor& ex) : wake(ex) {}
  // Serves as a signal more than as a clock: a finished attempt cancels it to wake connect_address
  // before the expiry time.
  asio::steady_timer wake;
  // The first socket to connect. A second one that connects before the loop wakes is not stored
  // and closes with its own frame.
  std::optional<asio::ip::tcp::socket> winner;
  // Overwritten by each failure, so the newest one is reported when all attempts have failed.
  std::optional<IoError> last_failure;
  // Attempts started and not yet finished. connect_address raises it before spawning and
  // run_attempt lowers it on completion; next_attempt_step takes zero to mean that there is
  // nothing left to wait for.
  int pending = 0;
  bool over = false;  // the slice ended or a winner was taken
};

// Runs detached and may finish after connect_address has returned, so it holds the state and the
// interface through shared ownership instead of referring to the caller's frame.
asio::awaitable<void> run_attempt(std::shared_ptr<AttemptState> state, SocketAddr address,
                                  std::chrono::milliseconds limit, stream::InterfacePtr iface) {
  auto socket = co_await stream::create_tcp_socket(address, iface.get(), limit);
  --state->pending;
  if (state->over) co_return;  // a late socket closes with this frame
  if (socket) {
    if (!state->winner) state->winner.emplace(std::move(*socket));
  } else {
    state->last_failure = std::move(socket.error());
  }
  // Also needed after a failure: the loop then sees a lower pending count and can start the next
  // attempt at once instead of sleeping until the timer runs out.
  state->wake.cancel();
}

// Up to three attempts to `address` within `slice`; the first that connects wins.
asio::awaitable<IoResult<asio::ip::tcp::socket>> connect_address(SocketAddr address, std::chrono::milliseconds slice,
                                                                 stream::InterfacePtr iface) {
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<AttemptState>(ex);
  const auto end = std::chrono::steady_clock::now() + slice;
  int started = 0;
  auto last_start = std::chrono::steady_clock::now();
  // Each round looks at the shared state first, then asks next_attempt_step what to do. The winner
  // is tested before the time, so a socket that connected just as the slice ended is still used.
  for (;;) {
    if (state->winner) {
      // Set before the socket is handed out, so that attempts still running drop theirs when they
      // complete.
      state->over = true;
      co_return std::move(*state->winner);
    }
    const auto now = std::chrono::steady_clock::now();
    const auto step = next_attempt_step(now, end, started, state->pending, last_start);
    if (step.kind == AttemptStep::Kind::SliceOver) break;
    if (step.kind == AttemptStep::Kind::AllFailed) {
      // Every attempt failed at once (refused, unreachable): waiting out the
      // slice would only delay the next address.
      state->over = true;
      co_return std::unexpected(state->last_failure
                                    ? *state->last_failure
                                    : IoError(IoErrorKind::TimedOut, "an address of the gateway did not answer"));
    }
    if (step.kind == AttemptStep::Kind::Start) {
      ++started;
      if (started > 1) {
        kLog.debug("corporate gateway: no connection yet, one more socket",
                   {{"address", session::to_string(address)}, {"attempt", started}});
      }
      last_start = now;
      ++state->pending;
      // The attempt gets only what is left of the slice: one started 3 s into a 15 s slice has 12
      // s. It runs on the executor of this loop, and its arguments are copied into its frame.
      asio::co_spawn(
          ex, run_attempt(state, address, std::chrono::duration_cast<std::chrono::milliseconds>(end - now), iface),
          asio::detached);
      continue;
    }
    state->wake.expires_at(step.until);
    // A cancelled wait is the normal wake-up here. as_tuple turns its error into a value instead
    // of an exception, and the value is ignored because the next round reads the state anyway.
    co_await state->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  state->over = true;
  co_return std::unexpected(IoError(IoErrorKind::TimedOut, "an address of the gateway did not answer"));
}

// The alert reaches this code only as OpenSSL's reason text inside the error message, so it is
// recognised by that text.
bool alert_access_denied(const IoError& error) {
  return error.message().find("alert access denied") != std::string::npos;
}

// A TLS failure of TlsStream (OpenSSL's reason, kind Other, no OS error)
// rather than one of the connection below it.
bool is_tls_failure(const IoError& error) { return error.kind() == IoErrorKind::Other && !error.os_error(); }

asio::awaitable<SignInResult<GatewayStream>> handshake_gateway(stream::ProxyStreamPtr inner, std::string server_name,
                                                               CorpTlsConfigPtr config, PinProbePtr probe) {
  // OpenSSL's error queue belongs to the thread and may hold entries from unrelated calls. They
  // are cleared so that openssl_error_text reports this attempt.
  ERR_clear_error();
  transport::SslPtr ssl(SSL_new(config->ctx()));
  if (!ssl)
    co_return std::unexpected(SignInError::protocol("TLS is not available: " + transport::openssl_error_text()));
  // The server name extension carries DNS names only, so an IP address is not sent. It still goes
  // to the ConnectionCheck below.
  if (tls::classify_server_name(server_name) == tls::ServerNameKind::Dns) {
    SSL_set_tlsext_host_name(ssl.get(), server_name.c_str());
  }
  tls::ConnectionCheck check(ssl.get(), server_name);
  auto ex = co_await asio::this_coro::executor;
  auto tls = std::make_unique<transport::TlsStream>(ex, std::move(ssl), std::move(inner));
  auto shaken = co_await tls->handshake(&check.failure());
  // `check` is a local of this frame while the TLS stream is returned to the caller, so the two
  // are separated before either path below leaves.
  check.unbind();
  // The error is mapped while `tls` still owns the SSL object, since the mapping reads the
  // verification result from it.
  if (!shaken) co_return std::unexpected(map_handshake_error(shaken.error(), tls->ssl(), *probe));
  co_return std::move(tls);
}

// What the bounded open works with; shared with a late task after the
// time ran out.
struct OpenArgs {
  GatewayAddress address;
  std::string server_name;
  CorpTlsConfigPtr config;
  PinProbePtr probe;
  dns::DnsResolverPtr resolver;
  stream::OutboundHandlerPtr dialer;
  stream::InterfacePtr iface;
};

asio::awaitable<SignInResult<GatewayStream>> open_within_limit(std::shared_ptr<const OpenArgs> args) {
  const GatewayAddress& address = args->address;
  const auto& resolver = args->resolver;
  const auto& dialer = args->dialer;
  stream::ProxyStreamPtr inner;
  // With a dialer the host goes on as given, without a lookup here, and there are no slices or
  // repeated sockets; only the overall limit applies. Without one, the name is resolved here and
  // the addresses are tried in turn.
  if (dialer) {
    session::Session session;
    session.network = session::Network::Tcp;
    auto destination = session::socks_addr_from_host_port(address.host, address.port);
    if (!destination) {
      co_return std::unexpected(SignInError::unreachable("cannot connect: " + destination.error().display()));
    }
    session.destination = std::move(*destination);
    auto opened = co_await dialer->connect_stream(session, resolver);
    if (!opened) co_return std::unexpected(SignInError::unreachable("cannot connect: " + opened.error().display()));
    inner = std::move(*opened);
  } else {
    auto ips = co_await resolve_gateway_name(address.host, resolver);
    if (ips.empty())
      co_return std::unexpected(SignInError::unreachable("cannot connect: the gateway's name has no address"));
    const auto targets = order_gateway_targets(ips, address.port);
    const auto slice = attempt_slice(targets.size());
    std::optional<IoError> last;
    // One address after the other, each for at most its slice. An address whose attempts all fail
    // early gives up at once, so the next one starts sooner. If none connects, the error of the
    // last address is the one shown.
    for (const auto& target : targets) {
      auto socket = co_await connect_address(target, slice, args->iface);
      if (socket) {
        inner = std::make_unique<stream::TcpStream>(std::move(*socket));
        break;
      }
      last = std::move(socket.error());
    }
    if (!inner) {
      co_return std::unexpected(SignInError::unreachable(
          "cannot connect: " + (last ? last->display() : std::string("an address of the gateway did not answer"))));
    }
  }
  auto handshake = handshake_gateway(std::move(inner), args->server_name, args->config, args->probe);
  co_return co_await std::move(handshake);
}

}  // namespace

std::string_view sign_in_error_kind_text(SignInError::Kind kind) {
  switch (kind) {
    case SignInError::Kind::Unreachable:
      return "Unreachable";
    case SignInError::Kind::Rejected:
      return "Rejected";
    case SignInError::Kind::PostureScan:
      return "PostureScan";
    case SignInError::Kind::ClientCertificate:
      return "ClientCertificate";
    case SignInError::Kind::BrowserSignIn:
      return "BrowserSignIn";
    case SignInError::Kind::Protocol:
      return "Protocol";
    case SignInError::Kind::Refused:
      return "Refused";
    case SignInError::Kind::UntrustedCertificate:
      return "UntrustedCertificate";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so a compiler can
  // warn when a new kind is added without a text.
  return "Protocol";
}

std::ostream& operator<<(std::ostream& out, const SignInError& error) {
  out << sign_in_error_kind_text(error.kind);
  if (error.kind == SignInError::Kind::Rejected) out << "(" << error.status << ")";
  if (error.kind == SignInError::Kind::UntrustedCertificate) out << "(" << error.pin << ")";
  return out << ": " << error.text;
}

std::ostream& operator<<(std::ostream& out, const GatewayAddress& address) {
  return out << "GatewayAddress { host: " << address.host << ", path: " << address.path << ", port: " << address.port
             << " }";
}

// Cuts the text from the outside in: scheme, fragment, then authority and path, and last host and
// port. The host comes back in lower case and without brackets, which resolve_location relies on
// when it compares hosts and gateway_authority when it writes them. A missing scheme is read as
// https, and a missing port leaves the struct's default.
SignInResult<GatewayAddress> parse_gateway_address(std::string_view text) {
  text = encoding::trim_white_space(text);
  if (auto scheme = scheme_of(text)) {
    if (encoding::ascii_iequals(*scheme, "http")) {
      return std::unexpected(address_error("the gateway must be reached over https, not plain http"));
    }
    if (!encoding::ascii_iequals(*scheme, "https")) {
      return std::unexpected(address_error("the server address is not an https address"));
    }
    // The 3 stands for "://": with "https" eight characters go.
    text.remove_prefix(scheme->size() + 3);
  }
  // The fragment goes before the authority is cut out, so "gw#x" gives the host "gw" and not
  // "gw#x".
  if (const std::size_t hash = text.find('#'); hash != std::string_view::npos) text = text.substr(0, hash);
  const std::size_t authority_end = text.find_first_of("/?");
  const std::string_view authority = text.substr(0, authority_end);
  const std::string_view raw_path = authority_end == std::string_view::npos ? "" : text.substr(authority_end);
  if (authority.find('@') != std::string_view::npos) {
    return std::unexpected(address_error("the server address carries a user name"));
  }
  std::string_view host;
  std::optional<std::string_view> port_text;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return std::unexpected(address_error("the server address has an unclosed bracket"));
    }
    host = authority.substr(1, close - 1);
    if (!is_ipv6_text(host)) return std::unexpected(address_error("the bracketed server address is not IPv6"));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        return std::unexpected(address_error("the server address has text after its bracket"));
      }
      port_text = after.substr(1);
    }
  } else {
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      // A second colon means an IPv6 address without brackets, where the port could not be told
      // from the last group: "fe80::1:443" can be read in two ways.
      if (port_text->find(':') != std::string_view::npos) {
        return std::unexpected(address_error("an IPv6 server address must be written in brackets"));
      }
    }
  }
  if (host.empty() || has_white_space(host) || has_control_character(host)) {
    return std::unexpected(address_error("the server address has no usable host"));
  }
  GatewayAddress address;
  address.host = encoding::ascii_lower(host);
  if (port_text) {
    unsigned long port = 0;
    // At most five digits, so std::stoul can neither throw nor overflow. 99999 gets through this
    // test and is refused by the range check; an empty port, as in "gw:", fails here.
    const bool digits = !port_text->empty() && port_text->size() <= 5 &&
                        std::all_of(port_text->begin(), port_text->end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) port = std::stoul(std::string(*port_text));
    if (!digits || port < 1 || port > 65535) {
      return std::unexpected(address_error("the server port is not a number from 1 to 65535"));
    }
    address.port = static_cast<std::uint16_t>(port);
  }
  if (raw_path.empty()) {
    address.path = "/";
  } else if (raw_path.front() == '?') {
    // "gw?x=1" has a query but no path. A request target must start with "/", so it becomes
    // "/?x=1".
    address.path = "/" + std::string(raw_path);
  } else {
    address.path = std::string(raw_path);
  }
  return address;
}

// The inverse of the parser's host and port handling: a colon in the host can only mean IPv6, so
// the brackets are put back, and port 443 is left out as the https default. Host "::1" with port
// 8443 gives "[::1]:8443".
std::string gateway_authority(const GatewayAddress& address) {
  std::string out = address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host;
  if (address.port != 443) out += ":" + std::to_string(address.port);
  return out;
}

std::string gateway_url(const GatewayAddress& address) {
  return "https://" + gateway_authority(address) + address.path;
}

// Sorts a redirect target into a path on the current gateway or a different gateway. A full
// address goes through parse_gateway_address, so a redirect to plain http or to one with a user
// name is an error. Another port on the same host counts as another gateway.
SignInResult<LocationTarget> resolve_location(std::string_view location, const GatewayAddress& current) {
  std::string text(encoding::trim_white_space(location));
  if (text.starts_with("/") && !text.starts_with("//")) return LocationTarget{SamePath{text}};
  // "//host/path" names a host but no scheme, so it must not be taken for a path. With https put
  // in front it goes through the same parser as a full address.
  if (text.starts_with("//")) text = "https:" + text;
  if (scheme_of(text)) {
    auto parsed = parse_gateway_address(text);
    if (!parsed) return std::unexpected(parsed.error());
    if (parsed->host == current.host && parsed->port == current.port) return LocationTarget{SamePath{parsed->path}};
    return LocationTarget{OtherGateway{*parsed}};
  }
  // Text with neither scheme nor leading slash is placed under the root: "a/b" becomes "/a/b", and
  // empty text becomes "/".
  return LocationTarget{SamePath{"/" + text}};
}

// Hashes the public key structure, so a renewed certificate with the same key keeps its pin. If
// the key cannot be located, the whole input is hashed instead, and that pin changes with every
// new certificate.
std::string certificate_pin(std::span<const std::uint8_t> der) {
  const auto spki = spki_of(der);
  const std::span<const std::uint8_t> hashed = spki ? *spki : der;
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  EVP_Digest(hashed.data(), hashed.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return "pin-sha256:" + encoding::base64_encode(digest);
}

std::optional<std::string> peer_certificate_pin(const SSL* ssl) {
  // The get0 call lends the certificate without raising its reference count, so it must not be
  // freed here.
  X509* cert = ssl ? SSL_get0_peer_certificate(ssl) : nullptr;
  if (!cert) return std::nullopt;
  return certificate_pin(der_of(cert));
}

CorpVerifier::CorpVerifier(std::vector<std::string> pins, tls::TrustedRootsPtr custom, PinProbePtr probe,
                           tls::TrustedRootsPtr system)
    : tls::TlsVerifier(std::move(system)),
      pins_(std::move(pins)),
      custom_(std::move(custom)),
      probe_(probe ? std::move(probe) : std::make_shared<PinProbe>()) {}

// Tries three ways in order: a configured pin, the standard verification, then the custom anchors.
// A matching pin decides alone, before the chain, host name or dates are looked at. The error left
// in `store` matters as much as the return value, because map_handshake_error later reads it
// through SSL_get_verify_result.
bool CorpVerifier::verify_server_certificate(X509_STORE_CTX* store, std::string_view server_name, std::string&) const {
  const std::string pin = certificate_pin(der_of(X509_STORE_CTX_get0_cert(store)));
  // Recorded before any decision, so the pin is known for the error report when the certificate is
  // refused.
  probe_->set(pin);
  // Exact comparison, case included; the handshake's signature check is
  // OpenSSL's and stays whatever is decided here.
  if (std::find(pins_.begin(), pins_.end(), pin) != pins_.end()) return true;
  if (standard_verification(store, server_name, true)) return true;
  ERR_clear_error();
  int first = X509_STORE_CTX_get_error(store);
  if (first == X509_V_OK) first = X509_V_ERR_UNSPECIFIED;
  if (!custom_) return false;
  const int second = verify_with_anchors(store, custom_->store());
  if (second == X509_V_OK) {
    // Clears the error the first verification left. Otherwise the connection would be accepted
    // while its verification result still named a failure.
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return true;
  }
  // Reports the more telling error. If the first store merely lacked the issuer, the custom
  // check's result counts, for example a host name mismatch. If the first check found an expired
  // certificate, that stays, even when the custom anchors do not know the issuer.
  X509_STORE_CTX_set_error(store, is_unknown_issuer(first) ? second : first);
  return false;
}

std::string CorpVerifier::debug_text() const {
  std::string out = "CorpVerifier { pins: [";
  for (std::size_t i = 0; i < pins_.size(); ++i) out += (i ? ", " : "") + pins_[i];
  out += "], system: SystemStore, custom: ";
  out += custom_ ? fmt::format("Some({} anchors)", sk_X509_OBJECT_num(X509_STORE_get0_objects(custom_->store())))
                 : std::string("None");
  const auto seen = probe_->get();
  out += ", provider: OpenSSL, probe: PinProbe(" + (seen ? *seen : std::string("None")) + ") }";
  return out;
}

CorpTlsConfig::CorpTlsConfig(SSL_CTX* ctx, std::shared_ptr<const CorpVerifier> verifier)
    : verifier_(std::move(verifier)), ctx_(ctx) {}
// The context is freed in the body, before the members go, so the verifier installed in it is
// still alive at that point.
CorpTlsConfig::~CorpTlsConfig() { SSL_CTX_free(ctx_); }

// Builds the anchors, the verifier and the SSL context, and returns them with the probe the
// verifier writes to. Absent or blank CA text leaves `custom` null and is no error; text that is
// present must hold at least one certificate and nothing but certificates, so one bad section
// refuses the whole file.
SignInResult<GatewayTls> load_custom_ca(const std::optional<std::string>& ca_pem, std::vector<std::string> pins) {
  tls::TrustedRootsPtr custom;
  const std::string_view ca_text = ca_pem ? encoding::trim_white_space(*ca_pem) : std::string_view();
  if (!ca_text.empty()) {
    X509_STORE* store = X509_STORE_new();
    if (!store) return std::unexpected(SignInError::protocol("the custom CA cannot be used: out of memory"));
    custom = std::make_shared<const tls::TrustedRoots>(store);
    // The BIO reads straight from the caller's text without copying it, so `ca_pem` must stay
    // unchanged until the loop ends.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(ca_text.data(), static_cast<int>(ca_text.size())),
                                                  &BIO_free);
    int certificates = 0;
    for (;;) {
      char* name = nullptr;
      char* header = nullptr;
      unsigned char* data = nullptr;
      long len = 0;
      ERR_clear_error();
      if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
        const unsigned long code = ERR_peek_last_error();
        ERR_clear_error();
        // PEM_read_bio reports the end of input as a missing start line, so this is how the loop
        // normally ends. Text without any PEM section also leaves here, with a count of 0, and is
        // refused after the loop.
        if (ERR_GET_REASON(code) == PEM_R_NO_START_LINE) break;  // the end of the text
        return std::unexpected(SignInError::protocol("the custom CA is not a readable PEM certificate"));
      }
      const std::string section(name);
      // d2i_X509 moves the pointer it is given, so a copy is passed and `data` stays valid for
      // OPENSSL_free.
      const unsigned char* at = data;
      X509* cert = section == "CERTIFICATE" ? d2i_X509(nullptr, &at, len) : nullptr;
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
      if (section != "CERTIFICATE") {
        return std::unexpected(SignInError::protocol("the custom CA is not a readable PEM certificate"));
      }
      const bool added = cert && X509_STORE_add_cert(store, cert) == 1;
      // The store takes its own reference when it adds a certificate, so this one is released
      // whether or not the add succeeded. X509_free accepts null, which covers a failed decode.
      X509_free(cert);
      if (!added) {
        ERR_clear_error();
        return std::unexpected(SignInError::protocol("the custom CA certificate cannot be used as a trust anchor"));
      }
      ++certificates;
    }
    if (certificates == 0) return std::unexpected(SignInError::protocol("the custom CA file holds no certificate"));
  }
  auto probe = std::make_shared<PinProbe>();
  auto verifier = std::make_shared<const CorpVerifier>(std::move(pins), std::move(custom), probe);
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return std::unexpected(SignInError::protocol("TLS is not available: " + transport::openssl_error_text()));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Refuses renegotiation in TLS 1.2, so the certificate checked in the first handshake stays the
  // one in use.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  tls::install_verifier(ctx, *verifier);
  // CorpTlsConfig takes over the context and shares the verifier, which ties the lifetimes of the
  // two together.
  return GatewayTls{std::make_shared<const CorpTlsConfig>(ctx, verifier), probe};
}

// Tries sources in order and stops at the first that yields an address: a literal, A and AAAA
// queries side by side, the resolver's own lookup, then the system. An empty result means that
// none knew the name; failures are only logged. The list has no duplicates and puts A results
// before AAAA results.
asio::awaitable<std::vector<IpAddr>> resolve_gateway_name(std::string host, dns::DnsResolverPtr resolver) {
  boost::system::error_code ec;
  const auto literal = asio::ip::make_address(host, ec);
  if (!ec) co_return std::vector<IpAddr>{literal};
  using namespace asio::experimental::awaitable_operators;
  auto both_queries = query_addresses(host, dns::rtype::A, resolver) &&
                      query_addresses(host, dns::rtype::AAAA, resolver);
  auto both = co_await std::move(both_queries);
  std::vector<IpAddr> out;
  for (auto* list : {&std::get<0>(both), &std::get<1>(both)}) {
    for (const auto& ip : *list) {
      if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
    }
  }
  if (!out.empty()) co_return out;
  auto one = co_await resolver->resolve(host, false);
  if (!one) {
    kLog.debug("corporate gateway: cannot resolve its name: " + one.error());
  } else if (*one) {
    out.push_back(**one);
  }
  // If the resolver is itself the system one, asking the system again would add nothing.
  if (!out.empty() || resolver->resolver_kind() == dns::ResolverKind::System) co_return out;
  // A name only this machine knows (its hosts file, the office's own name
  // server): asked last, the engine's own fake addresses left out.
  auto system = co_await dns::system_addresses(host);
  if (!system) {
    kLog.debug("corporate gateway: the system does not know its name either: " + system.error());
    co_return out;
  }
  for (const auto& ip : *system) {
    // The system's own lookup may be answered by this engine with a placeholder address.
    // Connecting to one would lead back into the engine instead of to the gateway.
    const bool fake = co_await resolver->fake_ip_exists(ip);
    if (!fake && std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  co_return out;
}

asio::awaitable<SignInResult<GatewayStream>> open_gateway_tls(GatewayAddress address, CorpTlsConfigPtr config,
                                                              PinProbePtr probe, dns::DnsResolverPtr resolver,
                                                              stream::OutboundHandlerPtr dialer,
                                                              stream::InterfacePtr iface) {
  // Checked before any lookup or socket, and before `address` is moved into the arguments below.
  auto server_name = tls_server_name(address.host);
  if (!server_name) co_return std::unexpected(SignInError::protocol("the gateway's name cannot be used for TLS"));
  auto args = std::make_shared<const OpenArgs>(OpenArgs{std::move(address), *server_name, std::move(config),
                                                        std::move(probe), std::move(resolver), std::move(dialer),
                                                        std::move(iface)});
  // Built first and awaited alone: GCC 12 mishandles the temporaries of
  // an awaited call's arguments.
  std::function<asio::awaitable<SignInResult<GatewayStream>>()> task = [args] { return open_within_limit(args); };
  auto bounded = stream::with_timeout<SignInResult<GatewayStream>>(std::move(task), kOpenLimit);
  auto opened = co_await std::move(bounded);
  // There are two layers of result: the outer one is empty when the time ran out, the inner one
  // holds what the open itself returned, including its own error.
  if (!opened) co_return std::unexpected(SignInError::unreachable(std::string(kTimedOutText)));
  co_return std::move(*opened);
}

// Covers the ASCII controls, DEL and the C1 controls U+0080 to U+009F, which UTF-8 writes as C2 80
// to C2 9F. So C2 85 is found, while C2 A0, a no-break space, is not a control. A lone C2 at the
// end is passed over.
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 32 || c == 127) return true;
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// Decides the next move for one address. With a 15 s slice and a silent address, sockets start at
// 0, 3 and 6 s, and then the wait runs to 15 s. If each is refused at once, pending is 0 every
// time, so all three start without a pause and AllFailed follows. The end of the slice is tested
// first and overrides everything else.
AttemptStep next_attempt_step(std::chrono::steady_clock::time_point now,
                              std::chrono::steady_clock::time_point slice_end, int started, int pending,
                              std::chrono::steady_clock::time_point last_start) {
  if (now >= slice_end) return {AttemptStep::Kind::SliceOver, slice_end};
  if (started == 0) return {AttemptStep::Kind::Start, now};
  if (started < kAttemptsPerAddress) {
    if (pending == 0 || now - last_start >= kNextAttempt) return {AttemptStep::Kind::Start, now};
    // Capped by the slice: with 3750 ms per address the second socket starts at 3000 ms, and the
    // third, due at 6000 ms, never starts.
    return {AttemptStep::Kind::WaitUntil, std::min(slice_end, last_start + kNextAttempt)};
  }
  if (pending == 0) return {AttemptStep::Kind::AllFailed, now};
  return {AttemptStep::Kind::WaitUntil, slice_end};
}

// An even share of the overall limit: one address gets 15000 ms, four get 3750 ms each. Zero
// addresses count as one, which avoids a division by zero.
std::chrono::milliseconds attempt_slice(std::size_t addresses) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(kOpenLimit) /
         static_cast<long>(std::max<std::size_t>(addresses, 1));
}

std::vector<SocketAddr> order_gateway_targets(const std::vector<IpAddr>& addresses, std::uint16_t port) {
  std::vector<SocketAddr> targets;
  for (const auto& ip : addresses) targets.push_back(SocketAddr{ip, port});
  // A stable sort moves IPv4 to the front and otherwise keeps the resolver's order: v6a, v4a, v6b,
  // v4b becomes v4a, v4b, v6a, v6b.
  std::stable_sort(targets.begin(), targets.end(),
                   [](const SocketAddr& a, const SocketAddr& b) { return a.ip.is_v4() && !b.ip.is_v4(); });
  // std::unique drops only equal neighbours; resolve_gateway_name has already removed repeats that
  // stand apart.
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  return targets;
}

std::string effective_user_agent(const std::optional<std::string>& user_agent) {
  const std::string_view trimmed = user_agent ? encoding::trim_white_space(*user_agent) : std::string_view();
  return trimmed.empty() ? std::string(kDefaultUserAgent) : std::string(trimmed);
}

// Fails at the first bad input, the address before the CA, so only one error is reported at a
// time.
SignInResult<ZaviraConnection> prepare_zavira_connection(std::string_view gateway_url_text,
                                                         const std::optional<std::string>& ca_pem,
                                                         std::vector<std::string> pins,
                                                         const std::optional<std::string>& user_agent) {
  auto address = parse_gateway_address(gateway_url_text);
  if (!address) return std::unexpected(address.error());
  auto tls = load_custom_ca(ca_pem, std::move(pins));
  if (!tls) return std::unexpected(tls.error());
  const char* computer = std::getenv("COMPUTERNAME");
  // The environment value is copied into a string at once, because the pointer from getenv may be
  // changed by later environment calls.
  return ZaviraConnection{std::move(*address), std::move(*tls), effective_user_agent(user_agent),
                          computer ? std::string(computer) : std::string("localhost")};
}

// The order matters. The access denied alert is a TLS failure too and would otherwise get the
// general text. Next comes a refused certificate, reported with the pin the probe saw, or an empty
// pin if it saw none. OpenSSL also gives X509_V_OK when no certificate arrived, so earlier TLS
// failures become protocol errors. What remains came from the connection below TLS and counts as
// unreachable.
SignInError map_handshake_error(const IoError& error, const SSL* ssl, const PinProbe& probe) {
  if (alert_access_denied(error)) return SignInError::protocol(std::string(kAccessDeniedText));
  if (is_tls_failure(error)) {
    if (ssl && SSL_get_verify_result(ssl) != X509_V_OK) {
      return SignInError::untrusted(error.display(), probe.get().value_or(std::string()));
    }
    return SignInError::protocol("the TLS handshake failed: " + error.display());
  }
  return SignInError::unreachable("the TLS handshake failed: " + error.display());
}

}  // namespace vexo::engine::proxy::openconnect
