/*
 * Opens, configures, pins and binds the engine's TCP and UDP sockets, hands them to Asio and vets
 * accepted connections. A new descriptor starts out in an OwnedSocket, which closes it on an early
 * return; it passes to an Asio object by a successful assign() followed at once by release().
 * Failed system calls come back as IoError values in an IoResult. The order of steps matters:
 * pinning comes before connect or bind, and a listener gets its options before it binds and
 * listens, so that accepted connections inherit them. The one value kept between calls is the
 * descriptor limit cached by in_descriptor_reserve.
 */
#include "engine/session/outbound_interface.hpp"
#include "engine/stream/socket_helpers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "platform/socket_options.hpp"

namespace vexo::engine::stream {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using session::IoErrorKind;

namespace {

constexpr log::Logger kLog("vexo_wg_core::socket_helpers");

IoError errno_error(int code) { return IoError::from_error_code(std::error_code(code, std::system_category())); }
// Reads errno, so it has to run directly after the failed call, before anything else can overwrite
// the value.
IoError last_error() { return errno_error(errno); }

int family_of(const SocketAddr& address) { return address.ip.is_v6() ? AF_INET6 : AF_INET; }

std::string ip_text(const std::optional<std::array<std::uint8_t, 4>>& ip) {
  if (!ip) return "None";
  return asio::ip::address_v4(*ip).to_string();
}
std::string ip_text(const std::optional<std::array<std::uint8_t, 16>>& ip) {
  if (!ip) return "None";
  return asio::ip::address_v6(*ip).to_string();
}

// A socket address in the form the system calls take; IPv4 addresses are
// mapped when the socket is IPv6.
struct RawAddr {
  // Zeroed, so that the fields raw_addr does not set (the IPv6 flow information, the IPv4 padding)
  // reach the kernel as zero.
  sockaddr_storage storage{};
  // The size of the family's own structure, not of the whole storage.
  socklen_t length = 0;
  // Points into this object, which therefore has to live until the system call has returned.
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// The layout follows the socket's family, not the address's. For an IPv4 socket the address must
// be IPv4 already, because Asio's to_v4() throws on an IPv6 one; source_for_family sees to that
// for UDP sources, and a listener's socket takes its family from the address itself.
RawAddr raw_addr(const SocketAddr& address, int socket_family) {
  RawAddr out;
  if (socket_family == AF_INET6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&out.storage);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(address.port);
    asio::ip::address_v6 v6 = address.ip.is_v6() ? address.ip.to_v6()
                                                 : asio::ip::make_address_v6(asio::ip::v4_mapped, address.ip.to_v4());
    auto bytes = v6.to_bytes();
    // Asio's address bytes are in network order already, so they are copied unswapped; only the
    // port needs htons.
    std::memcpy(&sa->sin6_addr, bytes.data(), bytes.size());
    // A link-local address is ambiguous without its scope; for a mapped IPv4 address this is 0.
    sa->sin6_scope_id = v6.scope_id();
    out.length = sizeof(sockaddr_in6);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&out.storage);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(address.port);
    auto bytes = address.ip.to_v4().to_bytes();
    std::memcpy(&sa->sin_addr, bytes.data(), bytes.size());
    out.length = sizeof(sockaddr_in);
  }
  return out;
}

// The reverse of raw_addr, except that a mapped address stays in its IPv6 form; callers that
// compare addresses apply canonical_socket_addr. Any family other than AF_INET6 is read as IPv4.
SocketAddr from_raw(const sockaddr_storage& storage) {
  if (storage.ss_family == AF_INET6) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(&storage);
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &sa->sin6_addr, bytes.size());
    return SocketAddr{asio::ip::address_v6(bytes, sa->sin6_scope_id), ntohs(sa->sin6_port)};
  }
  const auto* sa = reinterpret_cast<const sockaddr_in*>(&storage);
  asio::ip::address_v4::bytes_type bytes;
  std::memcpy(bytes.data(), &sa->sin_addr, bytes.size());
  return SocketAddr{asio::ip::address_v4(bytes), ntohs(sa->sin_port)};
}

SocketAddr unspecified_of(int family, std::uint16_t port = 0) {
  if (family == AF_INET6) return SocketAddr{asio::ip::address_v6::any(), port};
  return SocketAddr{asio::ip::address_v4::any(), port};
}

