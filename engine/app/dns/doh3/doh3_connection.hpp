#pragma once
// One QUIC connection of the DNS-over-HTTP/3 listener: ngtcp2 for QUIC with
// GnuTLS for its handshake, nghttp3 for HTTP/3 on top. The connection owns
// no socket: the listener hands it the datagrams that name one of its
// connection IDs and sends what it writes. Everything runs on the
// listener's strand.

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <gnutls/gnutls.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/app/dns/doh3/doh3_limits.hpp"
#include "engine/app/dns/doh/doh_request.hpp"
#include "engine/app/dns/server_types.hpp"

namespace vexo::engine::dns {

class Doh3Connection;

// What the listener offers its connections.
class Doh3Host {
 public:
  virtual ~Doh3Host() = default;
  virtual void send_datagram(const boost::asio::ip::udp::endpoint& to, std::span<const std::uint8_t> data) = 0;
  virtual void add_connection_id(std::string cid, Doh3Connection* connection) = 0;
  virtual void remove_connection_id(const std::string& cid) = 0;
  // The connection has ended: the listener forgets it.
  virtual void forget(Doh3Connection* connection) = 0;
  // A DoH request that passed the checks; the answer comes back through
  // Doh3Connection::answer.
  virtual void dispatch(std::shared_ptr<Doh3Connection> connection, std::int64_t stream_id,
                        DnsServerRequest request) = 0;
};

// The listener's TLS identity and protocol choice, shared by its
// connections (a connection may outlive the listener by a few callbacks).
struct Doh3Tls {
  gnutls_certificate_credentials_t credentials = nullptr;
  gnutls_priority_t priority = nullptr;
  Doh3Tls() = default;
  Doh3Tls(const Doh3Tls&) = delete;
  Doh3Tls& operator=(const Doh3Tls&) = delete;
  ~Doh3Tls();
};

struct Doh3Settings {
  std::optional<std::string> hostname;
  Doh3Limits limits;
  std::shared_ptr<const Doh3Tls> tls;
};

class Doh3Connection : public std::enable_shared_from_this<Doh3Connection> {
 public:
  using Executor = boost::asio::strand<boost::asio::any_io_executor>;

  Doh3Connection(Doh3Host& host, Executor executor, std::shared_ptr<const Doh3Settings> settings,
                 boost::asio::ip::udp::endpoint local, boost::asio::ip::udp::endpoint remote);
  ~Doh3Connection();
  Doh3Connection(const Doh3Connection&) = delete;
  Doh3Connection& operator=(const Doh3Connection&) = delete;

  // Sets up QUIC for the client's first Initial packet (`hd` as
  // ngtcp2_accept read it); false when a library refused. The connection
  // IDs it answers to are registered with the host.
  bool start(const ngtcp2_pkt_hd& hd);
  void on_datagram(std::span<const std::uint8_t> data, const boost::asio::ip::udp::endpoint& from);
  // The handler's answer to the request on `stream_id` (none: 500).
  void answer(std::int64_t stream_id, std::optional<DnsMessage> message);
  // Ends the connection at once, telling the client (the listener closes).
  void shutdown();

 private:
  struct Request {
    doh::DohRequestHead head;
    Bytes body;
    std::size_t head_bytes = 0;
    bool oversized = false;  // body or headers past their bounds
    bool queued = false;
    bool dispatched = false;
    bool responded = false;
    Bytes response;
    bool response_given = false;
  };
  enum class State : std::uint8_t { Open, Closing, Draining, Dead };

  // QUIC side.
  static ngtcp2_conn* conn_from_ref(ngtcp2_crypto_conn_ref* ref);
  static int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id, std::uint64_t,
                                 const std::uint8_t* data, std::size_t len, void* self, void*);
  static int on_acked_stream_data(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t len, void* self,
                                  void*);
  static int on_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id, std::uint64_t code, void* self,
                             void*);
  static int on_stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t, void* self, void*);
  static int on_stream_stop_sending(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, void* self, void*);
  static int on_extend_max_remote_bidi(ngtcp2_conn*, std::uint64_t max_streams, void* self);
  static int on_extend_max_stream_data(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, void* self, void*);
  static int on_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* self);
  static int on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* self);
  static int on_handshake_completed(ngtcp2_conn*, void* self);
  static void on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*);

  ngtcp2_path path_to(const boost::asio::ip::udp::endpoint& remote);
  void write_packets();
  void arm_timer();
  void start_timer(std::uint64_t delay_ns);
  void on_timer();
  void fail(int liberr);
  void close_with(const ngtcp2_connection_close_error& error);
  void enter_draining();
  void finish();

  // HTTP/3 side (doh3_h3.cpp).
  bool setup_h3();
  void process_requests();
  void respond(std::int64_t stream_id, Request& request, int status, Bytes body);
  Request* find_request(std::int64_t stream_id);
  static int h3_acked_stream_data(nghttp3_conn*, std::int64_t, std::uint64_t, void*, void*);
  static int h3_stream_close(nghttp3_conn*, std::int64_t stream_id, std::uint64_t, void* self, void*);
  static int h3_recv_data(nghttp3_conn*, std::int64_t stream_id, const std::uint8_t* data, std::size_t len, void* self,
                          void*);
  static int h3_deferred_consume(nghttp3_conn*, std::int64_t stream_id, std::size_t consumed, void* self, void*);
  static int h3_begin_headers(nghttp3_conn*, std::int64_t stream_id, void* self, void*);
  static int h3_recv_header(nghttp3_conn*, std::int64_t stream_id, std::int32_t token, nghttp3_rcbuf* name,
                            nghttp3_rcbuf* value, std::uint8_t flags, void* self, void*);
  static int h3_end_stream(nghttp3_conn*, std::int64_t stream_id, void* self, void*);
  static int h3_stop_sending(nghttp3_conn*, std::int64_t stream_id, std::uint64_t code, void* self, void*);
  static int h3_reset_stream(nghttp3_conn*, std::int64_t stream_id, std::uint64_t code, void* self, void*);
  static nghttp3_ssize h3_read_body(nghttp3_conn*, std::int64_t stream_id, nghttp3_vec* vec, std::size_t veccnt,
                                    std::uint32_t* flags, void* self, void* request);

  Doh3Host& host_;
  Executor executor_;
  std::shared_ptr<const Doh3Settings> settings_;
  boost::asio::ip::udp::endpoint local_;
  boost::asio::ip::udp::endpoint remote_;
  boost::asio::ip::udp::endpoint packet_remote_;  // the path of the datagram being read
  boost::asio::steady_timer timer_;
  ngtcp2_crypto_conn_ref conn_ref_{};
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  nghttp3_conn* h3_ = nullptr;
  State state_ = State::Open;
  // Set by a callback that found an HTTP/3 error: the connection closes
  // with this application error code.
  std::optional<std::uint64_t> h3_error_;
  std::vector<std::string> cids_;
  std::unordered_map<std::int64_t, Request> requests_;
  std::vector<std::int64_t> ready_;  // streams whose request has been read
  Bytes close_packet_;
  int close_resends_ = 0;
  std::vector<std::uint8_t> send_buffer_;
};

}  // namespace vexo::engine::dns
