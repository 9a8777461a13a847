#include "engine/proxy/transport/sip003/v2ray_mux.hpp"

#include <algorithm>
#include <string>

namespace vexo::engine::proxy::transport::sip003 {

namespace asio = boost::asio;
using session::IoErrorKind;

namespace {

// The input buffer: the server's frames carry at most a few KiB each.
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::uint8_t kNetworkTcp = 0x01;
constexpr std::uint8_t kAddressIpv4 = 0x01;
// Id, status, option; then network, port, address type, IPv4 address.
constexpr std::size_t kNewMetadata = 4 + 1 + 2 + 1 + 4;
// The largest frame head: the New metadata with both lengths.
constexpr std::size_t kMaxFrameHead = 2 + kNewMetadata + 2;

void put16(std::vector<std::uint8_t>& out, std::size_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

IoError invalid(const std::string& what) { return IoError(IoErrorKind::InvalidData, "v2ray plugin: " + what); }

}  // namespace

V2rayMuxStream::V2rayMuxStream(ProxyStreamPtr inner, std::uint16_t port)
    : inner_(std::move(inner)), port_(port), input_(kReadChunk) {}

void V2rayMuxStream::append_frame(std::uint8_t status, std::span<const std::uint8_t> data) {
  const bool opening = status == kMuxNew;
  put16(out_, opening ? kNewMetadata : kMinMuxMetadata);
  put16(out_, kMuxSessionId);
  out_.push_back(status);
  out_.push_back(data.empty() ? 0 : kMuxOptionData);
  if (opening) {
    out_.push_back(kNetworkTcp);
    put16(out_, port_);
    out_.insert(out_.end(), {kAddressIpv4, 127, 0, 0, 1});
  }
  if (data.empty()) return;
  put16(out_, data.size());
  out_.insert(out_.end(), data.begin(), data.end());
}

asio::awaitable<IoResult<void>> V2rayMuxStream::write(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const std::size_t take = std::min(data.size(), kMaxMuxFrameData);
    // One copy into a kept buffer: the frame goes below as one write, so
    // as one WebSocket message.
    out_.clear();
    out_.reserve(kMaxFrameHead + take);
    append_frame(opened_ ? kMuxKeep : kMuxNew, data.first(take));
    opened_ = true;
    auto wrote = co_await inner_->write(out_);
    if (!wrote) co_return wrote;
    data = data.subspan(take);
  }
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> V2rayMuxStream::flush() { co_return co_await inner_->flush(); }

asio::awaitable<IoResult<void>> V2rayMuxStream::shutdown() {
  if (end_sent_) co_return IoResult<void>{};
  end_sent_ = true;
  out_.clear();
  if (!opened_) append_frame(kMuxNew, {});
  opened_ = true;
  append_frame(kMuxEnd, {});
  auto wrote = co_await inner_->write(out_);
  if (!wrote) co_return wrote;
  // The WebSocket is not closed: its close would stop the reading too.
  co_return co_await inner_->flush();
}

bool V2rayMuxStream::gather(std::size_t want) {
  head_have_ += input_.take(std::span(head_).subspan(head_have_, want - head_have_));
  return head_have_ == want;
}

IoResult<void> V2rayMuxStream::take_metadata() {
  ours_ = (static_cast<std::uint16_t>(head_[0]) << 8 | head_[1]) == kMuxSessionId;
  status_ = head_[2];
  option_ = head_[3];
  switch (status_) {
    case kMuxKeep:
    case kMuxEnd:
    case kMuxKeepAlive:
      break;
    case kMuxNew:
      return std::unexpected(invalid("the server opened a mux sub-connection"));
    default:
      return std::unexpected(invalid("unknown mux frame status " + std::to_string(status_)));
  }
  part_ = (option_ & kMuxOptionData) != 0 ? Part::DataLength : Part::Data;
  data_left_ = 0;
  return {};
}

asio::awaitable<IoResult<std::size_t>> V2rayMuxStream::read_some(std::span<std::uint8_t> buf) {
  if (buf.empty() || ended_) co_return std::size_t{0};
  for (;;) {
    if (part_ == Part::Data && data_left_ == 0) {
      // The frame is read through.
      if (status_ == kMuxEnd && ours_) {
        ended_ = true;
        if ((option_ & kMuxOptionError) != 0 && !end_sent_) {
          co_return std::unexpected(
              IoError(IoErrorKind::ConnectionReset, "v2ray plugin: the server ended the connection with an error"));
        }
        co_return std::size_t{0};
      }
      part_ = Part::MetaLength;
      continue;
    }
    if (part_ == Part::Data && delivering()) {
      auto got = co_await input_.read_payload(*inner_, buf, data_left_, "v2ray plugin: the stream ended in a frame");
      if (!got) co_return got;
      data_left_ -= *got;
      co_return *got;
    }
    if (input_.held() == 0) {
      auto filled = co_await input_.fill(*inner_);
      if (!filled) co_return std::unexpected(std::move(filled.error()));
      if (!*filled) {
        if (part_ == Part::MetaLength && head_have_ == 0) {
          ended_ = true;
          co_return std::size_t{0};
        }
        co_return std::unexpected(IoError(IoErrorKind::UnexpectedEof, "v2ray plugin: the stream ended in a frame"));
      }
      continue;
    }
    switch (part_) {
      case Part::MetaLength: {
        if (!gather(2)) break;
        const std::size_t length = static_cast<std::size_t>(head_[0]) << 8 | head_[1];
        head_have_ = 0;
        if (length < kMinMuxMetadata || length > kMaxMuxMetadata) {
          co_return std::unexpected(invalid("mux metadata length " + std::to_string(length) + " is out of range"));
        }
        meta_left_ = length - kMinMuxMetadata;
        part_ = Part::Meta;
        break;
      }
      case Part::Meta:
        if (!gather(kMinMuxMetadata)) break;
        head_have_ = 0;
        part_ = Part::MetaRest;
        break;
      case Part::MetaRest: {
        // A UDP Keep frame names its address here; nothing we need.
        meta_left_ -= input_.skip(meta_left_);
        break;
      }
      case Part::DataLength:
        if (!gather(2)) break;
        data_left_ = static_cast<std::size_t>(head_[0]) << 8 | head_[1];
        head_have_ = 0;
        part_ = Part::Data;
        break;
      case Part::Data: {
        // Data of a frame that is not ours to hand out.
        data_left_ -= input_.skip(data_left_);
        break;
      }
    }
    if (part_ == Part::MetaRest && meta_left_ == 0) {
      auto taken = take_metadata();
      if (!taken) co_return std::unexpected(std::move(taken.error()));
    }
  }
}

std::size_t V2rayMuxStream::buffered_bytes() const {
  if (part_ != Part::Data || !delivering() || data_left_ == 0) return 0;
  return std::min(data_left_, input_.held());
}

}  // namespace vexo::engine::proxy::transport::sip003