// A refused socket option as the engine's error.
IoResult<void> option_result(platform::SocketResult set) {
  if (!set) return std::unexpected(errno_error(set.error().code));
  return {};
}

// Close-on-exec and the non-blocking mode go in with the socket() call itself, so there is no
// moment at which the descriptor exists without them and no further call is needed.
IoResult<OwnedSocket> open_socket(int family, SocketType type, bool non_blocking = false) {
  int kind = type == SocketType::Stream ? SOCK_STREAM : SOCK_DGRAM;
  // Not inherited by child processes (plugins, helpers the engine starts).
  NativeSocket fd = ::socket(family, kind | SOCK_CLOEXEC | (non_blocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return std::unexpected(last_error());
  return OwnedSocket(fd, family);
}

// The source to bind on a socket of `family`. A source of the other family
// cannot be bound as it is: the unspecified address becomes the socket
// family's own, an IPv4 address on an IPv6 socket is mapped, and an IPv6
// address on an IPv4 socket is refused.
IoResult<SocketAddr> source_for_family(const SocketAddr& src, int family) {
  if (family_of(src) == family) return src;
  if (src.ip.is_unspecified()) return unspecified_of(family, src.port);
  SocketAddr canonical = canonical_socket_addr(src);
  // For an IPv6 socket the source is IPv4 at this point and is returned as such; raw_addr does the
  // mapping when bind_addr runs.
  if (family == AF_INET6 || canonical.ip.is_v4()) return canonical;
  return std::unexpected(
      IoError(IoErrorKind::InvalidInput, fmt::format("cannot bind {} on an IPv4 socket", session::to_string(src))));
}

IoResult<void> bind_addr(const OwnedSocket& socket, const SocketAddr& address) {
  RawAddr raw = raw_addr(address, socket.family());
  if (::bind(socket.get(), raw.get(), raw.length) != 0) return std::unexpected(last_error());
  return {};
}

bool is_loopback(const asio::ip::address& ip) {
  if (ip.is_v4()) return ip.to_v4().to_bytes()[0] == 127;
  return ip.to_v6() == asio::ip::address_v6::loopback();
}

}  // namespace

// ---------------------------------------------------------------- texts and conversions

std::string outbound_interface_display(const OutboundInterface& iface) {
  return fmt::format("{} (v4: {}, v6: {}, index: {}, mac: {})", iface.name, ip_text(iface.ipv4), ip_text(iface.ipv6),
                     iface.index, iface.mac ? *iface.mac : std::string("None"));
}

std::string outbound_interface_display(const OutboundInterface* iface) {
  return iface ? outbound_interface_display(*iface) : std::string("None");
}

platform::PinInterface pin_interface_of(const OutboundInterface& iface) {
  // The MAC address is left out; it serves only the display text.
  return platform::PinInterface{iface.name, iface.index, iface.ipv4, iface.ipv6};
}

SocketAddr canonical_socket_addr(const SocketAddr& address) {
  if (address.ip.is_v6() && address.ip.to_v6().is_v4_mapped()) {
    // This Asio conversion throws for an address that is not mapped, so the test above has to stay
    // in front of it.
    return SocketAddr{asio::ip::make_address_v4(asio::ip::v4_mapped, address.ip.to_v6()), address.port};
  }
  return address;
}

// These conversions keep the address form: a mapped address goes through as IPv6, and making it
// canonical is a separate step.
udp::endpoint to_udp_endpoint(const SocketAddr& address) { return udp::endpoint(address.ip, address.port); }
tcp::endpoint to_tcp_endpoint(const SocketAddr& address) { return tcp::endpoint(address.ip, address.port); }
SocketAddr from_endpoint(const udp::endpoint& endpoint) { return SocketAddr{endpoint.address(), endpoint.port()}; }
SocketAddr from_endpoint(const tcp::endpoint& endpoint) { return SocketAddr{endpoint.address(), endpoint.port()}; }

// ---------------------------------------------------------------- OwnedSocket

OwnedSocket::OwnedSocket(OwnedSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), family_(std::exchange(other.family_, 0)) {}

// Closes the descriptor held so far before taking over the other's. Without the self-check, moving
// an object onto itself would close descriptor 5, say, and then store 5 again as if it were still
// open.
OwnedSocket& OwnedSocket::operator=(OwnedSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    family_ = std::exchange(other.family_, 0);
  }
  return *this;
}

