#include "engine/proxy/anytls/anytls_inbound.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>

#include "base/encoding/byte_order.hpp"
#include "base/encoding/debug_text.hpp"
#include "base/encoding/host_port.hpp"
#include "base/log/log.hpp"
#include "engine/proxy/anytls/anytls_protocol.hpp"
#include "engine/proxy/anytls/anytls_relay.hpp"
#include "engine/proxy/anytls/anytls_uot.hpp"
#include "engine/proxy/inbound/client_deadlines.hpp"
#include "engine/proxy/transport/tls_stream.hpp"
#include "engine/stream/socket_helpers.hpp"
#include "engine/stream/tcp_stream.hpp"

namespace vexo::engine::proxy::anytls {

namespace asio = boost::asio;
using session::Session;
using stream::ProxyStream;
using stream::ProxyStreamPtr;

namespace {

constexpr log::Logger kLog("vexo_wg_core::anytls");

// A padding is skipped this much at a time.
constexpr std::size_t kSkipChunk = 16384;

std::string user_text(const std::optional<std::string>& user) { return user ? *user : std::string("none"); }

// ---------------------------------------------------------------- the fallback relay

// Why a fallback relay stopped early.
struct RelayBroken {
  IoError error;
};

struct FallbackTraffic {
  std::uint64_t up = 0;    // client to fallback
  std::uint64_t down = 0;  // fallback to client
  std::chrono::steady_clock::time_point last_byte = std::chrono::steady_clock::now();
};

// One direction to its end, then the destination's sending side is shut down.
asio::awaitable<void> pump(ProxyStream& from, ProxyStream& to, std::uint64_t& count, FallbackTraffic& traffic) {
  std::vector<std::uint8_t> buf(kRelayChunk);
  for (;;) {
    auto n = co_await from.read_some(buf);
    if (!n) throw RelayBroken{std::move(n.error())};
    if (*n == 0) break;
    const std::span<const std::uint8_t> chunk(buf.data(), *n);
    if (auto w = co_await to.write(chunk); !w) throw RelayBroken{std::move(w.error())};
    if (from.buffered_bytes() == 0) {
      if (auto f = co_await to.flush(); !f) throw RelayBroken{std::move(f.error())};
    }
    count += *n;
    traffic.last_byte = std::chrono::steady_clock::now();
  }
  // The direction is done either way: a peer that went already cannot be
  // told of its end.
  (void)co_await to.shutdown();
}

// Completes once no byte has moved for `idle`.
asio::awaitable<void> idle_watch(const FallbackTraffic& traffic, std::chrono::milliseconds idle) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const auto due = traffic.last_byte + idle;
    if (std::chrono::steady_clock::now() >= due) co_return;
    timer.expires_at(due);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// The fallback's addresses in turn until one answers.
asio::awaitable<IoResult<ProxyStreamPtr>> dial_fallback(const FallbackTarget& target) {
  const auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(executor);
  auto [ec, results] = co_await resolver.async_resolve(target.host, std::to_string(target.port),
                                                       asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(IoError::from_error_code(ec));
  std::optional<IoError> last;
  for (const auto& entry : results) {
    auto socket = co_await stream::create_tcp_socket(stream::from_endpoint(entry.endpoint()), nullptr);
    if (socket) co_return ProxyStreamPtr(std::make_unique<stream::TcpStream>(std::move(*socket)));
    last = std::move(socket.error());
  }
  co_return std::unexpected(last ? std::move(*last)
                                 : IoError(session::IoErrorKind::NotFound, "the fallback name resolved to no address"));
}

asio::awaitable<void> run_fallback(ProxyStreamPtr tls, ReadBuffer buffer, PasswordDigest digest, FallbackTarget target,
                                   std::chrono::milliseconds idle, std::string client) {
  using namespace asio::experimental::awaitable_operators;
  const std::string fallback_text = encoding::join_host_port(target.host, target.port);
  auto dialled = co_await dial_fallback(target);
  if (!dialled) {
    kLog.debug("anytls fallback: failed to connect to {} for {}: {}", fallback_text, client, dialled.error().message());
    co_return;
  }
  ProxyStream& site = **dialled;
  // The site sees the client's bytes as they came: the digest, then the rest.
  std::vector<std::uint8_t> preamble(digest.begin(), digest.end());
  const std::span<const std::uint8_t> rest = buffer.data();
  preamble.insert(preamble.end(), rest.begin(), rest.end());
  buffer.consume(rest.size());
  const std::span<const std::uint8_t> first(preamble);
  auto written = co_await site.write(first);
  if (written) written = co_await site.flush();
  if (!written) {
    kLog.debug("anytls fallback: failed to write preamble for {}: {}", client, written.error().message());
    co_return;
  }
  FallbackTraffic traffic;
  traffic.up = preamble.size();
  try {
    auto both = pump(*tls, site, traffic.up, traffic) && pump(site, *tls, traffic.down, traffic);
    auto race = std::move(both) || idle_watch(traffic, idle);
    (void)co_await std::move(race);
    kLog.debug("anytls fallback: {} proxied to {} ({}\u2191 {}\u2193 bytes)", client, fallback_text, traffic.up,
               traffic.down);
  } catch (const RelayBroken& broken) {
    kLog.debug("anytls fallback: copy error for {}: {}", client, broken.error.message());
  }
  (void)co_await tls->shutdown();
}

// ---------------------------------------------------------------- one connection

// A connection as far as the handshake took it: the TLS stream (none when
// TLS failed) and what the handshake decided.
struct Opened {
  ProxyStreamPtr tls;
  ReadBuffer buffer;
  HandshakeOutcome outcome;
};

asio::awaitable<Opened> open_connection(stream::TcpStreamPtr tcp, inbound::TlsServerConfig config, UserMapPtr users,
                                        bool has_fallback, std::string client) {
  const auto executor = co_await asio::this_coro::executor;
  Opened opened;
  transport::SslPtr ssl(SSL_new(config->native_handle()));
  if (!ssl) {
    kLog.debug("anytls inbound TLS handshake failed from {}: {}", client, transport::openssl_error_text());
    co_return opened;
  }
  auto tls = std::make_unique<transport::TlsStream>(executor, std::move(ssl), std::move(tcp));
  if (auto accepted = co_await tls->accept(); !accepted) {
    kLog.debug("anytls inbound TLS handshake failed from {}: {}", client, accepted.error().message());
    co_return opened;
  }
  opened.outcome = co_await anytls_server_handshake(*tls, opened.buffer, *users, has_fallback, client);
  opened.tls = std::move(tls);
  co_return opened;
}

}  // namespace

struct AnytlsInbound::State {
  AnytlsInboundOptions options;
  inbound::TlsServerConfig tls;
  inbound::InboundDispatcherPtr dispatcher;
};

namespace {

using StatePtr = std::shared_ptr<const AnytlsInbound::State>;

Session inbound_session(const StatePtr& state, session::Network network, SocketAddr client, SocksAddr destination,
                        std::optional<std::string> user) {
  Session session;
  session.network = network;
  session.inbound_type = session::Type::Anytls;
  session.source = client;
  session.destination = std::move(destination);
  session.inbound_user = std::move(user);
  session.so_mark = state->options.fw_mark;
  return session;
}

asio::awaitable<void> serve_uot(const StatePtr& state, ProxyStreamPtr stream, SocketAddr client,
                                const std::string& client_text, std::optional<std::string> user) {
  ReadBuffer buffer;
  auto request = co_await inbound::within(state->options.handshake_limit, read_uot_request(*stream, buffer));
  if (!request) {
    kLog.debug("anytls inbound handshake timeout from {}", client_text);
    co_return;
  }
  if (!*request) {
    const std::string& why = request->error().message();
    if (why.starts_with("unexpected isConnect=")) {
      kLog.warn("anytls inbound UoT: {} from {}", why, client_text);
    } else if (buffer.size() == 0) {
      kLog.debug("anytls inbound UoT: failed to read isConnect from {}: {}", client_text, why);
    } else {
      kLog.debug("anytls inbound UoT: failed to read real destination from {}: {}", client_text, why);
    }
    co_return;
  }
  SocksAddr destination = std::move((*request)->destination);
  kLog.debug("anytls inbound UoT session: src={} dest={} user={}", client_text,
             session::socks_addr_display(destination), user_text(user));
  auto channel = std::make_unique<UotDatagram>(std::move(stream), destination, UotDatagram::Side::Inbound,
                                               std::move(buffer));
  Session session = inbound_session(state, session::Network::Udp, client, std::move(destination), std::move(user));
  // The flow ends with its stream; the close handle is not needed.
  (void)co_await state->dispatcher->dispatch_datagram(std::move(session), std::move(channel));
}

asio::awaitable<void> serve_connection(stream::TcpStreamPtr tcp, SocketAddr client, StatePtr state, UserMapPtr users) {
  const std::string client_text = session::to_string(client);
  const AnytlsInboundOptions& options = state->options;
  auto opening = open_connection(std::move(tcp), state->tls, std::move(users), options.fallback.has_value(),
                                 client_text);
  auto opened = co_await inbound::within(options.handshake_limit, std::move(opening));
  if (!opened) {
    kLog.debug("anytls inbound handshake timeout from {}", client_text);
    co_return;
  }
  if (auto* fallback = std::get_if<HandshakeFallback>(&opened->outcome)) {
    co_await run_fallback(std::move(opened->tls), std::move(opened->buffer), fallback->digest, *options.fallback,
                          options.fallback_idle, client_text);
    co_return;
  }
  auto* accepted = std::get_if<HandshakeAccepted>(&opened->outcome);
  if (accepted == nullptr) co_return;
  kLog.debug("anytls inbound accepted stream_id={} dest={} from {} user={}", accepted->stream_id,
             session::socks_addr_display(accepted->destination), client_text, user_text(accepted->user));
  const auto executor = co_await asio::this_coro::executor;
  RelaySetup setup;
  setup.inbound = true;
  setup.label = client_text;
  setup.stream_id = accepted->stream_id;
  setup.first_bytes = std::move(accepted->first_bytes);
  ProxyStreamPtr stream = start_relay(executor, std::move(opened->tls), std::move(opened->buffer), std::move(setup));
  if (is_uot_marker(accepted->destination)) {
    co_await serve_uot(state, std::move(stream), client, client_text, std::move(accepted->user));
    co_return;
  }
  Session session = inbound_session(state, session::Network::Tcp, client, std::move(accepted->destination),
                                    std::move(accepted->user));
  co_await state->dispatcher->dispatch_stream(std::move(session), std::move(stream));
}

// The user map the next accepted connection gets.
class CurrentUsers {
 public:
  explicit CurrentUsers(UserMapPtr users) : users_(std::move(users)) {}
  UserMapPtr get() const {
    std::lock_guard lock(mutex_);
    return users_;
  }
  void set(UserMapPtr users) {
    std::lock_guard lock(mutex_);
    users_ = std::move(users);
  }

