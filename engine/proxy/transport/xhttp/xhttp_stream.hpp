#pragma once
// The byte-stream faces of an XHTTP connection.
//
// Stream-one (XhttpStream): one HTTP/2 request carries both directions.
// Reads hand out the response body (the first read waits for the response
// head when the caller has not checked it: a status outside 2xx fails it,
// connection refused, "xhttp: server returned non-2xx status: {} (headers:
// {})"); writes go out as DATA on the request in pieces of a random 8 to
// 16 KiB; the first shutdown ends the request body.
//
// Packet-up (PacketUpStream): reads hand out the body of the download GET;
// writes are queued (16 chunks at most) for the uploader task, which sends
// each chunk as the body of the next numbered POST. Once the uploader has
// stopped, writes fail with "packet-up upload closed"; shutdown closes the
// queue and waits for the uploader, whose failure it answers.
//
// A DATA frame of no bytes is no end of a body: only END_STREAM, or a
// reset with NO_ERROR, ends it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/proxy/transport/h2/h2_body_reader.hpp"
#include "engine/proxy/transport/h2/h2_client.hpp"
#include "engine/proxy/transport/h2/h2_stream.hpp"
#include "engine/proxy/transport/xhttp/xhttp_opts.hpp"
#include "engine/stream/proxy_stream.hpp"
#include "engine/stream/wait_points.hpp"

namespace vexo::engine::proxy::transport::xhttp {

// "{"name": "value", ...}", values escaped: for log lines and error texts.
std::string headers_text(const std::vector<h2::Header>& headers);

// The reading side of a streamed response: the response head (unless
// already checked), then its body.
class XhttpStreamReader {
 public:
  XhttpStreamReader(h2::H2RequestStreamPtr request, bool head_checked);
  boost::asio::awaitable<session::IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf);
  std::size_t buffered() const { return body_.buffered(); }
  const h2::H2RequestStreamPtr& request() const { return request_; }

 private:
  enum class State : std::uint8_t { AwaitingResponse, Reading, Closed };
  session::IoResult<std::size_t> close_with(session::IoError error);

  h2::H2RequestStreamPtr request_;
  State state_;
  h2::H2BodyReader body_;
  // Why the response head ended the stream (Closed).
  std::optional<session::IoError> failure_;
};

// DATA chunk sizes of the upload, both ends included.
inline constexpr std::size_t kMinUploadChunk = 8192;
inline constexpr std::size_t kMaxUploadChunk = 16384;

class XhttpStream final : public stream::ProxyStream {
 public:
  // With `owned`, the stream's own connection: dropping the stream closes
  // it. `head_checked`: the opening step checked the response head.
  XhttpStream(h2::H2RequestStreamPtr request, bool head_checked, RandomSource random,
              h2::H2ClientConnectionPtr owned = nullptr, h2::InnerFacts facts = {});
  ~XhttpStream() override;
  XhttpStream(const XhttpStream&) = delete;
  XhttpStream& operator=(const XhttpStream&) = delete;

  boost::asio::awaitable<session::IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<session::IoResult<void>> write(std::span<const std::uint8_t> data) override;
  boost::asio::awaitable<session::IoResult<void>> flush() override;
  boost::asio::awaitable<session::IoResult<void>> shutdown() override;
  std::size_t buffered_bytes() const override { return reader_.buffered(); }
  stream::OutboundChainPtr chain() const override { return facts_.chain; }
  stream::StreamHandlePtr shared_handle() const override { return facts_.handle; }
  bool chain_flag() const override { return facts_.chain_flag; }

 private:
  XhttpStreamReader reader_;
  RandomSource random_;
  h2::H2ClientConnectionPtr owned_;
  h2::InnerFacts facts_;
  bool end_sent_ = false;
};

// The chunk queue between a packet-up stream's writes and its uploader.
class PacketUpQueue {
 public:
  static constexpr std::size_t kCapacity = 16;
  // Writes that find the last queued chunk below this size join it: one
  // POST carries what queued up while the previous one was answered.
  static constexpr std::size_t kMaxChunk = 1000000;

  // Queues a copy of `data` (joined to the last chunk where it fits),
  // waiting while 16 chunks wait; false when the queue is closed.
  boost::asio::awaitable<bool> push(std::span<const std::uint8_t> data);
  // The next chunk, waiting for one; none once the queue is closed and empty.
  boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> pop();
  // No more chunks: what is queued is still taken.
  void close();
  // Closed and emptied (the uploader stopped): nothing queued is sent.
  void abandon();
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::vector<std::uint8_t>> chunks_;
  bool closed_ = false;
  stream::WaitPoints writers_;
  stream::WaitPoints uploader_;
};

// What the uploader left behind: set once when it ends.
class UploaderEnd {
 public:
  void finish(session::IoResult<void> outcome);
  boost::asio::awaitable<session::IoResult<void>> wait();
  bool finished() const;

 private:
  mutable std::mutex mutex_;
  std::optional<session::IoResult<void>> outcome_;
  stream::WaitPoints waiters_;
};

class PacketUpStream final : public stream::ProxyStream {
 public:
  // `download` is the GET whose head was checked; `queue` and `uploader`
  // are shared with the running uploader task.
  PacketUpStream(h2::H2RequestStreamPtr download, std::shared_ptr<PacketUpQueue> queue,
                 std::shared_ptr<UploaderEnd> uploader, h2::H2ClientConnectionPtr owned, h2::InnerFacts facts = {});
  ~PacketUpStream() override;
  PacketUpStream(const PacketUpStream&) = delete;
  PacketUpStream& operator=(const PacketUpStream&) = delete;

  boost::asio::awaitable<session::IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<session::IoResult<void>> write(std::span<const std::uint8_t> data) override;
  boost::asio::awaitable<session::IoResult<void>> flush() override;
  boost::asio::awaitable<session::IoResult<void>> shutdown() override;
  std::size_t buffered_bytes() const override { return download_.buffered(); }
  stream::OutboundChainPtr chain() const override { return facts_.chain; }
  stream::StreamHandlePtr shared_handle() const override { return facts_.handle; }
  bool chain_flag() const override { return facts_.chain_flag; }

 private:
  XhttpStreamReader download_;
  std::shared_ptr<PacketUpQueue> queue_;
  std::shared_ptr<UploaderEnd> uploader_;
  h2::H2ClientConnectionPtr owned_;
  h2::InnerFacts facts_;
};

}  // namespace vexo::engine::proxy::transport::xhttp
