/*
 * Writes the two failure results as a tag followed by the data that case carries, and parses the
 * stream port text. WgError walks its own list of typed fields and hands a corporate failure to
 * the CorpFailure codec through wire_write(), so that one nests with its own tag.
 */
#include "core/bridge/wire_types.hpp"

#include <fmt/format.h>

#include <charconv>

namespace vexo::bridge {

// ---- Corporate ----

void WireCodec<CorpFailure>::write(WireWriter& w, const CorpFailure& v) {
  w.write_tag(static_cast<std::int32_t>(v.index()));
  switch (v.kind()) {
    case core::records::CorpFailureKind::UntrustedCertificate:
      w.write_text(v.pin());
      break;
    case core::records::CorpFailureKind::ClientRejected:
      w.write_u16(v.status());
      break;
    case core::records::CorpFailureKind::Protocol:
      w.write_text(v.detail());
      break;
    // The remaining kinds are the tag alone; a kind that gains data needs its own case, or the
    // data is silently left out.
    default:
      break;
  }
}

// ---- WgError ----

void WireCodec<WgError>::write(WireWriter& w, const WgError& v) {
  using core::records::WgFieldType;
  w.write_tag(static_cast<std::int32_t>(v.index()));
  for (const auto& f : v.fields()) {
    switch (f.type) {
      case WgFieldType::Text:
        w.write_text(f.text);
        break;
      case WgFieldType::U16:
        w.write_u16(static_cast<std::uint16_t>(f.number));
        break;
      case WgFieldType::U32:
        w.write_u32(static_cast<std::uint32_t>(f.number));
        break;
      case WgFieldType::U64:
        w.write_u64(f.number);
        break;
      case WgFieldType::Corp:
        wire_write(w, *f.corp);
        break;
    }
  }
}

// ---- Streams ----

std::int64_t parse_stream_port(std::string_view text) {
  std::int64_t port = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, port);
  // from_chars accepts a valid prefix: "0x10" gives 0 without an error, and only ptr != end
  // refuses it.
  if (text.empty() || ec != std::errc{} || ptr != end) {
    // The text came from the UI and may be anything; show only its length.
    throw WireError(fmt::format("bridge arguments: the stream port is not a decimal number ({} bytes)", text.size()));
  }
  return port;
}

}  // namespace vexo::bridge