OwnedSocket::~OwnedSocket() {
  // Only -1 marks an empty object, since 0 is a valid descriptor number.
  if (fd_ >= 0) ::close(fd_);
}

// After this the caller owns the descriptor and the destructor leaves it alone. family() keeps its
// value.
NativeSocket OwnedSocket::release() { return std::exchange(fd_, -1); }

// A socket that has not been bound yet reports the unspecified address with port 0, not an error.
IoResult<SocketAddr> OwnedSocket::local_addr() const {
  sockaddr_storage storage{};
  // Goes in as the room available and comes back as the size the kernel wrote.
  socklen_t length = sizeof storage;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return std::unexpected(last_error());
  return from_raw(storage);
}

// ---------------------------------------------------------------- pinning

std::expected<platform::PinnedBy, PinError> pin_socket_to_interface(NativeSocket socket, const OutboundInterface& iface,
                                                                    int family) {
  // The socket type is asked of the kernel, so a caller that pins an existing socket again need
  // not know it; the pinning service is told whether it is a datagram socket.
  int type = 0;
  socklen_t length = sizeof type;
  if (::getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &length) != 0) {
    IoError error = last_error();
    kLog.warn(fmt::format("getsockopt failed when determining socket type: {}", error.message()));
    // Logged just above, so os_code stays empty and bind_socket_to_interface does not log the
    // failure a second time.
    return std::unexpected(PinError{std::move(error), std::nullopt});
  }
  // Has to come before the call below, where any family other than AF_INET would be passed on as
  // V6.
  if (family != AF_INET && family != AF_INET6) {
    return std::unexpected(PinError{IoError::other("unsupported socket family"), std::nullopt});
  }
  auto pinned = platform::socket_pinning()->pin(socket, pin_interface_of(iface),
                                                family == AF_INET ? platform::PinFamily::V4 : platform::PinFamily::V6,
                                                type == SOCK_DGRAM);
  if (!pinned) {
    IoError error = errno_error(pinned.error().code);
    // The kind is derived from the error number while the text is the pinning service's own; the
    // number goes along in os_code for the log line.
    return std::unexpected(PinError{IoError(error.kind(), pinned.error().text), pinned.error().code});
  }
  // Tells how the pin was made. new_udp_socket_std needs this, because an address pin has bound
  // the socket and a device pin has not.
  return *pinned;
}

IoResult<platform::PinnedBy> bind_socket_to_interface(NativeSocket socket, const OutboundInterface& iface, int family) {
  auto pinned = pin_socket_to_interface(socket, iface, family);
  if (pinned) return *pinned;
  if (pinned.error().os_code) {
    kLog.error(fmt::format("bind socket to interface failed: {}, errno: {}", pinned.error().error.message(),
                           *pinned.error().os_code));
  }
  return std::unexpected(std::move(pinned.error().error));
}

// ---------------------------------------------------------------- TCP

namespace {

// The end of a non-blocking connect decided within the call itself (0 or
// the error), none while the handshake is still under way. To a peer on
// this host (loopback, a local proxy or server) the kernel runs the whole
// handshake inside connect(): the socket is established when the call
// returns, and a wait for writability would only add a turn of the loop,
// a change of the socket's events and a timer.
std::optional<int> settled_connect(int fd) {
#if defined(__linux__)
  tcp_info info{};
  socklen_t length = sizeof info;
  // Not being able to read the state is no connect failure: the caller then waits for writability
  // as usual.
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
  if (info.tcpi_state == TCP_ESTABLISHED) return 0;
  // The handshake is still waiting for the peer's answer, so there is nothing to report yet.
  if (info.tcpi_state == TCP_SYN_SENT) return std::nullopt;
  // Refused or reset already: the socket holds the reason.
  int error = 0;
  length = sizeof error;
  // Reading SO_ERROR also clears it, so the value must be returned from here: a second query would
  // find 0 and a refused connect would look successful. With no error stored the question stays
  // open and the caller waits.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error == 0) return std::nullopt;
  return error;
#else
  (void)fd;
  return std::nullopt;
#endif
}

}  // namespace