 private:
  mutable std::mutex mutex_;
  UserMapPtr users_;
};

asio::awaitable<IoResult<void>> run_listener(StatePtr state, inbound::UsersReceiver users) {
  using namespace asio::experimental::awaitable_operators;
  const std::uint64_t seen = users.version();
  auto current = std::make_shared<CurrentUsers>(build_anytls_users(users.get(), state->options.password));
  inbound::LocalListenerOptions listener;
  listener.addr = state->options.addr;
  listener.allow_lan = state->options.allow_lan;
  listener.accept_failure_prefix = "anytls inbound " + state->options.name + ": accept error: ";
  listener.backoff = state->options.backoff;
  // Not a coroutine: the current users are taken at the accept.
  inbound::ServeConnection serve = [state, current](stream::TcpStreamPtr tcp, SocketAddr peer) {
    return serve_connection(std::move(tcp), peer, state, current->get());
  };
  auto accepting = inbound::run_local_listener(std::move(listener), std::move(serve));
  auto watching = inbound::follow_users(std::move(users), seen, [state, current](const auto& list) {
    current->set(build_anytls_users(list, state->options.password));
    kLog.info("anytls inbound {}: user list updated ({} users)", state->options.name, list.size());
  });
  auto outcome = co_await (std::move(accepting) || std::move(watching));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return IoResult<void>{};
}

}  // namespace

std::expected<FallbackTarget, std::string> parse_fallback(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const std::size_t close = text.find("]:");
    if (close == std::string_view::npos) return std::unexpected("expected [address]:port");
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected("expected host:port");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::unexpected("an IPv6 address goes in brackets");
  }
  if (host.empty()) return std::unexpected("empty host");
  if (auto checked = session::check_destination_name(host); !checked) return std::unexpected(checked.error().message());
  std::uint16_t number = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || number == 0) {
    return std::unexpected("invalid port");
  }
  return FallbackTarget{std::string(host), number};
}

