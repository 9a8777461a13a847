/*
 * Receives datagrams on one UDP socket, sorts them to QUIC connections by destination connection
 * ID, and runs the DNS handler as a coroutine for each request a connection accepts. The
 * connections call back through the host interface to send packets, register IDs, dispatch
 * requests and be forgotten. One map owns the connections and a second finds them by ID, so both
 * have to be kept in step. The receive loop, the callbacks and the posted close share one strand,
 * which is why the maps need no lock. A server is made from an open socket, serves once and ends
 * with close().
 */
#include "engine/app/dns/doh3/doh3_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gnutls/crypto.h>
#include <gnutls/x509.h>

#include <array>
#include <atomic>
#include <unordered_map>

#include "base/log/log.hpp"
#include "engine/app/dns/doh3/doh3_connection.hpp"
#include "engine/app/dns/doh3/doh3_limits.hpp"

namespace vexo::engine::dns {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr log::Logger kLog("vexo_wg_core::dns");

// The short-header connection ID length: ours are all this long.
constexpr std::size_t kCidLength = 18;
// Clients pad their first Initial to this size; nothing smaller earns an
// answer from a connection that does not exist yet.
constexpr std::size_t kMinInitialDatagram = 1200;

// Used just for calls that return a negative GnuTLS code, which gnutls_strerror turns into text.
std::string gnutls_failure(std::string_view what, int rv) { return std::string(what) + ": " + gnutls_strerror(rv); }

// The identity as GnuTLS takes it: the chain in order, end entity first.
std::expected<std::shared_ptr<Doh3Tls>, std::string> make_tls(const DnsServerIdentity& identity) {
  if (identity.chain_der.empty()) return std::unexpected("no certificate in the DoH3 identity");
  auto tls = std::make_shared<Doh3Tls>();
  if (const int rv = gnutls_certificate_allocate_credentials(&tls->credentials); rv != 0) {
    tls->credentials = nullptr;
    return std::unexpected(gnutls_failure("GnuTLS credentials", rv));
  }
  std::vector<gnutls_x509_crt_t> chain;
  // GnuTLS handles have no destructors, so each way out from here on has to release the
  // certificates read so far.
  const auto free_chain = [&chain] {
    for (auto crt : chain) gnutls_x509_crt_deinit(crt);
  };
  for (const auto& der : identity.chain_der) {
    gnutls_x509_crt_t crt = nullptr;
    if (const int rv = gnutls_x509_crt_init(&crt); rv != 0) {
      free_chain();
      return std::unexpected(gnutls_failure("GnuTLS certificate", rv));
    }
    // The handle joins the chain before the import, so a certificate that GnuTLS refuses is
    // released with the others.
    chain.push_back(crt);
    // gnutls_datum_t has no const form; the import only reads the bytes.
    const gnutls_datum_t datum{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
    if (const int rv = gnutls_x509_crt_import(crt, &datum, GNUTLS_X509_FMT_DER); rv != 0) {
      free_chain();
      return std::unexpected(gnutls_failure("GnuTLS refused the certificate", rv));
    }
  }
  gnutls_x509_privkey_t key = nullptr;
  if (const int rv = gnutls_x509_privkey_init(&key); rv != 0) {
    free_chain();
    return std::unexpected(gnutls_failure("GnuTLS private key", rv));
  }
  const gnutls_datum_t key_datum{const_cast<unsigned char*>(identity.key_pkcs8_der.data()),
                                 static_cast<unsigned>(identity.key_pkcs8_der.size())};
  // The key must be unencrypted PKCS#8, as no password is given.
  int rv = gnutls_x509_privkey_import_pkcs8(key, &key_datum, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN);
  if (rv == 0) {
    // GnuTLS copies both and checks that the key belongs to the certificate.
    rv = gnutls_certificate_set_x509_key(tls->credentials, chain.data(), static_cast<int>(chain.size()), key);
    if (rv < 0) {
      gnutls_x509_privkey_deinit(key);
      free_chain();
      return std::unexpected(gnutls_failure("GnuTLS refused the key for the certificate", rv));
    }
  }
  gnutls_x509_privkey_deinit(key);
  free_chain();
  // A key refused for the certificate has already returned above, so a negative value here comes
  // from reading the key itself.
  if (rv < 0) return std::unexpected(gnutls_failure("GnuTLS refused the private key", rv));
  // QUIC carries TLS 1.3 only, without the middlebox-compatibility records.
  rv = gnutls_priority_init(&tls->priority, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE", nullptr);
  if (rv != 0) {
    tls->priority = nullptr;
    return std::unexpected(gnutls_failure("GnuTLS priorities", rv));
  }
  return tls;
}

class Doh3ServerImpl final : public Doh3Server, public Doh3Host, public std::enable_shared_from_this<Doh3ServerImpl> {
 public:
  // The strand is built from the socket's executor before the socket is moved. This relies on
  // strand_ being declared ahead of socket_, since members are initialized in declaration order.
  Doh3ServerImpl(udp::socket socket, udp::endpoint local, std::shared_ptr<const Doh3Settings> settings,
                 DnsRequestHandler handler)
      : strand_(asio::make_strand(socket.get_executor())),
        socket_(std::move(socket)),
        local_(local),
        settings_(std::move(settings)),
        handler_(std::make_shared<const DnsRequestHandler>(std::move(handler))) {
    // Sending never waits: a full socket buffer drops the packet, and QUIC
    // sends it again.
    boost::system::error_code ec;
    socket_.non_blocking(true, ec);
  }
  ~Doh3ServerImpl() override { shutdown_all(); }

  // The local reference keeps the server alive while receive_loop runs on a bare this. The flag is
  // atomic because serve() may be started off the strand, and it is never cleared, so a second
  // call fails even after the first has ended.
  asio::awaitable<std::expected<void, std::string>> serve() override {
    auto self = shared_from_this();
    if (serving_.exchange(true)) co_return std::unexpected("the DoH3 server is already serving");
    auto loop = asio::co_spawn(strand_, receive_loop(), asio::use_awaitable);
    co_return co_await std::move(loop);
  }

  // Returns before anything is closed. The work is posted to the strand, where it cannot run in
  // the middle of a datagram.
  void close() override {
    asio::post(strand_, [self = shared_from_this()] { self->shutdown_all(); });
  }

  // Doh3Host
  void send_datagram(const udp::endpoint& to, std::span<const std::uint8_t> data) override {
    if (!socket_.is_open()) return;
    boost::system::error_code ec;
    socket_.send_to(asio::buffer(data.data(), data.size()), to, 0, ec);
  }
  void add_connection_id(std::string cid, Doh3Connection* connection) override {
    // One connection is listed under several IDs, and an ID registered again points to the newest
    // connection.
    by_cid_.insert_or_assign(std::move(cid), connection);
  }
  void remove_connection_id(const std::string& cid) override { by_cid_.erase(cid); }
  // Drops the listener's owning reference. Code that is inside a connection at that moment needs a
  // reference of its own, as on_datagram takes.
  void forget(Doh3Connection* connection) override { connections_.erase(connection); }
  void dispatch(std::shared_ptr<Doh3Connection> connection, std::int64_t stream_id, DnsServerRequest request) override {
    asio::co_spawn(strand_, run_request(handler_, connection, stream_id, std::move(request)), asio::detached);
  }

 private:
  // Static, so it cannot lean on the listener: the handler is shared and the connection held
  // weakly, and a slow lookup keeps neither the server nor the connection alive. A handler that
  // throws leaves the answer empty, which the client sees as status 500.
  static asio::awaitable<void> run_request(std::shared_ptr<const DnsRequestHandler> handler,
                                           std::weak_ptr<Doh3Connection> connection, std::int64_t stream_id,
                                           DnsServerRequest request) {
    std::optional<DnsMessage> answer;
    try {
      auto op = (*handler)(std::move(request));
      answer = co_await std::move(op);
    } catch (const std::exception& e) {
      kLog.debug("DoH3 request handler failed: {}", e.what());
    } catch (...) {
      kLog.debug("DoH3 request handler failed");
    }
    // The connection may have ended while the handler ran; then the answer is dropped.
    if (auto live = connection.lock()) live->answer(stream_id, std::move(answer));
  }

  asio::awaitable<std::expected<void, std::string>> receive_loop() {
    // Larger than the biggest UDP payload, so no datagram is cut short. One buffer is enough
    // because each datagram is handled before the next receive starts.
    std::vector<std::uint8_t> buffer(65536);
    udp::endpoint from;
    while (!closed_) {
      auto receive = socket_.async_receive_from(asio::buffer(buffer), from, asio::as_tuple(asio::use_awaitable));
      auto [ec, n] = co_await std::move(receive);
      // Tested before the error: closing the socket makes the pending receive fail, and that has
      // to count as a normal end of serve().
      if (closed_) break;
      if (ec) {
        // ICMP errors of earlier sends surface here; they end nothing.
        if (ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
            ec == asio::error::message_size || ec == asio::error::would_block) {
          continue;
        }
        shutdown_all();
        co_return std::unexpected(ec.message());
      }
      on_datagram(std::span<const std::uint8_t>(buffer.data(), n), from);
    }
    co_return std::expected<void, std::string>{};
  }

  void on_datagram(std::span<const std::uint8_t> data, const udp::endpoint& from) {
    // ngtcp2 asserts on an empty packet rather than refusing it.
    if (data.empty()) return;
    ngtcp2_version_cid vc{};
    // Short headers do not state the length of their connection ID, so it has to be supplied here
    // and must match the IDs the connections issue.
    const int rv = ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kCidLength);
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
      send_version_negotiation(vc, data.size(), from);
      return;
    }
    if (rv != 0 || vc.dcidlen > NGTCP2_MAX_CIDLEN) return;
    // The raw bytes serve as the key, zeros included, so the length has to be passed.
    const std::string key(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
    if (const auto it = by_cid_.find(key); it != by_cid_.end()) {
      const auto found = connections_.find(it->second);
      if (found == connections_.end()) return;
      // A copy of the pointer, because the connection may end while it reads this datagram and
      // have itself forgotten, which erases the map's entry.
      auto connection = found->second;
      connection->on_datagram(data, from);
      return;
    }
    // Only a client's first Initial opens a connection; a short-header
    // packet of a connection we do not know is dropped.
    if (vc.version == 0) return;
    ngtcp2_pkt_hd hd{};
    const int accepted = ngtcp2_accept(&hd, data.data(), data.size());
    if (accepted != 0 && accepted != NGTCP2_ERR_RETRY) return;
    // The cap holds back newcomers only. With a cap of 1 and one live connection, a second client
    // gets no reply at all, while the first goes on being served.
    if (connections_.size() >= settings_->limits.max_connections) {
      kLog.debug("DoH3: {} connections already, dropping a new one from {}", connections_.size(),
                 from.address().to_string());
      return;
    }
    auto connection = std::make_shared<Doh3Connection>(*this, strand_, settings_, local_, from);
    // Listed before start(), which registers the connection's IDs: an ID is of use only when its
    // connection is found in this map too.
    connections_.emplace(connection.get(), connection);
    if (!connection->start(hd)) {
      connection->shutdown();
      return;
    }
    // start() took only the header; the packet's content still has to be read from the same
    // datagram.
    connection->on_datagram(data, from);
  }

  void send_version_negotiation(const ngtcp2_version_cid& vc, std::size_t datagram, const udp::endpoint& to) {
    // A datagram of 1199 bytes gets silence. The reply is small beside what was received, so a
    // forged source address cannot be used to multiply traffic.
    if (datagram < kMinInitialDatagram) return;
    const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    std::uint8_t unused = 0;
    gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
    std::array<std::uint8_t, 1024> out{};
    // The IDs swap roles: the client's source ID becomes the destination of the reply, which lets
    // the client match it to its attempt.
    const auto n = ngtcp2_pkt_write_version_negotiation(out.data(), out.size(), unused, vc.scid, vc.scidlen, vc.dcid,
                                                        vc.dcidlen, versions, std::size(versions));
    if (n > 0) send_datagram(to, std::span<const std::uint8_t>(out.data(), static_cast<std::size_t>(n)));
  }

  // The order matters. closed_ is set first so that a second call does nothing. The connections
  // are copied because shutting one down may erase it from the map being walked. The socket closes
  // last, since the connections send their closing packets through it.
  void shutdown_all() {
    if (closed_) return;
    closed_ = true;
    std::vector<std::shared_ptr<Doh3Connection>> all;
    all.reserve(connections_.size());
    for (auto& [_, connection] : connections_) all.push_back(connection);
    for (auto& connection : all) connection->shutdown();
    connections_.clear();
    by_cid_.clear();
    boost::system::error_code ec;
    socket_.close(ec);
  }

  asio::strand<asio::any_io_executor> strand_;
  udp::socket socket_;
  udp::endpoint local_;
  std::shared_ptr<const Doh3Settings> settings_;
  std::shared_ptr<const DnsRequestHandler> handler_;
  bool closed_ = false;
  std::atomic<bool> serving_{false};
  std::unordered_map<Doh3Connection*, std::shared_ptr<Doh3Connection>> connections_;
  // Bare pointers, valid only while connections_ holds the same key; on_datagram looks there
  // before using one.
  std::unordered_map<std::string, Doh3Connection*> by_cid_;
};

}  // namespace

std::expected<Doh3ServerPtr, std::string> make_doh3_server(udp::socket socket, const DnsServerIdentity& identity,
                                                           std::optional<std::string> hostname,
                                                           DnsRequestHandler handler, Doh3Limits limits) {
  if (!socket.is_open()) return std::unexpected("the DoH3 socket is not open");
  boost::system::error_code ec;
  // Read while the socket is still here; it is moved into the server below. The connections need
  // the local address for their QUIC path.
  const udp::endpoint local = socket.local_endpoint(ec);
  if (ec) return std::unexpected(ec.message());
  auto tls = make_tls(identity);
  if (!tls) return std::unexpected(tls.error());
  auto settings = std::make_shared<Doh3Settings>();
  settings->hostname = std::move(hostname);
  settings->limits = limits;
  settings->tls = *std::move(tls);
  return std::make_shared<Doh3ServerImpl>(std::move(socket), local, std::move(settings), std::move(handler));
}

std::expected<Doh3ServerPtr, std::string> make_doh3_server(udp::socket socket, const DnsServerIdentity& identity,
                                                           std::optional<std::string> hostname,
                                                           DnsRequestHandler handler) {
  return make_doh3_server(std::move(socket), identity, std::move(hostname), std::move(handler), Doh3Limits{});
}

}  // namespace vexo::engine::dns
