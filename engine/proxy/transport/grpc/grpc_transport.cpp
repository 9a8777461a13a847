#include "engine/proxy/transport/grpc/grpc_transport.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/log/log.hpp"
#include "engine/proxy/transport/grpc/grpc_stream.hpp"
#include "engine/proxy/transport/h2/h2_transport.hpp"

namespace vexo::engine::proxy::transport::grpc {

namespace asio = boost::asio;
using session::IoError;
using session::IoErrorKind;
using session::IoResult;

namespace {

constexpr log::Logger kLog("vexo_wg_core::grpc");

asio::awaitable<void> drive(h2::H2ClientConnectionPtr connection) {
  auto end = co_await connection->run();
  if (end.is_error()) kLog.debug("grpc connection closed: {}", end.display());
}

class GrpcTransport final : public StreamTransport, public PooledTransport {
 public:
  explicit GrpcTransport(GrpcOptions options) : options_(std::move(options)) {}
  asio::awaitable<IoResult<ProxyStreamPtr>> proxy_stream(ProxyStreamPtr inner) const override {
    return grpc_connect(options_, std::move(inner));
  }
  const PooledTransport* pooled() const override { return options_.pool ? this : nullptr; }

  asio::awaitable<IoResult<PooledStream>> get(PoolKey key, PoolDial dial) const override {
    const h2::RequestHead head = grpc_request_head(options_);
    if (auto problem = h2::request_head_problem(head)) {
      co_return std::unexpected(IoError(IoErrorKind::InvalidInput, "build req: " + *problem));
    }
    auto checkout = h2_pool::h2_pool_checkout(
        options_.pool, std::move(key), [head] { return head; }, options_.pool->connection_dial(std::move(dial)));
    auto call = co_await std::move(checkout);
    if (!call) co_return std::unexpected(std::move(call.error()));
    h2::InnerFacts facts = h2_pool::pooled_stream_facts(*call);
    PooledStream out;
    out.stream = std::make_unique<GrpcStream>(std::move(call->stream), nullptr, std::move(facts));
    out.probe = std::move(call->probe);
    co_return out;
  }
  void close_idle() const override { options_.pool->close_idle_connections(); }

 private:
  GrpcOptions options_;
};

}  // namespace

std::expected<std::string, std::string> grpc_path(std::string_view service_name) {
  const std::string_view service = service_name == "/" ? std::string_view() : service_name;
  std::string path = "/" + std::string(service) + "/Tun";
  auto parsed = h2::parse_request_path(path);
  if (!parsed) return std::unexpected(std::string("the service name makes no request path"));
  return path;
}

std::expected<GrpcOptions, std::string> build_grpc_options(const GrpcOpt& opt, std::optional<std::string> host,
                                                           std::string_view fallback_server_name) {
  GrpcOptions out;
  out.host = host && !host->empty() ? std::move(*host) : std::string(fallback_server_name);
  out.service_name = opt.grpc_service_name.value_or("");
  auto path = grpc_path(out.service_name);
  if (!path) return std::unexpected(std::move(path.error()));
  out.path = std::move(*path);
  out.pool = h2_pool::H2Pool::create(h2_pool::next_pool_label(h2_pool::PoolKind::Grpc), h2_pool::H2PoolConfig::grpc(),
                                     h2::ClientSettings::grpc(), {.handshake = h2::client_handshake});
  return out;
}

h2::RequestHead grpc_request_head(const GrpcOptions& options) {
  h2::RequestHead head;
  head.method = "POST";
  head.scheme = "https";
  head.authority = options.host;
  head.path = options.path;
  head.headers = {h2::Header{"content-type", "application/grpc"},
                  h2::Header{"user-agent", std::string(kGrpcUserAgent)}};
  return head;
}

asio::awaitable<IoResult<ProxyStreamPtr>> grpc_connect(const GrpcOptions& options, ProxyStreamPtr inner) {
  const h2::RequestHead head = grpc_request_head(options);
  if (auto problem = h2::request_head_problem(head)) {
    co_return std::unexpected(IoError(IoErrorKind::InvalidInput, "build req: " + *problem));
  }
  const h2::InnerFacts facts = h2::InnerFacts::of(*inner);

  auto handshake = h2::client_handshake(std::move(inner), h2::ClientSettings::grpc());
  auto shaken = co_await std::move(handshake);
  if (!shaken) co_return std::unexpected(shaken.error().to_io_error());
  h2::H2ClientConnectionPtr connection = std::move(*shaken);
  h2::CloseUnlessReleased guard(connection);
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, drive(connection), asio::detached);

  auto open = connection->open_stream(head);
  auto opened = co_await std::move(open);
  if (!opened) co_return std::unexpected(opened.error().to_io_error());
  co_return std::make_unique<GrpcStream>(std::move(*opened), guard.release(), facts);
}

StreamTransportPtr make_grpc_transport(GrpcOptions options) {
  return std::make_shared<GrpcTransport>(std::move(options));
}

}  // namespace vexo::engine::proxy::transport::grpc