std::size_t DigestHash::operator()(const PasswordDigest& digest) const {
  // A digest's bytes are already evenly spread.
  return encoding::load_be<std::uint64_t>(digest.data());
}

UserMapPtr build_anytls_users(const std::vector<session::Credential>& users, std::string_view password) {
  auto map = std::make_shared<UserMap>();
  if (users.empty()) {
    map->emplace(password_digest(password), std::nullopt);
    return map;
  }
  for (const auto& user : users) {
    auto [at, inserted] = map->emplace(password_digest(user.password), user.name);
    if (!inserted) {
      kLog.warn("anytls inbound: duplicate password hash for users '{}' and '{}'; keeping first",
                encoding::escape_control_bytes(at->second.value_or("")), encoding::escape_control_bytes(user.name));
    }
  }
  return map;
}

asio::awaitable<HandshakeOutcome> anytls_server_handshake(ProxyStream& tls, ReadBuffer& buffer, const UserMap& users,
                                                          bool has_fallback, std::string_view client) {
  auto hash = co_await read_exact(tls, buffer, kDigestSize);
  if (!hash) {
    kLog.debug("anytls inbound failed to read password hash from {}: {}", client, hash.error().message());
    co_return HandshakeRefused{};
  }
  PasswordDigest digest{};
  std::ranges::copy(*hash, digest.begin());
  const auto found = users.find(digest);
  if (found == users.end()) {
    if (has_fallback) co_return HandshakeFallback{digest};
    kLog.warn("anytls inbound rejected connection from {}: wrong password", client);
    co_return HandshakeRefused{};
  }
  auto padding = co_await read_exact(tls, buffer, 2);
  if (!padding) {
    kLog.debug("anytls inbound failed to read padding length from {}: {}", client, padding.error().message());
    co_return HandshakeRefused{};
  }
  for (std::size_t left = encoding::load_be<std::uint16_t>(padding->data()); left > 0;) {
    const std::size_t take = std::min(left, kSkipChunk);
    auto skipped = co_await read_exact(tls, buffer, take);
    if (!skipped) {
      kLog.debug("anytls inbound failed to skip padding from {}: {}", client, skipped.error().message());
      co_return HandshakeRefused{};
    }
    left -= take;
  }
  std::optional<std::uint32_t> syn;
  for (;;) {
    auto frame = co_await read_frame(tls, buffer);
    if (!frame) {
      kLog.debug("anytls inbound failed to read handshake frame from {}: {}", client, frame.error().message());
      co_return HandshakeRefused{};
    }
    switch (frame->command) {
      case kCmdSyn:
        if (!syn) {
          syn = frame->stream_id;
        } else if (*syn != frame->stream_id) {
          kLog.warn("anytls inbound received mismatched SYN stream_id={} (expected {}) from {}", frame->stream_id, *syn,
                    client);
          co_return HandshakeRefused{};
        }
        break;
      case kCmdPsh: {
        if (!syn) {
          kLog.warn("anytls inbound missing SYN before PSH from {}", client);
          co_return HandshakeRefused{};
        }
        if (frame->stream_id != *syn) {
          kLog.warn("anytls inbound received PSH on stream_id={} (expected {}) from {}", frame->stream_id, *syn,
                    client);
          co_return HandshakeRefused{};
        }
        std::span<const std::uint8_t> data = frame->data;
        auto destination = session::read_socks_addr(data);
        if (destination) {
          if (auto checked = session::check_destination(*destination); !checked) {
            destination = std::unexpected(std::move(checked.error()));
          }
        }
        if (!destination) {
          kLog.debug("anytls inbound failed to parse destination from {}: {}", client, destination.error().message());
          co_return HandshakeRefused{};
        }
        co_return HandshakeAccepted{found->second, *syn, std::move(*destination),
                                    std::vector<std::uint8_t>(data.begin(), data.end())};
      }
      case kCmdFin:
      case kCmdAlert:
        kLog.debug("anytls inbound received early {} from {}", frame->command, client);
        co_return HandshakeRefused{};
      default:
        break;  // settings and commands we do not know
    }
  }
}

