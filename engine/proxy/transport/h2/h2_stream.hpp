#pragma once
// H2Stream: a ProxyStream over one HTTP/2 request. Reads hand out the
// response body's DATA (a chunk larger than the caller's buffer is kept as
// the leftover; its credit went back when it was taken); writes send DATA
// on the request until all of it went; the first shutdown ends the request
// body, later ones do nothing.
//
// Only END_STREAM or a reset with NO_ERROR ends the reading: any other
// reset, a GOAWAY or a lost connection fails the read (connection reset),
// so a cut body never looks complete.

#include <cstdint>
#include <vector>

#include "engine/proxy/transport/h2/h2_body_reader.hpp"
#include "engine/proxy/transport/h2/h2_client.hpp"
#include "engine/stream/proxy_stream.hpp"

namespace vexo::engine::proxy::transport::h2 {

// What the stream below answered of the outbound's chain, kept by the
// adapters that no longer own it (the connection does).
struct InnerFacts {
  stream::OutboundChainPtr chain;
  stream::StreamHandlePtr handle;
  bool chain_flag = true;
  // What must live as long as the stream (a pooled call's place in its
  // connection's count of streams).
  std::shared_ptr<void> keep_alive{};

  static InnerFacts of(const stream::ProxyStream& inner) {
    return InnerFacts{inner.chain(), inner.shared_handle(), inner.chain_flag()};
  }
};

class H2Stream final : public stream::ProxyStream {
 public:
  // With `owned`, the stream's own connection: dropping the stream closes it.
  H2Stream(H2RequestStreamPtr request, H2ClientConnectionPtr owned = nullptr, InnerFacts facts = {});
  ~H2Stream() override;
  H2Stream(const H2Stream&) = delete;
  H2Stream& operator=(const H2Stream&) = delete;

  boost::asio::awaitable<session::IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<session::IoResult<void>> write(std::span<const std::uint8_t> data) override;
  boost::asio::awaitable<session::IoResult<void>> flush() override;
  boost::asio::awaitable<session::IoResult<void>> shutdown() override;
  std::size_t buffered_bytes() const override { return body_.buffered(); }
  stream::OutboundChainPtr chain() const override { return facts_.chain; }
  stream::StreamHandlePtr shared_handle() const override { return facts_.handle; }
  bool chain_flag() const override { return facts_.chain_flag; }

 private:
  H2RequestStreamPtr request_;
  H2ClientConnectionPtr owned_;
  InnerFacts facts_;
  H2BodyReader body_;
  bool shut_ = false;
};

}  // namespace vexo::engine::proxy::transport::h2
