/*
 * Serves the TCP half of a Shadowsocks listener, from configuration through accept and handshake
 * to the dispatcher. tcp_side derives the keys, builds the first user manager, then runs the
 * accept loop and a user-list watch side by side; the two share one holder of the current manager.
 * Each connection runs on its own copies of what it needs, so a new list affects later accepts
 * only. The handler adds the slot of the UDP flow, which its destructor stops.
 */
#include "engine/proxy/shadowsocks/ss_inbound.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include <mutex>

#include "base/log/log.hpp"
#include "engine/proxy/shadowsocks/ss_outbound.hpp"
#include "engine/proxy/shadowsocks/ss_stream.hpp"

namespace vexo::engine::proxy::shadowsocks {

namespace asio = boost::asio;
using session::IoError;
using session::Session;

namespace {

constexpr log::Logger kLog("vexo_wg_core::shadowsocks");

// The TCP side's current user manager: set by the watch, read at each
// accept (both on the listener's strand; the lock keeps it simple).
class CurrentUsers {
 public:
  explicit CurrentUsers(codec::UserManagerPtr users) : users_(std::move(users)) {}
  // Hands out a share of the manager, so a connection keeps the one it was accepted with even
  // after set() has replaced it.
  codec::UserManagerPtr get() const {
    std::lock_guard lock(mutex_);
    return users_;
  }
  void set(codec::UserManagerPtr users) {
    std::lock_guard lock(mutex_);
    users_ = std::move(users);
  }

