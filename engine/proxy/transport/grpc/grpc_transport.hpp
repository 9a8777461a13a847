#pragma once
// The "grpc" network of the stream outbounds: the proxied bytes travel as
// one bidirectional gRPC call ("gun": POST /{service}/Tun, each chunk one
// message). This is the unpooled layer: every proxied connection gets its
// own HTTP/2 connection with the gRPC client settings. The transport's
// shared HTTP/2 pool ("grpc pool #{}") and its pooled face join these
// options when the pool lands; the request head and GrpcStream below are
// the same for both.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/proxy/transport/grpc/grpc_opts.hpp"
#include "engine/proxy/transport/h2_pool/h2_pool.hpp"
#include "engine/proxy/transport/h2/h2_client.hpp"
#include "engine/proxy/transport/stream_transport.hpp"

namespace vexo::engine::proxy::transport::grpc {

// The user-agent token of the calls: the one of the gRPC library whose
// servers the tunnel is meant for.
inline constexpr std::string_view kGrpcUserAgent = "grpc-go/1.56.0";

struct GrpcOptions {
  std::string host;  // the request authority
  std::string service_name;
  std::string path;  // "/{service}/Tun"
  // The transport's own connection pool ("grpc pool #{}"); while pooling is
  // on, its streams come from there.
  std::shared_ptr<h2_pool::H2Pool> pool{};

  bool operator==(const GrpcOptions&) const = default;
};

// "/{service}/Tun"; an empty service or "/" gives "//Tun". An error when
// the result is no request path.
std::expected<std::string, std::string> grpc_path(std::string_view service_name);

// From "grpc-opts": authority `host`, or `fallback_server_name` when none
// (or an empty one) is given; the service name (empty when absent) and its
// path; a new pool labelled "grpc pool #{}" with the next number. The converters report an error as "invalid grpc options" (VLESS,
// VMess) or "invalid grpc_opts" (Trojan).
std::expected<GrpcOptions, std::string> build_grpc_options(const GrpcOpt& opt, std::optional<std::string> host,
                                                           std::string_view fallback_server_name);

// POST https://{host}{path} with "content-type: application/grpc" and the
// user-agent token.
h2::RequestHead grpc_request_head(const GrpcOptions& options);

// The unpooled handshake over `inner`: the HTTP/2 connection with the gRPC
// settings and its driver task (DEBUG "grpc connection closed: {}" when it
// ends with an error), and the call opened with its body open. The
// response head is not waited for here (a server may send it only with its
// first message, after the client's); the stream's first read does.
boost::asio::awaitable<session::IoResult<stream::ProxyStreamPtr>> grpc_connect(const GrpcOptions& options,
                                                                               stream::ProxyStreamPtr inner);

StreamTransportPtr make_grpc_transport(GrpcOptions options);

}  // namespace vexo::engine::proxy::transport::grpc
