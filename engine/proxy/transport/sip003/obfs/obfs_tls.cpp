#include <openssl/rand.h>

#include <algorithm>
#include <chrono>

#include "engine/proxy/transport/sip003/obfs/obfs.hpp"

namespace vexo::engine::proxy::transport::sip003::obfs {

namespace asio = boost::asio;
using session::IoErrorKind;

namespace {

constexpr std::size_t kReadChunk = kMaxRecordData + 512;

constexpr std::uint8_t kCipherSuites[] = {
    0x00, 0x38,  // 28 suites
    0xc0, 0x2c, 0xc0, 0x30, 0x00, 0x9f, 0xcc, 0xa9, 0xcc, 0xa8, 0xcc, 0xaa, 0xc0, 0x2b, 0xc0,
    0x2f, 0x00, 0x9e, 0xc0, 0x24, 0xc0, 0x28, 0x00, 0x6b, 0xc0, 0x23, 0xc0, 0x27, 0x00, 0x67,
    0xc0, 0x0a, 0xc0, 0x14, 0x00, 0x39, 0xc0, 0x09, 0xc0, 0x13, 0x00, 0x33, 0x00, 0x9d, 0x00,
    0x9c, 0x00, 0x3d, 0x00, 0x3c, 0x00, 0x35, 0x00, 0x2f, 0x00, 0xff, 0x01, 0x00,  // one compression method: null
};

// After the session ticket and the server name.
constexpr std::uint8_t kOtherExtensions[] = {
    0x00, 0x0b, 0x00, 0x04, 0x03, 0x01, 0x00, 0x02,                                      // EC point formats
    0x00, 0x0a, 0x00, 0x0a, 0x00, 0x08, 0x00, 0x1d, 0x00, 0x17, 0x00, 0x19, 0x00, 0x18,  // groups
    0x00, 0x0d, 0x00, 0x20, 0x00, 0x1e,                                                  // signature algorithms
    0x06, 0x01, 0x06, 0x02, 0x06, 0x03, 0x05, 0x01, 0x05, 0x02, 0x05, 0x03, 0x04, 0x01, 0x04, 0x02, 0x04, 0x03,
    0x03, 0x01, 0x03, 0x02, 0x03, 0x03, 0x02, 0x01, 0x02, 0x02, 0x02, 0x03, 0x00, 0x16, 0x00, 0x00,  // encrypt-then-MAC
    0x00, 0x17, 0x00, 0x00,  // extended master secret
};

void put16(Bytes& out, std::size_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

template <std::size_t N>
void put(Bytes& out, const std::uint8_t (&bytes)[N]) {
  out.insert(out.end(), bytes, bytes + N);
}

void put(Bytes& out, std::span<const std::uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

}  // namespace

Bytes build_obfs_client_hello(std::string_view host, std::span<const std::uint8_t> data, const HelloRandom& random) {
  const std::size_t n = data.size() + host.size();
  Bytes out;
  out.reserve(n + 217);
  put(out, {0x16, 0x03, 0x01});
  put16(out, n + 212);
  out.push_back(0x01);  // client_hello
  out.push_back(0x00);
  put16(out, n + 208);
  put(out, {0x03, 0x03});
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(random.unix_time >> shift));
  put(out, random.random);
  out.push_back(0x20);
  put(out, random.session_id);
  put(out, kCipherSuites);
  put16(out, n + 79);
  put(out, {0x00, 0x23});  // session ticket
  put16(out, data.size());
  put(out, data);
  put(out, {0x00, 0x00});  // server name
  put16(out, host.size() + 5);
  put16(out, host.size() + 3);
  out.push_back(0x00);
  put16(out, host.size());
  out.insert(out.end(), host.begin(), host.end());
  put(out, kOtherExtensions);
  return out;
}

void append_obfs_data_record(Bytes& out, std::span<const std::uint8_t> data) {
  put(out, {0x17, 0x03, 0x03});
  put16(out, data.size());
  put(out, data);
}

ObfsTlsStream::ObfsTlsStream(ProxyStreamPtr inner, std::string host)
    : ObfsStream(std::move(inner)), host_(std::move(host)), input_(kReadChunk) {}

asio::awaitable<IoResult<void>> ObfsTlsStream::write_record(std::span<const std::uint8_t> data) {
  auto flushed = co_await flush_pending(*inner_, pending_);
  if (!flushed) co_return flushed;
  if (first_request_) {
    HelloRandom random;
    random.unix_time = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    if (RAND_bytes(random.random.data(), static_cast<int>(random.random.size())) != 1 ||
        RAND_bytes(random.session_id.data(), static_cast<int>(random.session_id.size())) != 1) {
      co_return std::unexpected(IoError::other("obfs: no random bytes for the hello"));
    }
    pending_.bytes = build_obfs_client_hello(host_, data, random);
    first_request_ = false;
  } else {
    append_obfs_data_record(pending_.bytes, data);
  }
  co_return co_await flush_pending(*inner_, pending_);
}

std::size_t ObfsTlsStream::record_take(std::size_t size) const {
  return std::min(size, first_request_ ? kMaxHelloData : kMaxRecordData);
}

asio::awaitable<IoResult<void>> ObfsTlsStream::write(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const std::size_t take = record_take(data.size());
    auto wrote = co_await write_record(data.first(take));
    if (!wrote) co_return wrote;
    data = data.subspan(take);
  }
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<std::size_t>> ObfsTlsStream::write_vectored(std::span<const stream::ConstBytes> slices) {
  for (const auto& slice : slices) {
    if (slice.empty()) continue;
    const std::size_t take = record_take(slice.size());
    auto wrote = co_await write_record(slice.first(take));
    if (!wrote) co_return std::unexpected(std::move(wrote.error()));
    co_return take;
  }
  co_return std::size_t{0};
}

asio::awaitable<IoResult<std::size_t>> ObfsTlsStream::read_some(std::span<std::uint8_t> buf) {
  if (buf.empty() || ended_) co_return std::size_t{0};
  for (;;) {
    if (payload_left_ > 0) {
      auto got = co_await input_.read_payload(*inner_, buf, payload_left_, "obfs: unexpected eof in a record");
      if (!got) co_return got;
      payload_left_ -= *got;
      co_return *got;
    }
    if (input_.held() == 0) {
      auto filled = co_await input_.fill(*inner_);
      if (!filled) co_return std::unexpected(std::move(filled.error()));
      if (!*filled) {
        // A whole record was read and nothing of the next one: the end.
        const bool between_records = skip_left_ == 0 && header_want_ == 5 && header_have_ == 0;
        if (between_records) {
          ended_ = true;
          co_return std::size_t{0};
        }
        co_return std::unexpected(IoError(IoErrorKind::UnexpectedEof, "obfs: unexpected eof in a record header"));
      }
      continue;
    }
    if (skip_left_ > 0) {
      skip_left_ -= input_.skip(skip_left_);
      continue;
    }
    header_have_ += input_.take(std::span(header_).subspan(header_have_, header_want_ - header_have_));
    if (header_have_ < header_want_) continue;
    // The length is the header's last two bytes; a record of length 0
    // hands out nothing and the next header follows.
    payload_left_ = static_cast<std::size_t>(header_[header_want_ - 2]) << 8 | header_[header_want_ - 1];
    header_want_ = 5;
    header_have_ = 0;
  }
}

std::size_t ObfsTlsStream::buffered_bytes() const {
  if (payload_left_ == 0) return 0;
  return std::min(payload_left_, input_.held());
}

}  // namespace vexo::engine::proxy::transport::sip003::obfs