 private:
  mutable std::mutex mutex_;
  codec::UserManagerPtr users_;
};

asio::awaitable<IoResult<void>> tcp_side(ShadowsocksInboundOptions options, InboundDispatcherPtr dispatcher,
                                         UsersReceiver users) {
  using namespace asio::experimental::awaitable_operators;
  auto config = inbound_config(options);
  if (!config) co_return std::unexpected(std::move(config.error()));
  const codec::Cipher cipher = config->cipher;
  // One context for all connections of the listener: a request replayed on a second connection can
  // only be recognised through state that outlives the first.
  auto context = std::make_shared<codec::Context>();
  // The version is read before the list. A list published between the two reads then still counts
  // as newer than `seen`; in the reverse order it would count as seen while the manager held the
  // older one.
  const std::uint64_t seen = users.version();
  auto current = std::make_shared<CurrentUsers>(build_user_manager(cipher, users.get(), options.addr));

  inbound::LocalListenerOptions listener;
  listener.addr = options.addr;
  listener.allow_lan = options.allow_lan;
  listener.accept_failure_prefix = "Failed to accept Shadowsocks TCP connection: ";
  listener.backoff = options.backoff;
  // Not a coroutine: the current user manager is taken at the accept.
  inbound::ServeConnection serve = [context, config = *config, current, dispatcher, fw_mark = options.fw_mark,
                                    limit = options.handshake_limit](stream::TcpStreamPtr stream, SocketAddr peer) {
    // The relay takes its arguments by value, so its coroutine does not depend on this closure
    // staying alive.
    return shadowsocks_inbound_relay(std::move(stream), peer, context, config, current->get(), dispatcher, fw_mark,
                                     limit);
  };
  auto accepting = inbound::run_local_listener(std::move(listener), std::move(serve));
  auto changed = [cipher, addr = options.addr, current](const std::vector<session::Credential>& list) {
    kLog.info("shadowsocks inbound {}: TCP user list updated ({} users)", session::to_string(addr), list.size());
    current->set(build_user_manager(cipher, list, addr));
  };
  auto watching = inbound::follow_users(std::move(users), seen, std::move(changed));
  // The side that returns first cancels the other. An IoResult holding an error is a normal return
  // too, so a failed bind also ends the watch.
  auto outcome = co_await (std::move(accepting) || std::move(watching));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return IoResult<void>{};
}

}  // namespace

codec::UserManagerPtr build_user_manager(codec::Cipher cipher, const std::vector<session::Credential>& users,
                                         const SocketAddr& addr) {
  // Null means that the listener has no user list, while a list whose entries are all invalid
  // gives an empty manager; the two must stay distinct for the codec.
  if (users.empty()) return nullptr;
  auto manager = std::make_shared<codec::UserManager>();
  for (const auto& user : users) {
    auto built = codec::make_user(cipher, user.name, user.password);
    if (!built) {
      kLog.warn("Skipping invalid SS user '{}': {}", user.name, built.error().text);
      continue;
    }
    manager->add(std::move(*built));
  }
  kLog.info("shadowsocks inbound {}: loaded {}/{} users", session::to_string(addr), manager->size(), users.size());
  return manager;
}

IoResult<codec::ServerConfig> inbound_config(const ShadowsocksInboundOptions& options) {
  auto cipher = map_cipher(options.cipher);
  if (!cipher) return std::unexpected(std::move(cipher.error()));
  auto config = codec::make_server_config(*cipher, options.password);
  if (!config) return std::unexpected(IoError::other("Failed to create Shadowsocks config: " + config.error().text));
  return std::move(*config);
}

asio::awaitable<void> shadowsocks_inbound_relay(stream::TcpStreamPtr stream, SocketAddr client,
                                                codec::ContextPtr context, codec::ServerConfig config,
                                                codec::UserManagerPtr users, InboundDispatcherPtr dispatcher,
                                                std::optional<std::uint32_t> fw_mark,
                                                std::chrono::milliseconds handshake_limit) {
  // `users` is copied, not moved, because it is tested again when the session is filled in.
  codec::ServerStream server(std::move(config), std::move(context), users);
  auto ss = std::make_unique<ShadowsocksStream>(std::move(stream), std::move(server));
  // Two layers of result: the outer one is empty when the time ran out, the inner one is the
  // handshake's own outcome.
  auto accepted = co_await inbound::within(handshake_limit, ss->accept_request());
  IoResult<void> outcome = accepted ? std::move(*accepted)
                                    : std::unexpected(IoError(session::IoErrorKind::TimedOut, "handshake timed out"));
  const codec::ServerStream& request = *ss->server();
  // The destination is read only after a successful handshake. One that is refused here takes the
  // same path as a failed handshake.
  if (outcome) {
    if (auto checked = session::check_destination(*request.destination()); !checked) outcome = checked;
  }
  if (!outcome) {
    kLog.warn("Failed to perform Shadowsocks handshake");
    kLog.debug("Shadowsocks handshake from {} failed: {}", session::to_string(client), outcome.error().message());
    co_return;
  }
  Session session;
  session.network = session::Network::Tcp;
  session.inbound_type = session::Type::Shadowsocks;
  session.source = client;
  session.destination = *request.destination();
  session.so_mark = fw_mark;
  if (users && request.user()) session.inbound_user = request.user()->name;
  kLog.debug("Shadowsocks TCP connection target: {}", session::socks_addr_display(session.destination));
  // `request` points into the stream object, so everything needed from it is copied into the
  // session before the stream is given away.
  co_await dispatcher->dispatch_stream(std::move(session), std::move(ss));
}

ShadowsocksInbound::ShadowsocksInbound(ShadowsocksInboundOptions options, InboundDispatcherPtr dispatcher,
                                       UsersReceiver users)
    : options_(std::move(options)),
      dispatcher_(std::move(dispatcher)),
      users_(std::move(users)),
      udp_slot_(make_udp_flow_slot()) {}

ShadowsocksInbound::~ShadowsocksInbound() {
  stop_udp_flow(*udp_slot_);
  kLog.warn("Shadowsocks inbound listener on {} stopped", session::to_string(options_.addr));
}

asio::awaitable<IoResult<void>> ShadowsocksInbound::listen_tcp() const {
  // Not a coroutine: tcp_side receives copies of the members, so the running listener does not use
  // the handler object.
  return tcp_side(options_, dispatcher_, users_);
}

}  // namespace vexo::engine::proxy::shadowsocks