// The coroutine starts only when it is awaited and `iface` is a plain pointer, so the interface
// behind it must still exist then. The endpoint is copied.
asio::awaitable<IoResult<tcp::socket>> new_tcp_stream(SocketAddr endpoint, const OutboundInterface* iface) {
  co_return co_await create_tcp_socket(endpoint, iface, kTcpConnectTimeout);
}

// Prepares the socket completely before connect(), then settles the result in up to three stages:
// connect() itself, settled_connect, and a wait for writability raced against a timer. An early
// return closes the socket, through OwnedSocket before the hand-over and through `stream` after
// it.
asio::awaitable<IoResult<tcp::socket>> create_tcp_socket(SocketAddr endpoint, const OutboundInterface* iface,
                                                         std::chrono::milliseconds connect_timeout) {
  using namespace asio::experimental::awaitable_operators;
  const int family = family_of(endpoint);

  // Non-blocking from the start: one call instead of a flag read and set.
  auto socket = open_socket(family, SocketType::Stream, true);
  if (!socket) co_return std::unexpected(socket.error());
  // Every connection passes here: the fields are made only for a line written.
  if (kLog.enabled(log::Level::Debug)) {
    kLog.debug("created tcp socket",
               {{"endpoint", session::to_string(endpoint)}, {"iface", outbound_interface_display(iface)}});
  }
  // Loopback never leaves the host: a socket bound to a device (Linux's
  // SO_BINDTODEVICE) could not reach it, and the pin exists only to keep
  // traffic off the TUN adapter.
  if (iface != nullptr && !is_loopback(endpoint.ip)) {
    // Must precede connect(), which chooses the route and the source address.
    auto pinned = bind_socket_to_interface(socket->get(), *iface, family);
    if (!pinned) co_return std::unexpected(pinned.error());
    if (kLog.enabled(log::Level::Trace)) {
      kLog.trace(fmt::format("tcp socket bound to interface: {}", socket->get()),
                 {{"endpoint", session::to_string(endpoint)}, {"iface", outbound_interface_display(iface)}});
    }
  }
  if (auto r = option_result(platform::set_keep_alive(socket->get(), true)); !r) co_return std::unexpected(r.error());
  if (auto r = option_result(platform::set_no_delay(socket->get(), true)); !r) co_return std::unexpected(r.error());

  auto executor = co_await asio::this_coro::executor;
  tcp::socket stream(executor);
  boost::system::error_code ec;
  // If this fails, the OwnedSocket still owns the descriptor and closes it. If it succeeds, both
  // objects hold it until release() below, so nothing that can return may come between the two, or
  // it would be closed twice.
  stream.assign(family == AF_INET6 ? tcp::v6() : tcp::v4(), socket->get(), ec);
  if (ec) co_return std::unexpected(IoError::from_error_code(ec));
  socket->release();
  // Asio learns the mode from its own call (it would make it before its
  // first operation anyway).
  stream.native_non_blocking(true, ec);
  if (ec) co_return std::unexpected(IoError::from_error_code(ec));

  // The connect is started here and its end awaited as writability, then
  // read with one SO_ERROR query: Asio's own connect adds a poll() first.
  const auto target = to_tcp_endpoint(endpoint);
  // A non-blocking connect may still succeed on the spot, and then no waiting is needed.
  if (::connect(stream.native_handle(), target.data(), static_cast<socklen_t>(target.size())) == 0) {
    co_return std::move(stream);
  }
  // EINPROGRESS is the normal answer here. After EINTR the kernel carries on with the connect in
  // the background, so that is awaited too and connect() is not called again. Other codes are
  // final.
  if (errno != EINPROGRESS && errno != EINTR) co_return std::unexpected(last_error());
  // Three outcomes: empty means keep waiting, 0 means connected, and anything else is the error
  // number, such as ECONNREFUSED.
  if (auto settled = settled_connect(stream.native_handle())) {
    if (*settled != 0) co_return std::unexpected(errno_error(*settled));
    co_return std::move(stream);
  }
  // Created only once a wait is really needed; the time limit counts from here.
  asio::steady_timer timer(executor, connect_timeout);
  // The operator ends with whichever wait finishes first and cancels the other. as_tuple turns an
  // error into a value instead of an exception, so a failed wait also ends the race and is looked
  // at below.
  auto outcome = co_await (stream.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // Index 1 is the timer. Leaving here destroys `stream`, which closes the socket and abandons the
  // attempt.
  if (outcome.index() == 1) co_return std::unexpected(IoError(IoErrorKind::TimedOut, "timed out"));
  auto [wait_error] = std::get<0>(outcome);
  if (wait_error) co_return std::unexpected(IoError::from_error_code(wait_error));
  // Writable only means that the attempt is over: a refused socket becomes writable as well.
  // SO_ERROR tells the two apart.
  int connect_error = 0;
  socklen_t length = sizeof connect_error;
  if (::getsockopt(stream.native_handle(), SOL_SOCKET, SO_ERROR, &connect_error, &length) != 0) {
    co_return std::unexpected(last_error());
  }
  if (connect_error != 0) {
    co_return std::unexpected(errno_error(connect_error));
  }
  co_return std::move(stream);
}

IoResult<void> set_tcp_keepalive(NativeSocket socket) {
  // Passes explicit timings, whereas create_tcp_socket only switches keep-alive on.
  return option_result(
      platform::set_keep_alive(socket, platform::KeepAliveTiming{std::chrono::seconds(10), std::chrono::seconds(1)}));
}

IoResult<OwnedSocket> create_socket_for(const SocketAddr& address, SocketType type) {
  auto socket = open_socket(family_of(address), type);
  if (!socket) return socket;
  // Only the wildcard :: can serve both families, so a socket for a specific IPv6 address keeps
  // the system's setting. The option has to be set before bind, which is left to the caller. Its
  // refusal is just a warning, because the socket still works for IPv6.
  if (address.ip.is_v6() && address.ip.to_v6().is_unspecified()) {
    if (auto r = option_result(platform::set_v6_only(socket->get(), false)); !r) {
      kLog.warn(fmt::format("dualstack not supported, falling back to ipv6 only: {}", r.error().message()));
    }
  }
  return socket;
}

IoResult<tcp::acceptor> create_tcp_listener(const asio::any_io_executor& executor, SocketAddr address) {
  auto socket = create_socket_for(address, SocketType::Stream);
  if (!socket) return std::unexpected(socket.error());
  if (auto r = option_result(platform::set_non_blocking(socket->get(), true)); !r) return std::unexpected(r.error());
  // Takes effect only when set before bind. It lets a port be taken again while old connections on
  // it are still in TIME-WAIT.
  if (auto r = option_result(platform::set_reuse_address(socket->get(), true)); !r) return std::unexpected(r.error());
  // Accepted sockets inherit these from the listener, so that no accept
  // pays four more calls for them (apply_tcp_options).
  if (auto r = set_tcp_keepalive(socket->get()); !r) return std::unexpected(r.error());
  if (auto r = option_result(platform::set_no_delay(socket->get(), true)); !r) return std::unexpected(r.error());
  if (auto r = bind_addr(*socket, address); !r) return std::unexpected(r.error());
  if (::listen(socket->get(), kListenBacklog) != 0) return std::unexpected(last_error());
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  // Same hand-over as in create_tcp_socket: on failure the OwnedSocket closes the descriptor, on
  // success release() must follow directly.
  acceptor.assign(socket->family() == AF_INET6 ? tcp::v6() : tcp::v4(), socket->get(), ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  socket->release();
  return acceptor;
}

// For callers that have only the accepted socket: asks the kernel for the peer and lets
// check_accepted look up the local end, which is then thrown away. A peer that has gone already
// makes the first query fail, and the connection is refused with that error.
IoResult<SocketAddr> apply_tcp_options(tcp::socket& stream, bool allow_lan) {
  boost::system::error_code ec;
  auto peer_endpoint = stream.remote_endpoint(ec);
  if (ec) {
    IoError error = IoError::from_error_code(ec);
    kLog.warn(fmt::format("failed to get peer address: {}", error.message()));
    return std::unexpected(error);
  }
  std::optional<SocketAddr> local;
  return check_accepted(stream, allow_lan, peer_endpoint, local);
}

IoResult<SocketAddr> check_accepted(tcp::socket& stream, bool allow_lan, const tcp::endpoint& peer_endpoint,
                                    std::optional<SocketAddr>& local) {
  // A dual-stack listener reports an IPv4 client as ::ffff:a.b.c.d, which would compare unequal to
  // the same address in IPv4 form.
  SocketAddr peer = canonical_socket_addr(from_endpoint(peer_endpoint));
  // With allow_lan the local end is not needed, so no call is made and `local` stays as the caller
  // passed it.
  if (!allow_lan) {
    if (!local) {
      boost::system::error_code ec;
      auto local_endpoint = stream.local_endpoint(ec);
      if (ec) {
        IoError error = IoError::from_error_code(ec);
        kLog.warn(fmt::format("failed to get local address for {}: {}", session::to_string(peer), error.message()));
        return std::unexpected(error);
      }
      local = canonical_socket_addr(from_endpoint(local_endpoint));
    }
    bool same_host = peer.ip == local->ip || (is_loopback(peer.ip) && is_loopback(local->ip));
    if (!same_host) {
      std::string text = fmt::format("Connection from {} is not allowed", session::to_string(peer));
      kLog.warn(text);
      return std::unexpected(IoError(IoErrorKind::PermissionDenied, text));
    }
  }
  // Keep-alive and no-delay (a reply written in two parts, a SOCKS answer
  // and then the first data, must not wait for the client's ACK) came with
  // the socket from the listener (create_tcp_listener).
  return peer;
}

std::optional<SocketAddr> bound_local_addr(const tcp::acceptor& acceptor) {
  boost::system::error_code ec;
  const auto endpoint = acceptor.local_endpoint(ec);
  // A failed query gives none as well, so check_accepted then asks the kernel for each connection
  // itself.
  if (ec || endpoint.address().is_unspecified()) return std::nullopt;
  return canonical_socket_addr(from_endpoint(endpoint));
}

// ---------------------------------------------------------------- UDP

IoResult<OwnedSocket> new_udp_socket_std(std::optional<SocketAddr> src, const OutboundInterface* iface,
                                         std::optional<SocketAddr> family_hint) {
  const std::string src_text = src ? session::to_string(*src) : std::string("None");
  const std::string iface_text = outbound_interface_display(iface);
  const std::string hint_text = family_hint ? session::to_string(*family_hint) : std::string("None");
  const std::initializer_list<log::Field> span{{"src", src_text}, {"iface", iface_text}, {"family_hint", hint_text}};

  // Holds an empty OwnedSocket until one of the two branches below assigns the real result.
  IoResult<OwnedSocket> socket;
  // Goes through create_socket_for so that a source of :: becomes dual-stack. Every other case
  // uses open_socket, which leaves the IPv6-only setting at the system's default.
  if (!family_hint && src && src->ip.is_v6()) {
    socket = create_socket_for(*src, SocketType::Datagram);
  } else {
    int family = AF_INET;
    if (family_hint) {
      family = family_of(*family_hint);
    } else if (iface != nullptr && iface->ipv6) {
      family = AF_INET6;
    }
    socket = open_socket(family, SocketType::Datagram);
  }
  if (!socket) return socket;
  const int family = socket->family();
  kLog.debug("created udp socket", span);

  // As for TCP: a socket for a loopback peer stays unpinned, since a
  // device-bound socket cannot reach loopback (a WireGuard server on
  // 127.0.0.1 with TUN on).
  const bool pin = iface != nullptr && !(family_hint && is_loopback(family_hint->ip));
  if (pin) {
    // Done before any bind here, since the kind of pin decides whether the wildcard bind below is
    // still needed.
    auto pinned = bind_socket_to_interface(socket->get(), *iface, family);
    if (!pinned) {
      kLog.error(fmt::format("failed to bind socket to interface: {}", pinned.error().message()), span);
      return std::unexpected(pinned.error());
    }
    if (src) {
      auto source = source_for_family(*src, family);
      if (!source) return std::unexpected(source.error());
      if (auto r = bind_addr(*socket, *source); !r) return std::unexpected(r.error());
    } else if (*pinned == platform::PinnedBy::Device) {
      // After an address pin the socket is bound already.
      SocketAddr any = unspecified_of(family);
      if (kLog.enabled(log::Level::Trace)) {
        kLog.trace(
            fmt::format("udp socket bound to default address on Windows after iface pin: {}", session::to_string(any)),
            span);
      }
      // Port 0 lets the kernel choose one, so the socket has its port before the first datagram is
      // sent.
      if (auto r = bind_addr(*socket, any); !r) return std::unexpected(r.error());
    }
    if (kLog.enabled(log::Level::Trace)) {
      // Asked of the kernel because a port chosen by it appears only there.
      auto local = socket->local_addr();
      kLog.trace(fmt::format("udp socket bound: {}", local ? session::to_string(*local) : std::string("?")),
                 {{"iface", iface_text}});
    }
  } else if (src) {
    auto source = source_for_family(*src, family);
    if (!source) return std::unexpected(source.error());
    if (auto r = bind_addr(*socket, *source); !r) return std::unexpected(r.error());
    if (kLog.enabled(log::Level::Trace)) {
      kLog.trace(fmt::format("udp socket bound: {}", session::to_string(*source)), {{"src", src_text}});
    }
  } else {
    SocketAddr any = unspecified_of(family);
    if (auto r = bind_addr(*socket, any); !r) return std::unexpected(r.error());
    if (kLog.enabled(log::Level::Trace)) {
      kLog.trace(fmt::format("udp socket bound to default address on Windows: {}", session::to_string(any)),
                 {{"addr", session::to_string(any)}});
    }
  }

  if (auto r = option_result(platform::set_broadcast(socket->get(), true)); !r) return std::unexpected(r.error());
  if (auto r = option_result(platform::set_non_blocking(socket->get(), true)); !r) return std::unexpected(r.error());
  // The buffer size is a matter of throughput, so a refusal is logged and the socket still
  // returned, while the two options above are required.
  if (auto r = option_result(platform::set_receive_buffer(socket->get(), kUdpReceiveBufferBytes)); !r) {
    kLog.debug(
        fmt::format("set_recv_buffer_size(4 MiB) failed (continuing with kernel default): {}", r.error().message()),
        span);
  }
  return socket;
}

IoResult<udp::socket> new_udp_socket(const asio::any_io_executor& executor, std::optional<SocketAddr> src,
                                     const OutboundInterface* iface, std::optional<SocketAddr> family_hint) {
  auto socket = new_udp_socket_std(src, iface, family_hint);
  if (!socket) return std::unexpected(socket.error());
  udp::socket registered(executor);
  boost::system::error_code ec;
  // Registers the descriptor with the executor's reactor; ownership moves as it does in
  // create_tcp_socket.
  registered.assign(socket->family() == AF_INET6 ? udp::v6() : udp::v4(), socket->get(), ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  socket->release();
  return registered;
}

// Whether the descriptor is one of the last few is worked out from its number alone. The cached
// limit answers the common case without a system call, and the kernel is asked on the first call
// or when the number is close to the cached value.
bool in_descriptor_reserve(NativeSocket descriptor) {
  // The limit as last read: asked again only for a descriptor near it, so
  // that an accept far from it makes no call (a raised limit is seen then).
  static std::atomic<rlim_t> known{0};
  const auto near = [descriptor](rlim_t limit) {
    // With a limit of 1024 and a reserve of 16, descriptor 1007 gives 1023 and is not near, while
    // 1008 gives 1024 and is: exactly 1008 to 1023 are held back.
    return static_cast<rlim_t>(descriptor) + kDescriptorReserve >= limit;
  };
  // 0 means not read yet. Relaxed order is enough, because the number stands alone and no other
  // data is published with it.
  if (const rlim_t cached = known.load(std::memory_order_relaxed); cached != 0 && !near(cached)) return false;
  rlimit limit{};
  // Without a known limit the descriptor counts as outside the reserve, so accepting goes on.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  known.store(limit.rlim_cur, std::memory_order_relaxed);
  return limit.rlim_cur != RLIM_INFINITY && near(limit.rlim_cur);
}

}  // namespace vexo::engine::stream
