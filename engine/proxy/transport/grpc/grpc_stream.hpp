#pragma once
// GrpcStream: a ProxyStream over one gRPC call (a POST on an HTTP/2
// request). The first read waits for the response head: a status other
// than 200 fails it (connection refused, "grpc server answered {status}");
// then reads hand out the payloads of the gun messages in the response
// body. Each write goes out as one message (writes over 1 MiB as several,
// under the receive limits of gRPC servers); shutdown half-closes the call
// (END_STREAM) and reading goes on.
//
// HTTP/2 errors met while reading: a reset or GOAWAY with NO_ERROR ends
// the stream ("grpc stream closed by the server: {}"); a GOAWAY before the
// response refuses it ("grpc stream refused by GOAWAY: {}", connection
// reset); any other error fails the read ("grpc stream error: {}",
// connection reset). All three at DEBUG.

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/proxy/transport/grpc/gun.hpp"
#include "engine/proxy/transport/h2/h2_client.hpp"
#include "engine/proxy/transport/h2/h2_stream.hpp"
#include "engine/stream/proxy_stream.hpp"

namespace vexo::engine::proxy::transport::grpc {

// Payload bytes of one message at most.
inline constexpr std::size_t kMaxMessagePayload = 1024 * 1024;

class GrpcStream final : public stream::ProxyStream {
 public:
  // With `owned`, the stream's own connection: dropping the stream closes it.
  GrpcStream(h2::H2RequestStreamPtr request, h2::H2ClientConnectionPtr owned = nullptr, h2::InnerFacts facts = {});
  ~GrpcStream() override;
  GrpcStream(const GrpcStream&) = delete;
  GrpcStream& operator=(const GrpcStream&) = delete;

  boost::asio::awaitable<session::IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<session::IoResult<void>> write(std::span<const std::uint8_t> data) override;
  boost::asio::awaitable<session::IoResult<void>> flush() override;
  boost::asio::awaitable<session::IoResult<void>> shutdown() override;
  stream::OutboundChainPtr chain() const override { return facts_.chain; }
  stream::StreamHandlePtr shared_handle() const override { return facts_.handle; }
  bool chain_flag() const override { return facts_.chain_flag; }

 private:
  enum class State : std::uint8_t { AwaitingResponse, Body, Ended, Failed };

  // What an HTTP/2 error of the response or body makes of the read: 0 for
  // the end, or the failure.
  session::IoResult<std::size_t> stream_error(const h2::H2Error& error);
  session::IoResult<std::size_t> fail(session::IoError error);

  h2::H2RequestStreamPtr request_;
  h2::H2ClientConnectionPtr owned_;
  h2::InnerFacts facts_;
  State state_ = State::AwaitingResponse;
  std::optional<session::IoError> failure_;
  GunDecoder decoder_;
  std::vector<std::uint8_t> chunk_;
  std::size_t offset_ = 0;
  bool shut_ = false;
};

}  // namespace vexo::engine::proxy::transport::grpc
