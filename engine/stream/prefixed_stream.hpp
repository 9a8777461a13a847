#pragma once
// A client connection whose first bytes a handshake already read (they came
// with its last message): those bytes first, then the connection itself.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/stream/proxy_stream.hpp"

namespace vexo::engine::stream {

// Copies what `held` keeps from `offset` on into `buf` and answers how many
// bytes; the vector's memory goes once all of it was handed out.
std::size_t hand_out_held(std::vector<std::uint8_t>& held, std::size_t& offset, std::span<std::uint8_t> buf);

class PrefixedStream final : public ProxyStream {
 public:
  PrefixedStream(std::vector<std::uint8_t> prefix, ProxyStreamPtr inner)
      : prefix_(std::move(prefix)), inner_(std::move(inner)) {}

  boost::asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<IoResult<void>> write(std::span<const std::uint8_t> data) override;
  boost::asio::awaitable<IoResult<void>> flush() override;
  boost::asio::awaitable<IoResult<void>> shutdown() override;
  boost::asio::awaitable<IoResult<std::size_t>> write_vectored(std::span<const ConstBytes> slices) override;
  bool is_write_vectored() const override { return inner_->is_write_vectored(); }
  std::size_t buffered_bytes() const override { return prefix_.size() - offset_ + inner_->buffered_bytes(); }

 private:
  std::vector<std::uint8_t> prefix_;
  std::size_t offset_ = 0;
  ProxyStreamPtr inner_;
};

// `inner` as it is when nothing was read ahead, else behind its prefix.
ProxyStreamPtr with_prefix(std::vector<std::uint8_t> prefix, ProxyStreamPtr inner);

}  // namespace vexo::engine::stream