AnytlsInbound::AnytlsInbound(AnytlsInboundOptions options, inbound::TlsServerConfig tls,
                             inbound::InboundDispatcherPtr dispatcher, inbound::UsersReceiver users)
    : state_(std::make_shared<State>(State{std::move(options), std::move(tls), std::move(dispatcher)})),
      users_(std::move(users)) {}

AnytlsInbound::~AnytlsInbound() {
  kLog.warn("AnyTLS inbound listener on {} stopped", session::to_string(state_->options.addr));
}

asio::awaitable<IoResult<void>> AnytlsInbound::listen_tcp() const { return run_listener(state_, users_); }

asio::awaitable<IoResult<void>> AnytlsInbound::listen_udp() const { co_return IoResult<void>{}; }

inbound::InboundHandlerPtr make_anytls_inbound(const schema::InboundOpts& opts,
                                               const inbound::InboundBuildContext& ctx) {
  const auto* record = opts.as<InboundAnytls>();
  if (record == nullptr || !ctx.tls) return nullptr;
  const auto& common = record->common;
  AnytlsInboundOptions options;
  options.name = common.name;
  options.addr = inbound::listen_addr_of(common);
  options.allow_lan = common.allow_lan;
  options.fw_mark = common.fw_mark;
  options.password = record->password;
  if (record->fallback) {
    auto target = parse_fallback(*record->fallback);
    if (!target) {
      kLog.warn("anytls inbound {}: invalid fallback `{}`: {}; listener not started", common.name,
                encoding::escape_control_bytes(*record->fallback), target.error());
      return nullptr;
    }
    options.fallback = std::move(*target);
  }
  // The manager hands over the listener's channel; without one the
  // configured users stay.
  inbound::UsersReceiver users = ctx.users ? *ctx.users : inbound::make_latest_value_channel(record->users).second;
  return std::make_shared<AnytlsInbound>(std::move(options), ctx.tls, ctx.dispatcher, std::move(users));
}

}  // namespace vexo::engine::proxy::anytls
