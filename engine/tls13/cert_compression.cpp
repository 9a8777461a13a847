#include "engine/tls13/cert_compression.hpp"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

namespace vexo::engine::tls13::cert_compression {

namespace {

bool inflate_zlib(std::span<const std::uint8_t> in, Bytes& out) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return false;
  stream.next_in = const_cast<Bytef*>(in.data());
  stream.avail_in = static_cast<uInt>(in.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&stream, Z_FINISH);
  const bool ok = rc == Z_STREAM_END && stream.avail_out == 0 && stream.avail_in == 0;
  inflateEnd(&stream);
  return ok;
}

bool decode_brotli(std::span<const std::uint8_t> in, Bytes& out) {
  std::size_t size = out.size();
  return BrotliDecoderDecompress(in.size(), in.data(), &size, out.data()) == BROTLI_DECODER_RESULT_SUCCESS &&
         size == out.size();
}

bool decode_zstd(std::span<const std::uint8_t> in, Bytes& out) {
  // One pass straight into the output: no window buffer beyond it.
  const std::size_t size = ZSTD_decompress(out.data(), out.size(), in.data(), in.size());
  return !ZSTD_isError(size) && size == out.size();
}

}  // namespace

bool known(std::uint16_t algorithm) { return algorithm == kZlib || algorithm == kBrotli || algorithm == kZstd; }

std::optional<Bytes> decompress(std::uint16_t algorithm, std::span<const std::uint8_t> compressed, std::size_t length) {
  if (compressed.empty() || length == 0) return std::nullopt;
  Bytes out(length);
  bool ok = false;
  switch (algorithm) {
    case kZlib:
      ok = inflate_zlib(compressed, out);
      break;
    case kBrotli:
      ok = decode_brotli(compressed, out);
      break;
    case kZstd:
      ok = decode_zstd(compressed, out);
      break;
    default:
      break;
  }
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace vexo::engine::tls13::cert_compression
